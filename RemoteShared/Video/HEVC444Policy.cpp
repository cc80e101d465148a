/*
 * Builds the key under which a probe result is stored and looks for the 4:4:4 profile name by
 * exact match in a list.
 */
#include "RemoteShared/Video/HEVC444Policy.hpp"

#include <algorithm>

#include "Platform/Video/CompressionSession.hpp"

namespace morlane::HEVC444Policy {

std::optional<std::string> cacheKey(const std::string& role, const std::string& systemAndModel) {
    if (role != "encode" && role != "decode") return std::nullopt;
    // Rejecting "unknown" anywhere in the text keeps unidentified systems from sharing one stored
    // result.
    if (systemAndModel.empty() || systemAndModel.find("unknown") != std::string::npos) return std::nullopt;
    return "Morlane.HEVC.Main444.8bit.probe.v1.RTC153." + role + "." + systemAndModel;
}

std::optional<std::string> catalogProfile(const std::vector<std::string>& profiles) {
    if (std::find(profiles.begin(), profiles.end(), ProfileLevel::hevcMain444Auto) != profiles.end()) {
        return std::string(ProfileLevel::hevcMain444Auto);
    }
    return std::nullopt;
}

}  // namespace morlane::HEVC444Policy
