#pragma once

#include <functional>
#include <optional>
#include <sys/types.h>

namespace morlane {

// What the desktop says about the user's session: sleep and wake, the session becoming active or
// not (user switching), the screen lock, display sleep, the screens' arrangement, the screen
// saver and which application came to the front. Lives on the main thread: every handler is
// called there, and the readers answer from values cached from the signals, so nothing here
// blocks on the bus or the X server.
class DesktopEvents {
public:
    // The session dictionary: what the session manager last said about our session.
    struct SessionState {
        bool active = true;         // the session is the one on the seat (not switched away)
        bool locked = false;        // the lock screen is up (LockedHint)
        bool operator==(const SessionState&) const = default;
    };

    struct Handlers {
        std::function<void()> systemWillSleep;
        std::function<void()> systemDidWake;
        std::function<void()> sessionResigned;
        std::function<void()> sessionActivated;
        std::function<void()> displaysSlept;
        std::function<void()> displaysWoke;
        std::function<void()> screenLocked;
        std::function<void()> screenUnlocked;
        std::function<void()> screenSaverStarted;
        std::function<void()> screenSaverStopped;
        std::function<void()> screenParametersChanged;
        // Another application came to the front; its process id when the window names one.
        std::function<void(std::optional<pid_t>)> applicationActivated;
        // Our own application came to the front (a window of ours took the focus).
        std::function<void()> ownApplicationActivated;
    };

    virtual ~DesktopEvents() = default;

    // Installs the handlers (replacing earlier ones) and starts listening. Unset handlers are
    // not called.
    virtual void start(Handlers handlers) = 0;
    virtual void stop() = 0;

    virtual SessionState sessionState() const = 0;
    // Seconds since the last local keyboard or pointer input, when the desktop can say.
    virtual std::optional<double> idleSeconds() const = 0;
};

// Desktop events that never fire: for tools without a desktop and as a fallback.
class NullDesktopEvents final : public DesktopEvents {
public:
    void start(Handlers) override {}
    void stop() override {}
    SessionState sessionState() const override { return {}; }
    std::optional<double> idleSeconds() const override { return std::nullopt; }
};

}  // namespace morlane
