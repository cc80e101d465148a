/*
 * Translates video encoding calls in both directions between the media engine's
 * webrtc::VideoEncoder interface and the program's own RtcVideoEncoder. Settings cross as an
 * RtcVideoEncoderSettings, frames go down through Encode or encode, and encoded images come back
 * up through callbacks. For a wrapped library encoder, an image passes through Sink, which fills
 * in a missing capture time, then to the callback that was set, whose bool answer becomes the
 * result the library encoder sees. Sink's mutex guards the state shared between submitting frames,
 * changing the callback and delivering images.
 */
#include "RemoteShared/Video/WebRtcVideoEncoderAdapter.hpp"

#include <cmath>
#include <deque>

#include <api/video/video_bitrate_allocation.h>
#include <api/video_codecs/video_codec.h>

#include "Foundation/FrameTrace.hpp"

namespace morlane {

// Values are copied as they are, zeros included; NativeRtcVideoEncoder::startEncode later replaces
// a zero maxBitrate, maxFramerate or qpMax. Simulcast layers and codec-specific options are not
// carried over.
std::shared_ptr<RtcVideoEncoderSettings> settingsFromCodec(const webrtc::VideoCodec& codec) {
    auto s = std::make_shared<RtcVideoEncoderSettings>();
    s->name = webrtc::CodecTypeToPayloadString(codec.codecType);
    s->width = codec.width;
    s->height = codec.height;
    s->startBitrate = codec.startBitrate;
    s->maxBitrate = codec.maxBitrate;
    s->minBitrate = codec.minBitrate;
    s->maxFramerate = codec.maxFramerate;
    s->qpMax = codec.qpMax;
    // The mode shrinks to a flag here, and startEncode widens it again to screensharing or
    // realtime video.
    s->screenshare = codec.mode == webrtc::VideoCodecMode::kScreensharing;
    return s;
}

WebRtcVideoEncoderAdapter::WebRtcVideoEncoderAdapter(std::unique_ptr<RtcVideoEncoder> encoder)
    : encoder_(std::move(encoder)) {}

int WebRtcVideoEncoderAdapter::InitEncode(const webrtc::VideoCodec* codec,
                                          const webrtc::VideoEncoder::Settings& settings) {
    if (!codec) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // Of the engine's encoder settings just the core count goes on; capabilities and payload size
    // stop here.
    return encoder_->startEncode(settingsFromCodec(*codec), settings.number_of_cores);
}

int32_t WebRtcVideoEncoderAdapter::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
    // A null pointer must clear the callback. Wrapped in the lambda below it would look like a
    // valid callback and be dereferenced at the next image.
    if (!callback) {
        encoder_->setCallback(nullptr);
    } else {
        // The raw pointer is captured, so the engine's callback object has to outlive its
        // registration here.
        encoder_->setCallback([callback](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo& info) {
            const bool ok = callback->OnEncodedImage(image, &info).error == webrtc::EncodedImageCallback::Result::OK;
            // The media engine packetizes the frame and queues its packets to the pacer within the call.
            if (ok && FrameTrace::enabled())
                FrameTrace::recordRtp(FrameTrace::Stage::packetized, 0, image.Timestamp(), FrameTrace::nowUs());
            // Reports whether the engine accepted the image; Sink turns false into
            // ERROR_SEND_FAILED for the library encoder.
            return ok;
        });
    }
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t WebRtcVideoEncoderAdapter::Release() { return encoder_->releaseEncoder(); }

int32_t WebRtcVideoEncoderAdapter::Encode(const webrtc::VideoFrame& frame,
                                          const std::vector<webrtc::VideoFrameType>* frameTypes) {
    // A null list becomes one shared empty vector, since encode takes a reference.
    // NativeRtcVideoEncoder reads an empty list as a request for a delta frame.
    static const std::vector<webrtc::VideoFrameType> none;
    return encoder_->encode(frame, frameTypes ? *frameTypes : none);
}

void WebRtcVideoEncoderAdapter::SetRates(const RateControlParameters& parameters) {
    // The sum runs over all spatial and temporal layers, because setBitrate takes a single total.
    const auto kbps = parameters.bitrate.get_sum_kbps();
    // The maximum removes negative rates, and NaN too, before the unsigned cast. 29.97 becomes 30,
    // while 0.4 becomes 0, which NativeRtcVideoEncoder::setBitrate takes as 30.
    const auto fps = static_cast<std::uint32_t>(std::lround(std::max(0.0, parameters.framerate_fps)));
    encoder_->setBitrate(kbps, fps);
}

webrtc::VideoEncoder::EncoderInfo WebRtcVideoEncoderAdapter::GetEncoderInfo() const {
    EncoderInfo info;
    info.implementation_name = encoder_->implementationName();
    // An encoder without thresholds gets kOff, which tells the engine not to scale the resolution
    // by QP.
    if (const auto thresholds = encoder_->scalingSettings()) {
        info.scaling_settings = ScalingSettings(thresholds->low, thresholds->high);
    } else {
        info.scaling_settings = ScalingSettings::kOff;
    }
    info.requested_resolution_alignment = encoder_->resolutionAlignment();
    info.apply_alignment_to_all_simulcast_layers = encoder_->applyAlignmentToAllSimulcastLayers();
    info.supports_native_handle = encoder_->supportsNativeHandle();
    info.is_hardware_accelerated = false;
    return info;
}

// Hands the library encoder's images on, with the capture time of their frame: the library's
// H.264 encoder leaves it at 0, so it is looked up by RTP timestamp among the recent frames.
class NativeRtcVideoEncoder::Sink final : public webrtc::EncodedImageCallback {
public:
    void set(RtcEncodedImageCallback callback) {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    // Has to run before the frame reaches the encoder, which may deliver the image from within its
    // Encode call.
    void submitted(std::uint32_t rtp, std::int64_t captureMs) {
        std::lock_guard lock(mutex_);
        recent_.push_back({rtp, captureMs});
        // Entries are not removed when matched, so this bound keeps the list from growing: the
        // 65th frame pushes out the oldest.
        if (recent_.size() > 64) recent_.pop_front();
    }
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
        RtcEncodedImageCallback callback;
        webrtc::EncodedImage copy = image;
        {
            std::lock_guard lock(mutex_);
            // The callback is copied under the lock and called after its release, so it may itself
            // call set or submitted without deadlocking on the mutex. An image already in progress
            // keeps the callback it started with.
            callback = callback_;
            if (copy.capture_time_ms_ == 0) {
                // Searched from the newest, so if an RTP timestamp occurs twice the latest frame
                // wins. Without a match the time stays 0.
                for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
                    if (it->first == image.Timestamp()) {
                        copy.capture_time_ms_ = it->second;
                        break;
                    }
                }
            }
        }
        // The callback takes a reference, so a null info is replaced by a default-constructed one.
        webrtc::CodecSpecificInfo empty;
        // With no callback set the image counts as not sent.
        const bool ok = callback && callback(copy, info ? *info : empty);
        return Result(ok ? Result::OK : Result::ERROR_SEND_FAILED);
    }

private:
    std::mutex mutex_;
    RtcEncodedImageCallback callback_;
    std::deque<std::pair<std::uint32_t, std::int64_t>> recent_;
};

