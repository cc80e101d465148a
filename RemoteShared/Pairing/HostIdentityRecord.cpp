/*
 * Checks the host's identity record and converts it to and from JSON. Both directions go through
 * one shared field table, so a key cannot be spelled one way when written and another when read.
 * Decoding applies none of the format rules, so a caller that needs them runs validate() on the
 * result.
 */
#include "RemoteShared/Pairing/HostIdentityRecord.hpp"

#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = wire::makeTable<HostIdentityRecord>(
        wire::field<&HostIdentityRecord::version>("version"),
        wire::field<&HostIdentityRecord::hostID>("hostID"),
        wire::field<&HostIdentityRecord::localServiceName>("localServiceName"));
    return table;
}

}  // namespace

void HostIdentityRecord::validate() const {
    if (version != 1) throw RemoteError::invalidPairing();
    if (!hexText::isLowercase(hostID, 64)) throw RemoteError::invalidPairing();
    if (!localServiceName.starts_with(serviceNamePrefix)) throw RemoteError::invalidPairing();
    if (localServiceName.size() != 40) throw RemoteError::invalidPairing();
    // The prefix check has passed, so substr starts inside the text; 40 bytes less the 8 of
    // "morlane-" leave the 32 checked here.
    if (!hexText::isLowercase(std::string_view(localServiceName).substr(serviceNamePrefix.size()), 32)) {
        throw RemoteError::invalidPairing();
    }
}

Json HostIdentityRecord::toJson() const { return fields().encode(*this); }

HostIdentityRecord HostIdentityRecord::fromJson(const Json& json) {
    return fields().decode(json, "hostIdentity");
}

}  // namespace morlane
