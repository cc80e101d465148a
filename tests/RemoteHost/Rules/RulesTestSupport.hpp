#pragma once

#include <optional>
#include <string>

namespace morlane {

// The diagnostic line the media layer writes for a sample with the given parts (frame rate,
// round trip in seconds, a codec entry); a missing value leaves its part pending.
std::string diagnosticLine(const std::string& route, std::optional<double> fps, std::optional<double> rttSeconds,
                           bool codec = true);

}  // namespace morlane
