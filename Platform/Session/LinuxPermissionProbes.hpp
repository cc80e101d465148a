#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Foundation/Clock.hpp"
#include "Platform/Session/PermissionProbes.hpp"

namespace morlane {

// What the X display offers the host.
struct DisplayPermissions {
    bool screenCapture = false;  // MIT-SHM and Composite
    bool inputPosting = false;   // XTest
    bool operator==(const DisplayPermissions&) const = default;
};

// The real checks behind the probes; each may block (a round trip, a bus call with its time-out)
// and runs on the probes' own thread.
struct PermissionChecks {
    // The display's extensions; nullopt when the display cannot be opened.
    std::function<std::optional<DisplayPermissions>()> display;
    // The accessibility bus answers (its address found and a connection to it made).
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
    std::thread worker_;
};

}  // namespace morlane
