#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "RemoteHost/Focus/HostTextFocusProbe.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Records/PointerLocation.hpp"

namespace morlane {

// The host's answers to the phone's focus and pointer questions, as control actions. Values;
// built on the main thread.
namespace HostFocusAnswers {

// The answer to a text-focus question: a "heartbeat" echoing the question's id, with whether an
// editable field has focus, whether secure entry is in force and, when the phone asked for
// geometry and the probe read a frame, the field's rectangle on the captured display (in its
// points). No probe result (the broker gave none) answers not editable.
RemoteAction textFocus(const std::string& probe, std::uint64_t epoch, const std::optional<HostTextFocusResult>& result,
                       bool secure, bool geometryAsked, const Rect& displayFrame);

// The answer to a pointer probe at `now` (uptime seconds): a "heartbeat" with the probe's id and
// the live cursor position on the captured display (absent when it is off the display or cannot
// be read); nothing while the locator's rate rule holds answers back.
std::optional<RemoteAction> pointerProbe(HostPointerLocator& locator, const std::string& probe, std::uint64_t epoch,
                                         double now, std::optional<Point> cursor, const Rect& displayFrame);

}  // namespace HostFocusAnswers

}  // namespace morlane
