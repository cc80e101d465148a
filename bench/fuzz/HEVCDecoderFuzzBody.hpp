#pragma once

// The property behind the HEVC decoder fuzzer, shared by the libFuzzer harness and the unit
// test that runs it over a deterministic corpus. The decoder the phone's stream reaches
// (parameter-set checks, session set-up over the system decoder, sample submission) takes the
// fuzz input as access units, one after the other, and either refuses each with a codec error
// or decodes it, without a crash; what it delivers is a picture of a size it was configured for.
//
// data[0]: bit 0 picks the 4:4:4 profile (else Main), bit 1 marks the units as key frames, bit 2
// puts the viewer's wrappers around the decoder (the feedback decoder, which reads each unit's
// frame tag into the feedback context, inside the frame-timing one). The rest is split into access units at each occurrence of the 4-byte marker "NEXT" (at most 4).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Video/OwnedHEVCDecoder.hpp"
#include "RemoteShared/Video/PhoneFrameTimingLog.hpp"
#include "RemoteShared/Video/TimedH264Decoder.hpp"
#include "RemoteShared/Video/VideoFeedbackContext.hpp"
#include "RemoteShared/Video/VideoFeedbackDecoder.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"

namespace morlane::fuzz {

enum class HEVCDecoderFuzzOutcome { rejected, accepted, mismatch };

inline constexpr std::string_view kHEVCFuzzUnitSeparator = "NEXT";

inline HEVCDecoderFuzzOutcome hevcDecoderFuzzBody(const std::uint8_t* data, std::size_t size) {
    using O = HEVCDecoderFuzzOutcome;
    if (size == 0 || size > 1 << 20) return O::rejected;
    const std::uint8_t profile = (data[0] & 1) != 0 ? 4 : 1;
    const bool key = (data[0] & 2) != 0;
    const bool wrapped = (data[0] & 4) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string_view> units;
    for (std::size_t at = 0; units.size() < 4;) {
        const std::size_t next = rest.find(kHEVCFuzzUnitSeparator, at);
        units.push_back(rest.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + kHEVCFuzzUnitSeparator.size();
    }

    struct Seen {
        std::atomic<int> pictures{0};
        std::atomic<bool> badPicture{false};
    };
    auto seen = std::make_shared<Seen>();
    auto owned = std::make_unique<OwnedHEVCDecoder>(OwnedHEVCConfiguration(153, 1, profile),
                                                    std::weak_ptr<PhoneFrameTimingLog>(), nullptr, true,
                                                    [] { return 1000.0; });
    OwnedHEVCDecoder& hevc = *owned;
    std::unique_ptr<RtcVideoDecoder> decoder = std::move(owned);
    static const ManualClock clock;
    auto context = VideoFeedbackContext::make(clock);
    auto timing = std::make_shared<PhoneFrameTimingLog>(true);
    if (wrapped) {
        context->configure(true, true, false, true, 3, 7);
        context->setFeedback([](const VideoFeedback&, std::uint64_t) {});
        decoder = std::make_unique<TimedH264Decoder>(
            std::make_unique<VideoFeedbackDecoder>(std::move(decoder), context, true, clock), timing, [] { return 5.0; });
    }
    decoder->setCallback([seen](const webrtc::VideoFrame& frame) {
        ++seen->pictures;
        if (frame.width() <= 0 || frame.height() <= 0 || frame.width() > 8192 || frame.height() > 8192) {
            seen->badPicture = true;
        }
    });
    if (decoder->startDecode(1) != kVideoCodecOk) return O::mismatch;
    std::uint32_t rtp = 0;
    for (const auto unit : units) {
        webrtc::EncodedImage image;
        image.SetEncodedData(
            webrtc::EncodedImageBuffer::Create(reinterpret_cast<const std::uint8_t*>(unit.data()), unit.size()));
        image.SetTimestamp(rtp += 3000);
        image.capture_time_ms_ = 1000 + rtp / 90;
        image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
        decoder->decode(image, false, 0);
        hevc.flush();
    }
    decoder->release();
    if (seen->badPicture) return O::mismatch;
    return seen->pictures > 0 ? O::accepted : O::rejected;
}

}  // namespace morlane::fuzz
