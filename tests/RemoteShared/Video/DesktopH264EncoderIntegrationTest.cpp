#include <gtest/gtest.h>

#include <mutex>

#include <api/video/video_frame.h>

#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteShared/Video/DesktopH264Encoder.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/SoftwareSessionSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::testing;

cricket::VideoCodec h264Codec() {
    cricket::VideoCodec codec("H264");
    codec.SetParam("packetization-mode", "1");
    codec.SetParam("profile-level-id", "42e01f");
    codec.SetParam("level-asymmetry-allowed", "1");
    return codec;
}

webrtc::VideoFrame frameAt(const SyntheticScreen& screen, int n, int fps) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(NativePixelFrameBuffer::make(screen.frame(n)))
        .set_timestamp_us(std::int64_t{n} * 1'000'000 / fps)
        .set_timestamp_rtp(static_cast<std::uint32_t>(n * 90'000 / fps))
        .build();
}

struct Collected {
    std::mutex mutex;
    Bytes stream;
    std::vector<bool> keys;
};

// A bit-rate ramp from 2000 to 4500 kbps (restart floor 3000) restarts the inner encoder once,
// 0.75 s after the first eligible frame, and the restart shows as a key frame in the stream.
TEST(DesktopH264Encoder, RateRampRestartsOnceWithAKeyFrame) {
    constexpr int fps = 30;
    constexpr int frames = 90;
    ManualClock clock;
    auto counters = std::make_shared<StreamCounters>(false, clock);
    auto timing = std::make_shared<HostFrameTimingLog>();
    auto encoder = DesktopH264Encoder::make(h264Codec(), counters, timing, [] {
        DesktopEncoderTuning t;
        t.restartFloorKbps = 3000;
        return t;
    }, clock);
    ASSERT_TRUE(encoder);
    auto collected = std::make_shared<Collected>();
    encoder->setCallback([collected](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo&) {
        std::lock_guard lock(collected->mutex);
        collected->stream.insert(collected->stream.end(), image.data(), image.data() + image.size());
        collected->keys.push_back(isKeyFrame(image));
        return true;
    });
    auto settings = std::make_shared<RtcVideoEncoderSettings>();
    settings->width = 640;
    settings->height = 360;
    settings->startBitrate = 2000;
    settings->maxBitrate = 10000;
    settings->maxFramerate = fps;
    ASSERT_EQ(encoder->startEncode(settings, 2), kVideoCodecOk);
    ASSERT_EQ(encoder->setBitrate(2000, fps), kVideoCodecOk);
    EXPECT_EQ(counters->withLock([](StreamCounters::State& s) { return s.encoderEvidence; }), VideoEncoderEvidence{});

    SyntheticScreen screen(640, 360);
    for (int n = 0; n < frames; ++n) {
        if (n == 15) encoder->setBitrate(4500, fps);
        const auto frame = frameAt(screen, n, fps);
        const double nowMs = std::chrono::duration<double, std::milli>(clock.uptime()).count();
        timing->pushed(static_cast<NativePixelFrameBuffer*>(frame.video_frame_buffer().get())->identity(), nowMs, nowMs);
        clock.advance(std::chrono::milliseconds(5));  // the engine's queue before the encoder
        ASSERT_EQ(encoder->encode(frame, {webrtc::VideoFrameType::kVideoFrameDelta}), kVideoCodecOk);
        clock.advance(std::chrono::nanoseconds(1'000'000'000 / fps) - std::chrono::milliseconds(5));
    }
    EXPECT_EQ(encoder->policy().restarts, 1);
    EXPECT_EQ(settings->startBitrate, 4500u);  // the restart raised the caller's own settings
    // Every frame was joined from push through submission to coded output (the log keeps 64).
    const auto drained = timing->drain();
    ASSERT_TRUE(drained.records);
    EXPECT_EQ(drained.records->rtp.size(), 64u);
    EXPECT_EQ(drained.records->rtp.back(), static_cast<std::uint32_t>((frames - 1) * 90'000 / fps));
    encoder->releaseEncoder();
    EXPECT_FALSE(counters->withLock([](StreamCounters::State& s) { return s.encoderEvidence; }));

    // Frame 15 is the first eligible one; 23 frames later (0.767 s) the encoder restarts.
    std::vector<bool> expected(frames, false);
    expected[0] = expected[38] = true;
    EXPECT_EQ(collected->keys, expected);
    const std::string path = scratchPath("ramp.h264");
    writeFile(path, collected->stream);
    EXPECT_EQ(probeKeyFrames(path, "h264"), expected);
    EXPECT_EQ(runCommand("ffmpeg -hide_banner -nostdin -v error -f h264 -i '" + path + "' -f null - 2>&1"), "");
    counters->withLock([&](StreamCounters::State& s) {
        EXPECT_EQ(s.encodedFramesTotal, frames);
        EXPECT_EQ(s.rateUpdates, 2);
        EXPECT_EQ(s.encoderSilentDrops, 0);
        EXPECT_EQ(s.snapshot.encodedBytes, static_cast<std::int64_t>(collected->stream.size()));
        EXPECT_GE(s.keyFrameBytesMax, 1000);
    });
}

// With the switch on and an in-flight limit of 2, a delta frame is dropped while two recent
// frames are still inside the encoder; a requested key frame goes through.
TEST(DesktopH264Encoder, NewestFrameWinsGate) {
    ManualClock clock;
    auto counters = std::make_shared<StreamCounters>(false, clock);
    const auto dropped = [&] { return counters->withLock([](StreamCounters::State& s) { return s.encoderDropped; }); };
    auto encoder = DesktopH264Encoder::make(h264Codec(), counters, {}, [] {
        DesktopEncoderTuning t;
        t.encoderMaxInFlight = 2;
        return t;
    }, clock);
    auto settings = std::make_shared<RtcVideoEncoderSettings>();
    settings->width = 320;
    settings->height = 240;
    settings->startBitrate = 500;
    settings->maxFramerate = 30;
    ASSERT_EQ(encoder->startEncode(settings, 1), kVideoCodecOk);
    SyntheticScreen screen(320, 240);
    // Without a callback the trace is never completed, so submitted frames count as in flight.
    EXPECT_EQ(encoder->encode(frameAt(screen, 0, 30), {webrtc::VideoFrameType::kVideoFrameDelta}), kVideoCodecOk);
    EXPECT_EQ(encoder->encode(frameAt(screen, 1, 30), {webrtc::VideoFrameType::kVideoFrameDelta}), kVideoCodecOk);
    EXPECT_EQ(encoder->encode(frameAt(screen, 2, 30), {webrtc::VideoFrameType::kVideoFrameDelta}), kVideoCodecOk);
    EXPECT_EQ(dropped(), 1);
    EXPECT_EQ(encoder->encode(frameAt(screen, 3, 30), {webrtc::VideoFrameType::kVideoFrameKey}), kVideoCodecOk);
    EXPECT_EQ(dropped(), 1);
    // 101 ms later the two frames no longer count as recent.
    clock.advance(std::chrono::milliseconds(101));
    EXPECT_EQ(encoder->encode(frameAt(screen, 4, 30), {webrtc::VideoFrameType::kVideoFrameDelta}), kVideoCodecOk);
    EXPECT_EQ(dropped(), 1);
}

}  // namespace
