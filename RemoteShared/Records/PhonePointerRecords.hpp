/*
 * Defines the enums and small value types that describe a touch gesture once it has been
 * recognised. Each gesture is its own struct, and NativeGestureCommand holds exactly one of them
 * at a time, so the type held says which gesture it is and the members give its details. Enums
 * that have a text form are paired with a word list directly after them.
 */
#pragma once

// The phone's touch-to-pointer vocabulary, shared with the phone side. The host neither makes
// nor acts on these; the phone simulator uses them to describe what it sends.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "RemoteShared/Wire/EnumWords.hpp"
#include "RemoteShared/Records/Geometry.hpp"
#include "RemoteShared/Records/PencilFrame.hpp"

namespace morlane {

// The words below stand in the order of the enumerators. A new enumerator needs its word at the
// same position and a larger array size.
enum class PrecisionTapTrigger { off, hold, always };
template <>
struct EnumWords<PrecisionTapTrigger> {
    // The size is fixed by hand: too many words fail to compile, but too few compile and leave
    // empty words at the end.
    static constexpr std::array<std::string_view, 3> words{"off", "hold", "always"};
};

// The same names as the stylus phases without hover, but a separate type: the numeric values
// differ, began being 0 here and 1 in PencilFrame::Phase, so convert by name and not by cast.
enum class PrecisionPhase { began, moved, ended, cancelled };
template <>
struct EnumWords<PrecisionPhase> {
    static constexpr std::array<std::string_view, 4> words{"began", "moved", "ended", "cancelled"};
};

enum class NativeSwipeDirection { left, right, up, down };
template <>
struct EnumWords<NativeSwipeDirection> {
    static constexpr std::array<std::string_view, 4> words{"left", "right", "up", "down"};
};

// The gesture engine's recogniser states.
enum class NativeGestureMode {
    // No word list accompanies these states, so they have no text form here.
    candidate, pointer, multiCandidate, scroll, zoom, pan, drag, precision,
    workspaceCandidate, workspaceFired, blocked,
};

// Buttons of a hardware pointer attached to the phone.
enum class HardwarePointerButton { primary, secondary };

// What the phone's recognisers emit.
namespace gesture {
// Move and Pan both hold just a delta; only the struct type tells them apart, so code that handles
// the variant must branch on the type.
struct Move { Size delta; bool operator==(const Move&) const = default; };
struct PointTo { Point point; bool operator==(const PointTo&) const = default; };
// phase and stream are plain strings that start empty, and nothing here checks them.
// NativeInteraction::validate refuses an empty stream and an unlisted phase, so fill both before
// copying them into such a record.
struct Scroll {
    Size delta;
    std::string phase;
    std::string stream;
    bool operator==(const Scroll&) const = default;
};
struct Click { std::int64_t count = 1; bool operator==(const Click&) const = default; };
struct AuxiliaryClick {
    AuxiliaryMouseButton button = AuxiliaryMouseButton::back;
    bool operator==(const AuxiliaryClick&) const = default;
};
struct WorkspaceSwipe {
    NativeSwipeDirection direction = NativeSwipeDirection::left;
    bool operator==(const WorkspaceSwipe&) const = default;
};
// The id appears in both the start and the end of a drag, which lets a reader pair them; the count
// is given only at the start.
struct DragBegan { std::string id; std::int64_t count = 1; bool operator==(const DragBegan&) const = default; };
struct DragEnded { std::string id; bool operator==(const DragEnded&) const = default; };
struct Zoom { double factor = 1; Point anchor; bool operator==(const Zoom&) const = default; };
struct ZoomToggle { Point anchor; bool operator==(const ZoomToggle&) const = default; };
struct Navigate {
    double factor = 1;
    Point anchor;
    Size translation;
    bool operator==(const Navigate&) const = default;
};
struct Pan { Size delta; bool operator==(const Pan&) const = default; };
struct Precision {
    PrecisionPhase phase = PrecisionPhase::began;
    Point point;
    bool operator==(const Precision&) const = default;
};
// This and the following structs have no members, so two values of one type always compare equal
// and the choice of type is the whole message.
struct SecondaryClick { bool operator==(const SecondaryClick&) const = default; };
struct MiddleClick { bool operator==(const MiddleClick&) const = default; };
struct ClipboardCopy { bool operator==(const ClipboardCopy&) const = default; };
struct ClipboardPaste { bool operator==(const ClipboardPaste&) const = default; };
struct ZoomEnded { bool operator==(const ZoomEnded&) const = default; };
}  // namespace gesture

using NativeGestureCommand =
    std::variant<gesture::Move, gesture::PointTo, gesture::Scroll, gesture::Click,
                 gesture::AuxiliaryClick, gesture::WorkspaceSwipe, gesture::DragBegan,
                 gesture::DragEnded, gesture::Zoom, gesture::ZoomToggle, gesture::Navigate,
                 gesture::Pan, gesture::Precision, gesture::SecondaryClick, gesture::MiddleClick,
                 gesture::ClipboardCopy, gesture::ClipboardPaste, gesture::ZoomEnded>;

}  // namespace morlane
