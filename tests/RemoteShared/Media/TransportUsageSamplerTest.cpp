/*
 * Replays scripted statistics reports through TransportUsageSampler and checks which of them yield
 * a usage record, which records share a generation and when rates appear. In the table test a
 * sequence runs through one sampler, so a report is judged against what the sampler kept from the
 * reports before it, and their order matters. The second test checks how the byte counters of the
 * other entries are split into media and file bytes, and that this split stays out of the JSON
 * form.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "RemoteShared/Media/TransportUsageSampler.hpp"
#include "RemoteShared/Records/TransportByteSplit.hpp"
#include "RemoteShared/Stats/StatsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::entry;
using testing::num;

// One statistics report: the transport entry (absent when `transport` is empty), the selected
// pair, and what the sampler must make of it.
struct Report {
    std::string transport;
    std::optional<std::string> pair;
    // In seconds. Rates are worked out from this statistics time and not from the `now` given to
    // sample(): the step from 10 to 10.2 yields no rate although `now` moves on by a whole second.
    double timestamp;
    std::optional<double> sent;
    std::optional<double> received;
    // Expected:
    bool record;
    // False for the first record of a sequence, which has no earlier one to match. Not looked at
    // when `record` is false.
    bool sameGeneration;  // as the last record handed out
    // Kilobits per second: 1125000 - 1000000 = 125000 bytes in one second are 1000000 bits, hence
    // 1000. Empty means that the record comes without a rate, which is different from a rate of 0.
    std::optional<double> sentKbps;
    std::optional<double> receivedKbps;
};

TEST(TransportUsageSampler, Sequences) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<Report> reports;
    } rows[] = {
        {"rates over one second",
         {{"T1", "P1", 10, 1000000, 500, true, false, {}, {}},
          {"T1", "P1", 11, 1125000, 625, true, true, 1000, 1}}},
        {"too short or too long an interval gives no rate but keeps the generation",
         {{"T1", "P1", 10, 1000000, {}, true, false, {}, {}},
          {"T1", "P1", 10.2, 1100000, {}, true, true, {}, {}},
          {"T1", "P1", 12.7, 1200000, {}, true, true, {}, {}},
          {"T1", "P1", 13.7, 1325000, {}, true, true, 1000, {}}}},
        {"another selected pair restarts, rates come back with the next sample",
         {{"T1", "P1", 10, 1000, 1000, true, false, {}, {}},
          {"T1", "P2", 11, 2000, 2000, true, false, {}, {}},
          {"T1", "P2", 12, 3000, 3000, true, true, 8, 8}}},
        {"a counter going down restarts",
         {{"T1", "P1", 10, 5000, 1000, true, false, {}, {}}, {"T1", "P1", 11, 4000, 2000, true, false, {}, {}}}},
        {"a timestamp that does not advance restarts",
         {{"T1", "P1", 10, 5000, 1000, true, false, {}, {}}, {"T1", "P1", 10, 6000, 2000, true, false, {}, {}}}},
        {"only received bytes",
         {{"T1", "P1", 10, {}, 1000, true, false, {}, {}}, {"T1", "P1", 11, {}, 2000, true, true, {}, 8}}},
        {"no counter at all: no record, and the next one starts a new generation",
         {{"T1", "P1", 10, 1000, 1000, true, false, {}, {}},
          {"T1", "P1", 11, {}, {}, false, false, {}, {}},
          {"T1", "P1", 12, 3000, 3000, true, false, {}, {}},
          {"T1", "P1", 13, 4000, 4000, true, true, 8, 8}}},
        {"counters that are not whole counts are absent",
         {{"T1", "P1", 10, 1.5, -3, false, false, {}, {}},
          {"T1", "P1", 11, 9007199254740992.0, 1000, true, false, {}, {}}}},
        {"no transport or no selected pair resets",
         {{"T1", "P1", 10, 1000, 1000, true, false, {}, {}},
          {"", "P1", 11, 2000, 2000, false, false, {}, {}},
          {"T1", "P1", 12, 3000, 3000, true, false, {}, {}},
          {"T1", std::nullopt, 13, 4000, 4000, false, false, {}, {}},
          {"T1", "P1", 14, 5000, 5000, true, false, {}, {}}}},
        {"a statistics time that is not a number resets",
         {{"T1", "P1", 10, 1000, 1000, true, false, {}, {}},
          {"T1", "P1", kNaN, 2000, 2000, false, false, {}, {}},
          {"T1", "P1", 12, 3000, 3000, true, false, {}, {}}}},
    };
    for (const auto& row : rows) {
        // A new sampler per row, so that no baseline or generation leaks from one sequence into
        // the next.
        TransportUsageSampler sampler;
        std::optional<Uuid> lastGeneration;
        double now = 100;
        for (std::size_t i = 0; i < row.reports.size(); ++i) {
            const auto& r = row.reports[i];
            std::vector<StreamStatsEntry> entries;
            if (!r.transport.empty()) {
                entries.push_back(entry(r.transport, "transport", {}, r.timestamp));
                // A missing counter is left out of the entry rather than written as 0, because the
                // sampler has to tell "absent" from "nothing sent yet".
                if (r.sent) entries.back().values.emplace("bytesSent", num(*r.sent));
                if (r.received) entries.back().values.emplace("bytesReceived", num(*r.received));
            }
            now += 1;
            // Without a transport the list stays empty and the sampler gets a null pointer.
            // Otherwise the pointer refers into `entries`, which must not grow between here and
            // the end of the call.
            const auto usage =
                sampler.sample(entries.empty() ? nullptr : &entries.front(), r.pair, entries, now);
            SCOPED_TRACE(std::string(row.name) + " #" + std::to_string(i));
            ASSERT_EQ(usage.has_value(), r.record);
            if (!usage) continue;
            EXPECT_EQ(usage->sampledAt, now);
            // `lastGeneration` outlives reports that give no record, so the record after a gap is
            // compared with the one before it and must differ.
            EXPECT_EQ(lastGeneration && usage->generation == *lastGeneration, r.sameGeneration);
            EXPECT_EQ(usage->sentKbps, r.sentKbps);
            EXPECT_EQ(usage->receivedKbps, r.receivedKbps);
            // The expected value passes through the same count() filter. With 1.5 and -3 both
            // counters drop out, which is why that report gives no record.
            EXPECT_EQ(usage->bytesSent, TransportUsageSampler::count(r.sent));
            lastGeneration = usage->generation;
        }
    }
}

TEST(TransportUsageSampler, FillsTheByteSplitOfTheReport) {
    TransportUsageSampler sampler;
    const std::vector<StreamStatsEntry> entries{
        entry("T1", "transport", {{"bytesSent", num(5000)}}, 10),
        entry("OT1", "outbound-rtp", {{"bytesSent", num(1000)}, {"headerBytesSent", num(120)}}),
        entry("D1", "data-channel", {{"label", testing::text("file")}, {"bytesSent", num(7)}, {"bytesReceived", num(3)}}),
    };
    // The transport entry is passed on its own and is also part of the list. Its 5000 bytes must
    // show up in neither of the two maps below.
    const auto usage = sampler.sample(&entries.front(), "P1", entries, 1);
    ASSERT_TRUE(usage);
    // Header bytes are added to the payload: 1000 + 120 = 1120.
    EXPECT_EQ(usage->mediaByEntry, (TransportByteSplit::Counters{{"OT1", 1120}}));
    // Both directions of the data channel are added up: 7 + 3 = 10.
    EXPECT_EQ(usage->fileByEntry, (TransportByteSplit::Counters{{"D1", 10}}));
    // "ByEntry" is the common ending of both field names, so one search covers the two maps.
    EXPECT_EQ(writeJson(usage->toJson()).find("ByEntry"), std::string::npos);
}

}  // namespace
}  // namespace morlane
