/*
 * Runs a private Xorg on the dummy video driver from a configuration written to a temporary
 * folder, and adds display modes to it with xrandr. Starting, stopping and running commands come
 * from PrivateXServer; this code supplies the arguments, the reason for a failed start and the
 * cleanup.
 */
#include "Support/DummyXorgSupport.hpp"

#include "Support/CommandSupport.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace morlane::testing {

namespace {

// The sync ranges and the Virtual size bound what addMode() can usefully add: a mode outside them
// does not fit this monitor or screen.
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
    // Left empty and passed as -configdir, so that configuration snippets from the machine's own
    // folder are not read in its place.
    std::filesystem::create_directory(folder_ + "/conf.d");
    std::ofstream(folder_ + "/dummy.conf") << config;
    start({"Xorg", "-displayfd", "3", "-config", folder_ + "/dummy.conf", "-configdir", folder_ + "/conf.d", "-logfile",
           folder_ + "/Xorg.log", "-nolisten", "tcp", "-noreset"},
          30);
    if (!running()) why_ = "Xorg with the dummy driver did not start (see its log in " + folder_ + ")";
}

DummyXServer::~DummyXServer() {
    // The log stays for the reader of a server that did not start.
    const bool started = running();
    // Whether the server ran is noted before this call, because running() could not tell
    // afterwards.
    stop();
    if (!folder_.empty() && started) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// The blanking is fixed at 160 pixels and 30 lines. For 1920 × 1080 at 60 Hz the totals are 2080 ×
// 1110, so the pixel clock is 2080 · 1110 · 60 / 1e6 = 138.528 MHz, with horizontal sync from 1968
// to 2000 and vertical sync from 1083 to 1089.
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
