/*
 * Builds the input and the coded samples for the encoder tests, and wires an owned encoder to fake
 * sessions. A test makes an encoder through the fixture, pushes pictures into it, completes the
 * fake session's frames by hand and then reads the images the callback has collected.
 */
#include "OwnedEncoderSupport.hpp"

#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"

namespace morlane::testing {

// Both timestamps follow from the frame number. At 30 frames per second, frame 1 is at 33,333
// microseconds and 3,000 RTP ticks.
webrtc::VideoFrame nativeFrame(std::shared_ptr<const PixelBuffer> pixels, std::int64_t n, int fps) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(NativePixelFrameBuffer::make(std::move(pixels)))
        .set_timestamp_us(n * 1'000'000 / fps)
        .set_timestamp_rtp(static_cast<std::uint32_t>(n * 90'000 / fps))
        .build();
}

// Green and red follow x and y and wrap at 256, so misplaced or badly scaled pixels show up.
std::shared_ptr<PixelBuffer> plainPicture(int width, int height, std::uint8_t shade) {
    auto p = PixelBuffer::make(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = p->plane(0) + static_cast<std::size_t>(y) * static_cast<std::size_t>(p->stride(0));
        for (int x = 0; x < width; ++x) {
            row[4 * x] = shade;
            row[4 * x + 1] = static_cast<std::uint8_t>(x);
            row[4 * x + 2] = static_cast<std::uint8_t>(y);
            row[4 * x + 3] = 255;
        }
    }
    p->tagBt709();
    return p;
}

// The data is one NAL unit behind a four-byte length of 3. Type 5 marks the key slice, type 1 the
// other.
CodedSample h264Sample(bool key) {
    CodedSample s;
    s.data = {0, 0, 0, 3, static_cast<std::uint8_t>(key ? 0x65 : 0x41), 0x88, 0x80};
    s.parameterSets = {{0x67, 100, 0, 31}, {0x68, 0xCE}};
    s.notSync = !key;
    return s;
}

std::shared_ptr<RtcVideoEncoderSettings> settings(int width, int height, std::uint32_t kbps, std::uint32_t fps) {
    auto s = std::make_shared<RtcVideoEncoderSettings>();
    s->width = width;
    s->height = height;
    s->startBitrate = kbps;
    s->maxBitrate = kbps * 2;
    s->maxFramerate = fps;
    return s;
}

std::unique_ptr<OwnedEncoder> OwnedFixture::make(std::shared_ptr<const OwnedVideoConfiguration> configuration,
                                                   std::shared_ptr<VideoFeedbackContext> feedback,
                                                   std::shared_ptr<TextClarityContext> clarity,
                                                   OwnedEncoderDependencies deps) {
    deps.factory = &factory;
    auto clock = clockMs;
    // The clock is captured as a shared pointer, so the encoder's copy stays valid by itself. A
    // test's own clock takes precedence, while the factory above is replaced regardless.
    if (!deps.clock) deps.clock = [clock] { return clock->load(); };
    if (!deps.newestFrameWins) deps.newestFrameWins = [] { return true; };
    auto encoder = std::make_unique<OwnedEncoder>(std::move(configuration), counters, std::weak_ptr<HostFrameTimingLog>{}, std::move(feedback),
                                                    std::move(clarity), std::move(deps));
    encoder->setCallback([this](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo&) {
        std::lock_guard guard(imagesLock);
        images.push_back(image);
        return true;
    });
    return encoder;
}

// Takes the session's lock, since frames are submitted and completed under it.
std::size_t OwnedFixture::waiting(std::size_t i) {
    std::lock_guard guard(session(i).mutex);
    return session(i).submitted.size();
}

}  // namespace morlane::testing
