/*
 * Starts helper servers as child processes and publishes their addresses in this process's
 * environment. The bus reports its address on descriptor 3 through spawnAndReadLine, and the X
 * server comes from startXServer; both destructors end their child through stop.
 */
#include "PrivateDesktopSupport.hpp"

#include "Support/XvfbSupport.hpp"

#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace MORLANE_FILE_NAMESPACE {

void stop(pid_t pid) {
    // Zero means nothing was started; kill would take zero or a negative number as a process
    // group, the caller's own for zero.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

namespace morlane::testing {

std::string spawnAndReadLine(const char* program, const std::vector<std::string>& args, pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end goes first: the pipe may itself be descriptor 3.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
    // The child has its copy by now. Ours is closed before reading, so that a child that exits
    // early gives end of file instead of a full wait.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    if (spawned == 0) {
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    } else {
        // A failed spawn leaves the id unspecified; zero makes stop ignore it.
        pid = 0;
    }
    ::close(fds[0]);
    return line;
}

ProcessXServer::ProcessXServer() {
    const StartedXServer started =
        startXServer({"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"}, 10);
    // Kept before the early return, so a server that reported no display is still stopped.
    pid_ = started.pid;
    if (started.display.empty()) return;
    display = started.display;
    ::setenv("DISPLAY", display.c_str(), 1);
}

ProcessXServer::~ProcessXServer() { MORLANE_FILE_NAMESPACE::stop(pid_); }

PrivateSessionBus::PrivateSessionBus() {
    address = spawnAndReadLine("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=3"}, pid_);
    if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() { MORLANE_FILE_NAMESPACE::stop(pid_); }

}  // namespace morlane::testing
