#pragma once

#include <cstdint>

#include "RemoteShared/Records/Geometry.hpp"

namespace morlane {

// A display's size in points and its pixels per point.
struct DisplayGeometry {
    Size size;
    double pointPixelScale = 1;

    // The scale is finite and positive and both pixel sides are finite and at least 16.
    bool isValid() const;

    bool operator==(const DisplayGeometry&) const = default;
};

// A size in pixels.
struct CapturePixelDimensions {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const CapturePixelDimensions&) const = default;
};

}  // namespace morlane
