/*
 * Stamps each coded frame as it goes into the inner decoder and each picture as it comes out, then
 * passes both on unchanged.
 */
#include "RemoteShared/Video/TimedH264Decoder.hpp"

namespace morlane {

TimedH264Decoder::TimedH264Decoder(std::unique_ptr<RtcVideoDecoder> inner, std::weak_ptr<PhoneFrameTimingLog> log,
                                   std::function<double()> clock)
    : inner_(std::move(inner)), log_(std::move(log)), clock_(std::move(clock)) {}

void TimedH264Decoder::setCallback(RtcDecodedImageCallback callback) {
    // The lambda holds its own copies of the log reference and the clock, not this wrapper. It is
    // installed even for an empty callback, so pictures are still logged.
    inner_->setCallback([log = log_, clock = clock_, callback = std::move(callback)](const webrtc::VideoFrame& frame) {
        if (auto held = log.lock()) held->decoded(static_cast<std::int32_t>(frame.timestamp()), clock());
        if (callback) callback(frame);
    });
}

int TimedH264Decoder::decode(const webrtc::EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) {
    if (auto held = log_.lock()) {
        held->received(image.Timestamp(), static_cast<std::int64_t>(image.size()), clock_());
    }
    return inner_->decode(image, missingFrames, renderTimeMs);
}

}  // namespace morlane
