/*
 * Checks a pixel size and converts it to and from JSON through one field table, built on first
 * use.
 */
#include "RemoteShared/Protocol/PixelSize.hpp"

#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& pixelTable() {
    static const auto table = wire::makeTable<PixelSize>(wire::field<&PixelSize::width>("width"),
                                                         wire::field<&PixelSize::height>("height"));
    return table;
}
}  // namespace

// Both ends of the range are valid: 1 by 16384 passes, 0 by 1080 is refused.
void PixelSize::validate() const {
    wire::require(wire::isPixelSize(width, height));
}

Json PixelSize::toJson() const { return pixelTable().encode(*this); }

PixelSize PixelSize::fromJson(const Json& json) { return pixelTable().decode(json, "screenPixels"); }

}  // namespace morlane
