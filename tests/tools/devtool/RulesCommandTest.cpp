#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Media/StatisticsSampler.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane {
namespace {

using V = StreamStatsEntry::Value;

StreamStatsEntry entry(std::string id, std::string type, std::map<std::string, V, std::less<>> values) {
    StreamStatsEntry e;
    e.id = std::move(id);
    e.type = std::move(type);
    e.values = std::move(values);
    return e;
}

TEST(RulesCommand, ReadoutOfADiagnosticLine) {
    const std::vector<StreamStatsEntry> entries{
        entry("T0", "transport", {{"selectedCandidatePairId", V{std::string("P")}}}),
        entry("P", "candidate-pair", {{"currentRoundTripTime", V{0.0004}}}),
        entry("O", "outbound-rtp", {{"kind", V{std::string("video")}}, {"framesPerSecond", V{29.6}}}),
    };
    const auto live = statisticsDiagnosticLine("Relay", entries, SelectedPairReading::read(entries));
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

}  // namespace
}  // namespace morlane
