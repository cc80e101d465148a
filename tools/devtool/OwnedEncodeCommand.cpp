/*
 * Encodes a generated moving screen with the resilient encoder and writes each encoded image to
 * the given file. Frames go in one at a time: the loop submits a frame and then waits until the
 * encoder's callback has written its output or the file has failed. The callback and the loop
 * share the count of written frames and the file under one mutex, and the exit status comes from
 * that count.
 */
#include "tools/devtool/OwnedEncodeCommand.hpp"

#include <condition_variable>
#include <mutex>
#include <ostream>

#include <api/video/video_frame.h>
#include <rtc_base/logging.h>

#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteShared/Media/VideoCodecFactories.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/ResilientEncoder.hpp"
#include "tools/devtool/OutputFile.hpp"

namespace morlane::devtool {

namespace {

constexpr const char* kCommand = "morlane-devtool encode";

}  // namespace

int encodeOwned(const OwnedEncodeRequest& o, OutputFile& file, std::ostream& out, std::ostream& err) {
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    auto counters = std::make_shared<StreamCounters>(false);
    auto feedback = VideoFeedbackContext::make();
    feedback->configure(true, false, false, false, 1, 1);
    std::unique_ptr<ResilientEncoder> encoder;
    std::uint32_t maximumKbps = 0;
    if (o.codec == "h264") {
        const OwnedEncoderConfiguration configuration(OwnedEncoderConfiguration::Profile::constrainedHigh, 52);
        cricket::VideoCodec codec("H264");
        codec.SetParam("packetization-mode", "1");
        // The last byte, hex 34, is 52, the level given to the configuration above; the two must
        // change together.
        codec.SetParam("profile-level-id", "640c34");
        encoder = ResilientEncoder::makeH264(configuration, codec, counters, nullptr, feedback, nullptr,
                                             tunedEncoderDependencies(StreamTuning::current()));
        maximumKbps = configuration.maximumKbps();
    } else {
        const OwnedHEVCConfiguration configuration(153, 1, o.codec == "hevc444" ? 4 : 1);
        encoder = ResilientEncoder::makeHEVC(configuration, counters, nullptr, [] {}, feedback, nullptr,
                                             tunedEncoderDependencies(StreamTuning::current()));
        maximumKbps = configuration.maximumKbps();
    }

    std::mutex lock;
    std::condition_variable changed;
    int written = 0;
    encoder->setCallback([&](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo&) {
        std::lock_guard guard(lock);
        const bool ok = file.write(image.data(), image.size());
        if (ok) ++written;
        changed.notify_all();
        // Tells the encoder whether the image was taken.
        return ok;
    });
    auto settings = std::make_shared<RtcVideoEncoderSettings>();
    settings->width = o.width;
    settings->height = o.height;
    settings->startBitrate = static_cast<std::uint32_t>(o.kbps);
    // The ceiling is eight times the start rate, cut to what the configuration allows: 2000 gives
    // 16000 unless the maximum is lower.
    settings->maxBitrate = std::min<std::uint32_t>(static_cast<std::uint32_t>(o.kbps) * 8, maximumKbps);
    settings->maxFramerate = static_cast<std::uint32_t>(o.fps);
    if (encoder->startEncode(settings, 4) != kVideoCodecOk) {
        err << kCommand << ": encoder start failed\n";
        return 1;
    }
    const SyntheticScreen screen(o.width, o.height);
    for (int n = 0; n < o.frames; ++n) {
        // A new rate is set before its frame is encoded, so it already counts for that frame.
        if (const auto rate = o.rateAt.find(n); rate != o.rateAt.end()) {
            encoder->setBitrate(static_cast<std::uint32_t>(rate->second), static_cast<std::uint32_t>(o.fps));
        }
        // Times are multiplied in 64 bits before the division, which avoids overflow and drift: at
        // 30 frames a second frame 1 gets 33333 µs and 3000 ticks, frame 30 exactly one second.
        const auto frame = webrtc::VideoFrame::Builder()
                               .set_video_frame_buffer(NativePixelFrameBuffer::make(screen.frame(n)))
                               .set_timestamp_us(std::int64_t{n} * 1'000'000 / o.fps)
                               .set_timestamp_rtp(static_cast<std::uint32_t>(std::int64_t{n} * 90'000 / o.fps))
                               .build();
        const std::vector<webrtc::VideoFrameType> types{
            n == 0 || o.keyAt.count(n) ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta};
        // Read before encode(), because the callback may run before encode() returns; a count
        // taken afterwards would miss it and wait in vain.
        int before = 0;
        {
            std::lock_guard guard(lock);
            before = written;
        }
        if (encoder->encode(frame, types) != kVideoCodecOk) {
            err << kCommand << ": frame " << n << " failed\n";
            return 1;
        }
        // One frame in flight, as a live stream has it.
        std::unique_lock guard(lock);
        // A frame without output costs five seconds and the loop goes on; the shortfall shows in
        // the exit status.
        changed.wait_for(guard, std::chrono::seconds(5), [&] { return written > before || file.failed(); });
        if (file.failed()) break;
    }
    const std::string name = encoder->implementationName();
    // Released before the lock is taken, as a callback still delivering an image needs that lock.
    encoder->releaseEncoder();
    std::lock_guard guard(lock);
    if (!file.close()) {
        err << kCommand << ": " << file.error() << "\n";
        return 1;
    }
    out << "wrote " << written << " frames with " << name << "\n";
    return written == o.frames ? 0 : 1;
}

}  // namespace morlane::devtool
