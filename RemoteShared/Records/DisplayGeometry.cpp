/*
 * Judges a size after scaling, so 8 points at scale 2 just pass, and a product that overflows to
 * infinity fails.
 */
#include "RemoteShared/Records/DisplayGeometry.hpp"

#include <cmath>

namespace morlane {

bool DisplayGeometry::isValid() const {
    if (!std::isfinite(pointPixelScale) || pointPixelScale <= 0) return false;
    const double pixelWidth = size.width * pointPixelScale;
    const double pixelHeight = size.height * pointPixelScale;
    return std::isfinite(pixelWidth) && std::isfinite(pixelHeight) && pixelWidth >= 16 &&
           pixelHeight >= 16;
}

}  // namespace morlane
