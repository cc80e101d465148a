/*
 * Turns a server entry into JSON and back through one static field table, so both directions use
 * the same three keys. The table is built on first use and shared by later calls.
 */
#include "RemoteShared/Records/ICEServerConfiguration.hpp"

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& iceTable() {
    static const auto table = wire::makeTable<ICEServerConfiguration>(
        wire::field<&ICEServerConfiguration::urls>("urls"),
        wire::field<&ICEServerConfiguration::username>("username"),
        wire::field<&ICEServerConfiguration::credential>("credential"));
    return table;
}
}  // namespace

Json ICEServerConfiguration::toJson() const { return iceTable().encode(*this); }

ICEServerConfiguration ICEServerConfiguration::fromJson(const Json& json) {
    return iceTable().decode(json, "server");
}

}  // namespace morlane
