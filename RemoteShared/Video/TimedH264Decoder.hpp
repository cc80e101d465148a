#pragma once

#include <functional>
#include <memory>

#include "RemoteShared/Video/PhoneFrameTimingLog.hpp"
#include "RemoteShared/Video/RtcVideoDecoder.hpp"

namespace morlane {

// Wraps the media engine's H.264 decoder and records, in the frame-timing log, when each
// coded frame arrived and when its picture came out. The log is held weakly: once it is gone
// the wrapper only passes calls on.
class TimedH264Decoder final : public RtcVideoDecoder {
public:
    // `clock` gives host-clock milliseconds.
    TimedH264Decoder(std::unique_ptr<RtcVideoDecoder> inner, std::weak_ptr<PhoneFrameTimingLog> log,
                     std::function<double()> clock);

    void setCallback(RtcDecodedImageCallback callback) override;
    int startDecode(int numberOfCores) override { return inner_->startDecode(numberOfCores); }
    int decode(const webrtc::EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) override;
    int release() override { return inner_->release(); }
    std::string implementationName() const override { return inner_->implementationName(); }

private:
    std::unique_ptr<RtcVideoDecoder> inner_;
    std::weak_ptr<PhoneFrameTimingLog> log_;
    std::function<double()> clock_;
};

}  // namespace morlane
