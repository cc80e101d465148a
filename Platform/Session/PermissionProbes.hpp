#pragma once

#include <string>

namespace morlane {

// The host's standing checks on what the desktop lets it do. On X11 "permissions" are what the
// display server offers: reading the screen needs MIT-SHM and Composite on the display, posting
// input needs XTest, and focus probing needs the accessibility bus to answer. Lives on the main
// thread; every answer is cheap (cached after the first real check, refreshed off the main
// thread), so the one-second permission poll can call it freely.
class PermissionProbes {
public:
    virtual ~PermissionProbes() = default;

    // The screen can be read (the platform's screen-capture preflight).
    virtual bool screenCaptureAllowed() const = 0;
    // Input can be posted (the platform's posting preflight).
    virtual bool inputPostingAllowed() const = 0;
    // The accessibility bus answers (cached; refreshed in the background at most once a second).
    virtual bool accessibilityAvailable() const = 0;
    // Asks the desktop to show the place where the user grants the named permission
    // ("screenRecording", "accessibility"). Returns false when there is no such place.
    virtual bool openSystemSettings(const std::string& pane) = 0;
    // Why reading the screen or posting input is not allowed, in words for the user; empty while
    // allowed or when the desktop gives no reason.
    virtual std::string screenCaptureReason() const { return {}; }
    virtual std::string inputPostingReason() const { return {}; }
};

}  // namespace morlane
