#pragma once

// A private system bus for one test and python3-dbusmock's logind on it, with one session of
// this user that the test drives: sleep and wake, the lock, LockedHint and Active. The host finds
// the bus through DBUS_SYSTEM_BUS_ADDRESS=address() and its session through XDG_SESSION_ID.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace morlane::testing {

class PrivateSystemBus {
public:
    // A dbus-daemon with a system bus configuration (EXTERNAL authentication, anyone may own
    // names and call) listening on a socket in a temporary folder; check running() before use.
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool running() const { return pid_ > 0; }
    // "unix:path=...": the value for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // Runs `gdbus call` on this bus: the reply's text, nullopt when the call fails. `arguments`
    // are gdbus's own words, already quoted for the shell.
    std::optional<std::string> call(const std::string& destination, const std::string& path, const std::string& method,
                                    const std::string& arguments = {}) const;
    // Waits up to `seconds` until `name` has an owner on this bus.
    bool waitForName(const std::string& name, double seconds = 20) const;

private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string address_;
};

// python3-dbusmock on `bus`, started with `arguments` after "--system" (a "--template NAME" or
// "NAME PATH INTERFACE"); running() once `name` has an owner.
class BusMock {
public:
    BusMock(const PrivateSystemBus& bus, const std::vector<std::string>& arguments, const std::string& name);
    ~BusMock();
    BusMock(const BusMock&) = delete;
    BusMock& operator=(const BusMock&) = delete;
    bool running() const { return pid_ > 0; }
    // The mock's process (stopped and continued, it answers late as a busy service would).
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class MockLogind {
public:
    // python3-dbusmock's logind template on `bus`, with session `sessionId` on seat0 for this user
    // (Active as given, LockedHint false); check running() before use.
    explicit MockLogind(const PrivateSystemBus& bus, std::string sessionId = "morlane1", bool active = true);
    ~MockLogind();
    MockLogind(const MockLogind&) = delete;
    MockLogind& operator=(const MockLogind&) = delete;

    bool running() const { return mock_.running() && sessionAdded_; }
    pid_t pid() const { return mock_.pid(); }
    const std::string& sessionId() const { return sessionId_; }
    std::string sessionPath() const { return "/org/freedesktop/login1/session/" + sessionId_; }

    // The Manager's PrepareForSleep(start) signal.
    bool prepareForSleep(bool start) const;
    // The session's Lock and Unlock signals (LockedHint unchanged).
    bool lock() const;
    bool unlock() const;
    // The session's LockedHint and Active properties, each with its PropertiesChanged signal.
    bool setLockedHint(bool locked) const;
    bool setActive(bool active) const;

private:
    const PrivateSystemBus& bus_;
    std::string sessionId_;
    BusMock mock_;
    bool sessionAdded_ = false;
};

}  // namespace morlane::testing
