/*
 * Asks login and screen saver services over D-Bus to lock the session, and reads back whether it
 * is locked. A lock request opens a short-lived connection, resolves the session's object path and
 * calls it, then falls back to the session bus. The lock state has two sources: a background
 * thread that keeps an atomic flag up to date from change signals, or a fresh property read while
 * that thread is not running. startWatch opens the bus connection and hands it to the thread,
 * which closes it; stopWatch wakes the thread through a pipe and joins it.
 */
#include "Platform/Session/LinuxScreenLocker.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace morlane {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// A private connection to the bus at `address` (the process's system or session bus when empty).
sd_bus* openBus(const std::string& address, bool system) {
    sd_bus* bus = nullptr;
    if (address.empty()) {
        if ((system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus)) < 0) return nullptr;
        return bus;
    }
    if (sd_bus_new(&bus) < 0) return nullptr;
    // Marking the connection as a bus client makes sd-bus register with the bus daemon when it
    // starts; without it the address would be treated as a direct peer. A failure in any of the
    // three steps drops the half-built connection here.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// Closes the connection on every way out of a scope, sending queued messages first. A null bus is
// allowed, so the result of openBus can be wrapped before it is tested.
struct BusCloser {
    sd_bus* bus;
    ~BusCloser() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

// Success means the service answered without an error; the contents of the reply are not looked
// at. Error, reply and call are released on both outcomes, because a failed call leaves the reply
// null and sd-bus accepts null there.
bool callNoArguments(sd_bus* bus, const char* destination, const char* path, const char* interface, const char* method,
                     std::uint64_t timeoutUs) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, destination, path, interface, method) < 0) return false;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus, call, timeoutUs, &error, &reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return r >= 0;
}

// An empty result means the property could not be read, which callers need to tell apart from a
// session that is unlocked.
std::optional<bool> readLockedHint(sd_bus* bus, const std::string& path, std::uint64_t timeoutUs) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kLogind, path.c_str(), "org.freedesktop.DBus.Properties", "Get") < 0)
        return std::nullopt;
    std::optional<bool> result;
    if (sd_bus_message_append(call, "ss", kSession, "LockedHint") >= 0) {
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        // sd-bus writes a D-Bus boolean as an int, so a C++ bool here would be overrun.
        int value = 0;
        if (sd_bus_call(bus, call, timeoutUs, &error, &reply) >= 0 && sd_bus_message_read(reply, "v", "b", &value) >= 0)
            result = value != 0;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    sd_bus_message_unref(call);
    return result;
}

}  // namespace

LinuxScreenLocker::LinuxScreenLocker() : LinuxScreenLocker(Options{}) {}

LinuxScreenLocker::LinuxScreenLocker(Options options) : options_(std::move(options)) {}

LinuxScreenLocker::~LinuxScreenLocker() { stopWatch(); }

// This is the default for Options::refused, so the variable is read when an Options is built and
// later changes do not reach an existing locker. Just the exact text "1" counts; "true" or "01"
// does not.
bool LinuxScreenLocker::postingRefused() {
    const char* value = std::getenv("MORLANE_LOCK_REFUSED");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Tries the session id, then this process's pid, then a fixed path, so a path always comes back. A
// sessionId that is set but empty skips the environment variable and goes straight to the pid.
std::optional<std::string> LinuxScreenLocker::sessionPath(void* opaque) const {
    auto* bus = static_cast<sd_bus*>(opaque);
    std::string id;
    if (options_.sessionId) {
        id = *options_.sessionId;
    } else if (const char* env = std::getenv("XDG_SESSION_ID"); env != nullptr) {
        id = env;
    }
    // The argument travels through C varargs, so its type has to match the signature letter: a C
    // string for "s", a 32-bit unsigned integer for "u".
    const auto ask = [&](const char* method, const char* signature, auto argument) -> std::optional<std::string> {
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        std::optional<std::string> path;
        const char* text = nullptr;
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus, &call, kLogind, kManagerPath, kManager, method) >= 0 &&
            sd_bus_message_append(call, signature, argument) >= 0 &&
            sd_bus_call(bus, call, options_.callTimeoutUs, &error, &reply) >= 0 &&
            sd_bus_message_read(reply, "o", &text) >= 0 && text != nullptr) {
            // The text points into the reply, so it is copied before the reply is released.
            path = text;
        }
        sd_bus_message_unref(call);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return path;
    };
    if (!id.empty()) {
        if (auto path = ask("GetSession", "s", id.c_str())) return path;
    }
    if (auto path = ask("GetSessionByPID", "u", static_cast<std::uint32_t>(getpid()))) return path;
    // Returned without asking logind whether it exists; if it does not, the caller's next call on
    // it fails.
    return std::string("/org/freedesktop/login1/session/auto");
}

// At worst five calls run in turn: two to find the session, Lock on it, and the two screen savers.
// With a limit of 100'000 microseconds each, that is about half a second, plus the time to
// connect.
bool LinuxScreenLocker::requestLock() const {
    if (options_.refused) return false;
    {
        BusCloser system{openBus(options_.systemBus, true)};
        if (system.bus) {
            if (const auto path = sessionPath(system.bus)) {
                if (callNoArguments(system.bus, kLogind, path->c_str(), kSession, "Lock", options_.callTimeoutUs)) return true;
            }
        }
    }
    // Reached when logind could not be reached or did not accept the lock; the block above has
    // already closed its connection.
    BusCloser session{openBus(options_.sessionBus, false)};
    if (!session.bus) return false;
    return callNoArguments(session.bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                           "org.freedesktop.ScreenSaver", "Lock", options_.callTimeoutUs) ||
           callNoArguments(session.bus, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "Lock",
                           options_.callTimeoutUs);
}

