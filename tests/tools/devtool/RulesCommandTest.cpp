/*
 * Checks the devtool's rules commands at two levels. The readout and mark commands are called
 * in-process with an argument list and string streams, and their exit status and output are
 * compared with expected values. The popover command runs as the built binary in a shell pipeline,
 * with a snapshot on its input and a jq filter judging the result. JSON is compared after parsing,
 * so key order and spacing do not matter.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Media/StatisticsSampler.hpp"
#include "Support/CommandSupport.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using V = StreamStatsEntry::Value;

StreamStatsEntry entry(std::string id, std::string type, std::map<std::string, V, std::less<>> values) {
    StreamStatsEntry e;
    e.id = std::move(id);
    e.type = std::move(type);
    e.values = std::move(values);
    return e;
}

// Makes a trip through both sides of the format: statistics become a diagnostic line, and the
// command must read that same line back. Changing the line on one side alone fails here.
TEST(RulesCommand, ReadoutOfADiagnosticLine) {
    // The transport entry names pair P as the selected one. Its 0.0004 s is 0.4 ms, which reads as
    // 0 in the number and as <1 ms in the caption, while 29.6 frames per second become 30.
    const std::vector<StreamStatsEntry> entries{
        entry("T0", "transport", {{"selectedCandidatePairId", V{std::string("P")}}}),
        entry("P", "candidate-pair", {{"currentRoundTripTime", V{0.0004}}}),
        entry("O", "outbound-rtp", {{"kind", V{std::string("video")}}, {"framesPerSecond", V{29.6}}}),
    };
    const auto live = statisticsDiagnosticLine("Relay", entries, SelectedPairReading::read(entries));
    // Without entries there is nothing to read out: the command reports null and still returns 0.
    const auto pending = statisticsDiagnosticLine("Route pending", {}, SelectedPairReading::read({}));
    struct Case {
        std::string line;
        std::string json;
    };
    const Case cases[] = {
        {live,
         R"({"caption":"Relayed · <1 ms · 30 fps","event":"readout","framesPerSecond":30,"roundTripMs":0,)"
         R"("route":"relayed","spokenCaption":"Relayed connection, under 1 millisecond, 30 frames per second"})"},
        {pending, R"({"event":"readout","readout":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::istringstream in;
        std::ostringstream out, err;
        const std::vector<std::string> arguments{c.line};
        EXPECT_EQ(devtool::rulesReadout(arguments, in, out, err), 0) << err.str();
        EXPECT_EQ(Json::parse(out.str()), Json::parse(c.json));
    }
}

// Both ends of the range count, so 0 to 0.5 in steps of 0.25 gives three frames. These times are
// exact in binary, which lets t be compared for equality.
TEST(RulesCommand, MarkFrames) {
    std::istringstream in;
    std::ostringstream out, err;
    const std::vector<std::string> arguments{"--from", "0", "--to", "0.5", "--step", "0.25", "--live-since", "0",
                                             "--tap", "0.11", "--tap", "0.5"};
    ASSERT_EQ(devtool::rulesMark(arguments, in, out, err), 0) << err.str();
    // Wave in tenths for 0.5 s after going live; the latest tap flashes, in sixths, for 0.28 s.
    const std::vector<std::tuple<double, Json, Json>> expected{
        {0.0, 0.0, nullptr}, {0.25, 0.7, 0.5}, {0.5, nullptr, 0.0}};
    std::istringstream lines(out.str());
    std::string line;
    // At 0.25 the tap from 0.11 is 0.14 s old, half of 0.28, hence 0.5. At 0.5 the second tap
    // takes over and the flash restarts at 0. Before the first tap it is null.
    for (const auto& [t, wave, flash] : expected) {
        ASSERT_TRUE(std::getline(lines, line));
        const auto frame = Json::parse(line);
        EXPECT_EQ(frame["t"], t);
        EXPECT_EQ(frame["wave"], wave) << line;
        EXPECT_EQ(frame["flash"], flash) << line;
    }
    // A fourth frame would mean the range ran past its end.
    EXPECT_FALSE(std::getline(lines, line));
}

// The built tool's output, checked by jq.
TEST(RulesCommand, PopoverExamplesCheckedByJq) {
    const std::string devtool = std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool";
    struct Case {
        const char* snapshot;
        const char* filter;
    };
    // Each filter joins its checks into one boolean. The clock is fixed at 10:00 UTC, which is
    // 1797328800, so 1797330600 lies 1800 s later, at 10:30.
    const Case cases[] = {
        {R"({"status":"approvalRequested","allowControl":false})",
         R"(.mood == "attention" and .title == "Is this your phone?" and )"
         R"((.actions | map(.id)) == ["declinePhone", "allowPhone"] and )"
         R"((.actions | map(.emphasis)) == ["none", "primary"] and .defaultAction == "declinePhone" and )"
         R"(.message == "Once allowed, it can see this screen. Allow it only if it’s the phone in your hand.")"},
        // Ends at 10:30 UTC the same day.
        {R"({"status":"paused","pausedUntil":1797330600})",
         R"(.mood == "paused" and .headline == "Paused · back at 10:30" and .title == "Sharing is paused" and )"
         R"((.actions | map(.id)) == ["resumeNow"] and .actions[0].title == "Resume Now" and )"
         R"(.defaultAction == "resumeNow")"},
        // Texts name this platform: the computer, not the other platform's machine.
        {R"({"status":"unavailable","availability":"asleep"})",
         R"(.headline == "This computer went to sleep" and .symbol == "moon.zzz" and .defaultAction == "tryAgain")"},
        // A pause ending exactly now is over.
        {R"({"status":"paused","pausedUntil":1797328800})",
         R"(.headline == "Sharing is off" and (.actions | map(.id)) == ["resumeSharing"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snapshot);
        int status = -1;
        // Snapshot and filter both stand in single quotes for the shell, so neither may contain a
        // plain apostrophe; the one in the approval message is typographic.
        const auto result = testing::runCommand(std::string("printf '%s\\n' '") + c.snapshot + "' | " + devtool +
                                                    " rules popover --now 2026-12-15T10:00:00Z | jq '" + c.filter + "'",
                                                &status);
        // The status is that of jq, the last command in the pipe. If the tool printed nothing, jq
        // would print nothing too, and this comparison would catch it.
        EXPECT_EQ(result, "true\n");
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
}  // namespace morlane
