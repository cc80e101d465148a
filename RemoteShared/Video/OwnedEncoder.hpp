#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Foundation/SerialQueue.hpp"
#include "Foundation/Uuid.hpp"
#include "Platform/Video/CompressionSession.hpp"
#include "Platform/Video/PixelConverter.hpp"
#include "RemoteShared/Stats/HostFrameTimingLog.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Video/EncoderInFlightGate.hpp"
#include "RemoteShared/Video/EncoderRestartPolicy.hpp"
#include "RemoteShared/Video/OwnedVideoConfiguration.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"
#include "RemoteShared/Video/TextClarityContext.hpp"
#include "RemoteShared/Video/VideoFeedbackContext.hpp"

namespace morlane {

// Session options read at each start.
struct OwnedEncoderOptions {
    bool prioritizeSpeed = false;
    bool hevcLowLatency = false;
    bool periodicKeyFrames = true;
    bool realTime = true;
    int minimumExpectedFPS = 0;

    bool operator==(const OwnedEncoderOptions&) const = default;
};

// What the encoder reads from the process and the platform; defaults are the standard
// tuning and the real session factory.
struct OwnedEncoderDependencies {
    CompressionSessionFactory* factory = nullptr;  // the system factory when null
    std::function<std::optional<PropertyCatalog>(CompressionSession&)> propertyCatalog;
    std::function<OSStatus(CompressionSession&, int)> setFrameQP;
    std::function<std::optional<int>()> inFlightLimit;
    std::function<int()> maximumQPCeiling;
    std::function<bool()> newestFrameWins;
    std::function<OwnedEncoderOptions()> options;
    std::function<double()> clock;   // monotonic milliseconds, for the gate
    std::function<double()> uptime;  // seconds, for the feedback context and the restart policy
};

// The system's own encoder: one compression session (H.264, HEVC or HEVC 4:4:4) driven
// frame by frame, every coded access unit tagged in-band with the frame tag, an in-flight
// gate in front of the session, long-term references, the still-screen quantizer ceiling and
// the encoder evidence. Every entry point runs on the private queue "morlane.video.encoder"
// (inline when already there, on the caller's thread while the queue is idle); completions
// hop from the session's thread onto that queue.
class OwnedEncoder final : public RtcVideoEncoder {
public:
    using Dependencies = OwnedEncoderDependencies;

    OwnedEncoder(std::shared_ptr<const OwnedVideoConfiguration> configuration,
                   std::weak_ptr<StreamCounters> counters, std::weak_ptr<HostFrameTimingLog> frameTiming,
                   std::shared_ptr<VideoFeedbackContext> videoFeedback,
                   std::shared_ptr<TextClarityContext> textClarity, Dependencies dependencies = {});
    ~OwnedEncoder() override;

    void setCallback(RtcEncodedImageCallback callback) override;
    int startEncode(std::shared_ptr<RtcVideoEncoderSettings> settings, int numberOfCores) override;
    int encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& frameTypes) override;
    int setBitrate(std::uint32_t kbps, std::uint32_t framerate) override;
    int releaseEncoder() override;
    std::string implementationName() const override;
    std::optional<webrtc::VideoEncoder::QpThresholds> scalingSettings() const override { return std::nullopt; }
    int resolutionAlignment() const override { return 2; }
    bool applyAlignmentToAllSimulcastLayers() const override { return true; }
    bool supportsNativeHandle() const override { return true; }

    // The next submitted frame is an independent key frame.
    void requireIndependentKeyFrame();
    // Called on the encoder's queue when a completed frame reveals a broken session.
    void setOnFatalFailure(std::function<void()> handler);

    OSStatus lastStatus();
    std::optional<bool> hardwareReported();
    EncoderInFlightCounts gateCounts();
    int maximumQP();
    std::uint32_t fps();
    std::uint32_t bitrate();
    EncoderRestartPolicy restartPolicy();
    // Runs queued completions (for tests that complete frames on their own thread).
    void flush();

private:
    struct Pending {
        Uuid epoch;
        std::optional<VideoFrameTag> videoTag;
        std::uint32_t timestamp = 0;
        std::int64_t captureMs = 0;
        webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
        double submittedMs = 0;
        int width = 0;
        int height = 0;
    };
    // Lets the session's thread post completions only while the encoder lives.
    struct Gateway {
        std::mutex lock;
        SerialQueue* queue = nullptr;
    };

    template <class F>
    auto onQueue(F&& body) -> decltype(body());

    void invalidate();
    OSStatus createSession();
    OSStatus createSession(bool lowLatency);
    OSStatus applyRate(CompressionSession& session);
    bool updateTextClarity(CompressionSession& session, bool still);
    // Whether the stream may use long-term references (H.264 low latency, a viewer that
    // acknowledges frames).
    bool ltrPermitted() const;
    void recordEvidence();
    std::optional<std::string> optionsSummary() const;
    int encodeOnQueue(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& frameTypes);
    int rebuildAndResubmit(const webrtc::VideoFrame& frame);
    std::shared_ptr<const PixelBuffer> adaptedPixels(const webrtc::VideoFrame& frame,
                                                     std::shared_ptr<const PixelBuffer>& source);
    void completed(std::uint64_t id, const Uuid& epoch, OSStatus status, std::uint32_t flags,
                   std::optional<CodedSample> sample, double encodedAtMs);
    bool isHEVC() const { return configuration_->codecType() == VideoCodecType::hevc; }
    void fatal(OSStatus status);
    // Runs `update` on the counters' state under their lock, when the counters still exist.
    template <class F>
    void count(F&& update) {
        if (auto counters = counters_.lock()) counters->withLock(std::forward<F>(update));
    }

    const std::shared_ptr<const OwnedVideoConfiguration> configuration_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Gateway> gateway_;
    std::weak_ptr<StreamCounters> counters_;
    std::weak_ptr<HostFrameTimingLog> frameTiming_;
    std::shared_ptr<VideoFeedbackContext> videoFeedback_;
    std::shared_ptr<TextClarityContext> textClarity_;
    Dependencies deps_;
    CompressionSessionFactory& factory_;

    bool ltrApplied_ = false;
    bool forceIDR_ = false;
    std::optional<std::string> ltrGeneration_;
    std::optional<double> lastRequestRefreshAt_;  // uptime of the last key-frame request answered by a refresh
    RtcEncodedImageCallback callback_;
    std::unique_ptr<CompressionSession> session_;
    Uuid epoch_;
    EncoderInFlightGate<Pending> gate_;
    OwnedEncoderOptions sessionOptions_;
    bool lowLatencyRefused_ = false;
    std::optional<bool> storedSpeedPriority_;
    std::optional<bool> storedRequestedKeysOnly_;
    std::uint64_t nextID_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::uint32_t bitrate_ = 0;
    std::uint32_t fps_ = 60;
    int maximumQP_ = 26;
    EncoderRestartPolicy restart_;
    bool storedMaximumQPApplied_ = false;
    bool textClarityArmed_ = false;
    bool textClarityApplied_ = false;
    bool textClarityRejected_ = false;
    bool storedLowLatencyApplied_ = false;
    std::optional<bool> storedHardwareReported_;
    OSStatus storedLastStatus_ = 0;
    std::function<void()> onFatalFailure_;
    PixelConverter converter_;
};

}  // namespace morlane
