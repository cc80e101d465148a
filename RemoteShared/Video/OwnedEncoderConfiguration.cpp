/*
 * Turns the H.264 format parameters of one negotiated codec into a profile and a level, and
 * derives the encoder's limits from that pair. Parsing comes first and refuses the whole set when
 * one part is unusable. The resulting object then answers questions without changing itself:
 * bitrate ceiling, session profile, and whether a size and frame rate fit. After encoding, the
 * same pair decides whether the SPS that was produced stays within what was negotiated.
 */
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"

#include <algorithm>

#include "RemoteShared/Media/H264FrameBudget.hpp"

namespace morlane {

namespace {

bool contains(std::initializer_list<int> values, int v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

// Exactly six hex digits, so the result fits in 24 bits and the shifts cannot overflow. Either
// letter case works; a sign, space or "0x" prefix gives nullopt.
std::optional<std::uint32_t> parseHex6(const std::string& text) {
    if (text.size() != 6) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

}  // namespace

std::optional<OwnedEncoderConfiguration> OwnedEncoderConfiguration::fromParameters(
    const std::map<std::string, std::string>& parameters) {
    // A missing mode is refused like any value other than "1", because codecSpecificInfo() reports
    // NonInterleaved for each configuration.
    const auto mode = parameters.find("packetization-mode");
    if (mode == parameters.end() || mode->second != "1") return std::nullopt;
    const auto id = parameters.find("profile-level-id");
    if (id == parameters.end()) return std::nullopt;
    const auto v = parseHex6(id->second);
    if (!v) return std::nullopt;
    // One byte each for profile, constraint flags and level. "640c34" splits into 100, 0x0C and
    // 52, which becomes constrainedHigh at level 52.
    const auto profileIdc = static_cast<int>(*v >> 16);
    const auto iop = static_cast<int>((*v >> 8) & 0xFF);
    const auto levelIdc = static_cast<int>(*v & 0xFF);
    // Level 11 with flag 0x10 set means level 1b in Baseline and Main, which has lower limits than
    // 1.1, so it must not pass as plain 11.
    const bool levelOk = contains({10, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52}, levelIdc) ||
                         (levelIdc == 11 && (iop & 0x10) == 0);
    if (!levelOk) return std::nullopt;
    Profile profile;
    switch (profileIdc) {
    // Flag 0x40 alone separates the two Baseline kinds; the other flag bits are ignored here,
    // while Main and High need exact values.
    case 66: profile = (iop & 0x40) ? Profile::constrainedBaseline : Profile::baseline; break;
    case 77:
        if (iop != 0) return std::nullopt;
        profile = Profile::main;
        break;
    case 100:
        // 0x0C is the same pair of bits that acceptsSPS() later looks for in the stream. One of
        // them without the other matches neither High profile.
        if (iop == 0x0C) {
            profile = Profile::constrainedHigh;
        } else if (iop == 0) {
            profile = Profile::high;
        } else {
            return std::nullopt;
        }
        break;
    default: return std::nullopt;
    }
    return OwnedEncoderConfiguration(profile, static_cast<std::uint8_t>(levelIdc));
}

std::uint32_t OwnedEncoderConfiguration::maximumKbps() const {
    switch (level_) {
    case 10: return 64;
    case 11: return 192;
    case 12: return 384;
    case 13: return 768;
    case 20: return 2000;
    case 21:
    case 22: return 4000;
    case 30: return 10000;
    case 31: return 14000;
    case 32:
    case 40: return 20000;
    case 41:
    case 42: return 50000;
    case 50:
    case 51:
    case 52: return 100000;
    // The constructor takes any level byte, so a level not listed gets the smallest ceiling.
    default: return 64;
    }
}

bool OwnedEncoderConfiguration::lowLatency() const {
    // Both conditions must hold: constrainedHigh at 51 or Main at 52 gives false.
    return level_ == 52 && (profile_ == Profile::constrainedHigh || profile_ == Profile::high);
}

std::string OwnedEncoderConfiguration::profileProperty() const {
    const int level = level_;
    // The constrained profiles leave the level to the session. The others name it when it is
    // listed and otherwise fall back to automatic: Main at 31 is pinned, Main at 22 is not. High
    // omits 52, so High at 52 is automatic too.
    switch (profile_) {
    case Profile::constrainedBaseline: return ProfileLevel::h264ConstrainedBaselineAuto;
    case Profile::constrainedHigh: return ProfileLevel::h264ConstrainedHighAuto;
    case Profile::baseline:
        if (contains({13, 30, 31, 32, 40, 41, 42, 50, 51, 52}, level)) return ProfileLevel::h264("Baseline", level);
        return ProfileLevel::h264BaselineAuto;
    case Profile::main:
        if (contains({30, 31, 32, 40, 41, 42, 50, 51, 52}, level)) return ProfileLevel::h264("Main", level);
        return ProfileLevel::h264MainAuto;
    case Profile::high:
        if (contains({30, 31, 32, 40, 41, 42, 50, 51}, level)) return ProfileLevel::h264("High", level);
        return ProfileLevel::h264HighAuto;
    }
    return ProfileLevel::h264HighAuto;
}

bool OwnedEncoderConfiguration::fits(std::int64_t width, std::int64_t height, std::int64_t fps) const {
    if (width < 1 || width > 4096 || height < 1 || height > 4096 || fps < 1) return false;
    const auto budget = H264FrameBudget::level(level_);
    // Partial macroblocks count as whole ones. 1920x1080 is 120 by 68, or 8160 per frame, and 60
    // fps needs 489600 per second. Both the frame budget and the rate budget must hold.
    const std::int64_t macroblocks = ((width + 15) / 16) * ((height + 15) / 16);
    return macroblocks <= budget.frameMacroblocks && macroblocks * fps <= budget.macroblocksPerSecond;
}

bool OwnedEncoderConfiguration::acceptsSPS(ByteView s) const {
    // The view starts at the NAL header, with no start code: type 7, then profile, flags and
    // level. The size test must come first, since four bytes are read. A lower level than
    // negotiated is fine, a higher one is not.
    if (s.size() < 4 || (s[0] & 0x1F) != 7 || s[3] > level_) return false;
    const int profileIdc = s[1];
    const int flags = s[2];
    // A stream of a smaller profile is fine as long as the negotiated decoder has every tool it
    // may use. Constrained Baseline (Baseline that also conforms to Main: no FMO, ASO or
    // redundant slices) is within Main and both High profiles; that is what the encoder writes
    // when its fastest preset leaves out CABAC and 8x8 transforms. Constrained High also takes
    // a Main stream that says it has frame pictures only and no B slices.
    const bool constrainedBaseline = profileIdc == 66 && (flags & 0x40) != 0;
    const bool framesWithoutB = (flags & 0x08) != 0 && (flags & 0x04) != 0;
    switch (profile_) {
    case Profile::constrainedBaseline: return constrainedBaseline;
    case Profile::baseline: return profileIdc == 66;
    case Profile::main: return profileIdc == 77 || constrainedBaseline;
    case Profile::constrainedHigh:
        // Main with flags 0x0C passes here, with 0x08 alone it fails; negotiated High takes both.
        return constrainedBaseline || ((profileIdc == 77 || profileIdc == 100) && framesWithoutB);
    case Profile::high: return profileIdc == 100 || profileIdc == 77 || constrainedBaseline;
    }
    return false;
}

webrtc::CodecSpecificInfo OwnedEncoderConfiguration::codecSpecificInfo() const {
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    return info;
}

}  // namespace morlane
