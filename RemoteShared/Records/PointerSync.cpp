/*
 * Codes pointer telemetry as JSON and checks that a record carries just the fields its action
 * allows. One record type serves several actions, so validate needs the action word from the
 * caller, and decoding alone does not show that the fields fit.
 */
#include "RemoteShared/Records/PointerSync.hpp"


#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = PointerSync;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::overlay>("overlay"),
        wire::field<&R::move>("move"),
        wire::field<&R::videoCursor>("videoCursor"),
        wire::field<&R::x>("x"),
        wire::field<&R::y>("y"),
        wire::field<&R::visible>("visible"),
        wire::field<&R::shape>("shape"),
        wire::field<&R::applied>("applied"),
        wire::field<&R::sample>("sample"));
    return table;
}

}  // namespace

void PointerSync::validate(std::string_view action) const {
    using records::require;
    require(version == 1);
    // These tests ask whether a field is present, not what it holds: visible set to false still
    // counts as payload.
    const bool payload = x || y || visible || shape || applied || sample;
    if (action == "heartbeat") {
        require(overlay && !move && !videoCursor && !payload);
    } else if (action == "move" || action == "moveTo") {
        // Move numbers start at 1; a present 0 is refused.
        require(move && *move != 0 && !overlay && !videoCursor && !payload);
    } else if (action == "capture") {
        require(videoCursor && !overlay && !move && !payload);
    } else if (action == "pointer") {
        require(x && y && wire::finiteIn(*x, 0, 20000) && wire::finiteIn(*y, 0, 20000));
        require(visible && videoCursor && sample);
        require(!overlay && !move);
        // Only the form is checked, 1 to 32 ASCII letters, so a word outside PointerShape passes.
        // applied is the one field a pointer sample may carry or omit.
        require(shape && records::bytesAre(*shape, 1, 32, records::isAsciiLetter));
    } else {
        require(false);
    }
}

Json PointerSync::toJson() const { return fields().encode(*this); }

PointerSync PointerSync::fromJson(const Json& json) {
    return fields().decode(json, "pointerSync");
}

}  // namespace morlane
