#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <media/base/codec.h>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Stats/HostFrameTimingLog.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Video/EncoderLatencyTrace.hpp"
#include "RemoteShared/Video/EncoderRestartPolicy.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"

namespace morlane {

// The stream tuning values this encoder reads at each start.
struct DesktopEncoderTuning {
    double restartFloorKbps = 5000;
    std::optional<double> restartKeyFrameBudgetMs;
    std::optional<int> encoderMaxInFlight;
};

// The codec-compatible H.264 encoder: WebRTC's own H.264 encoder inside, with a restart when
// the target bit rate has risen well above the rate it was started with, encode-latency and
// silent-drop tracing, an optional newest-frame-wins gate, and the stream counters.
class DesktopH264Encoder final : public RtcVideoEncoder {
public:
    // Wraps the media library's H.264 encoder for a negotiated codec.
    static std::unique_ptr<DesktopH264Encoder> make(const cricket::VideoCodec& codec,
                                                    std::weak_ptr<StreamCounters> counters,
                                                    std::weak_ptr<HostFrameTimingLog> frameTiming,
                                                    std::function<DesktopEncoderTuning()> tuning,
                                                    const Clock& clock = Clock::system());

    DesktopH264Encoder(std::unique_ptr<RtcVideoEncoder> inner, std::weak_ptr<StreamCounters> counters,
                       std::weak_ptr<HostFrameTimingLog> frameTiming, std::function<DesktopEncoderTuning()> tuning,
                       const Clock& clock = Clock::system());
    ~DesktopH264Encoder() override;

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

    // For inspection: the policy and the number of restarts so far.
    EncoderRestartPolicy policy() const;

private:
    struct Core;
    std::unique_ptr<RtcVideoEncoder> inner_;
    std::shared_ptr<Core> core_;
};

}  // namespace morlane
