/*
 * Reads the session mode out of an acknowledgement body and checks the mode fields of a control
 * action. The body reader turns failures into picture, whereas the action check throws on a bad
 * field and uses its result only to tell a mode request from other actions.
 */
#include "RemoteShared/Records/SessionMode.hpp"


#include "RemoteShared/Records/ClipboardFrame.hpp"
#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = wire::makeTable<SessionModeRequest>(
        wire::field<&SessionModeRequest::mode>("mode"),
        wire::field<&SessionModeRequest::name>("name"));
    return table;
}

}  // namespace

SessionMode SessionModeRequest::modeFromAcceptedAckBody(const std::optional<Bytes>& body) {
    // The size test comes before parsing, so an oversized body costs no JSON work.
    if (!body || body->size() > maxBodyBytes) return SessionMode::picture;
    try {
        const auto request = fromJson(parseJson(toString(*body)));
        return request.mode == "couch" ? SessionMode::couch : SessionMode::picture;
    } catch (const std::exception&) {
        return SessionMode::picture;
    }
}

Json SessionModeRequest::toJson() const { return fields().encode(*this); }

SessionModeRequest SessionModeRequest::fromJson(const Json& json) {
    return fields().decode(json, "modeRequest");
}

bool validateSessionMode(const SessionModeFields& f) {
    using records::require;
    if (f.action == "capture") {
        if (f.mode == nullptr) {
            require(f.modeReason == nullptr);
            return false;
        }
        // For a capture the texts are checked for status form here, not against the SessionMode
        // words.
        require(ClipboardFrame::isWellFormedStatus(*f.mode));
        require(f.modeReason == nullptr || ClipboardFrame::isWellFormedStatus(*f.modeReason));
        return false;
    }
    if (f.action == "mode") {
        // The null test must come first, because the second operand dereferences the pointer.
        require(f.mode != nullptr && fromRaw<SessionMode>(*f.mode).has_value());
        require(f.modeReason == nullptr);
        require(f.x == 0 && f.y == 0);
        require(f.textEmpty && f.keyEmpty && f.modifiersEmpty);
        require(f.otherPayloadAbsent);
        return true;
    }
    require(f.mode == nullptr && f.modeReason == nullptr);
    return false;
}

}  // namespace morlane
