/*
 * Keeps the model's permission and display state in step with what the system reports.
 * pollPermissions compares fresh readings with the stored ones: a gained screen permission leads
 * to a new display listing, while a lost one empties the list and, outside couch mode, stops the
 * session. Listing is asynchronous, so loadDisplays and checkCaptureApproval tag their requests
 * with a generation number and ignore an answer whose number has since moved on. The functions
 * here change the selection through setSelected, with 0 standing for no display.
 */
#include <algorithm>

#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

void RemoteHostModel::pollPermissions() {
    // While the saved removal record is marked unreadable, each poll tries to read it again before
    // anything else is decided.
    if (serverRemovalReadFailed_) loadPendingServerRemoval();
    const HostPermissionStatus status = screenCaptureAllowed() ? HostPermissionStatus::granted : HostPermissionStatus::denied;
    if (status == screenRecordingPermission_) {
        // With screen recording unchanged, the saved permission record needs a new look only if
        // input access moved.
        if (refreshInputAccess()) evaluateUpgradeRegrant();
    } else {
        screenRecordingPermission_ = status;
        changed();
        if (status == HostPermissionStatus::granted) {
            // The approval wait is dropped before the listing starts, so a check still in flight
            // cannot trigger a second load when it answers.
            clearCaptureApproval();
            loadDisplays();
        } else if (sessionState_ == SessionState::couch) {
            // Couch mode steers without a picture: it goes on, and only a pending switch to the
            // picture is refused.
            const bool refreshing = pendingPictureRefresh_.has_value();
            // Whether a switch was pending is sampled before this cancel, so the refusal reason
            // does not depend on what the cancel leaves behind.
            cancelPictureRefresh();
            if (refreshing) pendingModeReason_ = SessionModeRefusal::screenRecording;
            invalidateDisplays(HostDisplayRefreshStatus::permissionDenied);
            sendCaptureHealth(std::nullopt, std::nullopt);
        } else {
            // The session ends before its display list is emptied, and sharing is reconciled last
            // so that it works from the new state.
            stop();
            invalidateDisplays(HostDisplayRefreshStatus::permissionDenied);
            reconcileSharing();
        }
        // The result is ignored here because the screen permission has already changed, which is
        // reason enough to evaluate the record.
        refreshInputAccess();
        evaluateUpgradeRegrant();
    }
    const double now = env_.clock.uptimeSeconds();
    // Approval checks are timed on uptime, which setting the wall clock does not move; pairing
    // expiry below is a calendar date and is compared with wall time.
    if (captureApproval_.nextCheckAt && *captureApproval_.nextCheckAt <= now) checkCaptureApproval();
    if (pairingExpires_ && !pairingExpired_ && !pairingCode_.empty() && *pairingExpires_ <= env_.clock.wallDate()) {
        markPairingExpired();
    }
    const bool locked = env_.desktop->sessionState().locked;
    if (locked != screenLocked_) {
        handleAvailability(locked ? AvailabilityEvent::screenLocked : AvailabilityEvent::screenUnlocked);
    }
    const HostSetupStep step = setupStep();
    // This acts on the change to done, not on being done. If a step becomes incomplete later and
    // is then completed, the defaults are applied again.
    if (step == HostSetupStep::done && !setupWasComplete_) {
        if (const auto message = env_.services.background->applyDefaults(true)) record(Kind::error, *message);
        refreshBackgroundStates();
        updateHangWatchdog(env_.services.curtain->up());
    }
    setupWasComplete_ = step == HostSetupStep::done;
}

// Returns true only if the cache exists and reports a change. The new access is stored before
// control state and capture health go out, since both must reflect it.
bool RemoteHostModel::refreshInputAccess() {
    if (!inputAccessCache_ || !inputAccessCache_->refresh()) return false;
    inputAccess_ = inputAccessCache_->current();
    applyControlState(true);
    sendCaptureHealth(std::nullopt, std::nullopt);
    changed();
    return true;
}

