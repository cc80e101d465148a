/*
 * Sets up a dummy X server's two outputs for big-text tests through xrandr and xrdb, builds the
 * scale request, and reads back the left output's geometry and whether a screen grab is dark.
 * Failures come back as false or as text the caller can print.
 */
#include "BigTextDesktop.hpp"

#include "Support/TestEvidence.hpp"

#include <filesystem>
#include <thread>
#include <tuple>

namespace morlane::testsupport {

bool arrangeBigTextDesktop(const testing::DummyXServer& server) {
    for (const auto& [name, width, height] : {std::tuple{"bt3024", 3024, 1964}, std::tuple{"bt2704", 2704, 1756},
                                               std::tuple{"bt2294", 2294, 1490}, std::tuple{"bt2048", 2048, 1330}}) {
        if (!server.addMode("DUMMY0", name, width, height, 60)) return false;
    }
    int status = 0;
    // status is that of the whole && chain, so one failed step makes the result false.
    server.run("xrandr --addmode DUMMY0 1920x1080 && xrandr --output DUMMY0 --mode bt3024 --primary && "
               "xrandr --addmode DUMMY1 1920x1080 && xrandr --output DUMMY1 --mode 1920x1080 --right-of DUMMY0 && "
               "xrandr >/dev/null",
               &status);
    return status == 0;
}

bool doubleDensity(const testing::PrivateXServer& server) {
    int status = 0;
    // 192 is twice the usual 96 dpi; -merge keeps the other resources.
    server.run("echo 'Xft.dpi: 192' | xrdb -merge", &status);
    return status == 0;
}

// From "DUMMY0 connected primary 3024x1964+0+0 (normal" this cuts 3024x1964+0+0, starting after
// the last space before +0+0 and ending with its 4 characters. Without a match the whole line is
// returned.
std::string leftShape(const testing::PrivateXServer& server) {
    const std::string line = server.run("xrandr --current | grep '^DUMMY0'");
    const auto plus = line.find("+0+0");
    const auto start = line.rfind(' ', plus);
    return plus == std::string::npos || start == std::string::npos ? line : line.substr(start + 1, plus + 4 - start - 1);
}

std::string waitForLeftShape(const testing::PrivateXServer& server, const std::string& expected, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string now;
    // The shape is read before the clock, so even a zero limit gets one reading; on timeout the
    // caller receives the last shape seen.
    while ((now = leftShape(server)) != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return now;
}

std::string scaleRequest(std::uint32_t display, int width, char id) {
    // The one character is repeated to fill the 32 characters of the request ID.
    return R"({"action":"displayScale","display":)" + std::to_string(display) + R"(,"looksLikeWidth":)" + std::to_string(width) +
           R"(,"scaleRequestID":")" + std::string(32, id) + R"("})";
}

std::string darkMonitors(const testing::PrivateXServer& server, const std::string& grab, int band, double brightPercent) {
    int status = 0;
    server.run("xwd -root -silent -out '" + grab + "'", &status);
    if (status != 0) return "xwd could not grab the screen";
    const std::string script = std::string(MORLANE_SOURCE_DIR) + "/tests/tools/phone/data/dark_screen.py";
    std::string command = "/usr/bin/python3 '" + script + "' --bright-percent " + std::to_string(brightPercent) + " '" + grab + "' " +
                          std::to_string(band);
    for (const auto& rect : testing::listedMonitors(server.run("xrandr --listmonitors"))) command += " " + rect;
    // The script's errors join the verdict, so anything but dark and a newline counts as failure
    // and keeps the grab.
    const std::string verdict = server.run(command + " 2>&1");
    if (verdict != "dark\n") testing::keepEvidence(grab, std::filesystem::path(grab).filename().string());
    return verdict;
}

}  // namespace morlane::testsupport
