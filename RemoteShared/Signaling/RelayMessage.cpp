/*
 * Converts relay messages to and from JSON text through one shared field table. Encoding goes from
 * struct to Json to plain text, and decoding takes the same path backwards, so both directions use
 * the same key names.
 */
#include "RemoteShared/Signaling/RelayMessage.hpp"


#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

// A member left out of this table would be lost in a round trip, although operator== would still
// compare it. The local static is built on the first call and then shared by reference.
const auto& fields() {
    using R = RelayMessage;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::type>("type"),
        wire::field<&R::guest>("guest"),
        wire::field<&R::version>("version"),
        wire::field<&R::role>("role"),
        wire::field<&R::room>("room"),
        wire::field<&R::token>("token"),
        wire::field<&R::clientTokenHash>("clientTokenHash"),
        wire::field<&R::payload>("payload"),
        wire::field<&R::online>("online"),
        wire::field<&R::code>("code"),
        wire::field<&R::servers>("servers"),
        wire::field<&R::policy>("policy"),
        wire::field<&R::features>("features"),
        wire::field<&R::renew>("renew"),
        wire::field<&R::leaseSeconds>("leaseSeconds"),
        wire::field<&R::renewAfterSeconds>("renewAfterSeconds"),
        wire::field<&R::credentialSeconds>("credentialSeconds"),
        wire::field<&R::access>("access"),
        wire::field<&R::epoch>("epoch"),
        wire::field<&R::revision>("revision"),
        wire::field<&R::expiresAt>("expiresAt"));
    return table;
}

}  // namespace

Json RelayMessage::toJson() const { return fields().encode(*this); }

RelayMessage RelayMessage::fromJson(const Json& json) { return fields().decode(json, "relay"); }

std::string RelayMessage::encode() const { return writeJson(toJson(), JsonForm::plain); }

// Malformed JSON and a wrongly shaped message both leave as exceptions, so a caller gets a
// complete message or none.
RelayMessage RelayMessage::decode(std::string_view bytes) {
    const Json json = parseJson(bytes);
    return fromJson(json);
}

}  // namespace morlane
