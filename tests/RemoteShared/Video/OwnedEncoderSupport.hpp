#pragma once

#include <atomic>
#include <memory>

#include <api/video/video_frame.h>

#include "Platform/Video/FakeCompressionSession.hpp"
#include "RemoteShared/Video/OwnedEncoder.hpp"

namespace morlane::testing {

// A WebRTC frame over a native pixel buffer.
webrtc::VideoFrame nativeFrame(std::shared_ptr<const PixelBuffer> pixels, std::int64_t n, int fps = 30);

// An opaque, BT.709-tagged BGRA picture.
std::shared_ptr<PixelBuffer> plainPicture(int width, int height, std::uint8_t shade = 0x30);

// A coded H.264 sample of the owned encoder's session: SPS (High, level 3.1), PPS, one slice.
CodedSample h264Sample(bool key);

std::shared_ptr<RtcVideoEncoderSettings> settings(int width, int height, std::uint32_t kbps = 2000,
                                                  std::uint32_t fps = 30);

// An owned encoder over a fake session factory, with a settable millisecond clock.
struct OwnedFixture {
    FakeCompressionSessionFactory factory;
    std::shared_ptr<StreamCounters> counters = std::make_shared<StreamCounters>(false);
    // A copy of the counters' state.
    StreamCounters::State state() {
        return counters->withLock([](StreamCounters::State& s) { return s; });
    }
    std::shared_ptr<std::atomic<double>> clockMs = std::make_shared<std::atomic<double>>(1000.0);
    std::vector<webrtc::EncodedImage> images;
    std::mutex imagesLock;

    std::unique_ptr<OwnedEncoder> make(std::shared_ptr<const OwnedVideoConfiguration> configuration,
                                         std::shared_ptr<VideoFeedbackContext> feedback = nullptr,
                                         std::shared_ptr<TextClarityContext> clarity = nullptr,
                                         OwnedEncoderDependencies deps = {});
    FakeCompressionSession::Record& session(std::size_t i = 0) { return *factory.sessions.at(i); }
    std::size_t waiting(std::size_t i = 0);
};

}  // namespace morlane::testing
