/*
 * Translates between WebRTC's decoder interface and RtcVideoDecoder in both directions. One class
 * wraps an RtcVideoDecoder for the media engine and adds frame timing records; the other wraps a
 * webrtc::VideoDecoder. Calls go to the owned decoder, and finished frames come back through a
 * callback, which has to be set before decoding for the frames to arrive.
 */
#include "RemoteShared/Video/WebRtcVideoDecoderAdapter.hpp"

#include <algorithm>

#include <api/video/video_frame.h>

#include "Foundation/FrameTrace.hpp"

namespace morlane {

// name_ reads decoder_, not the moved-from parameter, and so depends on decoder_ being declared
// first. The stored string also keeps the pointer from ImplementationName() valid.
WebRtcVideoDecoderAdapter::WebRtcVideoDecoderAdapter(std::unique_ptr<RtcVideoDecoder> decoder)
    : decoder_(std::move(decoder)), name_(decoder_->implementationName()) {}

WebRtcVideoDecoderAdapter::~WebRtcVideoDecoderAdapter() { decoder_->release(); }

bool WebRtcVideoDecoderAdapter::Configure(const Settings& settings) {
    return decoder_->startDecode(settings.number_of_cores()) == 0;
}

int32_t WebRtcVideoDecoderAdapter::Decode(const webrtc::EncodedImage& image, bool missingFrames, int64_t renderTimeMs) {
    if (FrameTrace::enabled()) {
        const std::int64_t now = FrameTrace::nowUs();
        // Zero stands for no arrival time found yet. Packets received at 500, 300 and 700 give
        // first 300 and last 700.
        std::int64_t first = 0, last = 0;
        for (const auto& packet : image.PacketInfos()) {
            if (!packet.receive_time().IsFinite()) continue;
            const std::int64_t at = packet.receive_time().us();
            first = first == 0 ? at : std::min(first, at);
            last = std::max(last, at);
        }
        if (first != 0) {
            FrameTrace::recordRtp(FrameTrace::Stage::firstPacket, 0, image.Timestamp(), first);
            FrameTrace::recordRtp(FrameTrace::Stage::lastPacket, 0, image.Timestamp(), last);
        }
        FrameTrace::recordRtp(FrameTrace::Stage::decoding, 0, image.Timestamp(), now);
    }
    return decoder_->decode(image, missingFrames, renderTimeMs);
}

int32_t WebRtcVideoDecoderAdapter::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
    if (!callback) {
        decoder_->setCallback(nullptr);
        return 0;
    }
    // The raw pointer is captured, so the callback object has to stay alive until it is replaced
    // or cleared.
    decoder_->setCallback([callback](const webrtc::VideoFrame& frame) {
        if (FrameTrace::enabled())
            FrameTrace::recordRtp(FrameTrace::Stage::decoded, 0, frame.timestamp(), FrameTrace::nowUs());
        // Decoded() takes a non-const reference, which the const frame cannot supply.
        webrtc::VideoFrame copy = frame;
        callback->Decoded(copy, absl::nullopt, absl::nullopt);
    });
    return 0;
}

int32_t WebRtcVideoDecoderAdapter::Release() { return decoder_->release(); }

webrtc::VideoDecoder::DecoderInfo WebRtcVideoDecoderAdapter::GetDecoderInfo() const {
    DecoderInfo info;
    info.implementation_name = name_;
    info.is_hardware_accelerated = false;
    return info;
}

const char* WebRtcVideoDecoderAdapter::ImplementationName() const { return name_.c_str(); }

class NativeRtcVideoDecoder::Sink final : public webrtc::DecodedImageCallback {
public:
    RtcDecodedImageCallback callback;
    int32_t Decoded(webrtc::VideoFrame& frame) override {
        if (callback) callback(frame);
        return 0;
    }
};

// sink_ is registered once, here; setCallback() merely swaps the function inside it.
NativeRtcVideoDecoder::NativeRtcVideoDecoder(std::unique_ptr<webrtc::VideoDecoder> decoder,
                                             webrtc::VideoCodecType codecType)
    : decoder_(std::move(decoder)), codecType_(codecType), sink_(std::make_unique<Sink>()) {
    decoder_->RegisterDecodeCompleteCallback(sink_.get());
}

// This body runs before the members are destroyed, so the decoder is released while sink_ still
// exists.
NativeRtcVideoDecoder::~NativeRtcVideoDecoder() { decoder_->Release(); }

void NativeRtcVideoDecoder::setCallback(RtcDecodedImageCallback callback) { sink_->callback = std::move(callback); }

int NativeRtcVideoDecoder::startDecode(int numberOfCores) {
    webrtc::VideoDecoder::Settings settings;
    settings.set_number_of_cores(numberOfCores);
    settings.set_codec_type(codecType_);
    // Configure() reports success as a bool, this interface as 0, which
    // WebRtcVideoDecoderAdapter::Configure() tests for.
    return decoder_->Configure(settings) ? 0 : -1;
}

int NativeRtcVideoDecoder::decode(const webrtc::EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) {
    return decoder_->Decode(image, missingFrames, renderTimeMs);
}

int NativeRtcVideoDecoder::release() { return decoder_->Release(); }

std::string NativeRtcVideoDecoder::implementationName() const { return decoder_->ImplementationName(); }

}  // namespace morlane
