// The phone's display picker: the "displays" list, moving the picture to another display and
// the big-text requests on the shared one.

#include <algorithm>

#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Records/HostDisplayCatalog.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {

// Only these two phases of locking the computer stop display requests from the phone; the other
// phases let them through.
bool awayBlocks(const HostAwayMode& away) {
    const auto phase = away.phase();
    return phase == HostAwayMode::Phase::locking || phase == HostAwayMode::Phase::lockFailed;
}

}  // namespace

// Also serves as the answer to refused requests: the caller passes the error and the phone's
// request ID, and the phone gets the current list along with them. Nothing is kept for later when
// no phone is connected.
void RemoteHostModel::sendDisplayList(std::optional<BigTextError> scaleError, std::optional<std::string> scaleRequestID) {
    if (!connection_->connected()) return;
    std::vector<HostDisplayCatalog::Display> entries;
    entries.reserve(displays_.size());
    for (const auto& display : displays_) {
        // Sizes are sent in points, so pixels are divided by the scale: 3840 x 2160 at scale 2
        // becomes 1920 x 1080. A scale of zero or less is replaced by 1, which avoids the division
        // by zero and keeps the pixel size.
        const double scale = display.pointPixelScale > 0 ? display.pointPixelScale : 1.0;
        HostDisplayCatalog::Display entry;
        entry.id = display.id;
        entry.name = display.name;
        entry.width = display.pixelWidth / scale;
        entry.height = display.pixelHeight / scale;
        if (display.pixelWidth > 0 && display.pixelHeight > 0) {
            entry.pixelWidth = display.pixelWidth;
            entry.pixelHeight = display.pixelHeight;
        }
        entry.main = display.main;
        entries.push_back(std::move(entry));
    }
    std::vector<DisplayDescriptor> descriptors = HostDisplayCatalog::descriptors(entries);
    // Steps are offered only under the same two conditions that a "displayScale" request is later
    // checked against, so the phone is not shown choices that would be refused for them.
    const bool offerSteps = env_.defaults.boolValue("allowBigTextFromPhone").value_or(false) &&
                            inputAccess_.accessibility == HostPermissionStatus::granted;
    if (offerSteps) {
        for (auto& descriptor : descriptors) {
            if (descriptor.id != selected_) continue;
            const auto offer = env_.services.bigText->offer(descriptor.id);
            if (!offer) continue;
            // The steps are added to a copy, which replaces the descriptor only after it
            // validates. A throw therefore leaves the plain descriptor untouched.
            DisplayDescriptor described = BigTextController::describe(descriptor, offer);
            try {
                described.validate();
                descriptor = std::move(described);
            } catch (const std::exception&) {
                // Sent without steps rather than dropped.
            }
        }
    }
    RemoteAction message;
    message.action = "displays";
    message.epoch = inputEpoch_;
    message.displays = std::move(descriptors);
    message.display = capturedDisplayID_;
    if (scaleError) message.scaleError = std::string(rawValue(*scaleError));
    message.scaleRequestID = std::move(scaleRequestID);
    connection_->sendControl(message);
}

void RemoteHostModel::receiveDisplaySelection(const RemoteAction& action) {
    const std::string& word = action.action;
    // A scale request from an old epoch is answered before the general check below, which would
    // drop it in silence. The reply carries the request ID, so the phone can match the failure to
    // its request.
    if (word == "displayScale" && action.epoch != inputEpoch_) {
        return sendDisplayList(BigTextError::failed, action.scaleRequestID);
    }
    if (awayBlocks(*env_.services.away) || !connection_->connected() || !active_ || action.epoch != inputEpoch_ ||
        phonePauseSince_ || liveViewOnly_ ||
        (sessionState_ != SessionState::picture && sessionState_ != SessionState::couch)) {
        return;
    }
    if (word == "displays") return sendDisplayList(std::nullopt, std::nullopt);
    const auto listed = [this](std::uint32_t id) {
        return std::any_of(displays_.begin(), displays_.end(), [id](const HostDisplay& d) { return d.id == id; });
    };
    if (word == "display") {
        if (sessionState_ == SessionState::couch) return sendDisplayList(std::nullopt, std::nullopt);
        if (!action.display) return;
        const std::uint32_t id = *action.display;
        // A switch needs a nonzero, listed display that is not captured already, and control that
        // is available. Otherwise the list goes back, and its captured display tells the phone
        // what is really being shared.
        if (id != 0 && controlAvailable() && listed(id) && capturedDisplayID_ != id) {
            // The search cannot come back empty, because listed(id) has just found the same ID in
            // the same list.
            const auto display = std::find_if(displays_.begin(), displays_.end(), [id](const HostDisplay& d) { return d.id == id; });
            record(Kind::sharing, "Phone switched the shared display to " + display->name);
            return switchSessionDisplay(id);
        }
        return sendDisplayList(std::nullopt, std::nullopt);
    }
    if (word == "displayScale") {
        if (sessionState_ == SessionState::couch) return sendDisplayList(BigTextError::disabled, action.scaleRequestID);
        if (!action.display || !action.looksLikeWidth) return;
        const std::uint32_t id = *action.display;
        // The display must be both the selected and the captured one; during a switch the two can
        // differ, and then the request is refused as unsupported.
        if (id != selected_ || capturedDisplayID_ != id || !listed(id)) {
            return sendDisplayList(BigTextError::unsupported, action.scaleRequestID);
        }
        if (!env_.defaults.boolValue("allowBigTextFromPhone").value_or(false)) {
            return sendDisplayList(BigTextError::disabled, action.scaleRequestID);
        }
        if (inputAccess_.accessibility != HostPermissionStatus::granted) {
            return sendDisplayList(BigTextError::noAccessibility, action.scaleRequestID);
        }
        // No list is sent on this path; the request ID goes along with the queued request so that
        // its result can still be tied to it.
        env_.services.bigText->enqueueForPhone(id, *action.looksLikeWidth, action.scaleRequestID);
    }
}

void RemoteHostModel::switchSessionDisplay(std::uint32_t id) {
    // The big-text change is undone first, while selected_ still names the old display. The
    // curtain is lifted and the new display selected before capture begins, and the phone gets its
    // list last.
    env_.services.bigText->restoreFor(HostBigText::RestoreReason::displaySwitched);
    if (env_.services.curtain->up()) env_.services.curtain->lift();
    setSelected(id);
    beginCapture(false);
    sendDisplayList(std::nullopt, std::nullopt);
}

}  // namespace morlane
