/*
 * Checks how the media host command answers its command line, calling it in process instead of
 * starting a program. The helper feeds it an empty input and keeps status, output and errors
 * apart, so the tests can tell help, a success on standard output, from a refused option, which
 * must leave standard output empty.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/devtool/DevtoolCommands.hpp"

namespace MORLANE_FILE_NAMESPACE {

struct Run {
    int status;
    std::string out;
    std::string err;
};

Run run(const std::vector<std::string>& arguments) {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const int status = morlane::devtool::mediaHost(arguments, in, out, err);
    return {status, out.str(), err.str()};
}

TEST(MediaHostCommand, HelpGoesToStandardOutput) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: morlane-devtool media host"), std::string::npos);
    EXPECT_TRUE(r.err.empty());
}

// A bad option ends with status 2 and the usage on standard error, naming the option.
TEST(MediaHostCommand, BadOptionsNameTheOption) {
    struct Case {
        std::vector<std::string> arguments;
        std::string named;
    };
    // Each row gives the arguments and the option the error must name. Usually that is the one
    // passed, but --trace without --adapt must name the missing --adapt, and the two audio flags
    // together must name the second.
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--codec", "vp8"}, "--codec"},
        {{"--size", "641x360"}, "--size"},
        {{"--size", "640"}, "--size"},
        {{"--fps", "0"}, "--fps"},
        {{"--fps"}, "--fps"},
        {{"--relay-only"}, "--relay-only"},
        {{"--audio", "--audio-withheld"}, "--audio-withheld"},
        {{"--quality", "best"}, "--quality"},
        {{"--max-kbps", "999"}, "--max-kbps"},
        {{"--max-kbps", "60001"}, "--max-kbps"},
        {{"--ladder", "30"}, "--ladder"},
        {{"--ladder", "0:0.5"}, "--ladder"},
        {{"--ladder", "30:0.05"}, "--ladder"},
        {{"--ladder", "30:0.5x"}, "--ladder"},
        {{"--ladder", "30:nan"}, "--ladder"},
        {{"--trace", "trace.jsonl"}, "--adapt"},
        {{"--adapt", "--trace", ""}, "--trace"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.arguments);
        EXPECT_EQ(r.status, 2) << c.named;
        EXPECT_TRUE(r.out.empty()) << c.named;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    }
}

}  // namespace
