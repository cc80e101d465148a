#pragma once

#include <functional>
#include <optional>

namespace morlane {

// Whether an administrator fixed the screen-lock settings: any of the desktop's GSettings keys
// for the lock (org.gnome.desktop.screensaver lock-enabled and lock-delay,
// org.gnome.desktop.session idle-delay) is not writable. A schema or key that is not installed
// counts as not fixed.
bool gsettingsLockKeysManaged();

// The check above, read again at most every 5 s. Main thread only.
class CachedLockSettingsPolicy {
public:
    static constexpr double interval = 5.0;

    // `now` is seconds of a monotonic clock.
    CachedLockSettingsPolicy(std::function<bool()> read, std::function<double()> now)
        : read_(std::move(read)), now_(std::move(now)) {}

    bool managed();

private:
    std::function<bool()> read_;
    std::function<double()> now_;
    std::optional<double> readAt_;
    bool managed_ = false;
};

}  // namespace morlane
