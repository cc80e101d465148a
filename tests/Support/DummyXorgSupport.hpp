#pragma once

// A private Xorg with the dummy video driver for one test: unlike Xvfb it switches display modes
// at run time (xrandr --newmode/--addmode) and drives several outputs. It needs root (Xorg opens
// the console as its user); without it running() is false and why() says so.

#include <string>
#include <sys/types.h>

namespace morlane::testing {

class DummyXServer {
public:
    DummyXServer();
    ~DummyXServer();
    DummyXServer(const DummyXServer&) = delete;
    DummyXServer& operator=(const DummyXServer&) = delete;

    bool running() const { return pid_ > 0 && !display_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& display() const { return display_; }
    // Runs a shell command with DISPLAY set to this server; its standard output.
    std::string run(const std::string& command, int* status = nullptr) const;
    // Adds a mode line of `width` × `height` at `hertz` (simple blanking) named `name` to `output`.
    bool addMode(const std::string& output, const std::string& name, int width, int height, double hertz) const;

private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string display_;
    std::string why_;
};

}  // namespace morlane::testing
