#pragma once

// Pictures compared for what a person would see: the same size, and every pixel's colour within a
// few levels of the reference's. Anti-aliased edges differ by a level or two between machines (the
// maths library picks its code by processor), so an exact comparison of computed coverage fails
// on another machine; a shape moved by a pixel or drawn in another colour still differs by far
// more. ImageMagick reads both files.

#include <optional>
#include <string>

namespace morlane::testing {

// Levels (of 255) that a channel may differ by: a coverage step or two of an anti-aliased edge.
inline constexpr int kPictureTolerance = 3;

// Nothing when `ours` and `reference` have the same size and each pixel's premultiplied red,
// green, blue and alpha are within `tolerance` levels of each other; otherwise what differs (the
// sizes, or how many pixels are apart, the first one with both colours). A file that cannot be
// read is a difference too.
std::optional<std::string> pictureDifference(const std::string& ours, const std::string& reference,
                                             int tolerance = kPictureTolerance);

}  // namespace morlane::testing
