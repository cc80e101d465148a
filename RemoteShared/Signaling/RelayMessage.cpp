#include "RemoteShared/Signaling/RelayMessage.hpp"

#include <tuple>

#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = RelayMessage;
    static const auto table = std::tuple{
        records::field("type", &R::type),
        records::field("guest", &R::guest),
        records::field("version", &R::version),
        records::field("role", &R::role),
        records::field("room", &R::room),
        records::field("token", &R::token),
        records::field("clientTokenHash", &R::clientTokenHash),
        records::field("payload", &R::payload),
        records::field("online", &R::online),
        records::field("code", &R::code),
        records::field("servers", &R::servers),
        records::field("policy", &R::policy),
        records::field("features", &R::features),
        records::field("renew", &R::renew),
        records::field("leaseSeconds", &R::leaseSeconds),
        records::field("renewAfterSeconds", &R::renewAfterSeconds),
        records::field("credentialSeconds", &R::credentialSeconds),
        records::field("access", &R::access),
        records::field("epoch", &R::epoch),
        records::field("revision", &R::revision),
        records::field("expiresAt", &R::expiresAt),
    };
    return table;
}

}  // namespace

Json RelayMessage::toJson() const { return records::encodeFields(*this, fields()); }

RelayMessage RelayMessage::fromJson(const Json& json) { return records::decodeFields<RelayMessage>(json, fields()); }

std::string RelayMessage::encode() const { return writeJson(toJson(), JsonForm::plain); }

RelayMessage RelayMessage::decode(std::string_view bytes) {
    const Json json = parseJson(bytes);
    return fromJson(json);
}

}  // namespace morlane
