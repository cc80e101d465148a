#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "RemoteShared/Records/DisplayDescriptor.hpp"

namespace morlane {

// The display fields of a control action, as the display-selection check reads them.
// The action's own validator fills this view and calls validateDisplaySelection().
struct DisplaySelectionFields {
    std::string_view action;
    const std::vector<DisplayDescriptor>* displays = nullptr;  // null when absent
    std::optional<std::uint32_t> display;
    std::optional<double> looksLikeWidth;
    // True when none of interaction, pointerLocatorSupported, pointerProbe, pointerLocation,
    // pointerSync, streamQuality, textFocusProbe, textFocusEditable, clipboard, features,
    // hostState, hostStream, curtain, hostEvent, agentAlert is present.
    bool otherPayloadAbsent = true;
    double x = 0;
    double y = 0;
    bool textEmpty = true;
    bool keyEmpty = true;
    bool modifiersEmpty = true;
};

// The display action words: "displays", "display", "displayScale".
bool isDisplayAction(std::string_view action);

// A display list: at most 16 descriptors, identifiers unique, each valid.
// Throws RemoteError::invalidMessage().
void validateDisplayList(const std::vector<DisplayDescriptor>& displays);

// True when the action is a display action and valid (its validation is complete); false when
// it is not a display action and its display fields are fine. Throws
// RemoteError::invalidMessage() when a display field or a display action is invalid.
bool validateDisplaySelection(const DisplaySelectionFields& fields);

}  // namespace morlane
