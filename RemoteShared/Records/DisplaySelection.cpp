/*
 * Checks the display part of a control action in two stages. A display list or display identifier
 * is held to its rules whatever the action is; after that, a display action must also arrive
 * without any other payload.
 */
#include "RemoteShared/Records/DisplaySelection.hpp"

#include <cmath>
#include <set>

#include "RemoteShared/Records/RecordChecks.hpp"

namespace morlane {

bool isDisplayAction(std::string_view action) {
    return action == "displays" || action == "display" || action == "displayScale";
}

void validateDisplayList(const std::vector<DisplayDescriptor>& displays) {
    using records::require;
    require(displays.size() <= 16);
    std::set<std::uint32_t> ids;
    // insert() reports false for an identifier already in the set, so a duplicate fails before any
    // descriptor is validated in full.
    for (const auto& descriptor : displays) require(ids.insert(descriptor.id).second);
    for (const auto& descriptor : displays) descriptor.validate();
}

bool validateDisplaySelection(const DisplaySelectionFields& f) {
    using records::require;
    if (f.displays != nullptr) {
        require(f.action == "displays");
        validateDisplayList(*f.displays);
    }
    if (f.display) {
        require(*f.display != 0);
        // A capture may name a display without being a display action, so it passes here and
        // returns false below.
        require(isDisplayAction(f.action) || f.action == "capture");
    }
    if (!isDisplayAction(f.action)) return false;

    require(f.otherPayloadAbsent);
    require(f.x == 0 && f.y == 0);
    require(f.textEmpty && f.keyEmpty && f.modifiersEmpty);

    if (f.action == "display") {
        require(f.displays == nullptr && f.display.has_value());
    } else if (f.action == "displayScale") {
        require(f.looksLikeWidth.has_value());
        const double width = *f.looksLikeWidth;
        // Zero is accepted beside the range, while 0.5 fails.
        require(width == 0 || wire::finiteIn(width, 1, 20000));
        require(f.displays == nullptr && f.display.has_value());
    }
    return true;
}

}  // namespace morlane
