/*
 * Runs the built devtool as a separate process to draw popovers into PNG files, then judges the
 * pictures with outside tools and by pixel. The tests write a state as JSON into a scratch folder,
 * render it with a fixed clock, and check sizes, colours, the decoded code, the countdown dots or
 * a stored picture. The last test checks exit codes only. Tests that look at pictures are skipped
 * when zbarimg or convert is missing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Foundation/Json.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/PictureSupport.hpp"

// `morlane-devtool popover --out` rendered off screen and read back by ImageMagick (sizes and
// pixels) and zbarimg (the pairing code).

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::runCommand;

std::string devtool() { return std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool"; }

// The process id in the folder name keeps test processes that run at the same time apart. Within
// one process an equal name is the same file, so a later render replaces the earlier one.
std::filesystem::path scratch(const std::string& name) {
    const auto folder = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("popover-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return folder / name;
}

bool haveReferees() { return runCommand("command -v zbarimg >/dev/null && command -v convert >/dev/null && echo y") == "y\n"; }

// A pairing code of 600 bytes, as long as a real one.
std::string pairingCode() {
    std::string code = "morlane-pair:v1:";
    // 37 is odd, so stepping by it modulo 64 visits all 64 characters before any repeats: the
    // indexes start 11, 48, 21. The prefix has 16 characters, so 584 are added.
    for (int i = 0; code.size() < 600; ++i) code += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 37 + 11) % 64];
    return code;
}

std::string writeState(const std::string& name, const Json& state) {
    const auto path = scratch(name + ".json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a command gets its path.
    std::ofstream(path) << state.dump();
    return path.string();
}

struct Image {
    int width = 0;
    int height = 0;
    std::string rgb;
    bool read(const std::string& png) {
        const std::string size = runCommand("identify -format '%w %h' " + png);
        if (std::sscanf(size.c_str(), "%d %d", &width, &height) != 2) return false;
        rgb = runCommand("convert " + png + " -depth 8 rgb:-");
        // Three bytes per pixel, row by row. The length check also catches a convert that failed
        // or wrote only part of the picture, and at() relies on it.
        return rgb.size() == static_cast<std::size_t>(width) * height * 3;
    }
    // Gives red, green and blue from 0 to 255. There is no bounds check, so x and y must lie
    // inside the picture. In a 360 wide image, (1, 96) starts at byte (96 * 360 + 1) * 3 = 103683.
    std::vector<int> at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]), static_cast<unsigned char>(rgb[i + 2])};
    }
};

// Draws one state file to a PNG and returns what the command printed. The fixed time keeps
// countdowns the same from run to run. A failing command marks the test as failed but does not end
// it, so callers still check that the picture can be read.
std::string render(const std::string& state, int scale, const std::string& png, const std::string& now = "2026-12-15T12:00:00Z") {
    int status = -1;
    const std::string out = runCommand(devtool() + " popover --state " + state + " --now " + now + " --scale " +
                                           std::to_string(scale) + " --out " + png + " 2>/dev/null",
                                       &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

const char* kStatuses[] = {"needsScreenRecording", "captureNeedsApproval", "needsPhone", "pairing",
                           "approvalRequested",    "starting",             "reconnecting", "ready",
                           "paused",               "unavailable",          "viewing",      "controlling"};

TEST(PopoverCommand, EveryStatusIs360PointsWideOnItsBackgrounds) {
    if (!haveReferees()) GTEST_SKIP() << "zbar-tools or imagemagick is missing";
    for (const char* status : kStatuses) {
        const std::string state = writeState(status, {{"status", status},
                                                      {"setupStep", "done"},
                                                      {"hasPairedPhone", true},
                                                      {"phoneName", "Your iPhone"},
                                                      {"session", "direct"},
                                                      {"pausedUntil", "2026-12-15T12:10:00Z"}});
        for (int scale : {1, 2}) {
            SCOPED_TRACE(std::string(status) + " at " + std::to_string(scale));
            const auto png = scratch(std::string(status) + "-" + std::to_string(scale) + ".png").string();
            render(state, scale, png);
            Image image;
            ASSERT_TRUE(image.read(png));
            // Sizes are in points, so pixels grow with the scale: the strip is 96 points tall, and
            // at scale 2 its last row is 191 and the column starts at row 192. The height is left
            // open.
            EXPECT_EQ(image.width, 360 * scale);
            EXPECT_EQ(image.at(1, 1), (std::vector<int>{5, 5, 5}));                                // the strip
            EXPECT_EQ(image.at(1, 96 * scale - 1), (std::vector<int>{5, 5, 5}));                    // its last row
            EXPECT_EQ(image.at(1, 96 * scale), (std::vector<int>{22, 22, 22}));                     // the column
            EXPECT_EQ(image.at(image.width - 2, image.height - 2), (std::vector<int>{22, 22, 22}));
        }
    }
}

TEST(PopoverCommand, ZbarReadsThePairingCodeFromTheRender) {
    if (!haveReferees()) GTEST_SKIP() << "zbar-tools or imagemagick is missing";
    const std::string code = pairingCode();
    const std::string state = writeState("pairing", {{"status", "pairing"},
                                                     {"setupStep", "done"},
                                                     {"pairing", {{"state", "showingCode"}, {"code", code}, {"expires", "2026-12-15T12:01:01Z"}}}});
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const auto png = scratch("pairing-" + std::to_string(scale) + ".png").string();
        render(state, scale, png);
        int status = -1;
        const std::string decoded = runCommand("zbarimg --quiet --raw -Sbinary " + png, &status);
        EXPECT_EQ(status, 0);
        // The match is exact, so even a trailing newline from the decoder would fail it.
        EXPECT_EQ(decoded, code);
    }
}

// The twelve drain dots under the code: 5-pt discs 10 pt apart, centred in the 328-pt column.
int litDots(const Image& image) {
    const std::vector<int> bone{237, 232, 223}, dim{74, 71, 66}, background{22, 22, 22};
    // The column starts at (360 - 328) / 2 = 16. Twelve dots span 11 * 10 + 5 = 115 points, which
    // leaves 106.5 on each side, drawn at 107, and 2 more reach the centre of the first disc. The
    // samples are at x = 125, 135 and so on to 235. These are pixels at scale 1 only.
    const int first = 16 + 107 + 2;
    for (int y = 96; y < image.height; ++y) {
        int lit = 0;
        bool row = true;
        for (int i = 0; i < 12 && row; ++i) {
            const auto c = image.at(first + 10 * i, y);
            lit += c == bone ? 1 : 0;
            // A row counts only if all twelve centres have a dot colour and the point 5 to the
            // right of each, midway to the next disc, is background. That keeps text and the code
            // itself from passing as dots.
            row = (c == bone || c == dim) && image.at(first + 10 * i + 5, y) == background;
        }
        if (row) return lit;
    }
    // No row of dots was found, which differs from 0, a row with every dot dim.
    return -1;
}

TEST(PopoverCommand, DrainDotsFollowTheTimeLeftAndStayOutAfterExpiry) {
    if (!haveReferees()) GTEST_SKIP() << "zbar-tools or imagemagick is missing";
    const std::string state = writeState("dots", {{"status", "pairing"},
                                                  {"setupStep", "done"},
                                                  {"pairing", {{"state", "showingCode"}, {"code", "short code"}, {"expires", "2026-12-15T12:01:01Z"}}}});
    struct Case {
        const char* now;
        int lit;
    };
    // The code expires at 12:01:01. With 61 s left 7 dots are lit, with 181 s left all 12 are, and
    // 5 s after expiry none is.
    const Case cases[] = {{"2026-12-15T12:00:00Z", 7}, {"2026-12-15T11:58:00Z", 12}, {"2026-12-15T12:01:06Z", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        const auto png = scratch("dots.png").string();
        render(state, 1, png, c.now);
        Image image;
        ASSERT_TRUE(image.read(png));
        EXPECT_EQ(litDots(image), c.lit);
    }
}

// Four popovers under a fontconfig of the bundled faces and DejaVu only, against the committed
// pictures (tests/data/popover). After a deliberate change of the look, run this test with
// MORLANE_UPDATE_GOLDENS=1 and look at every changed file before committing it.
TEST(PopoverCommand, MatchGoldenPictures) {
    if (!haveReferees()) GTEST_SKIP() << "zbar-tools or imagemagick is missing";
    const std::string data = std::string(MORLANE_SOURCE_DIR) + "/tests/data/popover";
    const std::string fonts = std::string(MORLANE_SOURCE_DIR) + "/tests/data/kit/fonts.conf";
    // Only the presence of the variable counts, so setting it to 0 also rewrites the pictures.
    const bool update = std::getenv("MORLANE_UPDATE_GOLDENS") != nullptr;
    const std::vector<std::pair<std::string, Json>> states = {
        {"controlling", {{"status", "controlling"}, {"setupStep", "done"}, {"hasPairedPhone", true}, {"phoneName", "Your iPhone"},
                         {"allowControl", true}, {"accessibility", "granted"}, {"session", "Direct · 60 fps · 23 ms network RTT"},
                         {"sessionStartedAt", "2026-12-15T10:58:59Z"}, {"chimeOnConnect", true}}},
        {"pairing", {{"status", "pairing"}, {"setupStep", "done"},
                     {"pairing", {{"state", "showingCode"}, {"code", pairingCode()}, {"expires", "2026-12-15T12:01:01Z"}}}}},
        {"paused", {{"status", "paused"}, {"setupStep", "done"}, {"hasPairedPhone", true}, {"phoneName", "Your iPhone"},
                    {"pausedUntil", "2026-12-15T12:10:00Z"},
                    {"lockWarning", {{"case", "screenSaverLocked"}, {"at", 1765799700}}}}},
        {"approval", {{"status", "approvalRequested"}, {"setupStep", "done"}, {"hasPairedPhone", true}, {"phoneName", "Your iPhone"}}},
    };
    for (const auto& [name, state] : states) {
        for (int scale : {1, 2}) {
            SCOPED_TRACE(name + " at " + std::to_string(scale));
            const std::string ours = scratch(name + "-golden.png").string();
            int status = -1;
            // Fonts, time zone and locale are pinned here because each can change the drawn text,
            // and the comparison would then depend on the machine.
            runCommand("FONTCONFIG_FILE=" + fonts + " TZ=UTC LANG=C.UTF-8 LC_ALL=C.UTF-8 " + devtool() + " popover --state " +
                           writeState(name, state) + " --now 2026-12-15T12:00:00Z --scale " + std::to_string(scale) + " --out " +
                           ours + " >/dev/null 2>&1",
                       &status);
            // Must come before the copy below: a failed render ends the test instead of replacing
            // a stored picture.
            ASSERT_EQ(status, 0);
            const std::string golden = data + "/" + name + "@" + std::to_string(scale) + "x.png";
            if (update) {
                std::filesystem::create_directories(data);
                std::filesystem::copy_file(ours, golden, std::filesystem::copy_options::overwrite_existing);
                continue;
            }
            ASSERT_TRUE(std::filesystem::exists(golden));
            const auto difference = testing::pictureDifference(ours, golden);
            EXPECT_FALSE(difference) << *difference;
        }
    }
}

TEST(PopoverCommand, RefusesBadArguments) {
    // Status 1 stands for a state that can't be used, such as a missing file or an unknown status.
    // Status 2 stands for a wrong command line: no --out, or --out together with --then.
    int status = -1;
    runCommand(devtool() + " popover --state /nonexistent.json --out /dev/null 2>/dev/null", &status);
    EXPECT_EQ(status, 1);
    const std::string state = writeState("bad", {{"status", "ready"}});
    runCommand(devtool() + " popover --state " + state + " 2>/dev/null", &status);
    EXPECT_EQ(status, 2);
    runCommand(devtool() + " popover --state " + state + " --out x.png --then " + state + " 2>/dev/null", &status);
    EXPECT_EQ(status, 2);
    const std::string unknown = writeState("unknown", {{"status", "dancing"}});
    runCommand(devtool() + " popover --state " + unknown + " --out /dev/null 2>/dev/null", &status);
    EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace morlane
