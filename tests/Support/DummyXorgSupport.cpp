#include "Support/DummyXorgSupport.hpp"

#include "Support/CommandSupport.hpp"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morlane::testing {

namespace {

constexpr const char* config = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
  EndSubSection
EndSection
)";

}  // namespace

DummyXServer::DummyXServer() {
    if (geteuid() != 0) {
        why_ = "the dummy Xorg needs root";
        return;
    }
    char pattern[] = "/tmp/morlane-xorg-XXXXXX";
    if (!mkdtemp(pattern)) {
        why_ = "no temporary folder";
        return;
    }
    folder_ = pattern;
    std::filesystem::create_directory(folder_ + "/conf.d");
    std::ofstream(folder_ + "/dummy.conf") << config;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string conf = folder_ + "/dummy.conf";
    const std::string confDir = folder_ + "/conf.d";
    const std::string log = folder_ + "/Xorg.log";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 3);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xorg", "Xorg", "-displayfd", "3", "-config", conf.c_str(), "-configdir", confDir.c_str(),
               "-logfile", log.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    pollfd pfd{fds[0], POLLIN, 0};
    std::string number;
    while (poll(&pfd, 1, 30000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (!number.empty()) {
        display_ = ":" + number;
    } else {
        why_ = "Xorg with the dummy driver did not start (see its log in " + folder_ + ")";
    }
}

DummyXServer::~DummyXServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty() && running()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string DummyXServer::run(const std::string& command, int* status) const {
    return runCommand("export DISPLAY=" + display_ + "; " + command, status);
}

bool DummyXServer::addMode(const std::string& output, const std::string& name, int width, int height,
                           double hertz) const {
    const int hTotal = width + 160;
    const int vTotal = height + 30;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%.3f", hTotal * vTotal * hertz / 1e6);
    const std::string line = "xrandr --newmode " + name + " " + clock + " " + std::to_string(width) + " " +
                             std::to_string(width + 48) + " " + std::to_string(width + 80) + " " +
                             std::to_string(hTotal) + " " + std::to_string(height) + " " +
                             std::to_string(height + 3) + " " + std::to_string(height + 9) + " " +
                             std::to_string(vTotal) + " +hsync +vsync";
    int status = 0;
    run(line + " 2>&1", &status);
    if (status != 0) return false;
    run("xrandr --addmode " + output + " " + name + " 2>&1", &status);
    return status == 0;
}

}  // namespace morlane::testing
