#pragma once

#include <cstdint>

#include "Foundation/Json.hpp"

namespace morlane {

// A screen size in pixels.
struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    // Throws RemoteError::invalidMessage unless both sides lie in 1...16384.
    void validate() const;

    Json toJson() const;
    static PixelSize fromJson(const Json& json);

    bool operator==(const PixelSize&) const = default;
};

}  // namespace morlane
