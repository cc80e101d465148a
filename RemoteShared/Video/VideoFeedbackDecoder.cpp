/*
 * Reports each access unit to the feedback context before the inner decoder sees it, and each
 * picture when it comes out. That order matters: the inner decoder may deliver the picture during
 * its `decode` call, and the context can match only a tag it has already received.
 */
#include "RemoteShared/Video/VideoFeedbackDecoder.hpp"

#include "RemoteShared/Video/H26xVideoMarker.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"

namespace morlane {

VideoFeedbackDecoder::VideoFeedbackDecoder(std::unique_ptr<RtcVideoDecoder> inner,
                                           std::shared_ptr<VideoFeedbackContext> context, bool hevc, const Clock& clock)
    : inner_(std::move(inner)), context_(std::move(context)), hevc_(hevc), clock_(clock) {}

void VideoFeedbackDecoder::setCallback(RtcDecodedImageCallback callback) {
    // The context hears of the frame first, so its tag is already on record when the callback
    // runs. The clock is captured by reference and must outlive the callback.
    inner_->setCallback([context = context_, &clock = clock_, callback = std::move(callback)](const webrtc::VideoFrame& frame) {
        context->decoded(frame, clock.uptimeSeconds(), std::chrono::duration<double, std::milli>(clock.uptime()).count());
        if (callback) callback(frame);
    });
}

int VideoFeedbackDecoder::startDecode(int numberOfCores) {
    context_->beginDecoder();
    return inner_->startDecode(numberOfCores);
}

int VideoFeedbackDecoder::release() {
    // Units still in flight are retired before the inner decoder shuts down.
    context_->beginDecoder();
    return inner_->release();
}

int VideoFeedbackDecoder::decode(const webrtc::EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) {
    const auto tag = H26xVideoMarker::read(ByteView(image.data(), image.size()), hevc_);
    context_->received(tag, image.Timestamp(), clock_.uptimeSeconds());
    if (missingFrames && !hevc_) context_->requestRefresh(tag);
    const int status = inner_->decode(image, missingFrames, renderTimeMs);
    // The failed unit will bring no picture to match, so its waiting tag is withdrawn.
    if (status != kVideoCodecOk) {
        context_->rejected(image.Timestamp());
        if (!hevc_) context_->requestRefresh(tag);
    }
    return status;
}

}  // namespace morlane
