#pragma once

#include <map>
#include <optional>

#include "RemoteShared/Video/OwnedVideoConfiguration.hpp"

namespace morlane {

// The H.264 profile and level negotiated in SDP, as the owned encoder uses them.
class OwnedEncoderConfiguration final : public OwnedVideoConfiguration {
public:
    enum class Profile { constrainedBaseline, baseline, main, constrainedHigh, high };

    OwnedEncoderConfiguration(Profile profile, std::uint8_t level) : profile_(profile), level_(level) {}

    // From one H.264 codec's SDP format parameters; nullopt when they are not usable.
    static std::optional<OwnedEncoderConfiguration> fromParameters(const std::map<std::string, std::string>& parameters);

    Profile profile() const { return profile_; }
    std::uint8_t level() const { return level_; }
    bool operator==(const OwnedEncoderConfiguration& other) const {
        return profile_ == other.profile_ && level_ == other.level_;
    }

    VideoCodecType codecType() const override { return VideoCodecType::h264; }
    std::uint32_t maximumKbps() const override;
    bool lowLatency() const override;
    bool fullColor444() const override { return false; }
    std::string profileProperty() const override;
    bool fits(std::int64_t width, std::int64_t height, std::int64_t fps) const override;
    std::optional<std::int64_t> signalledLevel() const override { return level_; }
    bool acceptsSPS(ByteView sps) const override;
    webrtc::CodecSpecificInfo codecSpecificInfo() const override;

private:
    Profile profile_;
    std::uint8_t level_;
};

}  // namespace morlane
