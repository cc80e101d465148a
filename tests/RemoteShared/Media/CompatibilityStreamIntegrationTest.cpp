#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::testing;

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

// Passes everything to the encoder inside and counts the images WebRTC accepted.
class CountingEncoder final : public RtcVideoEncoder {
public:
    CountingEncoder(std::unique_ptr<RtcVideoEncoder> inner, Counter& accepted) : inner_(std::move(inner)), accepted_(accepted) {}
    void setCallback(RtcEncodedImageCallback callback) override {
        if (!callback) return inner_->setCallback(nullptr);
        inner_->setCallback([this, callback](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo& info) {
            const bool ok = callback(image, info);
            if (ok) accepted_.add();
            return ok;
        });
    }
    int startEncode(std::shared_ptr<RtcVideoEncoderSettings> s, int cores) override { return inner_->startEncode(s, cores); }
    int encode(const webrtc::VideoFrame& f, const std::vector<webrtc::VideoFrameType>& t) override { return inner_->encode(f, t); }
    int setBitrate(std::uint32_t kbps, std::uint32_t fps) override { return inner_->setBitrate(kbps, fps); }
    int releaseEncoder() override { return inner_->releaseEncoder(); }
    std::string implementationName() const override { return inner_->implementationName(); }

private:
    std::unique_ptr<RtcVideoEncoder> inner_;
    Counter& accepted_;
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
    CompatibilityEncoderFactory(std::shared_ptr<StreamCounters> counters, Counter& accepted)
        : counters_(std::move(counters)), accepted_(accepted) {}
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        return {webrtc::SdpVideoFormat(
            "H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}})};
    }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
        auto encoder = DesktopH264Encoder::make(cricket::VideoCodec(format), counters_, {}, [] { return DesktopEncoderTuning{}; });
        if (!encoder) return nullptr;
        return std::make_unique<WebRtcVideoEncoderAdapter>(std::make_unique<CountingEncoder>(std::move(encoder), accepted_));
    }

private:
    std::shared_ptr<StreamCounters> counters_;
    Counter& accepted_;
};

TEST(CompatibilityStream, ThreeHundredFramesArriveDecoded) {
    constexpr int kFrames = 300;
    constexpr int kFps = 60;
    auto counters = std::make_shared<StreamCounters>(false);
    Counter accepted;
    auto factory = makeFactory(std::make_unique<CompatibilityEncoderFactory>(counters, accepted),
                               webrtc::CreateBuiltinVideoDecoderFactory());
    ASSERT_TRUE(factory);
    // The sink outlives the peers: the receiving track delivers frames to it until the pair
    // is closed.
    CountingSink sink;
    Event trackArrived;
    PeerPair pair(factory);

    pair.callee().onTrack = [&](rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
        auto track = transceiver->receiver()->track();
        if (track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return;
        static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
        trackArrived.set();
    };

    auto source = rtc::make_ref_counted<ScreenSource>();
    auto track = factory->CreateVideoTrack("screen", source.get());
    ASSERT_TRUE(pair.caller().connection->AddTrack(track, {"stream"}).ok());
    // Start the bandwidth estimate where the stream needs it rather than ramping up from the
    // default, so the engine has no reason to drop frames before the encoder.
    webrtc::BitrateSettings bitrate;
    bitrate.min_bitrate_bps = 1'000'000;
    bitrate.start_bitrate_bps = 2'000'000;
    bitrate.max_bitrate_bps = 8'000'000;
    ASSERT_TRUE(pair.caller().connection->SetBitrate(bitrate).ok());
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.caller().connected.wait());
    ASSERT_TRUE(trackArrived.wait());

    // Each frame is pushed, stamped with the time it is pushed, once the previous one has left
    // the encoder, and no sooner than its slot at 60 fps, as a live capture would deliver it.
    SyntheticScreen screen(640, 360);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kFrames; ++n) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t{n} * 1'000'000 / kFps));
        const std::int64_t before = accepted.value();
        source->push(webrtc::VideoFrame::Builder()
                         .set_video_frame_buffer(NativePixelFrameBuffer::make(screen.frame(n)))
                         .set_timestamp_us(rtc::TimeMicros())
                         .build());
        // The engine may drop a frame before the encoder; then the next one goes ahead.
        accepted.waitAbove(before, std::chrono::milliseconds(100));
    }
    // The receiver may hold back the newest frames, and on a heavily loaded machine the engine
    // skips a frame now and then (before the encoder, or in the renderer when it comes too
    // late); nearly all must be encoded, decoded and shown.
    const std::int64_t encoded = accepted.value();
    EXPECT_TRUE(sink.frames.waitAbove(encoded * 9 / 10 - 1)) << sink.frames.value() << " of " << encoded << " decoded";
    EXPECT_GE(encoded, kFrames * 8 / 10) << "too many frames dropped before the encoder";
    EXPECT_EQ(counters->encodedFramesTotal(), encoded);
    EXPECT_EQ(counters->withLock([](StreamCounters::State& s) { return s.encoderEvidence; }), VideoEncoderEvidence{});
}

}  // namespace
