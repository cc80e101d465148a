#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <media/base/codec.h>

#include "Foundation/SerialQueue.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"
#include "RemoteShared/Video/OwnedEncoder.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"
#include "RemoteShared/Video/VideoEncoderCallbackDelivery.hpp"

namespace morlane {

// What the media engine holds whenever the owned encoder is used. H.264: the owned encoder
// first, and for the rest of an encode session the codec-compatible encoder (with a key frame)
// once the owned one fails to start or to encode. HEVC: no second encoder; the first failure is
// reported once to the owner, who stops offering HEVC. Every image reaches WebRTC through one
// epoch-fenced delivery.
class ResilientEncoder final : public RtcVideoEncoder {
public:
    // H.264 with the compatibility encoder behind it.
    static std::unique_ptr<ResilientEncoder> makeH264(const OwnedEncoderConfiguration& configuration,
                                                        const cricket::VideoCodec& codec,
                                                        std::shared_ptr<StreamCounters> counters,
                                                        std::shared_ptr<HostFrameTimingLog> frameTiming,
                                                        std::shared_ptr<VideoFeedbackContext> videoFeedback,
                                                        std::shared_ptr<TextClarityContext> textClarity,
                                                        OwnedEncoderDependencies deps = {});
    // HEVC (plain or 4:4:4); onFailure runs once, on a utility queue.
    static std::unique_ptr<ResilientEncoder> makeHEVC(const OwnedHEVCConfiguration& configuration,
                                                        std::shared_ptr<StreamCounters> counters,
                                                        std::shared_ptr<HostFrameTimingLog> frameTiming,
                                                        std::function<void()> onFailure,
                                                        std::shared_ptr<VideoFeedbackContext> videoFeedback,
                                                        std::shared_ptr<TextClarityContext> textClarity,
                                                        OwnedEncoderDependencies deps = {});

    // The general form: `owned` is always present, `fallback` only for H.264. When `ownedFatal`
    // is given (HEVC), the owned encoder's fatal failures report through it.
    ResilientEncoder(std::unique_ptr<RtcVideoEncoder> owned, std::unique_ptr<RtcVideoEncoder> fallback,
                       std::uint32_t maximumKbps, std::weak_ptr<StreamCounters> counters,
                       std::function<void()> onFailure, OwnedEncoder* ownedFatal = nullptr);
    ~ResilientEncoder() override;

    void setCallback(RtcEncodedImageCallback callback) override;
    int startEncode(std::shared_ptr<RtcVideoEncoderSettings> settings, int numberOfCores) override;
    int encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& frameTypes) override;
    int setBitrate(std::uint32_t kbps, std::uint32_t framerate) override;
    int releaseEncoder() override;
    std::string implementationName() const override;
    std::optional<webrtc::VideoEncoder::QpThresholds> scalingSettings() const override;
    int resolutionAlignment() const override { return 2; }
    bool applyAlignmentToAllSimulcastLayers() const override { return true; }
    bool supportsNativeHandle() const override { return true; }

    // For inspection.
    bool usingOwned() const;
    bool active() const;

private:
    struct Failure {
        std::mutex lock;
        bool reported = false;
        std::function<void()> onFailure;
        void report();
    };

    template <class F>
    auto onQueue(F&& body) const -> decltype(body());
    RtcEncodedImageCallback boundTo(const Uuid& epoch) const;
    bool deliveryCurrent(const Uuid& epoch) const;

    std::unique_ptr<RtcVideoEncoder> owned_;
    std::unique_ptr<RtcVideoEncoder> fallback_;
    OwnedEncoder* ownedEncoder_ = nullptr;  // owned_, when it is the owned encoder
    const std::uint32_t maximumKbps_;
    std::shared_ptr<VideoEncoderCallbackDelivery> delivery_;
    std::shared_ptr<Failure> failure_;
    mutable SerialQueue queue_{"morlane.video.encoder-selection", SerialQueue::SyncMode::caller};
    RtcVideoEncoder* active_ = nullptr;
    std::shared_ptr<RtcVideoEncoderSettings> settings_;
    int cores_ = 1;
    std::optional<Uuid> deliveryEpoch_;
    bool usingOwned_ = false;
};

}  // namespace morlane
