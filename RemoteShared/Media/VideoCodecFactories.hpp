#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_decoder.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/video_encoder_factory.h>

#include "Foundation/Defaults.hpp"
#include "RemoteShared/Stats/HostFrameTimingLog.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Video/OwnedEncoder.hpp"
#include "RemoteShared/Video/PhoneFrameTimingLog.hpp"
#include "RemoteShared/Video/TextClarityContext.hpp"
#include "RemoteShared/Video/VideoFeedbackContext.hpp"

namespace morlane {

// Raises H.264 entries to level 5.2 where the machine decodes it. Pure.
namespace H264LevelPolicy {
// Every "H264" entry rebuilt with raisingLevel, moved ahead of all other entries (orders kept).
std::vector<webrtc::SdpVideoFormat> codecs(const std::vector<webrtc::SdpVideoFormat>& list);
// A six-digit hexadecimal "profile-level-id" keeps its profile bytes and gets a level_idc of at
// least 52; every other parameter set comes back unchanged.
std::map<std::string, std::string> raisingLevel(const std::map<std::string, std::string>& parameters);
}  // namespace H264LevelPolicy

// What the owned encoder reads from the stream tuning: its in-flight limit, its maximum frame
// quantizer and its session options. Every owned encoder of a session is made with these.
OwnedEncoderDependencies tunedEncoderDependencies(const StreamTuning& tuning);

// The two HEVC entries. The factories list at most one of them ahead of the default list (4:4:4
// when allowed, else Main): the media engine cannot hold two H265 entries that differ only in
// profile-id.
webrtc::SdpVideoFormat hevc444CodecInfo();
webrtc::SdpVideoFormat hevcMainCodecInfo();

// One peer's video encoder factory: which codecs it offers, in which order and with which
// parameters, and which encoder serves a negotiated codec. Fields are fixed at construction;
// the media engine calls it on its own threads.
class QuillboxVideoEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    struct Fields {
        std::shared_ptr<StreamCounters> counters;
        std::shared_ptr<HostFrameTimingLog> frameTiming;
        bool hevc = false;
        bool hevc444 = false;
        std::function<void()> onHEVC444Failure;
        std::function<void()> onHEVCFailure;
        std::shared_ptr<VideoFeedbackContext> videoFeedback;
        bool preferLTR = false;
        std::shared_ptr<TextClarityContext> textClarity;
        // NativeCodecCapability's level 5.2 answer (false while unknown).
        std::function<bool()> supportsLevel52;
        // The stream tuning's encoder-restart switch and restart values, read at each creation.
        std::function<bool()> encoderRestart;
    };

    explicit QuillboxVideoEncoderFactory(Fields fields);

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

private:
    std::unique_ptr<webrtc::VideoEncoderFactory> fallback_;
    const Fields fields_;
};

// One peer's video decoder factory. Fields fixed at construction; called on the engine's threads.
class QuillboxVideoDecoderFactory final : public webrtc::VideoDecoderFactory {
public:
    struct Fields {
        std::shared_ptr<PhoneFrameTimingLog> frameTiming;
        bool hevc = false;
        bool hevc444 = false;
        std::function<void()> onHEVC444Failure;
        std::function<void()> onHEVCFailure;
        std::shared_ptr<VideoFeedbackContext> videoFeedback;
        std::function<bool()> supportsLevel52;
        bool decodeRecovery = true;  // HEVCDecodeRecoverySwitch
    };

    explicit QuillboxVideoDecoderFactory(Fields fields);

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

private:
    std::unique_ptr<webrtc::VideoDecoderFactory> fallback_;
    const Fields fields_;
};

}  // namespace morlane