// Tells a permission lost through a system update from one switched off by hand. Suppose version 1
// was saved with both permissions on, and version 2 starts without screen recording: the pane is
// listed, and the record becomes version 2, both on, updated from 1. Later calls still compare
// because updatedFrom is set. Once the permission is back the list is empty, and a plain record of
// the current state replaces it.
void RemoteHostModel::evaluateUpgradeRegrant() {
    const auto saved = preferences_.osPermissionRecord();
    const std::string version = env_.osVersion ? env_.osVersion() : std::string();
    const bool screen = screenRecordingPermission_ == HostPermissionStatus::granted;
    const bool control = inputAccess_.postEvents == HostPermissionStatus::granted;
    HostOSPermissionRecord next{version, screen, control, std::nullopt};
    std::vector<HostSystemSettingsPane> off;
    if (saved && (saved->osVersion != version || saved->updatedFrom)) {
        if (saved->screenRecording && !screen) off.push_back(HostSystemSettingsPane::screenRecording);
        if (saved->control && !control) off.push_back(HostSystemSettingsPane::accessibility);
        if (!off.empty()) {
            // The earlier grants are kept instead of the current readings, or the next call would
            // find nothing lost. An existing updatedFrom also survives: going from 1 to 2 to 3
            // with the loss unresolved still names 1.
            next = {version, saved->screenRecording, saved->control, saved->updatedFrom ? saved->updatedFrom : saved->osVersion};
        }
    }
    if (!saved || !(*saved == next)) preferences_.setOSPermissionRecord(next);
    // Comparing with the last reported list keeps repeated polls from logging the same loss. A
    // list that becomes empty is stored without a log entry.
    if (off != turnedOffByUpdate_) {
        if (!off.empty()) {
            std::string list;
            for (const auto pane : off) list += (list.empty() ? "\"" : ", \"") + std::string(rawValue(pane)) + "\"";
            record(Kind::settings, "System update turned off [" + list + "]");
        }
        turnedOffByUpdate_ = off;
        changed();
    }
}

// The opened flag is set even when there are no probes to open the pane.
void RemoteHostModel::openSystemSettings(HostSystemSettingsPane pane) {
    if (pane == HostSystemSettingsPane::accessibility) {
        accessibilitySettingsOpened_ = true;
    } else {
        screenRecordingSettingsOpened_ = true;
    }
    if (env_.probes) env_.probes->openSystemSettings(pane == HostSystemSettingsPane::accessibility ? "accessibility" : "screenRecording");
    changed();
}

// ---- capture approval ----

void RemoteHostModel::captureNeedsApproval() {
    const double now = env_.clock.uptimeSeconds();
    // A repeated report keeps the time of the first one but puts the check interval back to its
    // initial value.
    if (!captureApproval_.pendingSince) captureApproval_.pendingSince = now;
    captureApproval_.interval = HostCaptureApproval::kInitialInterval;
    captureApproval_.nextCheckAt = now + HostCaptureApproval::kInitialInterval;
    sendCaptureHealth(false, std::nullopt);
    stop();
    // Polling refreshes the permission reading, which separates two cases below: permission
    // granted but approval outstanding, and permission denied outright.
    pollPermissions();
    if (screenRecordingPermission_ == HostPermissionStatus::granted) {
        detail_.reset();
        record(Kind::sharing, "Screen recording needs approval on this computer");
        reconcileSharing();
    } else {
        // Without the permission there is no approval to wait for; a later grant is noticed by
        // pollPermissions, which reloads the displays.
        clearCaptureApproval();
        invalidateDisplays(HostDisplayRefreshStatus::permissionDenied);
    }
    changed();
}

// Uses a display listing as the test of approval: any list, even an empty one, counts as allowed,
// and no value counts as still refused. Each refusal doubles the interval, so i becomes 2i and
// then 4i, up to the maximum. One check runs at a time.
void RemoteHostModel::checkCaptureApproval() {
    if (!captureApproval_.pendingSince || captureApprovalCheckRunning_) return;
    const auto backOff = [this] {
        captureApproval_.interval = std::min(2 * captureApproval_.interval, HostCaptureApproval::kMaximumInterval);
        captureApproval_.nextCheckAt = env_.clock.uptimeSeconds() + captureApproval_.interval;
        changed();
    };
    if (screenRecordingPermission_ != HostPermissionStatus::granted || !env_.displays) {
        // Even without a listing the next check has to move forward, or it would stay due on every
        // poll.
        backOff();
        return;
    }
    captureApprovalCheckRunning_ = true;
    const std::uint64_t generation = captureApprovalGeneration_;
    env_.displays([weak = weak_from_this(), generation, backOff](std::optional<std::vector<HostDisplay>> listed) {
        auto self = weak.lock();
        // This return must precede the running flag's reset, because after a clear the flag may
        // belong to a newer check. backOff holds a plain this, which is valid here because self
        // keeps the model alive.
        if (!self || self->captureApprovalGeneration_ != generation) return;
        self->captureApprovalCheckRunning_ = false;
        if (!self->captureApproval_.pendingSince) return;
        if (listed) {
            self->record(Kind::sharing, "Screen recording allowed again; sharing resumes");
            self->clearCaptureApproval();
            self->loadDisplays();
        } else {
            backOff();
        }
    });
}

// Raising the generation disowns a check in flight, which is why the running flag can be reset at
// once.
void RemoteHostModel::clearCaptureApproval() {
    captureApprovalGeneration_ += 1;
    captureApprovalCheckRunning_ = false;
    captureApproval_ = HostCaptureApproval{};
    changed();
}

// ---- displays ----

