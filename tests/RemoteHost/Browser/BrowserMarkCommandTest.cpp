// The marker's band read back by an independent reader (Python with crcmod), straight from the
// developer command and after an H.264 round trip through ffmpeg.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/CommandSupport.hpp"
#include "Foundation/Json.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;
using testing::commandOutput;
using testing::runCommand;

const std::string devtool = MORLANE_BINARY_DIR "/tools/devtool/morlane-devtool";
// The trailing space lets callers append the picture's path, width and height directly.
const std::string reader = "/usr/bin/python3 " MORLANE_SOURCE_DIR "/tests/RemoteHost/Browser/read_band.py ";

struct Folder {
    // The process id keeps test runs going on at the same time out of each other's files.
    fs::path path = fs::temp_directory_path() / ("morlane-browser-mark-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    // Runs on an early return from a failed ASSERT too, so large raw pictures are not left behind.
    ~Folder() { fs::remove_all(path); }
};

// A 1920 x 1080 BGRA picture with detail near the band.
void writeFrame(const fs::path& file, int width, int height) {
    std::ofstream out(file, std::ios::binary);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The sums pass 255 and are cut to their low byte. Pixels are written without header
            // or row padding, so the size has to be given on the command line.
            const char pixel[4] = {static_cast<char>(x * 5 + y), static_cast<char>((x ^ y) & 0xFF),
                                   static_cast<char>(y * 3), static_cast<char>(255)};
            out.write(pixel, 4);
        }
    }
}

std::string tokenOf(const std::string& line) { return parseJson(line).at("token").get<std::string>(); }

TEST(BrowserMarkCommand, TokenReadsBackDirectlyAndAfterH264) {
    Folder folder;
    const fs::path source = folder.path / "frame.bgra";
    const fs::path marked = folder.path / "marked.bgra";
    writeFrame(source, 1920, 1080);
    auto line = commandOutput(devtool + " browser mark --in " + source.string() +
                              " --size 1920x1080 --format bgra --out " + marked.string());
    ASSERT_TRUE(line);
    const std::string token = tokenOf(*line);
    // The output is bare BGRA with 48 lines added: 1920 * 1128 * 4 = 8663040 bytes.
    ASSERT_EQ(fs::file_size(marked), 1920u * 1128 * 4);
    EXPECT_EQ(runCommand(reader + marked.string() + " 1920 1128"), token + "\n");

    const fs::path video = folder.path / "marked.mp4";
    const fs::path decoded = folder.path / "decoded.bgra";
    // Starts as a failure, so a status that was not filled in cannot pass for success.
    int status = -1;
    // The encode is lossy and halves the chroma resolution, so the black and white cells have to
    // survive both. The commands are joined by &&, so a failed encode skips the decode and shows
    // in the one status.
    runCommand("ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgra -s 1920x1128 -i " + marked.string() +
                   " -c:v libx264 -crf 23 -pix_fmt yuv420p " + video.string() + " && ffmpeg -loglevel error -y -i " +
                   video.string() + " -f rawvideo -pix_fmt bgra " + decoded.string(),
               &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(runCommand(reader + decoded.string() + " 1920 1128"), token + "\n");
}

TEST(BrowserMarkCommand, Nv12InputAndRefusedWidths) {
    Folder folder;
    const fs::path source = folder.path / "frame.bgra";
    const fs::path nv12 = folder.path / "frame.nv12";
    const fs::path marked = folder.path / "marked.bgra";
    writeFrame(source, 320, 180);
    int status = -1;
    runCommand("ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgra -s 320x180 -i " + source.string() +
                   " -f rawvideo -pix_fmt nv12 " + nv12.string(),
               &status);
    ASSERT_EQ(status, 0);
    auto line = commandOutput(devtool + " browser mark --in " + nv12.string() + " --size 320x180 --format nv12 --out " +
                              marked.string());
    ASSERT_TRUE(line);
    // The height is 180 + 48 = 228. The reader ends its output with a newline, which the expected
    // text must include.
    EXPECT_EQ(runCommand(reader + marked.string() + " 320 228"), tokenOf(*line) + "\n");

    // One below the smallest accepted width, 88, and one above the largest, 4096. The command
    // reports either with exit status 1.
    for (int width : {87, 4097}) {
        const fs::path narrow = folder.path / "narrow.bgra";
        writeFrame(narrow, width, 2);
        runCommand(devtool + " browser mark --in " + narrow.string() + " --size " + std::to_string(width) +
                       "x2 --format bgra --out " + marked.string() + " 2>/dev/null",
                   &status);
        EXPECT_EQ(status, 1) << width;
    }
}

}  // namespace
}  // namespace morlane
