#pragma once

#include <cstdint>

#include "Foundation/Json.hpp"

namespace morlane {

// The rectangle of the display that the phone is looking at while zoomed in (control field
// "viewport"). Coordinates are display points; `epoch` 0 asks for no crop.
struct ViewportRegion {
    std::uint64_t epoch = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double zoom = 0;

    // Throws RemoteError::invalidMessage() when a bound is broken.
    void validate() const;

    // All eight keys, in field order. Decoding requires every key and does not validate.
    Json toJson() const;
    static ViewportRegion fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const ViewportRegion&) const = default;
};

}  // namespace morlane
