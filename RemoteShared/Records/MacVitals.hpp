#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"

namespace morlane {

// How the Mac is powered and loaded (control field "macVitals"). Every field is optional;
// absent means not known.
struct MacVitals {
    std::optional<std::string> power;
    std::optional<std::int64_t> batteryPercent;
    std::optional<bool> charging;
    std::optional<std::int64_t> batteryWarning;
    std::optional<std::int64_t> thermal;
    std::optional<bool> lowPowerMode;
    std::optional<std::string> load;
    std::optional<std::string> loadCause;

    // 1 to 12 UTF-8 bytes, ASCII letters and digits only.
    static bool isWord(std::string_view text);

    // Ranges first (batteryPercent 0-100, batteryWarning 1-3, thermal 0-3), then the words
    // power, load, loadCause. Throws RemoteError::invalidMessage().
    void validate() const;
    // Numbers limited to their ranges, malformed words dropped; always passes validate().
    MacVitals clamped() const;

    // The present keys in field order; an empty record is an empty object.
    Json toJson() const;
    static MacVitals fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const MacVitals&) const = default;
};

}  // namespace morlane
