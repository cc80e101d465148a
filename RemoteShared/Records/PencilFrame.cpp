/*
 * Codes a stylus sample as JSON and checks it against the action that carries it. validate first
 * tests the sample's own values, then lets the phase decide which action word is allowed and
 * whether the interaction record must identify the same stroke. Decoding does not run these
 * checks.
 */
#include "RemoteShared/Records/PencilFrame.hpp"

#include <cmath>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = PencilFrame;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::stream>("stream"),
        wire::field<&R::phase>("phase"),
        wire::field<&R::pressure>("pressure"),
        wire::field<&R::tiltX>("tiltX"),
        wire::field<&R::tiltY>("tiltY"));
    return table;
}

}  // namespace

void PencilFrame::validate(std::string_view action,
                           const std::optional<NativeInteraction>& interaction) const {
    using records::require;
    require(version == 1);
    require(records::isLowerHex(stream, 32));
    require(wire::finiteIn(pressure, 0, 1));  // -0 compares equal to 0
    require(wire::finiteIn(tiltX, -1, 1) && wire::finiteIn(tiltY, -1, 1));

    // Ties a sample to its stroke: the hold must be present and equal to stream, with a click
    // count of exactly 1. The presence tests come first because the values are dereferenced after
    // them.
    const auto strokeRule = [&] {
        require(interaction.has_value() && interaction->hold.has_value() &&
                *interaction->hold == stream && interaction->clickCount.has_value() &&
                *interaction->clickCount == 1);
    };
    switch (phase) {
        // Hovering has no stroke yet, so the interaction record is not examined.
        case Phase::hover:
            require(action == "moveTo" && pressure == 0);
            break;
        case Phase::began:
            require(action == "dragDown");
            strokeRule();
            break;
        case Phase::moved:
            require(action == "moveTo");
            strokeRule();
            break;
        // Both ways of finishing a stroke lift the button, so they share one rule and must report
        // zero pressure.
        case Phase::ended:
        case Phase::cancelled:
            require(action == "dragUp" && pressure == 0);
            strokeRule();
            break;
    }
}

Json PencilFrame::toJson() const { return fields().encode(*this); }

PencilFrame PencilFrame::fromJson(const Json& json) {
    return fields().decode(json, "pencil");
}

}  // namespace morlane
