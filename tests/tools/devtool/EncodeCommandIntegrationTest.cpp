/*
 * Checks encoded streams from the outside: a test builds a shell command, runs it through
 * runCommand and looks at the exit status before it trusts the file or message. Two tests read
 * finished streams for their fields, key frame positions and decoding errors. The other two cover
 * failures, where status 2 stands for refused arguments and status 1 for output that could not be
 * written. Streams go to a folder named by process id, so test processes running side by side do
 * not overwrite each other's files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "DevtoolCommandSupport.hpp"
#include "Support/CommandSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

// Runs `morlane-devtool encode` and judges its files with ffprobe and ffmpeg.

using morlane::testing::runCommand;

std::string scratch(const std::string& name) {
    const auto folder = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("devtool-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

using morlane::testing::devtool;

// Reads one field of the first video stream. The output options drop the section wrapper and the
// key, so a profile arrives as "High" and a newline, which the loop strips. The format is forced
// because a raw stream in a .bin file has no container or extension to name it.
std::string field(const std::string& path, const std::string& format, const std::string& name) {
    std::string v = runCommand("ffprobe -v error -f " + format + " -i '" + path + "' -select_streams v:0 -show_entries stream=" +
                        name + " -of default=nw=1:nk=1");
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

// Indexes of the key frames, and the frame count.
std::pair<std::set<int>, int> keyFrames(const std::string& path, const std::string& format) {
    const std::string text = runCommand("ffprobe -v error -f " + format + " -i '" + path +
                                 "' -show_entries frame=key_frame -of default=nw=1:nk=1");
    std::set<int> keys;
    int count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "1") keys.insert(count);
        if (line == "0" || line == "1") ++count;
    }
    return {keys, count};
}

TEST(EncodeCommand, OwnedBackendStreamsAt1080p60) {
    struct Case {
        const char* codec;
        const char* format;
        const char* profile;
        const char* pixelFormat;
        const char* traceLine;  // a patched header field that must read 1
    };
    // The 4:4:4 case is still read as hevc and differs in profile and pixel format. A null trace
    // line skips the header check.
    const Case cases[] = {
        {"h264", "h264", "High", "yuv420p", "constraint_set5_flag"},
        {"hevc", "hevc", "Main", "yuv420p", nullptr},
        {"hevc444", "hevc", "Rext", "yuv444p", "general_non_packed_constraint_flag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string path = scratch(std::string(c.codec) + ".bin");
        int status = -1;
        runCommand(devtool() + " encode --codec " + c.codec + " --encoder owned-backend --size 1920x1080 --fps 60 --kbps 4500" +
                " --frames 90 --key-at 45 --out '" + path + "' 2>&1",
            &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(field(path, c.format, "profile"), c.profile);
        EXPECT_EQ(field(path, c.format, "pix_fmt"), c.pixelFormat);
        if (std::string(c.codec) == "h264") {
            // H.264 stores the level times ten, so 52 is level 5.2.
            EXPECT_EQ(field(path, c.format, "level"), "52");
            EXPECT_EQ(field(path, c.format, "has_b_frames"), "0");
        }
        const auto [keys, count] = keyFrames(path, c.format);
        EXPECT_EQ(count, 90);
        // Frame 0 opens the stream and 45 is the one asked for by --key-at; a further key frame
        // would fail here too.
        EXPECT_EQ(keys, (std::set<int>{0, 45}));
        // Decodes the whole stream and discards the pictures. At this log level a clean decode
        // prints nothing, so any text is a failure.
        EXPECT_EQ(runCommand("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");
        if (c.traceLine) {
            const std::string trace = runCommand("ffmpeg -hide_banner -nostdin -v info -f " + std::string(c.format) + " -i '" +
                                          path + "' -c copy -bsf:v trace_headers -f null - 2>&1");
            const auto at = trace.find(c.traceLine);
            ASSERT_NE(at, std::string::npos);
            const auto end = trace.find('\n', at);
            // The trace ends a field's line with its bits, an equals sign and its value, so a
            // one-bit flag that is set ends in "1 = 1". The first occurrence in the trace is the
            // one judged.
            EXPECT_EQ(trace.substr(end - 5, 5), "1 = 1") << trace.substr(at, end - at);
        }
    }
}

TEST(EncodeCommand, CompatibilityRampRestartsOnceWithAKeyFrame) {
    const std::string path = scratch("ramp.h264");
    int status = -1;
    // Standard error is dropped so that the search for the restart count sees just the command's
    // own report.
    const std::string out = runCommand(devtool() + " encode --codec h264 --encoder compat --size 1280x720 --fps 30 --kbps 2000" +
                                    " --frames 90 --rate-at 15:4500 --out '" + path + "' 2>/dev/null",
                                &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("restarts 1"), std::string::npos) << out;
    const auto [keys, count] = keyFrames(path, "h264");
    EXPECT_EQ(count, 90);
    // Eligible from frame 15; 0.75 s of stream time later (frame 38) the encoder restarts.
    EXPECT_EQ(keys, (std::set<int>{0, 38}));
    EXPECT_EQ(runCommand("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");
}

TEST(EncodeCommand, RefusesBadArguments) {
    // Each line has one thing to refuse: the codec vp8, hevc with the compatibility encoder, an
    // odd width of 63, and a missing --out.
    for (const char* args : {"--codec vp8 --encoder compat --size 64x64 --fps 30 --kbps 100 --frames 1 --out /dev/null",
                             "--codec hevc --encoder compat --size 64x64 --fps 30 --kbps 100 --frames 1 --out /dev/null",
                             "--codec h264 --encoder compat --size 63x64 --fps 30 --kbps 100 --frames 1 --out /dev/null",
                             "--codec h264 --encoder compat --size 64x64 --fps 30 --kbps 100 --frames 1"}) {
        int status = -1;
        runCommand(devtool() + " encode " + args + " 2>/dev/null", &status);
        EXPECT_EQ(status, 2) << args;
    }
}

TEST(EncodeCommand, AFailedWriteIsReportedWithEveryEncoder) {
    for (const char* encoder : {"owned", "owned-backend", "compat"}) {
        SCOPED_TRACE(encoder);
        int status = -1;
        // /dev/full fails every write with "no space left". The order of the redirections matters:
        // standard error first takes over the captured output, then standard output alone is
        // discarded.
        const std::string err = runCommand(devtool() + " encode --codec h264 --encoder " + encoder +
                                        " --size 320x240 --fps 30 --kbps 500 --frames 5 --out /dev/full 2>&1 >/dev/null",
                                    &status);
        EXPECT_EQ(status, 1);
        // The last line is ours (the compatibility encoder's library prints warnings of its own).
        const std::string line = "morlane-devtool encode: cannot write /dev/full: No space left on device\n";
        // Keeps the subtraction below from wrapping around when the output is shorter than the
        // expected line.
        ASSERT_GE(err.size(), line.size()) << err;
        EXPECT_EQ(err.substr(err.size() - line.size()), line) << err;
        // The message must begin a line of its own: either it is the whole output, or a newline
        // stands just before it.
        EXPECT_TRUE(err.size() == line.size() || err[err.size() - line.size() - 1] == '\n') << err;
    }
}

}  // namespace
