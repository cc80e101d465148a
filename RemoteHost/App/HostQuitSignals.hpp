#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace morlane {

// SIGTERM and SIGINT as polite requests to quit, read on the main thread. `catchQuitSignals()`
// runs first in main: from then on either signal, taken by whichever thread the kernel picks,
// only writes its number to a pipe, which waits until the main loop reads it. No signal is
// blocked, so every process the application starts (daemons autolaunched by libraries, the
// desktop's opener, a browser) begins with an ordinary signal mask and default actions (exec
// resets a caught signal to its default).
void catchQuitSignals();

// Asks the main loop to quit as on SIGTERM, from any thread and from a signal or Xlib handler
// (it only writes to the pipe). `reason` is the number passed to the listener.
void requestQuitFromAnyThread(int reason);

class HostQuitSignals : public QObject {
public:
    // `onSignal` receives SIGTERM, SIGINT or a reason given to requestQuitFromAnyThread, on this
    // object's thread.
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
