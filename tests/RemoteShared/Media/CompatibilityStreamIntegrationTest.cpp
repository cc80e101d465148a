#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <api/video/video_frame.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <media/base/adapted_video_track_source.h>
#include <media/base/codec.h>

#include "Platform/Video/SyntheticScreen.hpp"
#include "Support/PeerPairSupport.hpp"
#include "RemoteShared/Video/DesktopH264Encoder.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/WebRtcVideoEncoderAdapter.hpp"

using namespace morlane;
using namespace morlane::testing;

namespace {

class ScreenSource : public rtc::AdaptedVideoTrackSource {
public:
    void push(const webrtc::VideoFrame& frame) { OnFrame(frame); }
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }
};

// A count that other threads raise and the test waits on (bounded).
class Counter {
public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        cv_.notify_all();
    }
    bool waitAbove(std::int64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return count_ > n; });
    }
    std::int64_t value() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::int64_t count_ = 0;
};

// The encoder's tally, also counting accepted frames for the test to wait on.
class WatchedTally final : public EncoderCounters {
public:
    EncoderTally tally;
    Counter encoded;
    void addEncoderDeliveryDrops(int n) override { tally.addEncoderDeliveryDrops(n); }
    void addEncodedFrame() override {
        tally.addEncodedFrame();
        encoded.add();
    }
    void setEncoderEvidence(std::optional<VideoEncoderEvidence> e) override { tally.setEncoderEvidence(std::move(e)); }
    void setEncoderSessionStartedMs(double ms) override { tally.setEncoderSessionStartedMs(ms); }
    void addRateUpdate() override { tally.addRateUpdate(); }
    void addEncoderDropped() override { tally.addEncoderDropped(); }
    void addEncoderSilentDrops(int n) override { tally.addEncoderSilentDrops(n); }
    void recordEncodedFrame(double l, std::int64_t b, int f, bool k) override { tally.recordEncodedFrame(l, b, f, k); }
};

class CountingSink final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& frame) override {
        if (frame.width() > 0) frames.add();
    }
    Counter frames;
};

// Offers H.264 only, encoded by the compatibility encoder behind the WebRTC adapter.
class CompatibilityEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    explicit CompatibilityEncoderFactory(std::shared_ptr<WatchedTally> tally) : tally_(std::move(tally)) {}
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        return {webrtc::SdpVideoFormat(
            "H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}})};
    }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
        auto encoder = DesktopH264Encoder::make(cricket::VideoCodec(format), tally_, [] { return DesktopEncoderTuning{}; });
        if (!encoder) return nullptr;
        return std::make_unique<WebRtcVideoEncoderAdapter>(std::move(encoder));
    }

private:
    std::shared_ptr<WatchedTally> tally_;
};

}  // namespace

TEST(CompatibilityStream, ThreeHundredFramesArriveDecoded) {
    constexpr int kFrames = 300;
    constexpr int kFps = 60;
    auto tally = std::make_shared<WatchedTally>();
    auto factory = makeFactory(std::make_unique<CompatibilityEncoderFactory>(tally), webrtc::CreateBuiltinVideoDecoderFactory());
    ASSERT_TRUE(factory);
    PeerPair pair(factory);

    CountingSink sink;
    Event trackArrived;
    pair.callee().onTrack = [&](rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
        auto track = transceiver->receiver()->track();
        if (track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return;
        static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
        trackArrived.set();
    };

    auto source = rtc::make_ref_counted<ScreenSource>();
    auto track = factory->CreateVideoTrack("screen", source.get());
    ASSERT_TRUE(pair.caller().connection->AddTrack(track, {"stream"}).ok());
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.caller().connected.wait());
    ASSERT_TRUE(trackArrived.wait());

    // Each frame is pushed once the previous one has left the encoder, with capture times
    // spaced at the frame rate, so the engine sees a steady 60 fps stream.
    SyntheticScreen screen(640, 360);
    const std::int64_t startUs = rtc::TimeMicros();
    for (int n = 0; n < kFrames; ++n) {
        const std::int64_t before = tally->encoded.value();
        source->push(webrtc::VideoFrame::Builder()
                         .set_video_frame_buffer(NativePixelFrameBuffer::make(screen.frame(n)))
                         .set_timestamp_us(startUs + std::int64_t{n} * 1'000'000 / kFps)
                         .build());
        // The engine may drop a frame before the encoder; then the next one goes ahead.
        tally->encoded.waitAbove(before, std::chrono::milliseconds(100));
    }
    // The receiver may hold back the newest frame or two, and its renderer drops a frame whose
    // render time has passed when the machine is busy; nearly all must still arrive decoded.
    const std::int64_t encoded = tally->encoded.value();
    EXPECT_TRUE(sink.frames.waitAbove(encoded * 9 / 10)) << sink.frames.value() << " of " << encoded << " decoded";
    EXPECT_GE(encoded, kFrames * 9 / 10) << "too many frames dropped before the encoder";
    EXPECT_EQ(tally->tally.values().encoderEvidence, VideoEncoderEvidence{});
}
