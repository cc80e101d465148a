#pragma once

#include <memory>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Video/RtcVideoDecoder.hpp"
#include "RemoteShared/Video/VideoFeedbackContext.hpp"

namespace morlane {

// Wraps a video decoder for the receiving half of the frame-tag loop: reads each access
// unit's frame tag, follows the frame through the decoder, and lets the feedback context
// acknowledge long-term-reference frames and (for H.264) ask for refreshes on missing or
// undecodable frames. Status codes pass through unchanged.
class VideoFeedbackDecoder final : public RtcVideoDecoder {
public:
    VideoFeedbackDecoder(std::unique_ptr<RtcVideoDecoder> inner, std::shared_ptr<VideoFeedbackContext> context,
                         bool hevc, const Clock& clock = Clock::system());

    void setCallback(RtcDecodedImageCallback callback) override;
    int startDecode(int numberOfCores) override;
    int decode(const webrtc::EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) override;
    int release() override;
    std::string implementationName() const override { return inner_->implementationName(); }

private:
    std::unique_ptr<RtcVideoDecoder> inner_;
    std::shared_ptr<VideoFeedbackContext> context_;
    const bool hevc_;
    const Clock& clock_;
};

}  // namespace morlane
