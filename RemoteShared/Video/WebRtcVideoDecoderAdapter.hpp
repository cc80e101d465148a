#pragma once

#include <memory>

#include <api/video_codecs/video_decoder.h>

#include "RemoteShared/Video/RtcVideoDecoder.hpp"

namespace morlane {

// Presents one of our decoders to the media engine as a webrtc::VideoDecoder. The media engine
// calls it on its decoder thread; the decoded-image callback may come from any thread the inner
// decoder delivers on.
class WebRtcVideoDecoderAdapter final : public webrtc::VideoDecoder {
public:
    explicit WebRtcVideoDecoderAdapter(std::unique_ptr<RtcVideoDecoder> decoder);
    ~WebRtcVideoDecoderAdapter() override;

    bool Configure(const Settings& settings) override;
    int32_t Decode(const webrtc::EncodedImage& image, bool missingFrames, int64_t renderTimeMs) override;
    int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
    int32_t Release() override;
    DecoderInfo GetDecoderInfo() const override;
    const char* ImplementationName() const override;

    RtcVideoDecoder& decoder() { return *decoder_; }

private:
    std::unique_ptr<RtcVideoDecoder> decoder_;
    std::string name_;
};

// Presents a webrtc::VideoDecoder (such as the library's own H.264 decoder) as one of ours.
class NativeRtcVideoDecoder final : public RtcVideoDecoder {
public:
    NativeRtcVideoDecoder(std::unique_ptr<webrtc::VideoDecoder> decoder, webrtc::VideoCodecType codecType);
    ~NativeRtcVideoDecoder() override;

    void setCallback(RtcDecodedImageCallback callback) override;
    int startDecode(int numberOfCores) override;
    int decode(const webrtc::EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) override;
    int release() override;
    std::string implementationName() const override;

private:
    class Sink;
    std::unique_ptr<webrtc::VideoDecoder> decoder_;
    const webrtc::VideoCodecType codecType_;
    std::unique_ptr<Sink> sink_;
};

}  // namespace morlane
