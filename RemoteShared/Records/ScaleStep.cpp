/*
 * Maps a width and height pair to and from JSON through a single table, so encoding and decoding
 * cannot disagree on the keys.
 */
#include "RemoteShared/Records/ScaleStep.hpp"


#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = wire::makeTable<ScaleStep>(
        wire::field<&ScaleStep::width>("width"),
        wire::field<&ScaleStep::height>("height"));
    return table;
}

}  // namespace

Json ScaleStep::toJson() const { return fields().encode(*this); }

ScaleStep ScaleStep::fromJson(const Json& json) {
    return fields().decode(json, "scaleStep");
}

}  // namespace morlane
