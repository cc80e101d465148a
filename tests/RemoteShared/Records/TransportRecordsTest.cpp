/*
 * Checks the accounting of transferred bytes: the JSON form of a usage sample, the split of stream
 * statistics into media and file counters, and the growth between two sets of counters. The split
 * gives a map from entry id to bytes, or no map at all if a relevant entry cannot be counted, so a
 * caller can tell "nothing was sent" from "unknown". Growth compares counters by their id and
 * leaves out what has no earlier value or went backwards.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Records/DataUseEstimate.hpp"
#include "RemoteShared/Records/TransportByteSplit.hpp"
#include "RemoteShared/Records/TransportUsage.hpp"
#include "RemoteShared/Stats/StatsTestSupport.hpp"
#include "tests/RemoteShared/Records/RecordsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::keysOf;

TEST(TransportUsage, Json) {
    TransportUsage usage;
    // Parsed from lowercase, while the JSON below must show it in uppercase. The dereference
    // relies on the literal being a valid UUID.
    usage.generation = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    usage.sampledAt = 12.5;
    // The largest 64-bit value, 2^64 - 1. A double cannot hold it exactly, so the round trip fails
    // if the number passes through one.
    usage.bytesReceived = 18446744073709551615ull;
    // Set on purpose although it is not part of the JSON: the key list below must not contain it.
    usage.mediaByEntry = std::map<std::string, std::uint64_t>{{"RTP1", 5}};
    const Json json = usage.toJson();
    EXPECT_EQ(keysOf(json), "generation,sampledAt,bytesReceived,coverage");
    EXPECT_EQ(json["generation"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(json["coverage"], "selectedTransport");

    TransportUsage decoded = testing::roundTrip(usage);
    EXPECT_FALSE(decoded.mediaByEntry.has_value());
    // The map was lost on the way, as intended. Putting it back lets the comparison that follows
    // speak for the remaining fields.
    decoded.mediaByEntry = usage.mediaByEntry;
    EXPECT_EQ(decoded, usage);

    // These three keys are required. bytesReceived is not among them.
    for (const char* key : {"generation", "sampledAt", "coverage"}) {
        // Works on a copy, so that each round lacks exactly one key.
        Json without = json;
        without.erase(key);
        EXPECT_THROW(TransportUsage::fromJson(without), JsonDecodeError) << key;
    }
    Json other = json;
    other["coverage"] = "allTransports";
    EXPECT_THROW(TransportUsage::fromJson(other), JsonDecodeError);
    // Starts again from the good form; otherwise the wrong coverage would throw and the UUID would
    // go untested.
    other = json;
    other["generation"] = "not-a-uuid";
    EXPECT_THROW(TransportUsage::fromJson(other), JsonDecodeError);
}

TEST(TransportByteSplit, Growth) {
    using TransportByteSplit::growth;
    // Only "a" counts: 15 - 10 = 5. "b" fell from 5 to 3 and adds nothing instead of wrapping
    // around, and "c" has no earlier value to compare with.
    EXPECT_EQ(growth({{"a", 10}, {"b", 5}}, {{"a", 15}, {"b", 3}, {"c", 7}}), 5u);
    EXPECT_EQ(growth({}, {{"a", 15}}), 0u);
    EXPECT_EQ(growth({{"x", 1}}, {{"y", 2}}), 0u);
    // An earlier value of zero is not the same as a missing one: here the full 64-bit range counts
    // as growth.
    EXPECT_EQ(growth({{"a", 0}}, {{"a", 18446744073709551615ull}}), 18446744073709551615ull);
}

TEST(TransportByteSplit, MediaAndFiles) {
    using testing::entry;
    using testing::num;
    using testing::text;
    using Counters = TransportByteSplit::Counters;
    const auto out = entry("OT1", "outbound-rtp", {{"bytesSent", num(1000)}});
    const auto outWithHeaders = entry("OT2", "outbound-rtp", {{"bytesSent", num(1000)}, {"headerBytesSent", num(120)}});
    // The fraction is dropped, so 50.9 counts as 50, and header bytes that are not a number are
    // ignored instead of spoiling the entry.
    const auto in = entry("IT1", "inbound-rtp", {{"bytesReceived", num(50.9)}, {"headerBytesReceived", text("x")}});
    const auto inWithoutBytes = entry("IT2", "inbound-rtp", {{"headerBytesReceived", num(10)}});
    // 2^53 - 1 is accepted alone, but the header byte lifts the sum past it.
    const auto huge = entry("OT3", "outbound-rtp", {{"bytesSent", num(9007199254740991.0)}, {"headerBytesSent", num(1)}});
    const auto file = entry("D1", "data-channel", {{"label", text("file")}, {"bytesSent", num(7)}, {"bytesReceived", num(3)}});
    // Has no received bytes either, but its label keeps it out of the file map, so it cannot spoil
    // that map.
    const auto control = entry("D2", "data-channel", {{"label", text("control")}, {"bytesSent", num(9)}});
    const auto fileWithoutReceived = entry("D3", "data-channel", {{"label", text("file")}, {"bytesSent", num(7)}});
    const auto unlabelled = entry("D4", "data-channel", {{"bytesSent", num(7)}, {"bytesReceived", num(3)}});
    const auto transport = entry("T1", "transport", {{"bytesSent", num(7)}});
    // An empty Counters means that nothing relevant was found, nullopt that something relevant
    // could not be counted. The file counter adds both directions: 7 + 3 = 10.
    const struct {
        const char* name;
        std::vector<StreamStatsEntry> entries;
        std::optional<Counters> media;
        std::optional<Counters> files;
    } rows[] = {
        {"nothing", {}, Counters{}, Counters{}},
        {"no RTP or file entries", {transport, control, unlabelled}, Counters{}, Counters{}},
        {"headers count when present and numbers",
         {out, outWithHeaders, in, file, control}, Counters{{"OT1", 1000}, {"OT2", 1120}, {"IT1", 50}},
         Counters{{"D1", 10}}},
        {"an RTP entry without its bytes spoils the media map", {out, inWithoutBytes, file}, std::nullopt,
         Counters{{"D1", 10}}},
        {"a sum beyond 2^53 - 1 spoils the media map", {out, huge}, std::nullopt, Counters{}},
        {"a file channel without received bytes spoils the file map", {out, file, fileWithoutReceived},
         Counters{{"OT1", 1000}}, std::nullopt},
        {"a later entry with the same id replaces the earlier",
         {out, entry("OT1", "outbound-rtp", {{"bytesSent", num(5)}})}, Counters{{"OT1", 5}}, Counters{}},
    };
    for (const auto& row : rows) {
        // Each list goes through both splits, which shows that a spoiled media map leaves the file
        // map intact and the other way round.
        EXPECT_EQ(TransportByteSplit::media(row.entries), row.media) << row.name;
        EXPECT_EQ(TransportByteSplit::files(row.entries, "file"), row.files) << row.name;
    }
}

TEST(DataUseEstimate, Equality) {
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((DataUseEstimate{100, 2500}), (DataUseEstimate{100, 2500}));
    EXPECT_NE((DataUseEstimate{100, 2500}), (DataUseEstimate{100, 2000}));
}

}  // namespace
}  // namespace morlane
