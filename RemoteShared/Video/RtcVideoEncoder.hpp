#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <api/video/video_frame.h>
#include <api/video/video_frame_type.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_codec_interface.h>

namespace morlane {

// Return codes of the encoder entry points.
inline constexpr int kVideoCodecOk = 0;      // WEBRTC_VIDEO_CODEC_OK
inline constexpr int kVideoCodecError = -1;  // WEBRTC_VIDEO_CODEC_ERROR

// The settings of one encode session. Held by reference so that an encoder that restarts
// itself can raise the start bit rate in the caller's own settings.
struct RtcVideoEncoderSettings {
    std::string name;
    int width = 0;
    int height = 0;
    std::uint32_t startBitrate = 0;  // kbit/s
    std::uint32_t maxBitrate = 0;    // kbit/s
    std::uint32_t minBitrate = 0;    // kbit/s
    std::uint32_t maxFramerate = 0;
    std::uint32_t qpMax = 0;
    bool screenshare = true;
};

// WebRTC's encoded-image callback: true when WebRTC accepted the image.
using RtcEncodedImageCallback = std::function<bool(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo&)>;

// The encoder interface the video encoders implement, in the shape WebRTC's platform
// encoder interface has (callback, start, encode, rate, release and the small getters).
// WebRtcVideoEncoderAdapter presents one to the media engine as a webrtc::VideoEncoder.
class RtcVideoEncoder {
public:
    virtual ~RtcVideoEncoder() = default;

    virtual void setCallback(RtcEncodedImageCallback callback) = 0;
    virtual int startEncode(std::shared_ptr<RtcVideoEncoderSettings> settings, int numberOfCores) = 0;
    // frameTypes: the requested frame types; a key-frame entry asks for a key frame.
    virtual int encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& frameTypes) = 0;
    virtual int setBitrate(std::uint32_t kbps, std::uint32_t framerate) = 0;
    virtual int releaseEncoder() = 0;
    virtual std::string implementationName() const = 0;

    // WebRTC's quality scaler thresholds; none gives the scaler nothing.
    virtual std::optional<webrtc::VideoEncoder::QpThresholds> scalingSettings() const { return std::nullopt; }
    virtual int resolutionAlignment() const { return 1; }
    virtual bool applyAlignmentToAllSimulcastLayers() const { return false; }
    virtual bool supportsNativeHandle() const { return false; }
};

inline bool isKeyFrame(const webrtc::EncodedImage& image) {
    return image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
}

inline bool requestsKeyFrame(const std::vector<webrtc::VideoFrameType>& frameTypes) {
    for (auto t : frameTypes) {
        if (t == webrtc::VideoFrameType::kVideoFrameKey) return true;
    }
    return false;
}

}  // namespace morlane
