/*
 * Tests the statistics a streaming host reports, HostStreamSummary, and the per-frame
 * FrameTimingRecords nested in it. Summaries are written as JSON text, decoded, and then validated
 * as a separate step, so a table row marked invalid must still decode. Types, required nested keys
 * and closed word sets are decoding matters; ranges, text lengths and rules between fields belong
 * to validate. One summary with all keys set then ties decoding, writing and equality together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RemoteShared/Records/FrameTimingRecords.hpp"
#include "RemoteShared/Records/HostStreamSummary.hpp"
#include "tests/RemoteShared/Records/RecordsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::keysOf;
using testing::throwsInvalidMessage;

HostStreamSummary summaryFrom(const char* json) { return HostStreamSummary::fromJson(parseJson(json)); }

// Decodes outside the guarded call, so a JsonDecodeError escapes and fails the test instead of
// passing as an invalid summary.
bool summaryValid(const char* json) {
    const HostStreamSummary summary = summaryFrom(json);
    return !throwsInvalidMessage([&] { summary.validate(); });
}

TEST(HostStreamSummary, EmptySummary) {
    const HostStreamSummary empty;
    EXPECT_EQ(writeJson(empty.toJson()), "{}");
    EXPECT_NO_THROW(empty.validate());
    EXPECT_EQ(keysOf(summaryFrom(R"({"captureFPS":30})").toJson()), "captureFPS");
    // Unknown keys and null values leave no trace in the decoded record.
    EXPECT_EQ(summaryFrom(R"({"captureFPS":30,"futureKey":[1],"encodeMs":null})"), summaryFrom(R"({"captureFPS":30})"));
}

TEST(HostStreamSummary, DecodingFailures) {
    // Numbers are neither parsed from strings nor rounded, and 1 is not a bool. A nested object
    // must bring its required keys, so a ladder with just a rung fails. The words idle and
    // hardware lie outside the sets for level and path, which makes them decode errors and not
    // validation errors.
    for (const char* json : {R"({"targetFPS":"60"})", R"({"pushSkipped":1.5})", R"({"hardwareEncoder":1})",
                             R"({"encoder":7})", R"({"ladder":{"rung":0}})", R"({"busy":{"level":"idle","fps":1,"longEdge":1,"reason":""}})",
                             R"({"frameRecords":{"baseMs":1}})", R"({"encoderEvidence":{"path":"hardware","lowLatencyRequested":false,"hardwareRequired":false}})",
                             "[]"}) {
        EXPECT_THROW(summaryFrom(json), JsonDecodeError) << json;
    }
}

TEST(HostStreamSummary, Bounds) {
    struct Case {
        const char* json;
        bool valid;
    };
    // Limits are inclusive, so rows come in pairs such as targetFPS 240 and 241, and -0.0 passes
    // as zero. Text lengths are tried at the edge too: encoder passes with 48 characters and fails
    // with 49. The qualityLimitation text parses to 24 characters but 25 bytes, and is refused.
    // Nested records are validated along with the summary: a display of -1 is allowed but -2 is
    // not, and the compatibility path may not be combined with lowLatencyRequested.
    const Case cases[] = {
        {R"({"frameHostMaxMs":10000000})", true},
        {R"({"frameHostMaxMs":10000000.1})", false},
        {R"({"frameHostMaxMs":-1})", false},
        {R"({"captureFPS":-0.0})", true},
        {R"({"captureFPS":10000000})", true},
        {R"({"backlogDrainMs":10000000.5})", false},
        {R"({"encodeBytesP50":50000000})", true},
        {R"({"encodeBytesP50":50000001})", false},
        {R"({"keyFrameBytesMax":-1})", false},
        {R"({"targetFPS":0})", false},
        {R"({"targetFPS":240})", true},
        {R"({"targetFPS":241})", false},
        {R"({"macLink":"wired"})", true},
        {R"({"macLink":"ethernet"})", false},
        {R"({"macLink":"Wifi"})", false},
        {R"({"pushSkipped":-1})", false},
        {R"({"encoderOutputs":100000})", true},
        {R"({"encoderOutputs":100001})", false},
        {R"({"displayRefreshHz":1000})", true},
        {R"({"displayRefreshHz":1000.5})", false},
        {R"({"thermalState":3})", true},
        {R"({"thermalState":4})", false},
        {R"({"encoder":"123456789012345678901234567890123456789012345678"})", true},
        {R"({"encoder":"1234567890123456789012345678901234567890123456789"})", false},
        {R"({"qualityLimitation":"bandwidthbandwidthbandw\u00e9"})", false},
        {R"({"senderQueueGovernor":"1234567890123456789012345678901234567890"})", true},
        {R"({"framesEncodedTotal":1000000000000})", true},
        {R"({"framesEncodedTotal":1000000000001})", false},
        {R"({"sharpness":1000})", true},
        {R"({"sharpness":1000.01})", false},
        {R"({"phoneSendToArrivalP95Ms":30000})", true},
        {R"({"phoneSendToArrivalP95Ms":30000.5})", false},
        {R"({"phoneSendToArrivalUncertaintyMs":1000})", true},
        {R"({"phoneSendToArrivalUncertaintyMs":1000.5})", false},
        {R"({"phoneSendToArrivalSamples":0})", false},
        {R"({"phoneSendToArrivalSamples":2048})", true},
        {R"({"phoneSendToArrivalSamples":2049})", false},
        {R"({"ladder":{"rung":17,"fps":30,"sizeFraction":1}})", false},
        {R"({"busy":{"level":"ok","fps":241,"longEdge":1,"reason":""}})", false},
        {R"({"captureRegion":{"epoch":0,"x":0,"y":0,"width":-5,"height":10,"outputWidth":10,"outputHeight":10}})", false},
        {R"({"encoderEvidence":{"path":"compatibility","lowLatencyRequested":true,"hardwareRequired":false}})", false},
        {R"({"frameRecords":{"baseMs":1,"rtp":[1],"bytes":[1],"encoded":[0],"display":[-2],"push":[0]}})", false},
        {R"({"frameRecords":{"baseMs":1,"rtp":[1],"bytes":[1],"encoded":[0],"display":[-1],"push":[0]}})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(summaryValid(c.json), c.valid) << c.json;

    HostStreamSummary summary;
    // JSON has no way to write infinity or NaN, so these are set on the record directly.
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        summary.frameHostMaxMs = bad;
        EXPECT_TRUE(throwsInvalidMessage([&] { summary.validate(); }));
        // Cleared so that the next check can fail on displayRefreshHz alone; the second reset does
        // the same for the next round.
        summary.frameHostMaxMs.reset();
        summary.displayRefreshHz = bad;
        EXPECT_TRUE(throwsInvalidMessage([&] { summary.validate(); }));
        summary.displayRefreshHz.reset();
    }
}

TEST(HostStreamSummary, EveryFieldRoundTripsAndCounts) {
    // Values differ from key to key in most places, so two swapped numeric fields would show up in
    // the comparison below. The frameRecords entries sit on their upper limits, for instance rtp
    // at the largest unsigned 32-bit value, and must still validate.
    const Json full = parseJson(R"({
        "captureFPS":1,"captureLatencyMs":2,"captureGapP90Ms":3,"captureGapMaxMs":4,"pushSkipped":5,
        "droppedBeforeEncode":6,"encodedFPS":7,"encodeMs":8,"pacerDelayMs":9,"sentFPS":10,"sentKbps":11.5,
        "targetKbps":12,"maxKbps":13,"qpAverage":14.25,"sentWidth":15,"sentHeight":16,"encoder":"x264",
        "hardwareEncoder":false,"qualityLimitation":"cpu","encodeLatencyMs":17,"encodeLatencyP90Ms":18,
        "encodeInFlightMax":19,"encodeBytesP50":20,"keyFrameBytesMax":21,"rateUpdates":22,"encoderSessionAgeS":23,
        "encoderDropped":24,"encoderDeliveryDrops":25,"encoderSilentDrops":26,
        "encoderEvidence":{"path":"ownedVideoToolbox","maximumQPBound":30,"lowLatencyRequested":true,
                           "hardwareRequired":false,"hardwareReported":false,"textClarityActive":true,"options":"rc"},
        "encoderSubmitted":27,"encoderSuperseded":28,"encoderRetired":29,"encoderOutputs":30,"inputMainDelayP50Ms":31,
        "inputMainDelayP95Ms":32,"inputMainDelayMaxMs":33,"inputPostP95Ms":34,"inputEvents":35,
        "phoneSendToArrivalP50Ms":36,"phoneSendToArrivalP95Ms":37,"phoneSendToArrivalMaxMs":38,
        "phoneSendToArrivalUncertaintyMs":39,"phoneSendToArrivalSamples":40,"targetFPS":60,"displayRefreshHz":59.94,
        "captureDisplay":"Built-in","captureGapMedianMs":41,"thermalState":1,"lowPowerMode":true,
        "ladder":{"rung":2,"fps":30,"sizeFraction":0.75,"reason":"thermal"},
        "busy":{"level":"busy","fps":30,"longEdge":1280,"reason":"cpu"},
        "captureRegion":{"epoch":1,"x":0,"y":0,"width":1440,"height":900,"outputWidth":2880,"outputHeight":1800},
        "sharpness":0.5,"frameHostP50Ms":42,"frameHostP95Ms":43,"frameHostMaxMs":44,
        "frameRecords":{"baseMs":5000.5,"rtp":[4294967295],"bytes":[50000000],"encoded":[600000],"display":[100000],"push":[0]},
        "framesEncodedTotal":45,"macLink":"wifi","uniqueSourceFPS":46,"resendFPS":47,
        "transportPriorityRequested":"high","bweCeilingKbps":48,"lanCeilingApplied":true,"senderQueueMs":49,
        "networkQueueMs":50,"backlogDrainMs":51,"senderQueueGovernor":"steady"})");
    // Guards the literal itself. A new summary field needs a key above and a higher count here, or
    // the checks below would pass without covering it.
    ASSERT_EQ(full.size(), 69u);
    const HostStreamSummary summary = HostStreamSummary::fromJson(full);
    EXPECT_NO_THROW(summary.validate());
    testing::expectRoundTrip(summary);
    // Compares text, so the keys above, nested ones included, must stay in the order toJson writes
    // them.
    EXPECT_EQ(writeJson(summary.toJson()), writeJson(full));

    // Each field takes part in equality.
    for (auto it = full.begin(); it != full.end(); ++it) {
        // Starts from the full JSON each time, so exactly one key is missing. A key that the
        // decoder or the comparison ignored would leave the two summaries equal and be named in
        // the failure.
        Json without = full;
        without.erase(it.key());
        EXPECT_NE(HostStreamSummary::fromJson(without), summary) << it.key();
    }
}

TEST(HostStreamSummary, NaNFieldsAreNeverEqual) {
    HostStreamSummary a;
    a.encodeMs = std::numeric_limits<double>::quiet_NaN();
    // A plain copy is already unequal, because NaN differs from itself. Equality therefore cannot
    // tell whether such a summary has changed.
    const HostStreamSummary b = a;
    EXPECT_NE(a, b);
}

TEST(FrameTimingRecords, Limits) {
    auto records = [](const char* json) { return FrameTimingRecords::fromJson(parseJson(json)); };
    struct Case {
        const char* json;
        bool valid;
    };
    // The first row is valid and sits on several edges: display -1 and push 100000. Each later row
    // breaks one rule. baseMs must be above 0 and below 10000000000000, there must be at least one
    // frame, and the five lists must have the same length, since one index describes one frame
    // across them. Unlike display, push may not be negative.
    const Case cases[] = {
        {R"({"baseMs":1,"rtp":[1],"bytes":[0],"encoded":[0],"display":[-1],"push":[100000]})", true},
        {R"({"baseMs":0,"rtp":[1],"bytes":[0],"encoded":[0],"display":[0],"push":[0]})", false},
        {R"({"baseMs":10000000000000,"rtp":[1],"bytes":[0],"encoded":[0],"display":[0],"push":[0]})", false},
        {R"({"baseMs":1,"rtp":[],"bytes":[],"encoded":[],"display":[],"push":[]})", false},
        {R"({"baseMs":1,"rtp":[1,2],"bytes":[0],"encoded":[0],"display":[0],"push":[0]})", false},
        {R"({"baseMs":1,"rtp":[1],"bytes":[50000001],"encoded":[0],"display":[0],"push":[0]})", false},
        {R"({"baseMs":1,"rtp":[1],"bytes":[0],"encoded":[600001],"display":[0],"push":[0]})", false},
        {R"({"baseMs":1,"rtp":[1],"bytes":[0],"encoded":[0],"display":[100001],"push":[0]})", false},
        {R"({"baseMs":1,"rtp":[1],"bytes":[0],"encoded":[0],"display":[0],"push":[-1]})", false},
    };
    for (const auto& c : cases) {
        // Decoded before the guarded call, so the rows marked invalid are known to fail in
        // validate and not in parsing.
        const auto r = records(c.json);
        EXPECT_EQ(!throwsInvalidMessage([&] { r.validate(); }), c.valid) << c.json;
    }
    // One past the largest unsigned 32-bit value cannot be stored, so it fails in decoding and not
    // as a limit.
    EXPECT_THROW(records(R"({"baseMs":1,"rtp":[4294967296],"bytes":[0],"encoded":[0],"display":[0],"push":[0]})"),
                 JsonDecodeError);
    // A missing list is a decode error, whereas the empty lists above decode and are refused by
    // validate.
    EXPECT_THROW(records(R"({"baseMs":1,"rtp":[1],"bytes":[0],"encoded":[0],"display":[0]})"), JsonDecodeError);
}

}  // namespace
}  // namespace morlane
