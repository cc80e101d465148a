#include "RemoteShared/Records/CaptureRegion.hpp"

#include <cmath>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = CaptureRegion;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::epoch>("epoch"),
        wire::field<&R::x>("x"),
        wire::field<&R::y>("y"),
        wire::field<&R::width>("width"),
        wire::field<&R::height>("height"),
        wire::field<&R::outputWidth>("outputWidth"),
        wire::field<&R::outputHeight>("outputHeight"));
    return table;
}

}  // namespace

void CaptureRegion::validate() const {
    using records::require;
    require(std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height));
    require(x >= -20000 && y >= -20000);
    require(width > 0 && width <= 20000 && height > 0 && height <= 20000);
    require(outputWidth >= 1 && outputWidth <= 16384 && outputHeight >= 1 && outputHeight <= 16384);
}

Json CaptureRegion::toJson() const { return fields().encode(*this); }

CaptureRegion CaptureRegion::fromJson(const Json& json) {
    return fields().decode(json, "captureRegion");
}

}  // namespace morlane
