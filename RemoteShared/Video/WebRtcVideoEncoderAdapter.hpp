/*
 * Declares two adapters that mirror each other, so that an encoder written for either interface
 * can be used through the other. Each owns the encoder it wraps and forwards to it.
 * NativeRtcVideoEncoder also owns a sink that receives the library encoder's images for as long as
 * that encoder lives.
 */
#pragma once

#include <memory>
#include <mutex>

#include <api/video_codecs/video_encoder.h>

#include "RemoteShared/Video/RtcVideoEncoder.hpp"

namespace morlane {

// Presents one of our encoders to the media engine as a webrtc::VideoEncoder.
class WebRtcVideoEncoderAdapter final : public webrtc::VideoEncoder {
public:
    // The encoder must not be null, as the methods dereference it unchecked.
    explicit WebRtcVideoEncoderAdapter(std::unique_ptr<RtcVideoEncoder> encoder);

    int InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings) override;
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
    int32_t Release() override;
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override;
    void SetRates(const RateControlParameters& parameters) override;
    EncoderInfo GetEncoderInfo() const override;

    // The reference is valid as long as the adapter lives.
    RtcVideoEncoder& encoder() { return *encoder_; }

private:
    std::unique_ptr<RtcVideoEncoder> encoder_;
};

// Presents a webrtc::VideoEncoder (such as the library's own H.264 encoder) as one of ours.
class NativeRtcVideoEncoder final : public RtcVideoEncoder {
public:
    NativeRtcVideoEncoder(std::unique_ptr<webrtc::VideoEncoder> encoder, webrtc::VideoCodecType codecType);
    ~NativeRtcVideoEncoder() override;

    void setCallback(RtcEncodedImageCallback callback) override;
    int startEncode(std::shared_ptr<RtcVideoEncoderSettings> settings, int numberOfCores) override;
    int encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& frameTypes) override;
    int setBitrate(std::uint32_t kbps, std::uint32_t framerate) override;
    int releaseEncoder() override;
    std::string implementationName() const override;
    std::optional<webrtc::VideoEncoder::QpThresholds> scalingSettings() const override;
    int resolutionAlignment() const override;
    bool applyAlignmentToAllSimulcastLayers() const override;
    bool supportsNativeHandle() const override;

private:
    class Sink;
    std::unique_ptr<webrtc::VideoEncoder> encoder_;
    // Fixed at construction: startEncode takes the codec from here, not from the name in the
    // settings.
    const webrtc::VideoCodecType codecType_;
    // Declared after encoder_, so it is destroyed first; the destructor therefore releases the
    // encoder before either goes.
    std::unique_ptr<Sink> sink_;
};

// The codec settings our encoders take, from the media engine's.
std::shared_ptr<RtcVideoEncoderSettings> settingsFromCodec(const webrtc::VideoCodec& codec);

}  // namespace morlane
