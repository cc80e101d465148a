#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "Foundation/Clock.hpp"
#include "Platform/Session/PermissionProbes.hpp"

namespace morlane {

// What the X display offers the host. Capture reads the screen with MIT-SHM, Composite, DAMAGE,
// XFIXES and RANDR, and needs an X11 session (a Wayland session's X server shows only its own
// clients); posting needs XTest and XInput 2 (the own-input and Escape watches). A denied fact
// carries the reason shown to the user.
struct DisplayPermissions {
    bool screenCapture = false;
    bool inputPosting = false;
    std::string screenCaptureReason;  // empty while allowed
    std::string inputPostingReason;   // empty while allowed
    bool operator==(const DisplayPermissions&) const = default;
};

// The extensions a display has, by name, and the session type, as the facts above use them.
struct DisplayExtensions {
    bool mitShm = false;
    bool composite = false;
    bool damage = false;
    bool xfixes = false;
    bool randr = false;
    bool xtest = false;
    bool xinput2 = false;
};
// The facts for a display's extensions and the value of XDG_SESSION_TYPE (empty when unset).
DisplayPermissions displayPermissions(const DisplayExtensions& extensions, const std::string& sessionType);

// The real checks behind the probes; each may block (a round trip, a bus call with its time-out)
// and runs on the probes' own thread.
struct PermissionChecks {
    // The display's extensions; nullopt when the display cannot be opened.
    std::function<std::optional<DisplayPermissions>()> display;
    // The accessibility bus answers (its address found and a connection to it made; the live
    // check keeps that connection and asks it again).
    std::function<bool()> accessibilityBus;

    // The checks on an X display (empty: $DISPLAY) and the session's AT-SPI bus, each bus call
    // bounded by `busTimeoutSeconds`.
    static PermissionChecks live(std::string display = {}, double busTimeoutSeconds = 0.5);
};

// The standing permission checks on X11. The answers are cached: the constructor reads the
// display once, the accessibility bus is asked in the background, and a read of an answer asks
// for a background refresh at most once a second (the display only while it said no; its
// extensions do not come and go). No call blocks its caller.
class LinuxPermissionProbes final : public PermissionProbes {
public:
    explicit LinuxPermissionProbes(PermissionChecks checks = PermissionChecks::live(),
                                   const Clock& clock = Clock::system());
    ~LinuxPermissionProbes() override;
    LinuxPermissionProbes(const LinuxPermissionProbes&) = delete;
    LinuxPermissionProbes& operator=(const LinuxPermissionProbes&) = delete;

    bool screenCaptureAllowed() const override;
    bool inputPostingAllowed() const override;
    bool accessibilityAvailable() const override;
    // Why capture or posting is denied; empty while allowed or before the display was read.
    std::string screenCaptureReason() const override;
    std::string inputPostingReason() const override;
    // There is no settings place for these on X11: the pane asked for is remembered and logged,
    // and the answer is false so that the caller shows its own explanation.
    bool openSystemSettings(const std::string& pane) override;

    // The pane last asked for with openSystemSettings; empty before.
    std::string requestedPane() const;
    // True once the accessibility bus has been asked at least once.
    bool accessibilityAnswered() const { return accessibilityAnswered_.load(); }

private:
    void requestRefresh() const;
    void run();

    PermissionChecks checks_;
    const Clock& clock_;
    std::atomic<bool> screenCapture_{false};
    std::atomic<bool> inputPosting_{false};
    std::atomic<bool> accessibility_{false};
    std::atomic<bool> accessibilityAnswered_{false};
    mutable std::atomic<std::chrono::nanoseconds> lastRequest_;

    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    mutable bool requested_ = true;  // the first accessibility answer is asked for at once
    bool stopping_ = false;
    std::string requestedPane_;
    std::string screenCaptureReason_;
    std::string inputPostingReason_;
    std::thread worker_;
};

}  // namespace morlane
