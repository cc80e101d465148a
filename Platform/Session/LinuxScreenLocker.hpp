#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace morlane {

// Locks this login session and tells whether it is locked. The lock is logind's Session.Lock on
// this session (found through XDG_SESSION_ID, else by this process, else logind's "auto"); when
// logind does not answer, the desktop's screen saver services (the freedesktop one, then GNOME's)
// are asked. Key chords are never posted. Every request opens its own bus connections, so the
// hang handler may call it from its own thread.
//
// The lock state is the session's LockedHint: kept by a watch on its own connection and thread,
// updated from the property's change signals; read on demand while the watch is not running.
class LinuxScreenLocker {
public:
    struct Options {
        // Bus addresses; empty means the process's system and session buses.
        std::string systemBus;
        std::string sessionBus;
        // The session id; unset means XDG_SESSION_ID.
        std::optional<std::string> sessionId;
        // Refuse every lock request and ask the buses nothing, the lock state reading unlocked
        // (tests of the whole host must never reach the machine's own session).
        bool refused = postingRefused();
        // How long one bus call may take, in microseconds.
        std::uint64_t callTimeoutUs = 1'000'000;
    };

    LinuxScreenLocker();
    explicit LinuxScreenLocker(Options options);
    ~LinuxScreenLocker();
    LinuxScreenLocker(const LinuxScreenLocker&) = delete;
    LinuxScreenLocker& operator=(const LinuxScreenLocker&) = delete;

    // True under MORLANE_LOCK_REFUSED=1.
    static bool postingRefused();

    // True when a lock service accepted the request (not yet that the screen is locked).
    bool requestLock() const;
    bool isLocked() const;

    // Starts the LockedHint watch; false when logind has no such session or cannot be reached.
    bool startWatch();
    void stopWatch();
    // The watch runs: isLocked() answers from it without asking the bus.
    bool watching() const { return watching_.load(); }

private:
    void watch(void* bus, std::string path);
    std::optional<std::string> sessionPath(void* bus) const;

    Options options_;
    std::atomic<bool> locked_{false};
    std::atomic<bool> watching_{false};
    std::thread thread_;
    int wake_[2] = {-1, -1};
};

// The hang handler's defaults for locking a covered computer before it ends the hung application:
// the request and the lock state, each on connections of its own, callable from any thread (the
// main thread is stalled when they run, so nothing may wait on it). Each bus call may take at
// most `callTimeoutUs`.
struct ScreenLockCalls {
    std::function<bool()> requestLock;
    std::function<bool()> isLocked;
};
ScreenLockCalls systemScreenLockCalls(std::uint64_t callTimeoutUs = 100'000);

}  // namespace morlane
