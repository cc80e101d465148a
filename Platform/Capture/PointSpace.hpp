#pragma once

#include <cmath>
#include <utility>

namespace morlane {

// Global display points against the X screen's pixels. Points count from the top-left corner of
// the main monitor (the origin of the global display space), and one point is `scale` pixels
// (Xft.dpi / 96). The captured display's frame, posted input, the pointer's position and the
// frames that accessibility reports are all converted here, so that they agree with the picture.
struct PointSpace {
    double originX = 0;  // pixels of the main monitor's top-left corner on the screen
    double originY = 0;
    double scale = 1;    // pixels per point

    double pixelsPerPoint() const { return std::isfinite(scale) && scale > 0 ? scale : 1; }
    std::pair<double, double> toPixels(double x, double y) const {
        return {originX + x * pixelsPerPoint(), originY + y * pixelsPerPoint()};
    }
    std::pair<double, double> toPoints(double px, double py) const {
        return {(px - originX) / pixelsPerPoint(), (py - originY) / pixelsPerPoint()};
    }
    // A length (width or height) in points.
    double toPoints(double pixels) const { return pixels / pixelsPerPoint(); }

    bool operator==(const PointSpace&) const = default;
};

}  // namespace morlane
