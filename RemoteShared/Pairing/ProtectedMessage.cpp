/*
 * Maps a protected message to and from JSON through a single field table, so both directions use
 * the same keys.
 */
#include "RemoteShared/Pairing/ProtectedMessage.hpp"

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

// A static local is built once, on first use, which avoids depending on the initialization order
// of globals in other source files.
const auto& fields() {
    static const auto table = wire::makeTable<ProtectedMessage>(
        wire::field<&ProtectedMessage::version>("version"),
        wire::field<&ProtectedMessage::kind>("kind"),
        wire::field<&ProtectedMessage::request>("request"),
        wire::field<&ProtectedMessage::session>("session"),
        wire::field<&ProtectedMessage::sequence>("sequence"),
        wire::field<&ProtectedMessage::body>("body"));
    return table;
}

}  // namespace

Json ProtectedMessage::toJson() const { return fields().encode(*this); }

ProtectedMessage ProtectedMessage::fromJson(const Json& json) {
    return fields().decode(json, "message");
}

}  // namespace morlane
