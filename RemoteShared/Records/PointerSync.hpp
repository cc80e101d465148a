#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// The cursor's shape, sent as its word.
enum class PointerShape {
    arrow, iBeam, iBeamVertical, pointingHand, openHand, closedHand, crosshair,
    resizeLeftRight, resizeUpDown, resizeNorthWestSouthEast, resizeNorthEastSouthWest,
    notAllowed, contextualMenu, dragCopy, dragLink, disappearingItem, zoomIn, zoomOut, unknown,
};

template <>
struct EnumWords<PointerShape> {
    static constexpr std::array<std::string_view, 19> words{
        "arrow", "iBeam", "iBeamVertical", "pointingHand", "openHand", "closedHand",
        "crosshair", "resizeLeftRight", "resizeUpDown", "resizeNorthWestSouthEast",
        "resizeNorthEastSouthWest", "notAllowed", "contextualMenu", "dragCopy", "dragLink",
        "disappearingItem", "zoomIn", "zoomOut", "unknown"};
};

// Pointer telemetry (control field "pointerSync"): the phone's overlay request and move
// numbers, and the host's cursor samples.
struct PointerSync {
    std::int64_t version = 1;
    std::optional<bool> overlay;
    std::optional<std::uint64_t> move;
    std::optional<bool> videoCursor;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<bool> visible;
    std::optional<std::string> shape;  // a PointerShape word on the wire
    std::optional<std::uint64_t> applied;
    std::optional<std::uint64_t> sample;

    // Checks the field set of the carrying action ("heartbeat", "move", "moveTo", "capture",
    // "pointer"; any other action fails). Throws RemoteError::invalidMessage().
    void validate(std::string_view action) const;

    // Keys in field order; absent optionals omitted.
    Json toJson() const;
    static PointerSync fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const PointerSync&) const = default;
};

}  // namespace morlane
