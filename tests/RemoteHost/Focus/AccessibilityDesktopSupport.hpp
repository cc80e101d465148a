#pragma once

// A private desktop for accessibility tests: an Xvfb, a private accessibility bus with its
// registry, and the environment (DISPLAY, AT_SPI_BUS_ADDRESS) that this process, the GTK fixtures
// and the pyatspi referee share. Nothing reaches the session's own accessibility bus.

#include <memory>
#include <string>

#include "Platform/Capture/X11Connection.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testing {

class AccessibilityDesktop {
public:
    AccessibilityDesktop();
    ~AccessibilityDesktop();
    AccessibilityDesktop(const AccessibilityDesktop&) = delete;
    AccessibilityDesktop& operator=(const AccessibilityDesktop&) = delete;

    // Empty when running; else why not (the test skips with it).
    const std::string& unavailable() const { return unavailable_; }
    PrivateXServer& x() { return *x_; }
    // Starts a fixture of focus_fixture.py ("focus" or "cursors") and waits for its window.
    bool startFixture(const std::string& mode);
    // Runs a referee script of the test data folder with /usr/bin/python3; its output.
    std::string referee(const std::string& script) const;
    // A shell command on this desktop (xdotool ...); its output.
    std::string run(const std::string& command) const { return x_->run(command); }
    // A client that grabs the keyboard and holds it while the connection lives; nullptr on failure.
    std::unique_ptr<X11Connection> holdKeyboard() const;

private:
    std::unique_ptr<PrivateXServer> x_;
    pid_t busPid_ = -1;
    std::string address_;
    std::string unavailable_;
};

std::string focusDataPath(const std::string& name);

}  // namespace morlane::testing
