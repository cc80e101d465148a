/*
 * Builds stream statistics by hand and sends them through statisticsDiagnosticLine, so tests get
 * their line from the media code. The entries find each other by id, and an absent input is left
 * out rather than set to zero.
 */
#include "RulesTestSupport.hpp"

#include <map>
#include <vector>

#include "RemoteShared/Media/StatisticsSampler.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

using V = StreamStatsEntry::Value;

StreamStatsEntry entry(std::string id, std::string type, std::map<std::string, V, std::less<>> values) {
    StreamStatsEntry e;
    e.id = std::move(id);
    e.type = std::move(type);
    e.values = std::move(values);
    return e;
}

}  // namespace

namespace morlane {

std::string diagnosticLine(const std::string& route, std::optional<double> fps, std::optional<double> rttSeconds,
                           bool codec) {
    using MORLANE_FILE_NAMESPACE::entry;
    using MORLANE_FILE_NAMESPACE::V;
    std::vector<StreamStatsEntry> entries;
    // Both entries go in together: the transport names its pair by the id "P", which the second
    // entry must carry.
    if (rttSeconds) {
        entries.push_back(entry("T0", "transport", {{"selectedCandidatePairId", V{std::string("P")}}}));
        entries.push_back(entry("P", "candidate-pair", {{"currentRoundTripTime", V{*rttSeconds}}}));
    }
    std::map<std::string, V, std::less<>> rtp{{"kind", V{std::string("video")}},
                                              {"codecId", V{std::string("C")}},
                                              {"encoderImplementation", V{std::string("x264")}}};
    if (fps) rtp["framesPerSecond"] = V{*fps};
    entries.push_back(entry("O", "outbound-rtp", std::move(rtp)));
    // Without this entry the codecId "C" set above points at nothing, which is how the codec part
    // stays pending.
    if (codec) entries.push_back(entry("C", "codec", {{"mimeType", V{std::string("video/H264")}}}));
    return statisticsDiagnosticLine(route, entries, SelectedPairReading::read(entries));
}

}  // namespace morlane