bool LinuxScreenLocker::isLocked() const {
    if (options_.refused) return false;  // a refusing locker never asks the buses anything
    if (watching_.load()) return locked_.load();
    BusCloser system{openBus(options_.systemBus, true)};
    if (!system.bus) return false;
    const auto path = sessionPath(system.bus);
    // A failed read counts as unlocked, so false can also mean that the state is unknown.
    return path && readLockedHint(system.bus, *path, options_.callTimeoutUs).value_or(false);
}

// The bus belongs to this function until the thread starts, and to the thread afterwards, since
// one sd-bus connection must not be used from two threads at once. thread_ and wake_ have no lock,
// so calls to startWatch and stopWatch must not overlap.
bool LinuxScreenLocker::startWatch() {
    if (thread_.joinable()) return true;
    if (options_.refused) return false;
    sd_bus* bus = openBus(options_.systemBus, true);
    if (!bus) return false;
    const auto path = sessionPath(bus);
    const std::string match = path ? "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
                                     "member='PropertiesChanged',path='" + *path + "'"
                                   : std::string();
    std::optional<bool> hint;
    // The match goes in before the first read, so no change between the two is missed.
    if (path && sd_bus_add_match(bus, nullptr, match.c_str(), nullptr, nullptr) >= 0)
        hint = readLockedHint(bus, *path, options_.callTimeoutUs);
    // The pipe is made last, so a failure up to here leaves just the bus to close.
    if (!hint || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        sd_bus_flush_close_unref(bus);
        return false;
    }
    // The value is stored before the flag: a reader that sees watching_ true must find the first
    // reading in locked_, not an older one.
    locked_.store(*hint);
    watching_.store(true);
    thread_ = std::thread([this, bus, p = *path] { watch(bus, p); });
    return true;
}

// The pipe stays open until the join, because the thread polls its read end. The byte is never
// read out, so a thread busy with a message still finds it at its next poll.
void LinuxScreenLocker::stopWatch() {
    if (!thread_.joinable()) return;
    watching_.store(false);
    const char byte = 1;
    [[maybe_unused]] const auto written = write(wake_[1], &byte, 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void LinuxScreenLocker::watch(void* opaque, std::string path) {
    auto* bus = static_cast<sd_bus*>(opaque);
    for (;;) {
        sd_bus_message* message = nullptr;
        const int r = sd_bus_process(bus, &message);
        if (r < 0) break;
        if (message) {
            // The bus also delivers messages the match did not ask for, such as the notice of the
            // connection's own name, so interface, member and path are tested again.
            if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged") &&
                sd_bus_message_get_path(message) != nullptr && path == sd_bus_message_get_path(message)) {
                // (interface, changed {name: value}, invalidated [names])
                const char* interface = nullptr;
                bool invalidated = false;
                if (sd_bus_message_read(message, "s", &interface) >= 0 && interface && std::strcmp(interface, kSession) == 0 &&
                    sd_bus_message_enter_container(message, 'a', "{sv}") >= 0) {
                    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
                        const char* name = nullptr;
                        int value = 0;
                        if (sd_bus_message_read(message, "s", &name) >= 0 && name && std::strcmp(name, "LockedHint") == 0 &&
                            sd_bus_message_read(message, "v", "b", &value) >= 0) {
                            locked_.store(value != 0);
                        } else {
                            // sd-bus refuses to leave a container with unread content, so the
                            // value of any other property has to be skipped to reach the next
                            // entry.
                            sd_bus_message_skip(message, "v");
                        }
                        sd_bus_message_exit_container(message);
                    }
                    sd_bus_message_exit_container(message);
                    char** names = nullptr;
                    // The array and each of its strings are allocated for the caller, hence the
                    // free in the loop and the one after it.
                    if (sd_bus_message_read_strv(message, &names) >= 0 && names) {
                        for (char** n = names; *n; ++n) {
                            if (std::strcmp(*n, "LockedHint") == 0) invalidated = true;
                            std::free(*n);
                        }
                        std::free(names);
                    }
                }
                sd_bus_message_unref(message);
                // An invalidated property is named without its new value. If the fresh read fails,
                // the last known state stays.
                if (invalidated) {
                    // Read again on a connection of its own: this one is mid-dispatch.
                    BusCloser again{openBus(options_.systemBus, true)};
                    if (again.bus) {
                        if (const auto hint = readLockedHint(again.bus, path, options_.callTimeoutUs)) locked_.store(*hint);
                    }
                }
            } else {
                sd_bus_message_unref(message);
            }
        }
        // Messages sd-bus has already taken off the socket would not wake poll, so it is called
        // once there is nothing left to process.
        if (r > 0) continue;
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    watching_.store(false);  // read on demand from now on
    sd_bus_flush_close_unref(bus);
}

ScreenLockCalls systemScreenLockCalls(std::uint64_t callTimeoutUs) {
    // No watch: each answer is read on demand, so nothing here needs the main thread.
    LinuxScreenLocker::Options options;
    options.callTimeoutUs = callTimeoutUs;
    // Both functions hold the same locker, which lives until the last copy of either is gone.
    auto locker = std::make_shared<LinuxScreenLocker>(std::move(options));
    return {[locker] { return locker->requestLock(); }, [locker] { return locker->isLocked(); }};
}

}  // namespace morlane
