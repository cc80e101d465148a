#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace morlane {

// SIGTERM and SIGINT as polite requests to quit, read on the main thread. `blockQuitSignals()`
// runs first in main, before any thread exists, so every thread inherits the blocked mask and
// the signals wait in the kernel until the notifier reads them from a signalfd (a signal that
// is ignored would be discarded instead).
// Children must not inherit the mask: spawn them with an empty one (POSIX_SPAWN_SETSIGMASK).
void blockQuitSignals();

class HostQuitSignals : public QObject {
public:
    // `onSignal` receives SIGTERM or SIGINT, on this object's thread.
    explicit HostQuitSignals(std::function<void(int)> onSignal, QObject* parent = nullptr);
    ~HostQuitSignals() override;
    bool listening() const { return fd_ >= 0; }

private:
    void readSignals();

    std::function<void(int)> onSignal_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace morlane
