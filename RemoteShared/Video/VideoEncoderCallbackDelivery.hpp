#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "Foundation/SerialQueue.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"

namespace morlane {

// Hands the coded images of inner encoders to WebRTC's callback from one serial queue, with at
// most one image waiting. Every hand-off is fenced by an epoch so that nothing from an earlier
// session, and nothing after invalidate(), reaches WebRTC. After a loss only key frames pass
// until one is delivered, and requiresRecovery() tells the encoder to ask for one.
class VideoEncoderCallbackDelivery : public std::enable_shared_from_this<VideoEncoderCallbackDelivery> {
public:
    static std::shared_ptr<VideoEncoderCallbackDelivery> make(std::weak_ptr<StreamCounters> counters);
    explicit VideoEncoderCallbackDelivery(std::weak_ptr<StreamCounters> counters);
    ~VideoEncoderCallbackDelivery();
    VideoEncoderCallbackDelivery(const VideoEncoderCallbackDelivery&) = delete;
    VideoEncoderCallbackDelivery& operator=(const VideoEncoderCallbackDelivery&) = delete;

    void setCallback(RtcEncodedImageCallback callback);
    // Opens a new epoch and clears the recovery state; returns the epoch.
    Uuid activate();
    // Closes the delivery; when it returns, no callback runs and none will for an earlier epoch.
    void invalidate();
    // Offers one image produced for an epoch (any thread).
    void enqueue(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo& info, const Uuid& epoch);
    bool requiresRecovery() const;

    // The current epoch and open state, for the owner's checks.
    Uuid epoch() const;
    bool closed() const;

private:
    struct Output {
        Uuid epoch;
        webrtc::EncodedImage image;
        webrtc::CodecSpecificInfo info;
    };
    void deliver();

    std::recursive_mutex fence_;
    mutable std::mutex mailbox_;
    std::unique_ptr<SerialQueue> queue_ = std::make_unique<SerialQueue>("morlane.video.encoder-callback");
    Uuid epoch_;
    bool closed_ = true;
    std::optional<Output> pending_;
    bool scheduled_ = false;
    bool requiresRecovery_ = false;
    std::uint64_t lossGeneration_ = 0;
    RtcEncodedImageCallback callback_;
    std::weak_ptr<StreamCounters> counters_;
};

}  // namespace morlane
