/*
 * Builds the heartbeat actions that answer focus and pointer questions, copying the probe id and
 * epoch into each so that the asker can match them. Nothing is kept here; the only state touched
 * is the caller's locator.
 */
#include "RemoteHost/Focus/HostFocusAnswers.hpp"

#include "RemoteShared/Records/FocusGeometry.hpp"

namespace morlane::HostFocusAnswers {

RemoteAction textFocus(const std::string& probe, std::uint64_t epoch, const std::optional<HostTextFocusResult>& result,
                       bool secure, bool geometryAsked, const Rect& displayFrame) {
    RemoteAction answer;
    answer.action = "heartbeat";
    answer.epoch = epoch;
    answer.textFocusProbe = probe;
    answer.textFocusEditable = result && result->editable;
    // Reported even when the probe gave no result.
    answer.textFocusSecure = secure;
    if (geometryAsked && result && result->editable && result->frame) {
        answer.textFocusRect = FocusGeometry::make(*result->frame, result->anchor, displayFrame, displayFrame.size);
    }
    return answer;
}

std::optional<RemoteAction> pointerProbe(HostPointerLocator& locator, const std::string& probe, std::uint64_t epoch,
                                         double now, std::optional<Point> cursor, const Rect& displayFrame) {
    // Comes first, so a held-back probe builds no answer at all.
    if (!locator.admitsProbe(now)) return std::nullopt;
    RemoteAction answer;
    answer.action = "heartbeat";
    answer.epoch = epoch;
    answer.pointerProbe = probe;
    // An unreadable cursor leaves the location unset, but the answer still goes out.
    if (cursor) answer.pointerLocation = HostPointerLocator::location(*cursor, displayFrame);
    return answer;
}

}  // namespace morlane::HostFocusAnswers
