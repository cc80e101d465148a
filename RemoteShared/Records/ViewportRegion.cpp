#include "RemoteShared/Records/ViewportRegion.hpp"

#include <cmath>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = ViewportRegion;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::epoch>("epoch"),
        wire::field<&R::x>("x"),
        wire::field<&R::y>("y"),
        wire::field<&R::width>("width"),
        wire::field<&R::height>("height"),
        wire::field<&R::pixelWidth>("pixelWidth"),
        wire::field<&R::pixelHeight>("pixelHeight"),
        wire::field<&R::zoom>("zoom"));
    return table;
}

}  // namespace

void ViewportRegion::validate() const {
    using records::require;
    require(std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) &&
            std::isfinite(zoom));
    require(x >= -20000 && y >= -20000);
    require(width > 0 && width <= 20000 && height > 0 && height <= 20000);
    require(pixelWidth >= 1 && pixelWidth <= 16384 && pixelHeight >= 1 && pixelHeight <= 16384);
    require(zoom >= 0.05 && zoom <= 20);
}

Json ViewportRegion::toJson() const { return fields().encode(*this); }

ViewportRegion ViewportRegion::fromJson(const Json& json) {
    return fields().decode(json, "viewport");
}

}  // namespace morlane
