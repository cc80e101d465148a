#include <gtest/gtest.h>

#include "RemoteShared/Records/DataUseEstimate.hpp"
#include "RemoteShared/Records/TransportByteSplit.hpp"
#include "RemoteShared/Records/TransportUsage.hpp"
#include "tests/RemoteShared/Records/RecordsTestSupport.hpp"

namespace morlane {
namespace {

using testing::keysOf;

TEST(TransportUsage, Json) {
    TransportUsage usage;
    usage.generation = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    usage.sampledAt = 12.5;
    usage.bytesReceived = 18446744073709551615ull;
    usage.mediaByEntry = std::map<std::string, std::uint64_t>{{"RTP1", 5}};
    const Json json = usage.toJson();
    EXPECT_EQ(keysOf(json), "generation,sampledAt,bytesReceived,coverage");
    EXPECT_EQ(json["generation"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(json["coverage"], "selectedTransport");

    TransportUsage decoded = testing::roundTrip(usage);
    EXPECT_FALSE(decoded.mediaByEntry.has_value());
    decoded.mediaByEntry = usage.mediaByEntry;
    EXPECT_EQ(decoded, usage);

    for (const char* key : {"generation", "sampledAt", "coverage"}) {
        Json without = json;
        without.erase(key);
        EXPECT_THROW(TransportUsage::fromJson(without), JsonDecodeError) << key;
    }
    Json other = json;
    other["coverage"] = "allTransports";
    EXPECT_THROW(TransportUsage::fromJson(other), JsonDecodeError);
    other = json;
    other["generation"] = "not-a-uuid";
    EXPECT_THROW(TransportUsage::fromJson(other), JsonDecodeError);
}

TEST(TransportByteSplit, Growth) {
    using TransportByteSplit::growth;
    EXPECT_EQ(growth({{"a", 10}, {"b", 5}}, {{"a", 15}, {"b", 3}, {"c", 7}}), 5u);
    EXPECT_EQ(growth({}, {{"a", 15}}), 0u);
    EXPECT_EQ(growth({{"x", 1}}, {{"y", 2}}), 0u);
    EXPECT_EQ(growth({{"a", 0}}, {{"a", 18446744073709551615ull}}), 18446744073709551615ull);
}

TEST(DataUseEstimate, Equality) {
    EXPECT_EQ((DataUseEstimate{100, 2500}), (DataUseEstimate{100, 2500}));
    EXPECT_NE((DataUseEstimate{100, 2500}), (DataUseEstimate{100, 2000}));
}

}  // namespace
}  // namespace morlane
