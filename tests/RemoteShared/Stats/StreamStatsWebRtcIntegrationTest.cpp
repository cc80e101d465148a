/*
 * Runs the statistics code against a real WebRTC peer pair that sends video, to show that the
 * entries it looks for exist in genuine reports. A feeder thread pushes changing frames into a
 * FrameSource while the test thread polls the connections through StatsCollector, which turns each
 * delivered report into entries. Two samples from the sender, taken some time apart, then make a
 * host report with rates, and one sample from the receiver makes a phone report. The track must be
 * added before negotiation, and frames must keep flowing until the receiver has decoded some.
 */
#include <gtest/gtest.h>

#include <api/stats/rtc_stats_collector_callback.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/notifier.h>
#include <rtc_base/time_utils.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <thread>

#include "Support/PeerPairSupport.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::Event;

// A screen-like source the test feeds with frames, written against the interface alone.
class FrameSource : public webrtc::Notifier<webrtc::VideoTrackSourceInterface> {
public:
    // Runs on the feeder thread while sinks may be added or removed elsewhere. Holding the lock
    // through OnFrame means RemoveSink cannot return while a frame is being delivered to that
    // sink. The mutex is not recursive, so a sink must not add or remove sinks from inside
    // OnFrame.
    void push(const webrtc::VideoFrame& frame) {
        std::lock_guard lock(mutex_);
        for (auto* sink : sinks_) sink->OnFrame(frame);
    }
    void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants&) override {
        std::lock_guard lock(mutex_);
        // The interface uses the same call to add a sink and to update its wants, so a known sink
        // must not be listed twice, or it would get each frame twice. The wants themselves are
        // ignored.
        if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
    }
    void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override {
        std::lock_guard lock(mutex_);
        std::erase(sinks_, sink);
    }
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }
    bool GetStats(Stats*) override { return false; }
    bool SupportsEncodedOutput() const override { return false; }
    void GenerateKeyFrame() override {}
    void AddEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
    void RemoveEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}

private:
    std::mutex mutex_;
    std::vector<rtc::VideoSinkInterface<webrtc::VideoFrame>*> sinks_;
};

class StatsCollector : public webrtc::RTCStatsCollectorCallback {
public:
    std::vector<StreamStatsEntry> entries;
    Event delivered;
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        // Entries are stored before the event is set, so a caller that has waited on the event
        // reads a complete list.
        entries = StreamStatsEntry::fromReport(*report);
        delivered.set();
    }
};

std::optional<StreamStatsSample> sampleOf(webrtc::PeerConnectionInterface& connection) {
    // Each call gets its own reference-counted collector, so a report that arrives after the wait
    // has given up does not write into a later sample's entries.
    auto collector = rtc::make_ref_counted<StatsCollector>();
    connection.GetStats(collector.get());
    if (!collector->delivered.wait()) return std::nullopt;
    return StreamStatsSample(collector->entries);
}