NativeRtcVideoEncoder::NativeRtcVideoEncoder(std::unique_ptr<webrtc::VideoEncoder> encoder,
                                             webrtc::VideoCodecType codecType)
    : encoder_(std::move(encoder)), codecType_(codecType), sink_(std::make_unique<Sink>()) {
    // The sink stays registered for the encoder's whole life; setCallback swaps the target inside
    // it, so the library encoder need not be registered with again.
    encoder_->RegisterEncodeCompleteCallback(sink_.get());
}

// Members are destroyed in reverse order, sink_ before encoder_, so the encoder is released first,
// while the sink it points to still exists.
NativeRtcVideoEncoder::~NativeRtcVideoEncoder() { encoder_->Release(); }

void NativeRtcVideoEncoder::setCallback(RtcEncodedImageCallback callback) { sink_->set(std::move(callback)); }

int NativeRtcVideoEncoder::startEncode(std::shared_ptr<RtcVideoEncoderSettings> s, int numberOfCores) {
    if (!s) return kVideoCodecError;
    webrtc::VideoCodec codec;
    codec.codecType = codecType_;
    codec.width = static_cast<std::uint16_t>(s->width);
    codec.height = static_cast<std::uint16_t>(s->height);
    codec.startBitrate = s->startBitrate;
    // Without a maximum, four times the start rate is used, and at least 4 kbps: a start of 500
    // gives 2000, a start of 0 gives 4.
    codec.maxBitrate = s->maxBitrate ? s->maxBitrate : std::max(s->startBitrate, 1u) * 4;
    codec.minBitrate = s->minBitrate;
    codec.maxFramerate = s->maxFramerate ? s->maxFramerate : 30;
    // 51 is the highest quantizer H.264 allows, so an unset limit restricts nothing there.
    codec.qpMax = s->qpMax ? s->qpMax : 51;
    codec.mode = s->screenshare ? webrtc::VideoCodecMode::kScreensharing : webrtc::VideoCodecMode::kRealtimeVideo;
    // The one stream repeats the codec's own values, for encoders that read their configuration
    // per simulcast stream.
    codec.numberOfSimulcastStreams = 1;
    codec.simulcastStream[0].width = codec.width;
    codec.simulcastStream[0].height = codec.height;
    codec.simulcastStream[0].maxBitrate = codec.maxBitrate;
    codec.simulcastStream[0].targetBitrate = codec.startBitrate;
    codec.simulcastStream[0].minBitrate = codec.minBitrate;
    codec.simulcastStream[0].maxFramerate = codec.maxFramerate;
    codec.simulcastStream[0].qpMax = codec.qpMax;
    codec.simulcastStream[0].numberOfTemporalLayers = 1;
    codec.simulcastStream[0].active = true;
    if (codecType_ == webrtc::kVideoCodecH264) {
        *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
        // Must follow the assignment of the defaults, which would overwrite it. Zero asks for no
        // periodic key frames, so they come when encode's types request them.
        codec.H264()->keyFrameInterval = 0;
    }
    const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), std::max(1, numberOfCores),
                                                  1'200'000);
    const int result = encoder_->InitEncode(&codec, settings);
    if (result != WEBRTC_VIDEO_CODEC_OK) return result;
    // Rates are set once InitEncode has succeeded. The frame rate comes from codec, so the default
    // of 30 applies here as well.
    setBitrate(s->startBitrate, codec.maxFramerate);
    return kVideoCodecOk;
}

