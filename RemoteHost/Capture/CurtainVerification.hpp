#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Records/Geometry.hpp"

namespace morlane {

// A coarse picture of a captured frame: the luma at the centres of an 8 x 8 division of the
// frame, row by row from the top. Made on the capture queue from the newest frame; a value.
struct CaptureLumaSignature {
    std::vector<std::uint8_t> samples;

    // Samples 64 points of an NV12 ('420v', raw luma bytes) or BGRA frame; absent for other
    // formats and empty buffers. Reads only the 64 pixels, copies nothing.
    static std::optional<CaptureLumaSignature> make(const PixelBuffer& buffer);

    bool operator==(const CaptureLumaSignature&) const = default;
};

// Whether a frame looks like the privacy curtain itself (almost entirely dark): how a raise
// notices that the cover leaks into the stream. Pure.
namespace CurtainCanary {
inline constexpr std::uint8_t darkLuma = 40;
bool looksLikeCurtain(const CaptureLumaSignature& signature);
}  // namespace CurtainCanary

// The area a cover must keep covered while a display switches modes, so that neither the old
// nor the new arrangement of screens is ever uncovered. Pure.
namespace CurtainDisplayCoverage {
// The union of the screens' frames grown on every side by twice the change of size plus one
// point; absent (the null rectangle) without frames.
std::optional<Rect> envelope(const std::vector<Rect>& frames, Size currentSize, Size targetSize);
}  // namespace CurtainDisplayCoverage

// The smallest rectangle holding both (standardized).
Rect rectUnion(const Rect& a, const Rect& b);

}  // namespace morlane