void RemoteHostModel::loadDisplays() {
    // A new list can change the selection, and setSelected ends the browser viewer, so nothing is
    // reloaded while a viewer or session runs. The callback tests this again because either may
    // have started during the wait.
    if (env_.services.browser->running() || active_) return;
    const std::uint32_t previous = selected_;
    displayRefreshGeneration_ = advanceGeneration(displayRefreshGeneration_);
    displayRefreshStatus_ = HostDisplayRefreshStatus::checking;
    changed();
    if (!screenCaptureAllowed()) {
        screenRecordingPermission_ = HostPermissionStatus::denied;
        invalidateDisplays(HostDisplayRefreshStatus::permissionDenied);
        reconcileSharing();
        return;
    }
    if (!env_.displays) {
        // No lister is treated like a listing that failed.
        applyDisplays(std::nullopt, previous);
        reconcileSharing();
        return;
    }
    const std::uint64_t generation = displayRefreshGeneration_;
    env_.displays([weak = weak_from_this(), generation, previous](std::optional<std::vector<HostDisplay>> listed) {
        auto self = weak.lock();
        if (!self || self->displayRefreshGeneration_ != generation) return;
        if (self->env_.services.browser->running() || self->active_) return;
        self->applyDisplays(std::move(listed), previous);
        self->reconcileSharing();
    });
}

// Turns a listing into a status: a missing permission wins over everything, no value means failed,
// an empty list means unavailable. In those cases displays_ ends up empty. Permission is read anew
// because it may have changed while the listing ran.
void RemoteHostModel::applyDisplays(std::optional<std::vector<HostDisplay>> listed, std::uint32_t previous) {
    const bool granted = screenCaptureAllowed();
    HostDisplayRefreshStatus status = HostDisplayRefreshStatus::ready;
    std::vector<HostDisplay> displays;
    if (!granted) {
        status = HostDisplayRefreshStatus::permissionDenied;
    } else if (!listed) {
        status = HostDisplayRefreshStatus::failed;
    } else if (listed->empty()) {
        status = HostDisplayRefreshStatus::unavailable;
    } else {
        displays = std::move(*listed);
    }
    screenRecordingPermission_ = granted ? HostPermissionStatus::granted : HostPermissionStatus::denied;
    refreshInputAccess();
    displays_ = std::move(displays);
    displaysStaleFromCouch_ = false;
    displayRefreshStatus_ = status;
    std::vector<std::uint32_t> ids;
    std::uint32_t main = 0;
    for (const auto& display : displays_) {
        ids.push_back(display.id);
        // The first display marked main is used; 0 means none has been found yet.
        if (display.main && main == 0) main = display.id;
    }
    setSelected(HostDisplayChoice::preferred(ids, previous, main));
    if (status == HostDisplayRefreshStatus::unavailable) {
        detail_ = "The desktop reported no display to share. Check the display connection.";
    } else if (status == HostDisplayRefreshStatus::failed) {
        detail_ = "Morlane couldn’t list this computer’s displays. Try again.";
    }
    changed();
}

void RemoteHostModel::setSelected(std::uint32_t value) {
    // Choosing the same display again must not release held input or end a viewer.
    if (value == selected_) return;
    selected_ = value;
    // A different display: input held for the old one is released and the browser viewer ends.
    releaseRemoteInput(true);
    env_.services.browser->end();
    changed();
}

void RemoteHostModel::invalidateDisplays(HostDisplayRefreshStatus status) {
    displaySnapshotGeneration_ += 1;
    // A listing still in flight carries the older number, so it cannot refill the list that is
    // cleared here.
    displayRefreshGeneration_ = advanceGeneration(displayRefreshGeneration_);
    displays_.clear();
    displaysStaleFromCouch_ = false;
    setSelected(0);
    displayRefreshStatus_ = status;
    changed();
}

// Yields a copy of the selected display only if permission holds, the list is ready and the id is
// still in it. Finding the permission gone also updates the stored state.
std::optional<HostDisplay> RemoteHostModel::validatedSelectedDisplay() {
    if (!screenCaptureAllowed()) {
        screenRecordingPermission_ = HostPermissionStatus::denied;
        invalidateDisplays(HostDisplayRefreshStatus::permissionDenied);
        return std::nullopt;
    }
    if (displayRefreshStatus_ != HostDisplayRefreshStatus::ready) return std::nullopt;
    for (const auto& display : displays_)
        if (display.id == selected_) return display;
    return std::nullopt;
}

void RemoteHostModel::selectDisplay(std::uint32_t id) {
    if (id == selected_) return;
    if (std::none_of(displays_.begin(), displays_.end(), [&](const HostDisplay& d) { return d.id == id; })) return;
    // Remembered before stopping, so that sharing is reconciled after a switch only if a session
    // was running; choosing a display while idle starts nothing.
    const bool wasActive = active_;
    if (wasActive) stop();
    setSelected(id);
    if (wasActive) reconcileSharing();
}

}  // namespace morlane
