/*
 * Runs a private D-Bus daemon with python-dbusmock services on it, so that tests can act as logind
 * without the real system bus. PrivateSystemBus writes a configuration, starts the daemon and
 * waits until it answers; BusMock then starts a mock on that bus and waits for its name.
 * MockLogind adds a session to such a mock and drives it through call(), which uses the gdbus
 * command. The order matters: a mock built on a bus that is not running starts no process.
 */
#include "Support/SystemBusSupport.hpp"

#include "Support/CommandSupport.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morlane::testing {

namespace {

using namespace std::chrono_literals;

// Starts a program with its output silenced and `set` (NAME=value) added to the environment.
// Everything the child needs is prepared before the fork: the test process has threads.
pid_t spawnQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& set = {}) {
    std::vector<std::string> environment(set);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // The '=' stays in the name so that only whole names match: HOME=/root gives "HOME=",
        // which matches HOME=/tmp but not HOMEDIR=/tmp.
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& s : set) replaced = replaced || s.rfind(name, 0) == 0;
        if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> envp;
    // The pointers are taken only once the vector has stopped growing, since growth would move the
    // strings and leave them dangling.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvpe(args[0], args.data(), envp.data());
        // Reached only when the program could not be started. _exit skips the exit handlers and
        // stdio buffers inherited from the test process, and 127 is the shell's code for a command
        // not found.
        _exit(127);
    }
    return pid;
}

void end(pid_t& pid) {
    // kill() treats zero and negative ids as process groups, so they must not get through.
    // Together with the reset to -1 below, this also makes a second call do nothing.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Waiting reaps the child and ensures that it has ended before the caller goes on to remove
    // its files.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// A true result has also reaped the child, so its id must not be signalled or waited for again.
// While the child runs, WNOHANG makes waitpid return 0.
bool exited(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

std::string userName() {
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
    return "morlane";
}

}  // namespace

PrivateSystemBus::PrivateSystemBus() {
    char pattern[] = "/tmp/morlane-system-bus-XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is not a string literal. On
    // failure the address stays empty and call() returns nothing.
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    const std::string socket = folder_ + "/system_bus_socket";
    const std::string config = folder_ + "/system.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it. The policy lets any user own any name, which a mock needs to claim a name
    // such as org.freedesktop.login1.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << socket << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
    address_ = "unix:path=" + socket;
    pid_ = spawnQuiet({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog"});
    if (pid_ <= 0) return;
    // Up to 200 tries with 50 ms pauses allow at least 10 seconds. An answer to GetId proves that
    // the daemon accepts calls, while an early exit ends the wait at once.
    for (int i = 0; i < 200; ++i) {
        if (exited(pid_)) {
            pid_ = -1;
            return;
        }
        if (call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId")) return;
        std::this_thread::sleep_for(50ms);
    }
    end(pid_);
}

PrivateSystemBus::~PrivateSystemBus() {
    // The daemon ends before the folder that holds its socket and configuration is removed.
    end(pid_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::optional<std::string> PrivateSystemBus::call(const std::string& destination, const std::string& path,
                                                  const std::string& method, const std::string& arguments) const {
    if (address_.empty()) return std::nullopt;
    // `arguments` goes into the command unquoted so that it can carry several values; callers
    // quote their own for the shell.
    return commandOutput("gdbus call --address '" + address_ + "' --dest '" + destination + "' --object-path '" + path +
                         "' --method '" + method + "' " + arguments + " 2>/dev/null");
}

bool PrivateSystemBus::waitForName(const std::string& name, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "'" + name + "'");
        // gdbus prints the reply as a tuple, "(true,)", so the word is searched for rather than
        // compared.
        if (reply && reply->find("true") != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

BusMock::BusMock(const PrivateSystemBus& bus, const std::vector<std::string>& arguments, const std::string& name) {
    if (!bus.running()) return;
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", "--system"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = spawnQuiet(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    // A mock that does not claim its name in time is ended, so it does not count as running.
    if (pid_ > 0 && !bus.waitForName(name)) end(pid_);
}

BusMock::~BusMock() { end(pid_); }

MockLogind::~MockLogind() = default;

MockLogind::MockLogind(const PrivateSystemBus& bus, std::string sessionId, bool active)
    : bus_(bus), sessionId_(std::move(sessionId)), mock_(bus, {"--template", "logind"}, "org.freedesktop.login1") {
    if (!mock_.running()) return;
    // The values are the session id, seat, user id, user name and active flag. The real user id
    // makes the session belong to the user running the test.
    sessionAdded_ = bus.call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                             "'" + sessionId_ + "' seat0 " + std::to_string(getuid()) + " '" + userName() + "' " +
                                 (active ? "true" : "false"))
                        .has_value();
}

bool MockLogind::prepareForSleep(bool start) const {
    return bus_
        .call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.EmitSignal",
              std::string("org.freedesktop.login1.Manager PrepareForSleep b '[<") + (start ? "true" : "false") + ">]'")
        .has_value();
}

bool MockLogind::lock() const {
    return bus_.call("org.freedesktop.login1", sessionPath(), "org.freedesktop.login1.Session.Lock").has_value();
}

bool MockLogind::unlock() const {
    return bus_.call("org.freedesktop.login1", sessionPath(), "org.freedesktop.login1.Session.Unlock").has_value();
}

bool MockLogind::setLockedHint(bool locked) const {
    return bus_
        .call("org.freedesktop.login1", sessionPath(), "org.freedesktop.login1.Session.SetLockedHint",
              locked ? "true" : "false")
        .has_value();
}

bool MockLogind::setActive(bool active) const {
    return bus_
        .call("org.freedesktop.login1", sessionPath(), "org.freedesktop.DBus.Properties.Set",
              std::string("org.freedesktop.login1.Session Active '<") + (active ? "true" : "false") + ">'")
        .has_value();
}

}  // namespace morlane::testing
