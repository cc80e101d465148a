#include "RemoteShared/Records/CaptureRegion.hpp"

#include <cmath>
#include <tuple>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = CaptureRegion;
    static const auto table = std::tuple{
        records::field("epoch", &R::epoch),
        records::field("x", &R::x),
        records::field("y", &R::y),
        records::field("width", &R::width),
        records::field("height", &R::height),
        records::field("outputWidth", &R::outputWidth),
        records::field("outputHeight", &R::outputHeight),
    };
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

Json CaptureRegion::toJson() const { return records::encodeFields(*this, fields()); }

CaptureRegion CaptureRegion::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "captureRegion");
}

}  // namespace morlane
