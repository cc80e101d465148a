#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Foundation/Json.hpp"
#include "DevtoolCommandSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/XvfbSupport.hpp"
#include "Support/TestServices.hpp"

// Runs `morlane-devtool capture` on a private Xvfb and judges its frames with ffprobe and with
// ffmpeg's own screen grab (x11grab) of the same screen.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::runCommand;

std::string scratch(const std::string& name) {
    const auto folder =
        std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("capture-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

using testing::devtool;

std::vector<Json> jsonLines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(parseJson(line));
    return lines;
}

// PSNR (average over R, G, B) of the first frame of our raw NV12 (BT.709, video range) against
// an RGB reference picture, both as ffmpeg reads them.
double psnr(const std::string& ours, int width, int height, const std::string& reference, const std::string& scale) {
    const std::string out = runCommand(
        "ffmpeg -v error -f rawvideo -pixel_format nv12 -video_size " + std::to_string(width) + "x" +
        std::to_string(height) + " -i '" + ours + "' -i '" + reference +
        "' -filter_complex \"[0:v]trim=end_frame=1,scale=in_color_matrix=bt709:in_range=tv,format=rgb24[a];"
        "[1:v]trim=end_frame=1," + scale + "format=rgb24[b];[a][b]psnr=stats_file=-\" -f null - 2>&1 | "
        "grep -o 'psnr_avg:[0-9.inf]*' | head -n 1 | cut -d: -f2");
    if (out.rfind("inf", 0) == 0) return 100;
    return std::strtod(out.c_str(), nullptr);
}

struct StillScreen : ::testing::Test {
    testing::PrivateXServer x{640, 480};
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
        // A still picture with colour and text: a tiled root and a terminal showing a listing.
        x.run("xsetroot -solid '#3060a0'");
        x.spawn({"xterm", "-geometry", "60x20+40+30", "-bg", "#f0e8d0", "-fg", "#202020", "-T", "still", "-e",
                 "sh -c 'ls -l /usr/bin | head -n 40; sleep 600'"});
        ASSERT_NE(x.waitForWindow("still"), 0u);
        x.run("xdotool mousemove 630 470");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
};

TEST_F(StillScreen, FramesMatchAnIndependentGrabAndTheStillScreenRepeats) {
    const std::string raw = scratch("still.nv12");
    int status = -1;
    const std::string out =
        runCommand(devtool() + " capture --display " + x.display() + " --seconds 2.2 --out '" + raw + "'", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string grab = scratch("still-grab.nut");
    runCommand("ffmpeg -v error -y -f x11grab -video_size 640x480 -i " + x.display() +
               " -frames:v 1 -c:v rawvideo -pix_fmt rgb24 '" + grab + "'");
    const double value = psnr(raw, 640, 480, grab, "");
    EXPECT_GE(value, 35.0) << "PSNR " << value;

    // One real frame, then repeats of it about every 0.8 s, each marked as a resend.
    std::vector<double> resendTimes;
    int complete = 0;
    for (const auto& line : jsonLines(out)) {
        if (!line.contains("frame")) continue;
        if (line["resend"].get<bool>()) resendTimes.push_back(line["timeStampNs"].get<double>() / 1e9);
        else ++complete;
        EXPECT_EQ(line["width"], 640);
    }
    EXPECT_GE(complete, 1);
    ASSERT_GE(resendTimes.size(), 2u) << out;
    for (std::size_t i = 1; i < resendTimes.size(); ++i) EXPECT_NEAR(resendTimes[i] - resendTimes[i - 1], 0.8, 0.25);
}

TEST_F(StillScreen, ViewportCropMatchesAGrabOfThePublishedRegion) {
    const std::string raw = scratch("crop.nv12");
    int status = -1;
    const std::string out = runCommand(devtool() + " capture --display " + x.display() +
                                           " --seconds 1 --viewport 100,80,160,100,2 --out '" + raw + "'",
                                       &status);
    ASSERT_EQ(status, 0) << out;
    std::optional<Json> region;
    for (const auto& line : jsonLines(out))
        if (line.contains("captureRegion") && line["captureRegion"]["epoch"] != 0) region = line["captureRegion"];
    ASSERT_TRUE(region) << out;
    const int x0 = static_cast<int>((*region)["x"].get<double>());
    const int y0 = static_cast<int>((*region)["y"].get<double>());
    const int w = static_cast<int>((*region)["width"].get<double>());
    const int h = static_cast<int>((*region)["height"].get<double>());
    const int ow = (*region)["outputWidth"].get<int>();
    const int oh = (*region)["outputHeight"].get<int>();
    EXPECT_LE(x0, 100);
    EXPECT_GE(x0 + w, 260);
    // The frames after the region was published have the crop's output size; keep the last one.
    std::size_t frames = 0;
    std::size_t lastCropFrame = 0;
    std::size_t offset = 0;
    std::size_t cropOffset = 0;
    for (const auto& line : jsonLines(out)) {
        if (!line.contains("frame")) continue;
        const std::size_t bytes = static_cast<std::size_t>(line["width"].get<int>() * line["height"].get<int>() * 3 / 2);
        if (line["width"] == ow && line["height"] == oh) {
            lastCropFrame = frames;
            cropOffset = offset;
        }
        offset += bytes;
        ++frames;
    }
    ASSERT_GT(lastCropFrame, 0u);
    const std::string crop = scratch("crop-frame.nv12");
    runCommand("tail -c +" + std::to_string(cropOffset + 1) + " '" + raw + "' | head -c " +
               std::to_string(ow * oh * 3 / 2) + " > '" + crop + "'");
    const std::string grab = scratch("crop-grab.nut");
    runCommand("ffmpeg -v error -y -f x11grab -video_size " + std::to_string(w) + "x" + std::to_string(h) + " -i " +
               x.display() + "+" + std::to_string(x0) + "," + std::to_string(y0) +
               " -frames:v 1 -c:v rawvideo -pix_fmt rgb24 '" + grab + "'");
    const double value =
        psnr(crop, ow, oh, grab, "scale=" + std::to_string(ow) + ":" + std::to_string(oh) + ":flags=bicubic,");
    EXPECT_GE(value, 35.0) << "PSNR " << value << " region " << region->dump();
}

TEST(CaptureCommandIntegrationTest, MovingContentGivesAFrameForEveryTick) {
    testing::PrivateXServer x(640, 480);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    // A terminal that scrolls a line every 5 ms: new pictures faster than 60 a second, at little cost.
    x.spawn({"xterm", "-geometry", "80x30+0+0", "-T", "moving", "-e", "/usr/bin/python3", "-c",
             "import time\nwhile True:\n    print(time.monotonic(), flush=True)\n    time.sleep(0.005)"});
    ASSERT_NE(x.waitForWindow("moving"), 0u);
    const std::string raw = scratch("moving.nv12");
    int status = -1;
    const std::string out =
        runCommand(devtool() + " capture --display " + x.display() + " --seconds 3 --out '" + raw + "'", &status);
    ASSERT_EQ(status, 0);
    const std::string frames = runCommand("ffprobe -v error -f rawvideo -pixel_format nv12 -video_size 640x480 -i '" +
                                          raw + "' -count_frames -show_entries stream=nb_read_frames -of csv=p=0");
    const int count = std::atoi(frames.c_str());
    std::filesystem::remove(raw);  // 80 MB of frames
    // 60 frames a second for 3 s; a loaded machine may lose some ticks.
    EXPECT_GE(count, 140);
    EXPECT_LE(count, 185);
}

TEST(CaptureCommandIntegrationTest, OptionsAndWriteErrors) {
    int status = -1;
    const std::string help = runCommand(devtool() + " capture --help 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find("usage: morlane-devtool capture"), std::string::npos);
    const struct {
        std::string arguments;
        std::string named;
    } bad[] = {
        {"--display :1 --out x --format yuv", "--format"}, {"--display :1 --out x --seconds -1", "--seconds"},
        {"--display :1 --out x --scope tab:3", "--scope"},  {"--display :1 --out x --bogus 1", "--bogus"},
        {"--display :1 --out x --viewport 1,2,3", "--viewport"}, {"--out x", "--display"},
    };
    for (const auto& row : bad) {
        const std::string err = runCommand(devtool() + " capture " + row.arguments + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, 2) << row.arguments;
        EXPECT_NE(err.find(row.named), std::string::npos) << err;
    }
    testing::PrivateXServer x(320, 240);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    const std::string err =
        runCommand(devtool() + " capture --display " + x.display() + " --seconds 1 --out /dev/full 2>&1 >/dev/null", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("cannot write /dev/full"), std::string::npos) << err;
}

}  // namespace
}  // namespace morlane
