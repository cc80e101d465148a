/*
 * Converts a probe endpoint to and from JSON through one field table, so both directions share the
 * same keys.
 */
#include "RemoteShared/Signaling/LocalLink/LocalProbeEndpoint.hpp"

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

// The table is built on first use and then shared by all calls; C++ makes that initialisation
// happen once even with several threads.
const auto& fields() {
    static const auto table = wire::makeTable<LocalProbeEndpoint>(
        wire::field<&LocalProbeEndpoint::address>("address"), wire::field<&LocalProbeEndpoint::port>("port"));
    return table;
}

}  // namespace

Json LocalProbeEndpoint::toJson() const { return fields().encode(*this); }

std::string LocalProbeEndpoint::encode() const { return writeJson(toJson(), JsonForm::plain); }

LocalProbeEndpoint LocalProbeEndpoint::fromJson(const Json& json) { return fields().decode(json, "endpoint"); }

LocalProbeEndpoint LocalProbeEndpoint::decode(std::string_view text) {
    const Json json = parseJson(text);
    return fromJson(json);
}

}  // namespace morlane