// Polls until the sample satisfies `ready`; each poll is a fresh statistics report.
template <class Ready>
std::optional<StreamStatsSample> sampleWhen(webrtc::PeerConnectionInterface& connection, Ready ready) {
    // The pauses alone add up to 10 s (100 times 100 ms); the time spent waiting for each report
    // comes on top.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto sample = sampleOf(connection);
        if (sample && ready(*sample)) return sample;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// A missing stream or counter counts as 0, so callers can compare counts without checking for
// either first.
double framesEncoded(const StreamStatsSample& s) { return s.outbound ? s.outbound->number("framesEncoded").value_or(0) : 0; }

TEST(StreamStatsWebRtc, ReportOfARealPeerPairSendingVideo) {
    auto factory = testing::makeFactory();
    ASSERT_TRUE(factory);
    testing::PeerPair pair(factory);
    auto source = rtc::make_ref_counted<FrameSource>();
    auto track = factory->CreateVideoTrack("screen", source.get());
    ASSERT_TRUE(pair.caller().connection->AddTrack(track, {"stream"}).ok());
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.caller().connected.wait(std::chrono::seconds(20)));

    std::atomic<bool> running{true};
    std::thread feeder([&] {
        int n = 0;
        while (running.load()) {
            auto buffer = webrtc::I420Buffer::Create(320, 240);
            webrtc::I420Buffer::SetBlack(buffer.get());
            // Moves one white pixel through the luma plane: index 0 in the first frame, 7 in the
            // second, 322 in frame 46, which is row 1, column 2. The modulo keeps the index within
            // the 76800 luma bytes.
            buffer->MutableDataY()[(n * 7) % (320 * 240)] = 255;  // a changing screen
            source->push(webrtc::VideoFrame::Builder()
                             .set_video_frame_buffer(buffer)
                             .set_timestamp_us(rtc::TimeMicros())
                             .build());
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });

    auto& sender = *pair.caller().connection;
    const auto first = sampleWhen(sender, [](const StreamStatsSample& s) { return framesEncoded(s) > 0 && s.pair; });
    ASSERT_TRUE(first) << "no encoded frames reported";
    const auto second = sampleWhen(sender, [&](const StreamStatsSample& s) {
        // Both a time gap and more than 5 further frames are required, so that the rates worked
        // out between the two samples have a real interval and a real count behind them. At about
        // 30 frames a second, half a second brings some 15 frames.
        return s.timestamp >= first->timestamp + 0.5 && framesEncoded(s) > framesEncoded(*first) + 5;
    });
    ASSERT_TRUE(second);
    const auto received = sampleWhen(*pair.callee().connection, [](const StreamStatsSample& s) {
        return s.inbound && s.inbound->number("framesDecoded").value_or(0) > 0;
    });
    // The feeder stops only after the callee has been sampled, because decoding there depends on
    // frames still arriving.
    running = false;
    feeder.join();
    ASSERT_TRUE(received);

    // The sample found the objects of a real report.
    EXPECT_EQ(second->outbound->type, "outbound-rtp");
    EXPECT_EQ(second->outbound->string("kind"), "video");
    ASSERT_TRUE(second->mediaSource);
    EXPECT_EQ(second->mediaSource->type, "media-source");
    ASSERT_TRUE(second->codec);
    EXPECT_EQ(second->pair->type, "candidate-pair");
    EXPECT_EQ(second->route, "Direct");
    EXPECT_EQ(second->routeDetail, "lan") << "both ends use host candidates";

    // The first sample serves as the earlier one from which the rates are measured.
    const StreamStatsReport host("host", first, *second, std::nullopt);
    EXPECT_TRUE(host.codec && host.codec->starts_with("video/")) << host.codec.value_or("absent");
    EXPECT_EQ(host.sentWidth, 320);
    EXPECT_EQ(host.sentHeight, 240);
    EXPECT_TRUE(host.encodedFPS && *host.encodedFPS > 0);
    EXPECT_TRUE(host.sentFPS && *host.sentFPS > 0);
    EXPECT_TRUE(host.sentKbps && *host.sentKbps > 0);
    EXPECT_TRUE(host.encodeMs && *host.encodeMs >= 0);
    EXPECT_TRUE(host.encoderImplementation);
    EXPECT_TRUE(host.availableOutgoingKbps);
    EXPECT_TRUE(host.keyFrames);
    EXPECT_TRUE(host.droppedBeforeEncode);
    // The first 8 characters of the log line are a prefix; what follows them must parse as JSON.
    EXPECT_NO_THROW(parseJson(host.logLine().substr(8)));
    EXPECT_NO_THROW(host.hostSummary().validate());

    // With no earlier sample there is nothing to measure a rate against, so only the frame size
    // and the decoder name are checked.
    const StreamStatsReport phone("phone", std::nullopt, *received, std::nullopt);
    EXPECT_EQ(phone.receivedWidth, 320);
    EXPECT_TRUE(phone.decoderImplementation);
}

}  // namespace
}  // namespace morlane
