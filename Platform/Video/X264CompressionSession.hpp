#pragma once

#include "Platform/Video/SoftwareCompressionSession.hpp"

namespace morlane {

// H.264 on libx264, tuned for low latency: no B-frames, no lookahead, VBV rate control,
// zero-latency tuning, BT.709 colour, key frames on request, bit rate changeable live, rate
// control that follows the frames' presentation times (the expected frame rate is a hint). With
// long-term references on, the encoder keeps extra frames in its picture buffer and a refresh
// invalidates the references newer than the one the viewer acknowledged.
class X264CompressionSession final : public SoftwareCompressionSession {
public:
    // Width and height must be even; nullptr otherwise.
    static std::unique_ptr<X264CompressionSession> make(int width, int height);
    X264CompressionSession(int width, int height);
    ~X264CompressionSession() override;

private:
    struct Encoder;
    std::vector<std::string> profileLevels() const override;
    OSStatus open(const Settings& settings) override;
    OSStatus reconfigureRate(const Settings& settings) override;
    bool frameRateNeedsReopen() const override { return false; }
    PixelFormat inputFormat() const override { return PixelFormat::nv12; }
    bool encode(const PixelBuffer& picture, std::int64_t pts, bool forceKey, Picture& out) override;
    bool supportsLongTermReferences() const override { return true; }
    bool forgetReferencesFrom(std::int64_t pts) override;
    void close() override;
    std::optional<int> parameterSetIndex(int nalType) const override;
    std::vector<std::uint8_t> patchParameterSet(std::vector<std::uint8_t> set, const Settings&) const override;

    std::unique_ptr<Encoder> encoder_;
};

}  // namespace morlane
