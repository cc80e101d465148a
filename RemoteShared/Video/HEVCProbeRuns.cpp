/*
 * Tests HEVC support by pushing one key frame through a real decoder or encoder and judging what
 * comes out. The decode tests inflate an embedded frame and check the decoded picture; the encode
 * tests fill a plain picture and look for a matching parameter set in the output. In both
 * directions a callback delivers a verdict that the calling thread waits for, up to the
 * environment's frame timeout. Setup errors, refused calls and timeouts all count as unsupported.
 */
#include "RemoteShared/Video/HEVCProbeRuns.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <api/video/encoded_image.h>

#include "RemoteShared/Video/CodecProbeFixtures.hpp"
#include "RemoteShared/Video/H26xAnnexB.hpp"
#include "RemoteShared/Video/HEVC444PixelTransfer.hpp"
#include "RemoteShared/Video/HEVC444SPS.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/OwnedHEVCDecoder.hpp"
#include "RemoteShared/Video/OwnedEncoder.hpp"

namespace morlane::HEVCProbeRuns {

namespace {

OwnedHEVCConfiguration configuration(const char* profile) {
    return *OwnedHEVCConfiguration::fromParameters(
        {{"profile-id", profile}, {"tier-flag", "1"}, {"level-id", "153"}, {"tx-mode", "SRST"}});
}

// A one-shot verdict that a callback gives and the test waits for.
struct Verdict {
    // Guards answer, which is written by the callback and read by the waiting test.
    std::mutex lock;
    std::condition_variable done;
    std::optional<bool> answer;

    void give(bool value) {
        std::lock_guard guard(lock);
        // The first verdict stands; later frames cannot overturn it.
        if (!answer) answer = value;
        done.notify_all();
    }
    bool await(std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock);
        // The predicate covers a verdict given before the wait begins, as well as spurious
        // wakeups.
        done.wait_for(guard, timeout, [&] { return answer.has_value(); });
        // Still empty after the timeout means no frame arrived in time, which counts as failure.
        return answer.value_or(false);
    }
};

bool decode(const CodecProbeEnvironment& environment, const char* profile, std::string_view fixture,
            std::size_t size, const std::function<bool(const webrtc::VideoFrame&)>& accepts) {
    // Asking first avoids inflating the fixture and creating a decoder where HEVC decoding is not
    // offered.
    if (!environment.decoders->decodeSupported(VideoCodecType::hevc)) return false;
    const auto frame = CodecProbeFixtures::inflate(fixture, size);
    if (!frame) return false;
    // Shared with the callback, so the verdict stays alive for as long as the callback holds it,
    // even if this function has already returned.
    auto verdict = std::make_shared<Verdict>();
    OwnedHEVCDecoder decoder(configuration(profile), {}, {}, HEVCDecodeRecoverySwitch::isOn(*environment.defaults),
                             environment.clockMs, environment.decoders);
    decoder.setCallback([verdict, accepts](const webrtc::VideoFrame& decoded) { verdict->give(accepts(decoded)); });
    bool answer = false;
    if (decoder.startDecode(1) == kVideoCodecOk) {
        webrtc::EncodedImage image;
        image.SetEncodedData(webrtc::EncodedImageBuffer::Create(frame->data(), frame->size()));
        // RTP video time runs at 90 kHz, so 90000 ticks and 1000 ms name the same instant, one
        // second.
        image.SetTimestamp(90000);
        image.capture_time_ms_ = 1000;
        image._frameType = webrtc::VideoFrameType::kVideoFrameKey;
        // Waiting makes sense only after an accepted frame; a refused one leaves answer false at
        // once instead of using up the timeout.
        if (decoder.decode(image, false, 0) == kVideoCodecOk) answer = verdict->await(environment.frameTimeout);
    }
    decoder.release();
    return answer;
}

bool encode(const CodecProbeEnvironment& environment, const char* profile, std::shared_ptr<PixelBuffer> picture,
            std::uint32_t kbps, const std::function<bool(const Bytes&)>& acceptsUnit) {
    // The encoder gets the same profile, tier and level parameters as the decode test for this
    // profile.
    auto config = std::make_shared<const OwnedHEVCConfiguration>(configuration(profile));
    OwnedEncoderDependencies dependencies;
    dependencies.factory = environment.encoders;
    OwnedEncoder encoder(config, std::weak_ptr<StreamCounters>{}, std::weak_ptr<HostFrameTimingLog>{}, nullptr, nullptr,
                           dependencies);
    auto verdict = std::make_shared<Verdict>();
    encoder.setCallback([verdict, acceptsUnit](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo&) {
        bool accepted = false;
        // One encoded image can hold several NAL units, such as parameter sets before the slice,
        // so one accepted unit is enough. If the split fails, accepted stays false and the test
        // ends without waiting for the timeout.
        if (const auto units = H26xAnnexB::split(ByteView(image.data(), image.size()))) {
            for (const auto& unit : *units) {
                if (acceptsUnit(unit)) accepted = true;
            }
        }
        verdict->give(accepted);
        return true;
    });
    auto settings = std::make_shared<RtcVideoEncoderSettings>();
    settings->name = "H265";
    settings->width = picture->width();
    settings->height = picture->height();
    settings->maxFramerate = 60;
    // Start and maximum rate are equal, so the rate settings leave no room to ramp up during a
    // single-frame test.
    settings->startBitrate = kbps;
    settings->maxBitrate = kbps;
    settings->qpMax = 30;
    settings->screenshare = true;
    bool answer = false;
    if (encoder.startEncode(settings, 1) == kVideoCodecOk) {
        const auto frame = webrtc::VideoFrame::Builder()
                               .set_video_frame_buffer(NativePixelFrameBuffer::make(std::move(picture)))
                               .set_rotation(webrtc::kVideoRotation_0)
                               .set_timestamp_us(1'000'000)
                               .set_timestamp_rtp(90000)
                               .build();
        if (encoder.encode(frame, {webrtc::VideoFrameType::kVideoFrameKey}) == kVideoCodecOk) {
            answer = verdict->await(environment.frameTimeout);
        }
    }
    // Reached on success and failure alike, including when startEncode itself refused.
    encoder.releaseEncoder();
    return answer;
}

}  // namespace

