#pragma once

#include <cstdint>
#include <optional>

#include "RemoteShared/Records/CaptureRegion.hpp"
#include "RemoteShared/Records/DisplayGeometry.hpp"
#include "RemoteShared/Records/Geometry.hpp"
#include "RemoteShared/Records/ViewportRegion.hpp"

namespace morlane {

// Pure crop and sizing functions of viewport capture: which pixel rectangle of the display to
// capture around the phone's viewport, and at which output size.
namespace ViewportCapturePolicy {

// A rectangle in display pixels, origin top left.
struct PixelRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The crop around `viewport` (points) grown by a 16 % margin to the aspect ratio `aspect`
// (width over height); nothing when no useful crop fits the display.
std::optional<PixelRect> crop(const Rect& viewport, const DisplayGeometry& display, double aspect);
// The crop around `viewport` grown by `expansion`, which must contain the viewport.
std::optional<PixelRect> cropExpanded(const Rect& viewport, const DisplayGeometry& display,
                                      double expansion);

// Rounded up to a multiple of 16; within 0.000001 above a whole number counts as that number.
std::int64_t alignedUp(double value);
// The even origin of a span of `length` centred on `center` and pushed inside [0, limit].
std::int64_t placed(double center, std::int64_t length, double limit);
// The output size for a crop of `source` pixels under a whole-display output of `whole`,
// keeping `held` when it is within 10 %.
CapturePixelDimensions outputSize(CapturePixelDimensions source, CapturePixelDimensions whole,
                                  std::optional<CapturePixelDimensions> held);
// Each side times `factor`, at least 16, otherwise rounded down to a multiple of 16.
CapturePixelDimensions shrunk(CapturePixelDimensions size, double factor);
// Delivered pixels per point of the viewport as the phone magnifies it.
std::optional<double> deliveredSharpness(const CaptureRegion& region,
                                         const std::optional<ViewportRegion>& viewport,
                                         const DisplayGeometry& display);

}  // namespace ViewportCapturePolicy

}  // namespace morlane
