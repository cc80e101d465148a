/*
 * Codes a cursor position as JSON, derives it from a global point and a display frame, and limits
 * how often probes are answered. location reuses the record's own validate, so a position it
 * returns is already within bounds, whereas a decoded one still has to be validated.
 */
#include "RemoteShared/Records/PointerLocation.hpp"

#include <cmath>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = wire::makeTable<PointerLocation>(
        wire::field<&PointerLocation::x>("x"),
        wire::field<&PointerLocation::y>("y"));
    return table;
}

}  // namespace

void PointerLocation::validate() const {
    records::require(wire::finiteIn(x, 0, 20000) && wire::finiteIn(y, 0, 20000));
}

Json PointerLocation::toJson() const { return fields().encode(*this); }

PointerLocation PointerLocation::fromJson(const Json& json) {
    return fields().decode(json, "pointerLocation");
}

std::optional<PointerLocation> HostPointerLocator::location(Point point, const Rect& frame) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
    const double minX = frame.minX();
    const double minY = frame.minY();
    const double width = frame.width();
    const double height = frame.height();
    if (!std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(width) ||
        !std::isfinite(height) || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    // With a frame from x 1920 to 3360, a point at 2000 gives 80, while 3360 itself is already
    // outside.
    if (point.x < minX || point.x >= frame.maxX() || point.y < minY || point.y >= frame.maxY()) {
        return std::nullopt;
    }
    const PointerLocation location{point.x - minX, point.y - minY};
    // A frame wider or higher than 20000 can still yield an offset over the limit; the exception
    // becomes an empty result.
    try {
        location.validate();
    } catch (const RemoteError&) {
        return std::nullopt;
    }
    return location;
}

bool HostPointerLocator::admitsProbe(double now) {
    if (!std::isfinite(now) || now < 0) return false;
    // Only an accepted probe moves the mark, so refused ones do not postpone the next answer:
    // after 10.00, 10.02 is refused and 10.04 accepted. A time earlier than the mark is refused
    // too.
    if (lastResponseAt && now < *lastResponseAt + 1.0 / 30.0) return false;
    lastResponseAt = now;
    return true;
}

}  // namespace morlane