bool decodeMain(const CodecProbeEnvironment& environment) {
    return decode(environment, "1", CodecProbeFixtures::hevcMain, CodecProbeFixtures::hevcMainSize,
                  [](const webrtc::VideoFrame& frame) { return frame.width() == 3840 && frame.height() == 2160; });
}

bool decode444(const CodecProbeEnvironment& environment) {
    return decode(environment, "4", CodecProbeFixtures::hevc444, CodecProbeFixtures::hevc444Size,
                  [](const webrtc::VideoFrame& frame) {
                      // The size is checked first, then the native type, before the cast reaches
                      // the pixels. The chroma check matters because a decoder could return the
                      // right size with subsampled chroma, which is not 4:4:4 support.
                      if (frame.width() != 64 || frame.height() != 64) return false;
                      auto buffer = frame.video_frame_buffer();
                      if (!buffer || buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) return false;
                      const auto* native = dynamic_cast<const NativePixelFrameBuffer*>(buffer.get());
                      return native != nullptr && native->pixels() &&
                             HEVC444PixelTransfer::isFullColor(*native->pixels());
                  });
}

bool encodeMain(const CodecProbeEnvironment& environment) {
    auto picture = PixelBuffer::make(3840, 2160, PixelFormat::nv12);
    if (!picture) return false;
    // Luma 16 and chroma 128 are black in video range. The NV12 chroma plane is half as wide, but
    // its 1920 two-byte pairs also fill 3840 bytes per row.
    for (int y = 0; y < picture->planeHeight(0); ++y) std::memset(picture->plane(0) + y * picture->stride(0), 16, 3840);
    for (int y = 0; y < picture->planeHeight(1); ++y) std::memset(picture->plane(1) + y * picture->stride(1), 128, 3840);
    const OwnedHEVCConfiguration main = configuration("1");
    // Mask 0x7E isolates the NAL type bits, and 0x42 is type 33, the SPS. The emptiness test must
    // come first because unit[0] is read next; the configuration is captured by value so the
    // callback does not depend on this stack frame.
    return encode(environment, "1", std::move(picture), 12000,
                  [main](const Bytes& unit) { return !unit.empty() && (unit[0] & 0x7E) == 0x42 && main.acceptsSPS(unit); });
}

bool encode444(const CodecProbeEnvironment& environment) {
    auto picture = PixelBuffer::make(64, 64, PixelFormat::bgra);
    if (!picture) return false;
    // Sets all four bytes of each pixel to 128, a mid grey.
    for (int y = 0; y < 64; ++y) std::memset(picture->plane(0) + y * picture->stride(0), 128, 64 * 4);
    // Both tags together form a combination that HEVC444PixelTransfer::sdr() accepts.
    picture->attachments[PixelAttachment::colorPrimaries] = PixelAttachment::itu709;
    picture->attachments[PixelAttachment::transferFunction] = PixelAttachment::itu709;
    // Other NAL units fail parse() on their header bytes and are passed over. An encoder that fell
    // back to 4:2:0 fails too, because its SPS does not declare chroma format 3.
    return encode(environment, "4", std::move(picture), 1000,
                  [](const Bytes& unit) { return HEVC444SPS::parse(unit).has_value(); });
}

}  // namespace morlane::HEVCProbeRuns
