/*
 * Checks how a list of statistics entries becomes a StreamStatsSample, using hand-built entries
 * and no live connection. The constructor does all the work in one call: it picks the video
 * streams and the selected candidate pair, follows identifiers from them to the source, codec and
 * candidates, and derives a route and a timestamp. Several lists hold decoys, such as an audio
 * stream or a repeated identifier, so a looser selection would give a different result.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Stats/StatsTestSupport.hpp"
#include "RemoteShared/Stats/StreamStatsSample.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::entry;
using testing::num;
using testing::text;

TEST(StreamStatsEntry, TypedLookupsNeverConvertText) {
    const auto e = entry("x", "outbound-rtp",
                         {{"digits", text("42")}, {"n", num(0)}, {"flag", StreamStatsEntry::Value(true)}});
    // Even text that looks like a number, here "42", gives no number and no boolean, and a number
    // gives no text.
    EXPECT_FALSE(e.number("digits"));
    EXPECT_FALSE(e.boolean("digits"));
    EXPECT_FALSE(e.string("n"));
    EXPECT_EQ(e.number("n"), 0.0);
    // Numbers and booleans do read as each other: 0 gives false here, and true gives 1.0 below.
    EXPECT_EQ(e.boolean("n"), false);
    EXPECT_EQ(e.number("flag"), 1.0);
    EXPECT_EQ(e.boolean("flag"), true);
    EXPECT_FALSE(e.number("missing"));
}

TEST(StreamStatsSample, AnEmptyListGivesAPendingRoute) {
    const StreamStatsSample s(std::vector<StreamStatsEntry>{});
    EXPECT_EQ(s.timestamp, 0);
    EXPECT_FALSE(s.outbound || s.inbound || s.mediaSource || s.remoteInbound || s.codec || s.pair);
    EXPECT_EQ(s.route, "Route pending");
    EXPECT_FALSE(s.routeDetail);
}

TEST(StreamStatsSample, SelectsVideoEntriesAndLooksUpIdentifiersInTheLaterEntry) {
    // The audio stream comes first, so taking the first outbound-rtp entry would select "a"
    // instead of "v". Identifier "c" appears twice with different MIME types to show which one a
    // lookup returns.
    const std::vector<StreamStatsEntry> entries{
        entry("a", "outbound-rtp", {{"kind", text("audio")}}, 5),
        entry("v", "outbound-rtp",
              {{"kind", text("video")}, {"mediaSourceId", text("src")}, {"codecId", text("c")}}, 7),
        entry("in", "inbound-rtp", {{"kind", text("audio")}, {"mediaType", text("video")}, {"codecId", text("c2")}}, 6),
        entry("src", "media-source", {{"kind", text("audio")}}),
        entry("c", "codec", {{"mimeType", text("video/VP8")}}),
        entry("c", "codec", {{"mimeType", text("video/H264")}}),
        entry("c2", "codec", {{"mimeType", text("video/VP9")}}),
    };
    const StreamStatsSample s(entries);
    ASSERT_TRUE(s.outbound && s.inbound && s.mediaSource && s.codec);
    EXPECT_EQ(s.outbound->id, "v");
    EXPECT_EQ(s.inbound->id, "in") << "an audio kind with a video media type counts as video";
    EXPECT_EQ(s.mediaSource->id, "src") << "named by the outbound stream, whatever its kind";
    EXPECT_EQ(s.codec->string("mimeType"), "video/H264") << "the later entry of a repeated identifier";
    // 7 is the time of the outbound entry "v"; the audio stream carries 5 and the inbound one 6.
    EXPECT_EQ(s.timestamp, 7);
}

TEST(StreamStatsSample, RouteFollowsTheSelectedPairsCandidateTypes) {
    struct Case {
        const char* local;
        const char* remote;
        const char* route;
        std::optional<std::string> detail;
    };
    // A reflexive candidate on one side still counts as direct but turns the detail from "lan" to
    // "p2p". The unknown type "bogus" leaves the route pending with no detail, although the pair
    // itself is found.
    for (const auto& c : {Case{"host", "srflx", "Direct", "p2p"}, Case{"host", "host", "Direct", "lan"},
                          Case{"relay", "host", "Relay", "relay"}, Case{"host", "bogus", "Route pending", {}}}) {
        const StreamStatsSample s(std::vector<StreamStatsEntry>{
            entry("t", "transport", {{"selectedCandidatePairId", text("p")}}),
            entry("p", "candidate-pair", {{"localCandidateId", text("l")}, {"remoteCandidateId", text("r")}}, 9),
            entry("l", "local-candidate", {{"candidateType", text(c.local)}}),
            entry("r", "remote-candidate", {{"candidateType", text(c.remote)}}),
        });
        EXPECT_EQ(s.route, c.route) << c.local << "/" << c.remote;
        EXPECT_EQ(s.routeDetail, c.detail);
        EXPECT_EQ(s.timestamp, 9) << "without streams the pair's time";
    }

    // Candidate entries missing: pending.
    const StreamStatsSample missing(std::vector<StreamStatsEntry>{
        entry("t", "transport", {{"selectedCandidatePairId", text("p")}}),
        entry("p", "candidate-pair", {{"localCandidateId", text("l")}}),
    });
    EXPECT_EQ(missing.route, "Route pending");

    // The first transport with the key ends the search even when it names no pair.
    const StreamStatsSample unknown(std::vector<StreamStatsEntry>{
        entry("t0", "transport", {}),
        entry("t1", "transport", {{"selectedCandidatePairId", text("nope")}}),
        entry("t2", "transport", {{"selectedCandidatePairId", text("p")}}),
        entry("p", "candidate-pair", {}),
    });
    // t0 lacks the key and is passed over. t1 has it but names "nope", which no entry carries, so
    // the pair stays empty even though t2 names the existing "p".
    EXPECT_FALSE(unknown.pair);
    EXPECT_EQ(unknown.route, "Route pending");
}

TEST(StreamStatsSample, AnOutboundStreamWithoutCodecDoesNotFallBackToInbound) {
    const StreamStatsSample s(std::vector<StreamStatsEntry>{
        entry("o", "outbound-rtp", {{"kind", text("video")}}),
        entry("i", "inbound-rtp", {{"kind", text("video")}, {"codecId", text("c")}}),
        entry("c", "codec", {}),
    });
    // The outbound stream has no codecId. The inbound one names "c", which exists, yet the codec
    // stays empty, so a codec shown beside an outbound stream is never that of the received one.
    EXPECT_FALSE(s.codec);
}

}  // namespace
}  // namespace morlane
