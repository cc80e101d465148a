#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morlane {

namespace HEVC444Policy {

// The user-defaults key of the 4:4:4 probe's result for a role ("encode" or "decode") on one
// system and model; nullopt for another role or an empty or unknown system text.
std::optional<std::string> cacheKey(const std::string& role, const std::string& systemAndModel);

// The 4:4:4 profile-level name when an encoder's supported profile list holds it.
std::optional<std::string> catalogProfile(const std::vector<std::string>& profiles);

}  // namespace HEVC444Policy

}  // namespace morlane
