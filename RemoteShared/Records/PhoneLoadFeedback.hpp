#pragma once

#include <cstdint>
#include <optional>

#include "Foundation/Json.hpp"

namespace morlane {

// The phone's report of how hard it works to show the stream.
struct PhoneLoadFeedback {
    std::optional<std::int64_t> supersededPerSecond;
    std::optional<double> decodeMs;
    std::optional<double> presentedFPS;
    std::optional<std::int64_t> thermalState;
    std::optional<bool> lowPowerMode;

    // Throws RemoteError::invalidMessage when a present field is out of range.
    void validate() const;

    Json toJson() const;
    static PhoneLoadFeedback fromJson(const Json& json);

    bool operator==(const PhoneLoadFeedback&) const = default;
};

}  // namespace morlane
