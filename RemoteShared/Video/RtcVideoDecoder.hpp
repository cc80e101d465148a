#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <api/video/encoded_image.h>
#include <api/video/video_frame.h>

namespace morlane {

// Return codes of the decoder entry points besides kVideoCodecOk (0) and kVideoCodecError (-1).
inline constexpr int kVideoCodecOkRequestKeyframe = 4;  // WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME

// WebRTC's decoded-frame callback.
using RtcDecodedImageCallback = std::function<void(const webrtc::VideoFrame&)>;

// The decoder interface the video decoders implement, in the shape of WebRTC's platform
// decoder interface (callback, start, decode, release, name).
class RtcVideoDecoder {
public:
    virtual ~RtcVideoDecoder() = default;

    virtual void setCallback(RtcDecodedImageCallback callback) = 0;
    virtual int startDecode(int numberOfCores) = 0;
    virtual int decode(const webrtc::EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) = 0;
    virtual int release() = 0;
    virtual std::string implementationName() const = 0;
};

}  // namespace morlane
