/*
 * Turns a MediaSignal into JSON and back through one shared field table, so a key changed there
 * changes both directions at once.
 */
#include "RemoteShared/Records/MediaSignal.hpp"

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& signalTable() {
    static const auto table = wire::makeTable<MediaSignal>(
        wire::field<&MediaSignal::kind>("kind"),
        wire::field<&MediaSignal::sdp>("sdp"),
        wire::field<&MediaSignal::candidate>("candidate"),
        wire::field<&MediaSignal::mid>("mid"),
        wire::field<&MediaSignal::line>("line"));
    return table;
}
}  // namespace

// Neither direction compares kind with its words; a caller that needs that must test it.
Json MediaSignal::toJson() const { return signalTable().encode(*this); }

MediaSignal MediaSignal::fromJson(const Json& json) { return signalTable().decode(json, "signal"); }

}  // namespace morlane