int NativeRtcVideoEncoder::encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& types) {
    sink_->submitted(frame.timestamp(), frame.render_time_ms());
    // One entry is enough because startEncode configures one stream.
    if (types.empty()) {
        const std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
        return encoder_->Encode(frame, &delta);
    }
    return encoder_->Encode(frame, &types);
}

int NativeRtcVideoEncoder::setBitrate(std::uint32_t kbps, std::uint32_t framerate) {
    webrtc::VideoBitrateAllocation allocation;
    // The whole rate goes to spatial layer 0, temporal layer 0, matching the single layer set up
    // in startEncode. The allocation counts bits per second: 500 kbps becomes 500000.
    allocation.SetBitrate(0, 0, kbps * 1000);
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, framerate ? framerate : 30.0));
    return kVideoCodecOk;
}

// The destructor calls Release too, so the wrapped encoder must accept a second call.
int NativeRtcVideoEncoder::releaseEncoder() { return encoder_->Release(); }

std::string NativeRtcVideoEncoder::implementationName() const {
    return encoder_->GetEncoderInfo().implementation_name;
}

std::optional<webrtc::VideoEncoder::QpThresholds> NativeRtcVideoEncoder::scalingSettings() const {
    const auto thresholds = encoder_->GetEncoderInfo().scaling_settings.thresholds;
    // Empty thresholds mean that scaling is off, and WebRtcVideoEncoderAdapter maps them back to
    // kOff.
    if (!thresholds) return std::nullopt;
    return *thresholds;
}

int NativeRtcVideoEncoder::resolutionAlignment() const {
    return encoder_->GetEncoderInfo().requested_resolution_alignment;
}

bool NativeRtcVideoEncoder::applyAlignmentToAllSimulcastLayers() const {
    return encoder_->GetEncoderInfo().apply_alignment_to_all_simulcast_layers;
}

bool NativeRtcVideoEncoder::supportsNativeHandle() const { return encoder_->GetEncoderInfo().supports_native_handle; }

}  // namespace morlane
