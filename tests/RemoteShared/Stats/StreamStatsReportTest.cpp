/*
 * Checks how a StreamStatsReport is derived from WebRTC samples and counter snapshots, and how it
 * is written, read back, compared and condensed into a host summary. Totals become rates through
 * the difference of two samples, so most tests build a pair with sampleAt and vary the counts. A
 * value that cannot be measured must stay absent, which is kept apart from a measured zero. The
 * later tests cover the JSON form, the summary's bounds and the merging of frame timings into a
 * finished report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RemoteShared/Stats/ReportTestSupport.hpp"
#include "RemoteShared/Stats/StatsTestSupport.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::entry;
using testing::num;
using testing::text;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Running totals that differ between two samples. The tests fill them by position, so the member
// order must not change; members left out are zero.
struct Counts {
    double framesEncoded = 0, totalEncodeTime = 0, qpSum = 0, bytesSent = 0, sourceFrames = 0;
    double packetsLost = 0, packetsReceived = 0, roundTrips = 0, responses = 0;
    std::string pairId = "p";
};

// Builds a sample at t seconds in WebRTC's units: seconds for times, bits per second for rates.
// Whatever is not taken from the counts is the same in both samples of a pair and serves as a
// current value.
StreamStatsSample sampleAt(double t, const Counts& c) {
    StreamStatsSample s;
    s.timestamp = t;
    s.route = "Direct";
    s.routeDetail = "lan";
    s.outbound = entry("o", "outbound-rtp",
                       {{"framesEncoded", num(c.framesEncoded)}, {"totalEncodeTime", num(c.totalEncodeTime)},
                        {"qpSum", num(c.qpSum)}, {"bytesSent", num(c.bytesSent)}, {"frameWidth", num(1920.7)},
                        {"targetBitrate", num(2'000'050)}, {"encoderImplementation", text("libx264")},
                        {"powerEfficientEncoder", StreamStatsEntry::Value(true)}});
    s.mediaSource = entry("s", "media-source", {{"frames", num(c.sourceFrames)}});
    s.inbound = entry("i", "inbound-rtp",
                      {{"packetsLost", num(c.packetsLost)}, {"packetsReceived", num(c.packetsReceived)}});
    s.pair = entry(c.pairId, "candidate-pair",
                   {{"currentRoundTripTime", num(0.0125)}, {"totalRoundTripTime", num(c.roundTrips)},
                    {"responsesReceived", num(c.responses)}, {"availableOutgoingBitrate", num(2'000'000)}});
    // The doubled space before the last parameter makes the profile lookup trim what it splits.
    s.codec = entry("c", "codec",
                    {{"mimeType", text("video/H264")},
                     {"sdpFmtpLine", text("level-asymmetry-allowed=1; packetization-mode=1;  profile-level-id=42e01f")}});
    return s;
}

TEST(StreamStatsReport, FirstIntervalHasOnlyIdentityCodecAndCurrentValues) {
    const StreamStatsReport r("host", std::nullopt, sampleAt(10, {}), std::nullopt);
    EXPECT_EQ(r.route, "Direct");
    EXPECT_EQ(r.routeDetail, "lan");
    EXPECT_EQ(r.codec, "video/H264");
    EXPECT_EQ(r.h264ProfileLevel, "42e01f");
    // The width 1920.7 is cut to a whole number, not rounded.
    EXPECT_EQ(r.sentWidth, 1920);
    EXPECT_EQ(r.targetKbps, 2000.1) << "2000.05 rounds half away from zero";
    EXPECT_EQ(r.rttMs, 12.5);
    EXPECT_EQ(r.availableOutgoingKbps, 2000.0);
    EXPECT_EQ(r.powerEfficientEncoder, true);
    // The first three need a difference from an earlier sample, the last two a counter snapshot;
    // neither was given.
    EXPECT_FALSE(r.encodedFPS || r.sentKbps || r.encodeMs || r.captureFPS || r.senderQueueMs);
}

TEST(StreamStatsReport, IntervalValuesFromTheDifferenceOfTwoSamples) {
    const Counts before{900, 3.0, 9000, 1'000'000, 900, 10, 1000, 1.0, 10};
    const Counts after{960, 3.3, 10'200, 1'125'000, 958, 12, 1198, 1.2, 14};
    const StreamStatsReport r("host", sampleAt(10, before), sampleAt(11, after), std::nullopt);
    // Over one second: 60 frames; 125,000 bytes are 1000 kbit; 0.3 s of encoding over 60 frames is
    // 5 ms; a QP sum of 1200 over 60 frames is 20. Loss is 2 of the 200 packets lost or received,
    // and 0.2 s of round trips over 4 responses is 50 ms.
    EXPECT_EQ(r.encodedFPS, 60.0);
    EXPECT_EQ(r.sentKbps, 1000.0);
    EXPECT_EQ(r.encodeMs, 5.0);
    EXPECT_EQ(r.qpAverage, 20.0);
    // The difference of -2 is held at zero.
    EXPECT_EQ(r.droppedBeforeEncode, 0) << "source +58, encoded +60";
    EXPECT_EQ(r.packetLossPercent, 1.0);
    EXPECT_EQ(r.rttSampleMs, 50.0);

    const StreamStatsReport half("host", sampleAt(10, before), sampleAt(10.5, after), std::nullopt);
    // The same 125,000 bytes in half a second double the rate.
    EXPECT_EQ(half.sentKbps, 2000.0);
}

TEST(StreamStatsReport, IntervalValuesStayAbsentWhenTheyCannotBeMeasured) {
    Counts before{900, 3.0, 9000, 1000, 900, 0, 0, 1.0, 10};
    Counts after = before;
    after.framesEncoded = 30;  // the encoder restarted
    after.pairId = "q";        // the selected pair changed
    const StreamStatsReport r("host", sampleAt(10, before), sampleAt(11, after), std::nullopt);
    // The frame total fell from 900 to 30, and a negative difference says nothing about the
    // interval, so what is computed from it is left out too.
    EXPECT_FALSE(r.encodedFPS || r.encodeMs || r.qpAverage || r.droppedBeforeEncode);
    EXPECT_FALSE(r.packetLossPercent) << "nothing lost or received";
    EXPECT_FALSE(r.rttSampleMs);
    // The current round trip needs no earlier sample and survives the change of pair.
    EXPECT_EQ(r.rttMs, 12.5);
    // The byte count was read twice and did not grow, so this is a measured zero and not an absent
    // value.
    EXPECT_EQ(r.sentKbps, 0.0);

    Counts still = before;
    still.totalEncodeTime = 3.5;  // time grew but no frame: no per-frame value
    EXPECT_FALSE(StreamStatsReport("host", sampleAt(10, before), sampleAt(11, still), std::nullopt).encodeMs);

    // Equal timestamps leave no time to divide by, so the rates are absent while current values
    // such as the width remain.
    const StreamStatsReport same("host", sampleAt(10, before), sampleAt(10, before), std::nullopt);
    EXPECT_FALSE(same.sentKbps || same.encodedFPS);
    EXPECT_EQ(same.sentWidth, 1920);
}

TEST(StreamStatsReport, RoundTripFallsBackToTheReceiverReport) {
    StreamStatsSample s;
    s.route = "Route pending";
    s.remoteInbound = entry("r", "remote-inbound-rtp",
                            {{"roundTripTime", num(0.0234)}, {"fractionLost", num(0.0125)},
                             {"roundTripTimeMeasurements", num(17)}});
    const StreamStatsReport r("host", std::nullopt, s, std::nullopt);
    // The sample has no candidate pair, so the 0.0234 s of the receiver report fills both
    // round-trip fields.
    EXPECT_EQ(r.rttMs, 23.4);
    EXPECT_EQ(r.rtcpRttMs, 23.4);
    // The fraction 0.0125 is 1.25 percent, which rounds to 1.3.
    EXPECT_EQ(r.remoteLossPercent, 1.3);
    EXPECT_EQ(r.rtcpRttMeasurements, 17);
}

TEST(StreamStatsReport, HelpersForProfileTruncationAndRounding) {
    EXPECT_EQ(StreamStatsReport::profileLevel("packetization-mode=1"), std::nullopt);
    // Both the no-break space before the key and the tab before the semicolon are trimmed.
    EXPECT_EQ(StreamStatsReport::profileLevel("\u00a0profile-level-id=4D001F\t;x=1"), "4D001F");
    // An empty value is returned as an empty string, apart from a missing parameter, which gives
    // nullopt.
    EXPECT_EQ(StreamStatsReport::profileLevel("profile-level-id="), "");
    EXPECT_EQ(StreamStatsReport::profileLevel("Profile-Level-Id=42e01f"), std::nullopt);
    // The limit counts bytes: the accented letter takes bytes 2 and 3, so a cut after 2 would
    // split it and it is dropped whole.
    EXPECT_EQ(StreamStatsReport::truncated("h\u00e9llo", 2), "h");
    EXPECT_EQ(StreamStatsReport::truncated("abc", 3), "abc");
    EXPECT_EQ(StreamStatsReport::truncated("abc", 0), "");
    EXPECT_EQ(StreamStatsReport::roundedToTenth(2.25), 2.3);
    EXPECT_EQ(StreamStatsReport::roundedToTenth(-2.25), -2.3);
    EXPECT_EQ(StreamStatsReport::roundedToTenth(kNaN), std::nullopt);
    // Encoded less sent leaves 125,000 bytes, or 1000 kbit, which take 500 ms at 2000 kbps. If
    // more was sent than encoded, the backlog is zero.
    EXPECT_EQ(SenderQueueEstimate::backlogDrainMs(250'000, 125'000, 2000.0), 500.0);
    EXPECT_EQ(SenderQueueEstimate::backlogDrainMs(100'000, 125'000, 2000.0), 0.0);
    EXPECT_EQ(SenderQueueEstimate::backlogDrainMs(100'000, std::nullopt, 2000.0), std::nullopt);
    // Without bandwidth there is no drain time to give, so the result is absent and nothing is
    // divided by zero.
    EXPECT_EQ(SenderQueueEstimate::backlogDrainMs(100'000, 0, 0), std::nullopt);
}

// Mixes host and viewer counters so that the tests can see which ones a role takes over. The
// interval is slightly more than a second to show that rates are divided by it.
StreamCounterSnapshot hostSnapshot() {
    StreamCounterSnapshot c;
    c.interval = 1.003;
    c.captureFrames = 59;
    c.pushSkipped = 2;
    c.encodedBytes = 250'000;
    c.phoneSendToArrivalP50Ms = 12.34;
    c.phoneSendToArrivalMaxMs = 31'000;
    c.phoneSendToArrivalSamples = 9;
    c.inputBufferedBytes = 4;
    VideoEncoderEvidence evidence;
    evidence.hardwareReported = false;
    c.encoderEvidence = evidence;
    c.renderedFrames = 50;
    return c;
}

TEST(StreamStatsReport, HostCountersFillTheHostFields) {
    const Counts before{0, 0, 0, 0};
    const Counts after{60, 0.3, 0, 125'000};
    const StreamStatsReport r("host", sampleAt(10, before), sampleAt(11, after), hostSnapshot());
    // 59 frames over 1.003 s are 58.82, rounded to a tenth.
    EXPECT_EQ(r.captureFPS, 58.8);
    EXPECT_EQ(r.pushSkipped, 2);
    EXPECT_EQ(r.phoneSendToArrivalP50Ms, 12.3);
    EXPECT_FALSE(r.phoneSendToArrivalMaxMs) << "over 30,000 ms";
    EXPECT_EQ(r.phoneSendToArrivalSamples, 9);
    EXPECT_EQ(r.powerEfficientEncoder, false) << "the evidence replaces WebRTC's word";
    // The snapshot's 250,000 encoded bytes less the 125,000 sent leave 1000 kbit at the sample's
    // 2000 kbps.
    EXPECT_EQ(r.backlogDrainMs, 500.0);
    EXPECT_EQ(r.inputBufferedBytes, 4u);
    EXPECT_FALSE(r.renderedFPS) << "a viewer field";

    const StreamStatsReport first("host", std::nullopt, sampleAt(11, after), hostSnapshot());
    EXPECT_FALSE(first.backlogDrainMs) << "no sent byte count without a previous sample";

    auto zero = hostSnapshot();
    zero.interval = 0;
    const StreamStatsReport none("host", sampleAt(10, before), sampleAt(11, after), zero);
    // A zero interval discards the snapshot's contribution, plain counts such as the buffered
    // bytes included. The encoder evidence goes with it, so the sample's own true shows again
    // below.
    EXPECT_FALSE(none.captureFPS || none.senderQueueMs || none.backlogDrainMs || none.inputBufferedBytes);
    EXPECT_EQ(none.powerEfficientEncoder, true);
}

TEST(StreamStatsReport, ViewerCountersFillOnlyTheirGroups) {
    auto c = hostSnapshot();
    c.presentedAt120Share = 0.8333;
    StreamStatsSample s;
    s.route = "Route pending";
    const StreamStatsReport r("phone", std::nullopt, s, c);
    EXPECT_EQ(r.renderedFPS, 49.9);
    EXPECT_EQ(r.coalescedMoves, 0);
    // Shares keep two decimals, unlike the tenths used for rates and times.
    EXPECT_EQ(r.presentedAt120Share, 0.83);
    EXPECT_FALSE(r.presentedFPS || r.supersededFrames || r.presentLatencyMs) << "presentation group";
    EXPECT_FALSE(r.markerFrames || r.glassSamples || r.clockSamples || r.inputToPhotonSamples);
    // The snapshot holds 59 captured frames, but the phone role does not report them.
    EXPECT_FALSE(r.captureFPS);
}

TEST(StreamStatsReport, JsonFormRoundTripsAndLogsSortedWithSlashes) {
    StreamStatsReport only;
    only.role = "host";
    EXPECT_EQ(writeJson(only.toJson(), JsonForm::log), R"({"role":"host"})");

    const auto full = testing::fullReport();
    const Json json = full.toJson();
    // Absent fields are not written, so this count holds only while fullReport fills the whole
    // list; it changes when a field is added.
    EXPECT_EQ(json.size(), 186u) << "the role and every measured field";
    EXPECT_EQ(StreamStatsReport::fromJson(json), full);
    EXPECT_FALSE(json["transportUsage"].contains("mediaByEntry"));

    StreamStatsReport r;
    r.role = "phone";
    r.codec = "video/H264";
    r.captureFPS = 30;
    r.routeDetail = "a/b";
    // The error rates are given with z before a; the log form must sort nested keys as well.
    r.legibility = LegibilitySummary{1, 2, "s", std::nullopt, {{"z", 1}, {"a", 2}}};
    EXPECT_EQ(r.logLine(),
              R"(QBSTATS {"captureFPS":30,"codec":"video/H264","legibility":{"ageMs":2,"cer":{"a":2,"z":1},)"
              R"("seed":1,"surface":"s"},"role":"phone","routeDetail":"a/b"})");
}

TEST(StreamStatsReport, ANonFiniteRealMakesAnEmptyLogObject) {
    StreamStatsReport r;
    r.role = "host";
    r.encodeMs = kNaN;
    EXPECT_EQ(r.logLine(), "QBSTATS {}");
    // Clearing the NaN leaves the infinity inside the nested summary as the sole cause of the
    // second empty object.
    r.encodeMs.reset();
    HostStreamSummary summary;
    summary.captureFPS = kInf;
    r.host = summary;
    EXPECT_EQ(r.logLine(), "QBSTATS {}");
}

TEST(StreamStatsReport, DecodingIsStrictAboutTypesOnly) {
    // Unknown keys are ignored, and null reads the same as an absent key.
    EXPECT_EQ(StreamStatsReport::fromJson(parseJson(R"({"role":"host","extra":1,"host":null})")).host, std::nullopt);
    // The role is the one key required here; the following cases fail on a wrong type, a negative
    // unsigned number, a fraction for a whole number and an incomplete nested record.
    EXPECT_THROW(StreamStatsReport::fromJson(parseJson(R"({"codec":"x"})")), JsonDecodeError);
    EXPECT_THROW(StreamStatsReport::fromJson(parseJson(R"({"role":5})")), JsonDecodeError);
    EXPECT_THROW(StreamStatsReport::fromJson(parseJson(R"({"role":"h","inputBufferedBytes":-1})")), JsonDecodeError);
    EXPECT_THROW(StreamStatsReport::fromJson(parseJson(R"({"role":"h","keyFrames":1.5})")), JsonDecodeError);
    EXPECT_THROW(StreamStatsReport::fromJson(parseJson(R"({"role":"h","transportUsage":{"sampledAt":1,"coverage":"selectedTransport"}})")),
                 JsonDecodeError);
    const auto r = StreamStatsReport::fromJson(parseJson(R"({"role":"h","host":{"targetFPS":500}})"));
    EXPECT_EQ(r.host->targetFPS, 500);
}

TEST(StreamStatsReport, EqualityComparesEveryField) {
    const auto full = testing::fullReport();
    auto other = full;
    EXPECT_EQ(other, full);
    // Clearing one optional must be noticed, and so must a change inside a nested record below.
    other.exactClockUncertaintyMs.reset();
    EXPECT_NE(other, full);
    other = full;
    other.host->captureFPS = 31;
    EXPECT_NE(other, full);
    other = full;
    other.encodeMs = kNaN;
    auto same = other;
    EXPECT_NE(other, same) << "a NaN equals nothing";
}

TEST(HostSummary, DerivationCapsClampsAndCuts) {
    StreamStatsReport empty;
    empty.role = "host";
    const auto none = empty.hostSummary();
    EXPECT_EQ(writeJson(none.toJson()), "{}");
    EXPECT_NO_THROW(none.validate());

    StreamStatsReport r = empty;
    // The inputs below lie on or beyond the summary's bounds. Some are pulled to the nearest
    // bound, others are left out, and text is cut.
    r.targetFPS = 0;
    r.thermalState = 7;
    r.phoneSendToArrivalP95Ms = 30'000;
    r.phoneSendToArrivalMaxMs = 30'000.5;
    r.phoneSendToArrivalSamples = 2049;
    r.displayRefreshHz = kInf;
    r.sharpness = -5;
    r.bweCeilingKbps = 20'000'000;
    r.captureGapMaxMs = 12'000'000;
    r.captureGapP90Ms = 12'000'000;
    r.encodeInFlightMax = 250'000;
    r.encoderImplementation = std::string(60, 'x');
    // Seven accented letters make 9 + 14 = 23 bytes and an eighth would reach 25, so the cut falls
    // one byte short of the limit.
    r.qualityLimitation = "bandwidth\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 9 + 16 bytes
    // The limit of 48 bytes falls inside the euro sign, so the text ends before it, at 46.
    r.captureDisplay = std::string(46, 'd') + "\u20ac" + "tail";  // the euro sign takes bytes 47 to 49
    r.encodeLatencyMs = kNaN;
    r.ladder = LadderState{1, 500, 0.5, std::nullopt};
    r.busy = BusyState{BusyState::Level::ok, 30, 1000, "fine"};
    const auto s = r.hostSummary();
    // Held at a bound: 0 rises to 1, a thermal state of 7 falls to 3 and a sharpness of -5 rises
    // to 0.
    EXPECT_EQ(s.targetFPS, 1);
    EXPECT_EQ(s.thermalState, 3);
    EXPECT_EQ(s.phoneSendToArrivalP95Ms, 30'000);
    // Delays past 30,000 ms and sample counts past 2048 are left out, not held at the bound, as is
    // an infinite refresh rate; a delay of exactly 30,000 stays.
    EXPECT_FALSE(s.phoneSendToArrivalMaxMs);
    EXPECT_FALSE(s.phoneSendToArrivalSamples);
    EXPECT_FALSE(s.displayRefreshHz);
    EXPECT_EQ(s.sharpness, 0);
    EXPECT_EQ(s.bweCeilingKbps, 10'000'000);
    EXPECT_EQ(s.captureGapMaxMs, 10'000'000);
    EXPECT_EQ(s.captureGapP90Ms, 10'000'000) << "a long still screen must not break the summary's bound";
    EXPECT_EQ(s.encodeInFlightMax, 100'000);
    EXPECT_EQ(s.encoder, std::string(48, 'x'));
    EXPECT_EQ(s.qualityLimitation, "bandwidth\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9") << "24 bytes at most";
    EXPECT_EQ(s.captureDisplay, std::string(46, 'd'));
    EXPECT_TRUE(s.encodeLatencyMs && std::isnan(*s.encodeLatencyMs)) << "a cap copies NaN";
    // The ladder record is dropped whole, while the busy record passes unchanged.
    EXPECT_FALSE(s.ladder);
    EXPECT_EQ(s.busy, r.busy);

    auto valid = r;
    // The copied NaN has to go first; then the summary with its bounded values must pass its own
    // check.
    valid.encodeLatencyMs.reset();
    EXPECT_NO_THROW(valid.hostSummary().validate());
}

TEST(FrameTimingMerges, RoundToTenthsAndReplaceRecords) {
    HostFrameTimingLog::Drain drain;
    drain.p50Ms = 12.34;
    drain.p95Ms = 12.35;
    drain.maxMs = kInf;
    StreamStatsReport r;
    r.applyHostFrameTiming(drain);
    EXPECT_EQ(r.frameHostP50Ms, 12.3);
    EXPECT_EQ(r.frameHostP95Ms, 12.4);
    // A value that is not finite is left out, while the finite ones beside it are still merged.
    EXPECT_FALSE(r.frameHostMaxMs);
    EXPECT_FALSE(r.frameToPhoneP50Ms || r.frameTimedCount || r.exactDecoded);

    HostStreamSummary summary;
    // Old records are put in place so that merging a drain without any can be seen to clear them.
    summary.frameRecords = FrameTimingRecords{1, {1}, {1}, {0}, {0}, {0}};
    applyFrameTiming(summary, drain);
    EXPECT_EQ(summary.frameHostP95Ms, 12.4);
    EXPECT_FALSE(summary.frameRecords);

    r.applyPhoneFrameTiming({12.36, std::nullopt, 3, 4, true});
    EXPECT_EQ(r.frameToPhoneP50Ms, 12.4);
    EXPECT_EQ(r.frameTimedCount, 4);
    EXPECT_EQ(r.frameJoinLocked, true);
    r.applyExactVideoTiming({1, 2, 3, 4, 5, 6, 1.25, std::nullopt, std::nullopt, std::nullopt, 0.04});
    EXPECT_EQ(r.exactMissingClock, 6);
    // The seventh value, 1.25, rounds up to 1.3; the six before it are whole counts and are
    // copied.
    EXPECT_EQ(r.exactSourceToDecodeP50Ms, 1.3);
    // 0.04 rounds to zero but stays present, because it was measured.
    EXPECT_EQ(r.exactClockUncertaintyMs, 0.0);
}

}  // namespace
}  // namespace morlane
