#include "RemoteShared/Records/ViewportRegion.hpp"

#include <cmath>
#include <tuple>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = ViewportRegion;
    static const auto table = std::tuple{
        records::field("epoch", &R::epoch),
        records::field("x", &R::x),
        records::field("y", &R::y),
        records::field("width", &R::width),
        records::field("height", &R::height),
        records::field("pixelWidth", &R::pixelWidth),
        records::field("pixelHeight", &R::pixelHeight),
        records::field("zoom", &R::zoom),
    };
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

Json ViewportRegion::toJson() const { return records::encodeFields(*this, fields()); }

ViewportRegion ViewportRegion::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "viewport");
}

}  // namespace morlane
