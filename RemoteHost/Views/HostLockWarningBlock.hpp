#pragma once

#include <QWidget>

#include <functional>

#include "RemoteHost/Model/HostViewState.hpp"

namespace morlane {

// The warning that the computer locked while sharing, with Dismiss (and, for a screen-saver
// lock, the lock-screen settings). Identifiers start with `identifierPrefix`.
class HostLockWarningBlock final : public QWidget {
    Q_OBJECT
public:
    HostLockWarningBlock(const HostLockWarning& warning, bool awayAvailable, const QString& identifierPrefix,
                         std::function<void()> openLockScreenSettings, std::function<void()> dismiss,
                         QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace morlane
