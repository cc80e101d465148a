#pragma once

#include <map>
#include <optional>

#include "RemoteShared/Video/OwnedVideoConfiguration.hpp"

namespace morlane {

// The negotiated HEVC (Main or Main 4:4:4) codec as the owned encoder uses it.
class OwnedHEVCConfiguration final : public OwnedVideoConfiguration {
public:
    OwnedHEVCConfiguration(std::uint8_t level, std::uint8_t tier, std::uint8_t profile)
        : level_(level), tier_(tier), profile_(profile) {}

    // From the SDP format parameters ("profile-id", "tier-flag", "level-id", "tx-mode");
    // nullopt unless every one is present and allowed.
    static std::optional<OwnedHEVCConfiguration> fromParameters(const std::map<std::string, std::string>& parameters);

    std::uint8_t level() const { return level_; }
    std::uint8_t tier() const { return tier_; }
    std::uint8_t profile() const { return profile_; }
    bool operator==(const OwnedHEVCConfiguration& o) const {
        return level_ == o.level_ && tier_ == o.tier_ && profile_ == o.profile_;
    }

    VideoCodecType codecType() const override { return VideoCodecType::hevc; }
    std::uint32_t maximumKbps() const override;
    bool lowLatency() const override { return false; }
    bool fullColor444() const override { return profile_ == 4; }
    std::string profileProperty() const override { return ProfileLevel::hevcMainAuto; }
    bool fits(std::int64_t width, std::int64_t height, std::int64_t fps) const override;
    bool acceptsSPS(ByteView sps) const override;
    webrtc::CodecSpecificInfo codecSpecificInfo() const override;

private:
    std::uint8_t level_;
    std::uint8_t tier_;
    std::uint8_t profile_;
};

}  // namespace morlane
