/*
 * Carries the captured rectangle and its output size between struct and JSON through one field
 * table, with the bounds checked separately by validate().
 */
#include "RemoteShared/Records/CaptureRegion.hpp"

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

// epoch is left unchecked because 0 is a legal value here, unlike in CaptureScopeFrame. The
// rectangle and the pixel size are tested independently of each other.
void CaptureRegion::validate() const {
    using records::require;
    require(wire::isScreenRect(x, y, width, height));
    require(wire::isPixelSize(outputWidth, outputHeight));
}

Json CaptureRegion::toJson() const { return fields().encode(*this); }

CaptureRegion CaptureRegion::fromJson(const Json& json) {
    return fields().decode(json, "captureRegion");
}

}  // namespace morlane
