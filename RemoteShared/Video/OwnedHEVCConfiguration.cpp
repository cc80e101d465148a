/*
 * Does for HEVC what the H.264 configuration does: parses the negotiated parameters, then derives
 * limits and checks the encoder's output against them. Profile 1 and profile 4 share the bitrate
 * and size limits but part ways in the SPS check, where profile 4 goes through a dedicated 4:4:4
 * parser. Tier and level act as upper bounds on the stream, so a lower value is accepted.
 */
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"

#include "RemoteShared/Video/H26xAnnexB.hpp"
#include "RemoteShared/Video/HEVC444SPS.hpp"

namespace morlane {

namespace {

// A decimal number of 0 to 255 written with digits only.
std::optional<int> parseSmall(const std::map<std::string, std::string>& parameters, const char* key) {
    const auto it = parameters.find(key);
    const std::string text = it == parameters.end() ? std::string() : it->second;
    // A missing key and an empty value both end here. Three digits at most keep the sum at 999 or
    // below, so it cannot overflow before the range test.
    if (text.empty() || text.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    return v;
}

// Wider than the four levels fromParameters() takes, because a stream may declare less than was
// negotiated: 93 passes under 120.
bool knownLevel(int level) {
    switch (level) {
    case 30: case 60: case 63: case 90: case 93: case 120: case 123: case 150: case 153: return true;
    default: return false;
    }
}

}  // namespace

std::optional<OwnedHEVCConfiguration> OwnedHEVCConfiguration::fromParameters(
    const std::map<std::string, std::string>& parameters) {
    const auto profile = parseSmall(parameters, "profile-id");
    if (!profile || (*profile != 1 && *profile != 4)) return std::nullopt;
    const auto tier = parseSmall(parameters, "tier-flag");
    if (!tier || *tier > 1) return std::nullopt;
    const auto mode = parameters.find("tx-mode");
    if (mode == parameters.end() || mode->second != "SRST") return std::nullopt;
    const auto level = parseSmall(parameters, "level-id");
    if (!level || (*level != 120 && *level != 123 && *level != 150 && *level != 153)) return std::nullopt;
    return OwnedHEVCConfiguration(static_cast<std::uint8_t>(*level), static_cast<std::uint8_t>(*tier),
                                  static_cast<std::uint8_t>(*profile));
}

std::uint32_t OwnedHEVCConfiguration::maximumKbps() const {
    switch (level_) {
    case 123: return 20000;
    case 150: return 25000;
    case 153: return 40000;
    // Level 120 lands here. Tier does not raise the ceiling.
    default: return 12000;
    }
}

bool OwnedHEVCConfiguration::fits(std::int64_t width, std::int64_t height, std::int64_t fps) const {
    if (width < 1 || width > 4096 || height < 1 || height > 4096 || fps < 1 || fps > 120) return false;
    const std::int64_t picture = width * height;
    // Picture size and pixel rate are separate limits. At level 120, 1920x1080 is 2,073,600
    // pixels: 32 fps gives 66,355,200 and fits, 33 fps gives 68,428,800 and does not.
    if (picture > (level_ < 150 ? 2'228'224 : 8'912'896)) return false;
    std::int64_t rate = 0;
    switch (level_) {
    case 120: rate = 66'846'720; break;
    case 123: rate = 133'693'440; break;
    case 150: rate = 267'386'880; break;
    case 153: rate = 534'773'760; break;
    // A rate of zero refuses each size, as the product is at least 1.
    default: rate = 0; break;
    }
    return picture * fps <= rate;
}

bool OwnedHEVCConfiguration::acceptsSPS(ByteView sps) const {
    if (profile_ == 4) {
        const auto parsed = HEVC444SPS::parse(sps);
        // With a frame rate of 1, fits() acts as a picture size check.
        return parsed && parsed->tier <= tier_ && parsed->level <= level_ && fits(parsed->width, parsed->height, 1);
    }
    // Masking leaves the NAL type, 33 shifted left by one. The header is two bytes, which the next
    // line skips.
    if (sps.size() < 2 || (sps[0] & 0x7E) != 0x42) return false;
    const Bytes rbsp = H26xAnnexB::rbsp(sps.subspan(2));
    if (rbsp.size() < 13) return false;
    // Clearing the tier bit leaves profile space 0 and profile 1 as the one match. 0x21 passes
    // here, then fails below when the negotiated tier is 0.
    if ((rbsp[1] & ~0x20) != 1) return false;
    if ((rbsp[1] >> 5) > tier_) return false;
    return knownLevel(rbsp[12]) && rbsp[12] <= level_;
}

webrtc::CodecSpecificInfo OwnedHEVCConfiguration::codecSpecificInfo() const {
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH265;
    info.codecSpecific.H265.packetization_mode = webrtc::H265PacketizationMode::NonInterleaved;
    return info;
}

}  // namespace morlane
