// Runs the built `morlane-devtool control check` on a few packets.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "tests/RemoteShared/Protocol/ControlTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The path is fixed when the test is compiled, so the tool has to be built in the same binary
// directory.
const std::filesystem::path tool = std::filesystem::path(MORLANE_BINARY_DIR) / "tools/devtool/morlane-devtool";

// Passes the input through a temporary file and shell redirection, because popen in "r" mode gives
// access to the child's output alone. If popen fails, the result is empty and the caller's
// comparison fails.
std::string run(const std::string& input) {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // input.
    const std::filesystem::path in = std::filesystem::temp_directory_path() / ("control-check-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(in) << input;
    std::string output;
    if (FILE* pipe = ::popen((tool.string() + " control check < " + in.string()).c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(in);
    return output;
}

TEST(ControlCheckCommand, OneVerdictPerLine) {
    ASSERT_TRUE(std::filesystem::exists(tool)) << "morlane-devtool is built with this test";
    // The first packet has unsorted action keys and an unusable inputTiming, the second an unknown
    // action, the third version 2, and the fourth no action at all.
    const std::string input = test::expand(
        R"({"version":1,"session":"s","sequence":2,"action":{"y":2,"x":1,"action":"moveTo","text":"","key":"","modifiers":[],"epoch":3},"inputTiming":"soon"})"
        "\n"
        R"({"version":1,"session":"s","sequence":3,"action":{"action":"hover","x":0,"y":0,"text":"","key":"","modifiers":[],"epoch":3}})"
        "\n"
        R"({"version":2,"session":"s","sequence":3,"action":{"action":"click","x":0,"y":0,"text":"","key":"","modifiers":[],"epoch":3}})"
        "\n"
        R"({"version":1,"session":"s","sequence":3})"
        "\n");
    // A valid packet is echoed with sorted keys and without the inputTiming that could not be
    // read.
    const std::string expected =
        R"(valid {"action":{"action":"moveTo","epoch":3,"key":"","modifiers":[],"text":"","x":1,"y":2},"sequence":2,"session":"s","version":1})"
        "\n"
        "invalid invalidMessage\n"
        "invalid stale\n";
    const std::string output = run(input);
    // Must stop the test on a mismatch: with a shorter output, the substr below would start past
    // the end and throw.
    ASSERT_EQ(output.substr(0, expected.size()), expected);
    // Compares just the 17 characters of the prefix, which leaves the decoder's own wording free
    // to change.
    EXPECT_EQ(output.substr(expected.size(), 17), "invalid decoding:");
}

}  // namespace
}  // namespace morlane
