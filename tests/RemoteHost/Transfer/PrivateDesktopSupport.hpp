#pragma once

// An X server and a session bus of the test process's own, so that tests running side by side
// never share a clipboard or a notification server.

#include <string>
#include <vector>
#include <sys/types.h>

namespace morlane::testing {

// Runs `program` with `args`, its descriptor 3 a pipe; answers the first line the program
// writes there (empty after ten seconds) and its process id.
std::string spawnAndReadLine(const char* program, const std::vector<std::string>& args, pid_t& pid);

// Xvfb on a display of its own (startXServer); DISPLAY is set to it for this process and its children.
class ProcessXServer {
public:
    ProcessXServer();
    ~ProcessXServer();
    bool running() const { return !display.empty(); }
    std::string display;

private:
    pid_t pid_ = 0;
};

// A dbus-daemon session bus; DBUS_SESSION_BUS_ADDRESS is set to it. Start it before the first
// use of the session bus in the process.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    bool running() const { return !address.empty(); }
    std::string address;

private:
    pid_t pid_ = 0;
};

}  // namespace morlane::testing
