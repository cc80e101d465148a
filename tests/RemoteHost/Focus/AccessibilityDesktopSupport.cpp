/*
 * Builds the desktop in a fixed order: X server, accessibility bus, then the registry that needs
 * both. The constructor stops at the first step that fails and leaves the reason in unavailable_,
 * so a test has to look at that before it calls anything else. The bus address and display go into
 * this process's environment before the registry starts, because child processes inherit them from
 * there.
 */
#include "AccessibilityDesktopSupport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace morlane::testing {

std::string focusDataPath(const std::string& name) {
    return std::string(MORLANE_SOURCE_DIR) + "/tests/RemoteHost/Focus/data/" + name;
}

AccessibilityDesktop::AccessibilityDesktop() {
    constexpr const char* kConfig = "/usr/share/defaults/at-spi2/accessibility.conf";
    constexpr const char* kRegistry = "/usr/libexec/at-spi2-registryd";
    // Checked before anything is started. On this return x_ is still null, and the other methods
    // dereference it.
    if (access(kConfig, R_OK) != 0 || access(kRegistry, X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0) {
        unavailable_ = "at-spi2-core or python3 is missing";
        return;
    }
    x_ = std::make_unique<PrivateXServer>(1280, 800);
    if (!x_->running()) {
        unavailable_ = "Xvfb did not start";
        return;
    }
    // The accessibility bus: a dbus-daemon of its own, its address read from its first line.
    int out[2];
    if (pipe(out) != 0) {
        unavailable_ = "no pipe";
        return;
    }
    busPid_ = fork();
    if (busPid_ == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl("/usr/bin/dbus-daemon", "dbus-daemon", "--config-file", kConfig, "--nofork", "--print-address=1",
              static_cast<char*>(nullptr));
        // _exit skips the exit handlers and stdio buffers copied from the parent. The exit also
        // closes the pipe, so the read below ends instead of waiting.
        _exit(127);
    }
    // While the parent kept its own write end open, fgets would never see the end of the pipe if
    // the daemon died before printing.
    close(out[1]);
    FILE* reader = fdopen(out[0], "r");
    char line[512] = {};
    if (!reader || !std::fgets(line, sizeof line, reader)) {
        unavailable_ = "the accessibility bus did not start";
        if (reader) std::fclose(reader);
        return;
    }
    std::fclose(reader);
    address_ = line;
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), 1);
    setenv("DISPLAY", x_->display().c_str(), 1);
    x_->spawn({kRegistry});
    // The registry owns its name once it answers; pyatspi lists the desktop then.
    for (int i = 0; i < 50; ++i) {
        // Up to 50 tries with 0.1 s between them, so about 5 s plus the time the probes themselves
        // take.
        if (referee("").find("ok") != std::string::npos) return;
        usleep(100000);
    }
    unavailable_ = "the accessibility registry did not start";
}

AccessibilityDesktop::~AccessibilityDesktop() {
    x_.reset();
    // The check matters: kill with a pid of -1 would signal every process this user may signal.
    // waitpid then collects the daemon so that no zombie stays behind.
    if (busPid_ > 0) {
        kill(busPid_, SIGTERM);
        waitpid(busPid_, nullptr, 0);
    }
    unsetenv("AT_SPI_BUS_ADDRESS");
}

bool AccessibilityDesktop::startFixture(const std::string& mode) {
    x_->spawn({"/usr/bin/python3", focusDataPath("focus_fixture.py"), mode});
    // A mode other than "focus" waits for the window of the horizontal resize cursor.
    const std::string title = mode == "focus" ? "morlane-focus-fixture" : "morlane-cursor-sb_h_double_arrow";
    return x_->waitForWindow(title, 20) != 0;
}

std::string AccessibilityDesktop::referee(const std::string& script) const {
    // The empty name is the readiness probe. Errors go to /dev/null, so a registry that does not
    // answer shows up as output without "ok".
    if (script.empty()) {
        return x_->run("/usr/bin/python3 -c 'import pyatspi; pyatspi.Registry.getDesktop(0).childCount; print(\"ok\")' "
                       "2>/dev/null");
    }
    return x_->run("/usr/bin/python3 " + focusDataPath(script) + " 2>/dev/null");
}

}  // namespace morlane::testing

namespace morlane::testing {

std::unique_ptr<X11Connection> AccessibilityDesktop::holdKeyboard() const {
    auto holder = X11Connection::open(x_->display());
    if (!holder) return nullptr;
    // With owner_events False, key events go to the holder and not to the focused window. The call
    // fails if another client already has the grab.
    if (XGrabKeyboard(holder->display(), holder->root(), False, GrabModeAsync, GrabModeAsync, CurrentTime) !=
        GrabSuccess) {
        return nullptr;
    }
    XSync(holder->display(), False);
    return holder;
}

}  // namespace morlane::testing
