/*
 * Converts a viewport record to and from JSON through a single table that pairs each field with
 * its key, and checks the numeric bounds in validate(), a separate step.
 */
#include "RemoteShared/Records/ViewportRegion.hpp"

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

// Encoding and decoding share this table, so a key cannot differ between the two; it is built on
// the first call.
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
    require(wire::isScreenRect(x, y, width, height));
    require(wire::isPixelSize(pixelWidth, pixelHeight));
    require(wire::finiteIn(zoom, 0.05, 20));
}

Json ViewportRegion::toJson() const { return fields().encode(*this); }

ViewportRegion ViewportRegion::fromJson(const Json& json) {
    return fields().decode(json, "viewport");
}

}  // namespace morlane
