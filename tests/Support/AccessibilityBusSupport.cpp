/*
 * Starts a dbus-daemon on a private socket, points this process's session bus variable at it and
 * launches the accessibility bus from there. The daemon reports its address through a pipe. A step
 * that fails before that address is read returns early and leaves it empty, so running() stays
 * false. The destructor stops the daemon, removes its folder and puts back the two variables saved
 * before the first change.
 */
#include "Support/AccessibilityBusSupport.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "Support/CommandSupport.hpp"

namespace morlane::testing {

namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// A variable that was unset is unset again, not set to an empty string, which getenv would report
// as present.
void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

bool PrivateAccessibilityBus::available() {
    return access(kLauncher, X_OK) == 0 &&
           runCommand("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null && echo y") == "y\n";
}

PrivateAccessibilityBus::PrivateAccessibilityBus(PrivateXServer& x)
    : savedSession_(variable("DBUS_SESSION_BUS_ADDRESS")), savedAccessibility_(variable("AT_SPI_BUS_ADDRESS")) {
    unsetenv("AT_SPI_BUS_ADDRESS");
    // Socket paths are short: a folder directly under /tmp.
    char folder[] = "/tmp/morlane-bus-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    int out[2];
    if (pipe(out) != 0) return;
    const std::string listen = "--address=unix:path=" + (folder_ / "bus").string();
    bus_ = fork();
    if (bus_ == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", listen.c_str(), "--print-address=1",
              static_cast<char*>(nullptr));
        // Leaves without running the exit handlers inherited from the parent; status 127 follows
        // the shell's convention for a command that cannot be run.
        _exit(127);
    }
    // The parent's copy of the write end must go first: with it open, fgets would wait for ever on
    // a daemon that ended without printing an address.
    close(out[1]);
    FILE* reader = fdopen(out[0], "r");
    char line[512] = {};
    const bool read = reader != nullptr && std::fgets(line, sizeof line, reader) != nullptr;
    if (reader != nullptr) {
        std::fclose(reader);
    } else {
        close(out[0]);
    }
    if (!read) return;
    address_ = line;
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    x.spawn({kLauncher, "--launch-immediately"});
}

PrivateAccessibilityBus::~PrivateAccessibilityBus() {
    if (bus_ > 0) {
        ::kill(bus_, SIGTERM);
        waitpid(bus_, nullptr, 0);
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    restore("DBUS_SESSION_BUS_ADDRESS", savedSession_);
    restore("AT_SPI_BUS_ADDRESS", savedAccessibility_);
}

}  // namespace morlane::testing
