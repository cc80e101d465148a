#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/devtool/CommandLine.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane::devtool;

const CommandLine& sample() {
    static const CommandLine line({
        .command = "tool run",
        .summary = "Runs.",
        .options =
            {
                {"--size", "WxH", "picture size", true},
                {"--fast", "", "go fast"},
                {"--tag", "T", "a tag; repeatable", false, true},
            },
        .operands = "FILE",
        .minOperands = 0,
        .maxOperands = 1,
    });
    return line;
}

TEST(CommandLine, ParsesOrExplainsWithTheConventionalStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* firstErrorLine;  // nullptr: nothing on standard error
    };
    const Case cases[] = {
        {{"--size", "2x2", "--fast", "--tag", "a", "--tag=b", "f"}, exitSuccess, nullptr},
        {{"--size=2x2", "--", "--fast"}, exitSuccess, nullptr},  // an operand after "--"
        {{"--help"}, exitSuccess, nullptr},
        {{"--size", "2x2", "-h", "--bogus"}, exitSuccess, nullptr},
        {{}, exitUsage, "tool run: missing --size"},
        {{"--bogus", "1", "--size", "2x2"}, exitUsage, "tool run: unknown option --bogus"},
        {{"--size"}, exitUsage, "tool run: --size needs a value (WxH)"},
        {{"--size", "1x1", "--size", "2x2"}, exitUsage, "tool run: --size given twice"},
        {{"--size", "1x1", "--fast=yes"}, exitUsage, "tool run: --fast takes no value"},
        {{"--size", "1x1", "a", "b"}, exitUsage, "tool run: unexpected argument b"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::ostringstream out;
        std::ostringstream err;
        int status = -1;
        const auto parsed = sample().parse(c.args, out, err, status);
        EXPECT_EQ(status, c.status);
        const bool help = joined.find("-h") != std::string::npos;
        EXPECT_EQ(parsed.has_value(), c.status == exitSuccess && !help);
        if (help) {
            EXPECT_EQ(out.str().rfind("usage: tool run --size WxH [--fast] [--tag T]... [FILE]\n", 0), 0u) << out.str();
            EXPECT_NE(out.str().find("  --size WxH  picture size\n"), std::string::npos) << out.str();
        }
        if (c.firstErrorLine) {
            EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.firstErrorLine);
            EXPECT_NE(err.str().find("\nusage: tool run"), std::string::npos);
            EXPECT_TRUE(out.str().empty());
        } else {
            EXPECT_TRUE(err.str().empty()) << err.str();
        }
    }
}

TEST(CommandLine, HandsOverValuesOperandsAndRepeats) {
    std::ostringstream out;
    std::ostringstream err;
    int status = -1;
    const std::vector<std::string> args{"--tag", "-1", "--size=4x4", "--tag", "", "--", "-h"};
    const auto parsed = sample().parse(args, out, err, status);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->value("--size"), "4x4");
    EXPECT_FALSE(parsed->has("--fast"));
    EXPECT_EQ(parsed->values("--tag"), (std::vector<std::string>{"-1", ""}));
    EXPECT_EQ(parsed->operands(), std::vector<std::string>{"-h"});
}

TEST(CommandLine, NumbersAreDecimalDigitsWithinTheRange) {
    EXPECT_EQ(parseNumber("16", 16, 4096), 16);
    EXPECT_EQ(parseNumber("4096", 16, 4096), 4096);
    for (const char* bad : {"", "15", "4097", "+20", "-1", "1e3", "20 ", "0x20", "9999999999"}) {
        EXPECT_EQ(parseNumber(bad, 16, 4096), std::nullopt) << bad;
    }
}

}  // namespace
