/*
 * Feeds StreamCounters capture, render, input and encoder events and checks what a drain reports.
 * Callback and drain times are in seconds, while latencies and gaps are in milliseconds. A drain
 * closes the interval and opens the next at its own time, so a later drain in the same test sees
 * what came in between. State that has no call of its own here is set through withLock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "Foundation/Clock.hpp"
#include "Foundation/Log.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

class StreamCountersTest : public ::testing::Test {
protected:
    // Must be declared before counters, which is constructed with it: members are initialised in
    // declaration order.
    ManualClock clock;  // uptime starts at 1000 s
    StreamCounters counters{true, clock};
};

TEST_F(StreamCountersTest, AnEmptyIntervalDrainsToCountsAndAbsentValues) {
    const auto s = counters.drain(std::nullopt, 1001.5);
    EXPECT_DOUBLE_EQ(s.interval, 1.5);
    EXPECT_EQ(s.captureFrames, 0);
    EXPECT_EQ(s.glassSamples, 0) << "present even when empty";
    EXPECT_EQ(s.inputToPhotonSamples, 0);
    EXPECT_FALSE(s.captureLatencyP50Ms || s.renderGapMedianMs || s.encodeLatencyP50Ms || s.rateUpdates ||
                 s.encoderDropped || s.encoderSubmitted || s.inputEvents || s.phoneSendToArrivalSamples ||
                 s.decodeVTSamples || s.inputBufferedBytes || s.inputBufferedPeakBytes || s.encoderSessionAgeS);

    const auto second = counters.drain(std::nullopt, 1004.0);
    // The interval runs from the previous drain, 1001.5 to 1004.0, not from the start.
    EXPECT_DOUBLE_EQ(second.interval, 2.5);
}

TEST_F(StreamCountersTest, CaptureCallbacksFeedCountsCadencesAndLatency) {
    counters.captured(true, 3.0, 500.0, 1000.0);  // idle: counted, nothing else
    counters.captured(false, 4.0, 1000.0, 1000.010);
    counters.captured(false, -1.0, 1000.0, 1000.030);  // same source time: not unique; negative latency dropped
    counters.captured(false, 6.0, 1050.0, 1000.040);
    const auto s = counters.drain(std::nullopt, 1001.0);
    EXPECT_EQ(s.captureIdleFrames, 1);
    EXPECT_EQ(s.captureFrames, 3);
    EXPECT_EQ(s.uniqueSourceFrames, 2);
    // Two latencies remain, 4 and 6: the nearest rank for p50 is the 1st and for p90 the 2nd. The
    // idle callback's 3.0 is left out.
    EXPECT_EQ(s.captureLatencyP50Ms, 4.0);
    EXPECT_EQ(s.captureLatencyP90Ms, 6.0);
    // The maximum comes from callback times (gaps of 20 and 10 ms between the frames that were not
    // idle), the median from source times. The nearest-rank median of 0 and 50 is the lower one,
    // 0.
    EXPECT_NEAR(*s.captureGapMaxMs, 20.0, 1e-6);
    EXPECT_NEAR(*s.captureGapMedianMs, 0.0, 1e-6) << "display-time cadence: gaps 0 and 50 ms";
}

TEST_F(StreamCountersTest, ResumeMarkLogsOnceAtTheFirstLaterCallback) {
    auto sink = std::make_shared<CapturingLogSink>();
    Log::setSink(sink);
    counters.withLock([](StreamCounters::State& s) { s.resumeCaptureBeganAt = 1000.5; });
    counters.captured(false, std::nullopt, std::nullopt, 1000.4);
    EXPECT_TRUE(sink->records().empty());
    // The callback at 1000.4 lies before the mark and logs nothing. This one is 0.25 s after it
    // and uses the mark up, so the callback at 1000.9 stays silent.
    counters.captured(false, std::nullopt, std::nullopt, 1000.75);
    counters.captured(false, std::nullopt, std::nullopt, 1000.9);
    // The sink is global to the process, so it is taken out before an ASSERT can leave the test.
    Log::setSink(nullptr);
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].message, "host resume to first capture callback 250 ms");
}

TEST_F(StreamCountersTest, RenderedFramesCountUniqueTimestampsOverTheLast32) {
    counters.rendered(100, 1000.0);
    counters.rendered(100, 1000.016);
    counters.rendered(std::nullopt, 1000.033);
    for (std::uint32_t rtp = 1; rtp <= 32; ++rtp) counters.rendered(rtp, 1000.05);
    counters.rendered(100, 1000.06);  // 32 distinct timestamps later: unique again
    const auto s = counters.drain(std::nullopt, 1001.0);
    EXPECT_EQ(s.renderedFrames, 36);
    // Unique are the first 100, the timestamps 1 to 32 and the last 100, which makes 34. The
    // repeated 100 and the frame without a timestamp count as rendered only.
    EXPECT_EQ(s.uniqueDecodedFrames, 34);
    EXPECT_EQ(counters.arrivedFramesTotal(), 36);
}

TEST_F(StreamCountersTest, PhoneInputArrivalBoundsAreInclusive) {
    struct Case {
        double send, uncertainty, arrived;
        bool recorded;
    };
    // The first two cases sit on the limits, a delay of 30,000 ms and an uncertainty of 1000 ms.
    // The next two pass them by 0.5. The last two arrive before they were sent, or carry a
    // negative send time.
    for (const auto& c : {Case{1000, 5, 31'000, true}, Case{1000, 1000, 1010, true},
                          Case{1000, 5, 31'000.5, false}, Case{1000, 1000.5, 1010, false},
                          Case{1000, 5, 999, false}, Case{-1, 5, 10, false}}) {
        counters.phoneInputArrived({c.send, c.uncertainty}, c.arrived);
        const auto s = counters.drain(std::nullopt, 1001);
        EXPECT_EQ(s.phoneSendToArrivalSamples.has_value(), c.recorded) << c.send << " " << c.arrived;
        if (c.recorded) {
            EXPECT_EQ(s.phoneSendToArrivalUncertaintyMs, c.uncertainty);
        }
    }
}

TEST_F(StreamCountersTest, EncoderFieldsFollowTheirPresenceRules) {
    // Frames in flight but no encode latency sample: the in-flight maximum stays absent.
    counters.withLock([](StreamCounters::State& s) {
        s.encodeInFlightMax = 3;
        s.gateRetired = 2;
    });
    auto s = counters.drain(std::nullopt, 1001);
    EXPECT_FALSE(s.encodeInFlightMax);
    EXPECT_FALSE(s.rateUpdates);
    EXPECT_FALSE(s.encoderDropped);
    // One nonzero gate count brings in the group: retired is 2, and the others appear as 0 instead
    // of staying absent.
    EXPECT_EQ(s.encoderSubmitted, 0);
    EXPECT_EQ(s.encoderSuperseded, 0);
    EXPECT_EQ(s.encoderRetired, 2);
    EXPECT_EQ(s.encoderOutputs, 0);

    clock.advance(std::chrono::seconds(5));
    counters.withLock([&](StreamCounters::State& st) {
        st.encodeLatency.record(8);
        st.encodeLatency.record(12);
        st.encodeBytes.record(1500.9);
        st.snapshot.encodedBytes += 3000;
        st.encodeInFlightMax = 2;
        st.encoderSessionStartedMs = 1'000'000.0;  // the clock reads 1,005,000 ms
    });
    s = counters.drain(std::nullopt, 1002);
    // The latency samples recorded above make the in-flight maximum appear, and with it the rate
    // and drop counts as zeros.
    EXPECT_EQ(s.encodeInFlightMax, 2);
    EXPECT_EQ(s.rateUpdates, 0);
    EXPECT_EQ(s.encoderDropped, 0);
    EXPECT_EQ(s.encoderSilentDrops, 0);
    EXPECT_FALSE(s.encoderDeliveryDrops);
    EXPECT_FALSE(s.encoderSubmitted) << "gate counts were reset by the previous drain";
    // The byte size is cut to a whole number, not rounded: 1500.9 gives 1500.
    EXPECT_EQ(s.encodeBytesP50, 1500);
    EXPECT_EQ(s.encodedBytes, 3000);
    EXPECT_EQ(s.encodeLatencyMaxMs, 12);
    // The age comes from the clock, 1,005,000 - 1,000,000 ms, and not from the drain time of 1002.
    EXPECT_DOUBLE_EQ(*s.encoderSessionAgeS, 5.0);
}

TEST_F(StreamCountersTest, BufferedPeakCombinesTheArgumentWithSendsOfTheInterval) {
    auto s = counters.drain(std::nullopt, 1001);
    EXPECT_FALSE(s.inputBufferedPeakBytes);
    s = counters.drain(700, 1002);
    EXPECT_EQ(s.inputBufferedPeakBytes, 700u);
    counters.withLock([](StreamCounters::State& st) { st.snapshot.inputBufferedPeakBytes = 900; });
    s = counters.drain(700, 1003);
    EXPECT_EQ(s.inputBufferedBytes, 700u);
    // The peak is the larger of the drain's argument, 700, and the 900 noted during the interval.
    EXPECT_EQ(s.inputBufferedPeakBytes, 900u);
    counters.withLock([](StreamCounters::State& st) { st.snapshot.inputBufferedPeakBytes = 400; });
    s = counters.drain(std::nullopt, 1004);
    // Without an argument the noted peak stands alone, and the 900 of the previous interval is not
    // carried over.
    EXPECT_EQ(s.inputBufferedPeakBytes, 400u);
}

}  // namespace
}  // namespace morlane
