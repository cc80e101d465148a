/*
 * Converts the phone's trust list and its hosts to and from JSON. Each type has one field table
 * that serves both encoding and decoding, so the two directions share the same keys.
 */
#include "RemoteShared/Pairing/PhoneTrustStore.hpp"

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

// The table is built on the first call and reused; C++ makes that initialization thread-safe.
// Changing a key string here changes both what is written and what is looked up, so records stored
// under the old key are affected.
const auto& hostFields() {
    static const auto table = wire::makeTable<PhoneHostTrust>(
        wire::field<&PhoneHostTrust::id>("id"),
        wire::field<&PhoneHostTrust::durableHostID>("durableHostID"),
        wire::field<&PhoneHostTrust::ownerPairID>("ownerPairID"),
        wire::field<&PhoneHostTrust::invitation>("invitation"),
        wire::field<&PhoneHostTrust::legacyAliases>("legacyAliases"));
    return table;
}

const auto& snapshotFields() {
    static const auto table = wire::makeTable<PhoneTrustSnapshot>(
        wire::field<&PhoneTrustSnapshot::version>("version"),
        wire::field<&PhoneTrustSnapshot::hosts>("hosts"),
        wire::field<&PhoneTrustSnapshot::selectedHostID>("selectedHostID"));
    return table;
}

}  // namespace

Json PhoneHostTrust::toJson() const { return hostFields().encode(*this); }

PhoneHostTrust PhoneHostTrust::fromJson(const Json& json) { return hostFields().decode(json, "host"); }

Json PhoneTrustSnapshot::toJson() const { return snapshotFields().encode(*this); }

PhoneTrustSnapshot PhoneTrustSnapshot::fromJson(const Json& json) { return snapshotFields().decode(json, "trust"); }

}  // namespace morlane
