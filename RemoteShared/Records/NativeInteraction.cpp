/*
 * Codes the interaction record as JSON and checks its bounds. Both conversions run through one
 * field table, while validate is a separate step that neither of them calls, so a decoded record
 * has to be validated before its values are relied on.
 */
#include "RemoteShared/Records/NativeInteraction.hpp"

#include <algorithm>
#include <cmath>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = NativeInteraction;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::version>("version"),
        wire::field<&R::token>("token"),
        wire::field<&R::hold>("hold"),
        wire::field<&R::clickCount>("clickCount"),
        wire::field<&R::phase>("phase"),
        wire::field<&R::stream>("stream"),
        wire::field<&R::doubleClickInterval>("doubleClickInterval"));
    return table;
}

// An absent text passes but an empty one fails. The size counts bytes, not characters: 64 bytes
// pass, 65 do not.
bool textValid(const std::optional<std::string>& value) {
    return !value || (!value->empty() && value->size() <= NativeInteraction::maxTextBytes);
}

}  // namespace

void NativeInteraction::validate() const {
    using records::require;
    require(version == 1);
    require(textValid(token) && textValid(hold) && textValid(stream));
    require(!clickCount || (*clickCount >= 1 && *clickCount <= 3));
    // The comparison is exact and case-sensitive, so "Began" is refused.
    require(!phase || std::find(phases.begin(), phases.end(), *phase) != phases.end());
    require(!doubleClickInterval ||
            wire::finiteIn(*doubleClickInterval, minDoubleClickInterval, maxDoubleClickInterval));
}

Json NativeInteraction::toJson() const { return fields().encode(*this); }

NativeInteraction NativeInteraction::fromJson(const Json& json) {
    return fields().decode(json, "interaction");
}

}  // namespace morlane
