#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome replay(std::vector<std::string> arguments) {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const int status = devtool::ladderReplay(arguments, in, out, err);
    return {status, out.str(), err.str()};
}

std::string data(const char* name) { return std::string(MORLANE_TESTDATA_DIR) + "/Media/" + name; }

// The trace: a 60 fps session whose encoder is slow for two intervals (a step down), then holds
// three frames (a second step at once), recovers for 10 calm seconds (one climb), queues in the
// sender for two windows (the governor's first level), heats up (a thermal step, strained for
// 8 s while the governor's 10 clean windows lift its level), and meets a hot phone twice, the
// first time within 10 s of the last thermal step (held back), the second time stepping to the
// floor, where the phone's heat makes the Mac busy at once.
TEST(LadderReplayCommand, PrintsTheTransitionsOfARecordedTrace) {
    const std::string ladder =
        "t=2 Ladder rung 1: 30 fps \u00d7 1.0 (encoding)\n"
        "t=3 Ladder rung 2: 30 fps \u00d7 0.75 (encoding)\n"
        "t=13 Ladder rung 1: 30 fps \u00d7 1.0 (encoding)\n";
    const std::string rest =
        "t=17 Ladder rung 2: 30 fps \u00d7 0.75 (thermal)\n"
        "t=17 busy state strained (thermal): 30 fps, long edge 1440\n";
    const std::string end =
        "t=25 busy state ok\n"
        "t=27 Ladder rung 3: 30 fps \u00d7 0.5 (phone)\n"
        "t=27 busy state busy (phone): 30 fps, long edge 960\n";
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } rows[] = {
        {{data("ladder-trace.jsonl")},
         ladder + "t=15 governor level 1: shadow, would cap: 30 fps\n" + rest + "t=25 governor level 0: shadow, no cap\n" +
             end},
        {{"--governor", "apply", data("ladder-trace.jsonl")},
         ladder + "t=15 governor level 1: applied: 30 fps\n" + rest + "t=25 governor level 0: applied, no cap\n" + end},
        {{"--governor", "off", data("ladder-trace.jsonl")}, ladder + rest + end},
    };
    for (const auto& row : rows) {
        const auto outcome = replay(row.arguments);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, row.out);
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(LadderReplayCommand, UsageAndErrors) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string inErr;  // expected inside standard error ("" for none)
        std::string inOut;
    } rows[] = {
        {{"--help"}, 0, "", "usage: morlane-devtool ladder replay"},
        {{"--fast", data("ladder-trace.jsonl")}, 2, "unknown option --fast", ""},
        {{"--governor"}, 2, "--governor needs a value", ""},
        {{"--governor", "loud", data("ladder-trace.jsonl")}, 2, "bad value for --governor: loud", ""},
        {{}, 2, "missing FILE.jsonl", ""},
        {{data("ladder-trace.jsonl"), data("ladder-trace.jsonl")}, 2, "unexpected argument", ""},
        {{data("no-such-trace.jsonl")}, 1, "cannot read", ""},
        {{data("ladder-trace-bad-field.jsonl")}, 1, "ladder-trace-bad-field.jsonl:3: ", ""},
        {{data("ladder-trace-bad-json.jsonl")}, 1, "ladder-trace-bad-json.jsonl:2: ", ""},
        {{data("ladder-trace-backwards.jsonl")}, 1, "ladder-trace-backwards.jsonl:2: \"at\" goes back in time", ""},
    };
    for (const auto& row : rows) {
        const auto outcome = replay(row.arguments);
        const std::string name = row.arguments.empty() ? "(none)" : row.arguments.front();
        EXPECT_EQ(outcome.status, row.status) << name;
        if (row.inErr.empty()) {
            EXPECT_EQ(outcome.err, "") << name;
        } else {
            EXPECT_NE(outcome.err.find(row.inErr), std::string::npos) << name << ": " << outcome.err;
        }
        EXPECT_NE(outcome.out.find(row.inOut), std::string::npos) << name;
    }
    // A bad field names itself.
    EXPECT_NE(replay({data("ladder-trace-bad-field.jsonl")}).err.find("captureFPS"), std::string::npos);
}

}  // namespace
}  // namespace morlane
