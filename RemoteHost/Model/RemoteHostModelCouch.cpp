// Couch and refused sessions: the phone steers the desktop without a picture (only over the
// local route), or is told why it cannot and dropped; couch health; the way back to the picture.

#include <algorithm>
#include <cmath>

#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "Foundation/Uuid.hpp"
#include "RemoteShared/Records/CaptureScopeFrame.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {

// A refused phone has this long to read why before it is dropped.
constexpr auto kRefusalDrop = std::chrono::seconds(2);
// A couch-to-picture switch that has not found its display by then is reported as unavailable.
constexpr auto kPictureRefreshTimeout = std::chrono::seconds(4);

bool awayBlocks(const HostAwayMode& away) {
    const auto phase = away.phase();
    return phase == HostAwayMode::Phase::locking || phase == HostAwayMode::Phase::lockFailed;
}

}  // namespace

// ---- admission ----

CouchAdmissionInputs RemoteHostModel::couchAdmissionInputs() const {
    CouchAdmissionInputs inputs;
    inputs.routeLocal = connection_->routeIsLocal();
    const auto media = connection_->media();
    inputs.localPathAuthorized = media && media->localPathAuthorized();
    inputs.controlReady =
        allowControl() && !liveViewOnly_ && !awayBlocks(*env_.services.away) && !env_.services.away->coverUp();
    inputs.eventPostingGranted = inputAccess_.postEvents == HostPermissionStatus::granted;
    return inputs;
}

// Modes other than couch go straight to the picture, so the checks below apply to Couch alone. The
// verdict is an optional refusal: empty means admitted, and a value ends in beginRefused.
void RemoteHostModel::admitPhone() {
    if (connection_->peerRequestedMode() != SessionMode::couch) return beginCapture(false);
    // The grant as it is now; no capture health yet, as no session epoch exists before a begin.
    if (inputAccessCache_ && inputAccessCache_->refresh()) inputAccess_ = inputAccessCache_->current();
    if (const auto refusal = couchAdmissionInputs().verdict()) return beginRefused(*refusal);
    beginCouch(true);
}

// Puts the session into the refused state under a new epoch, with input off and health reported as
// false, then leaves a timer to drop the phone. beginCouch cancels that timer, so a phone admitted
// within the two seconds is kept.
void RemoteHostModel::beginRefused(SessionModeRefusal reason) {
    sessionState_ = SessionState::refused;
    refusal_ = reason;
    reconcileClipboardSync();
    advanceEpoch();
    setInputEnabled(false);
    sendCaptureHealth(false, std::nullopt);
    record(Kind::session, "Couch mode refused: " + std::string(rawValue(reason)));
    report("session", {{"state", "refused"}, {"reason", rawValue(reason)}});
    refusalTeardown_.cancel();
    refusalTeardown_ = env_.main.postAfter(kRefusalDrop, [weak = weak_from_this()] {
        auto m = weak.lock();
        if (!m || m->sessionState_ != SessionState::refused) return;
        if (m->connection_->connected() || m->connection_->media()) m->connection_->peerDisconnected();
    });
}

// Starts Couch for a fresh phone or in place of a running picture. Curtain, guests, capture and
// held input are dealt with first. Only then does the session take the couch state and a new
// epoch, so the messages sent at the end belong to it. No monitors, no connection or no media ends
// in stop; a locked desktop goes to the availability handling instead.
void RemoteHostModel::beginCouch(bool restoringBigText) {
    if (restoringBigText) env_.services.bigText->restoreFor(HostBigText::RestoreReason::restoreButton);
    cancelPictureRefresh();
    if (!connection_->connected() || !connection_->media()) return stop();
    if (env_.desktop->sessionState().locked) return handleAvailability(AvailabilityEvent::screenLocked);
    setActive(true);
    reconcileClipboardSync();
    listeningWithoutSharing_ = false;
    // When a start is already set, a change of mode keeps it, so the session keeps its start time
    // and is counted once.
    if (!sessionStartedAt_) {
        // A wall date, as the picture's start is: the session's length is read against the clock.
        sessionStartedAt_ = env_.clock.wallDate();
        ++sessionsThisLaunch_;
        record(Kind::session, "Phone connected in Couch mode");
    }
    refusalTeardown_.cancel();
    refusal_.reset();
    if (env_.services.curtain->up()) env_.services.curtain->lift();
    updatePowerAssertions();
    // A new attempt number disowns answers still on their way from the old capture:
    // excludeAwayCover compares the number it started with and rejects a mismatch.
    captureAttempt_ = advanceGeneration(captureAttempt_);
    captureTaskWaiting_.reset();
    env_.services.guests->endAll("couch mode began");
    if (capture_) capture_->stop(false);
    phonePauseSince_.reset();
    acceptedPhonePauseEpoch_.reset();
    capturedDisplayID_.reset();
    pointerLastResponseAt_.reset();
    releaseRemoteInput(true);
    ensureTransferServices();
    linkFilesToSession();
    // The phone steers across every screen: input maps onto the desktop's monitors, main first.
    const auto listing = env_.services.couch->displays();
    // The order matters: the main screen comes first, and frames.front() below supplies both the
    // pointer telemetry's frame and the size sent to the phone.
    const std::vector<Rect> frames = HostCouchDisplays::rects(listing.displays, listing.main);
    if (frames.empty()) return stop();
    if (!input_ && env_.services.session.openInput) {
        std::string error;
        input_ = env_.services.session.openInput(error);
        if (!input_) report("input", {{"state", "failed"}, {"reason", error}});
    }
    if (input_) input_->executor().configure(frames);
    captureHealthy_ = false;
    couchHealthy_ = false;
    setInputEnabled(false);
    sessionState_ = SessionState::couch;
    reconcileClipboardSync();
    advanceEpoch();
    pointerTelemetry_->begin(frames.front(), inputEpoch_);
    startLifecycleTimer();
    RemoteAction geometry;
    geometry.action = "geometry";
    geometry.epoch = inputEpoch_;
    geometry.x = frames.front().width();
    geometry.y = frames.front().height();
    connection_->sendControl(geometry);
    RemoteAction viewing;
    viewing.action = "viewing";
    viewing.epoch = inputEpoch_;
    viewing.x = controlAvailable() ? 1.0 : 0.0;
    connection_->sendControl(viewing);
    report("session", {{"state", "couch"}, {"width", geometry.x}, {"height", geometry.y}});
    // Runs after the state is couch, as it answers false in any other state, and before the health
    // message below, which reads the flag it sets.
    refreshCouchHealth();
    env_.services.couch->showPanel();
    sendCaptureHealth(couchHealthy_, std::nullopt);
    changed();
}

// ---- couch health ----

CouchHealthInputs RemoteHostModel::couchHealthInputs() {
    const CouchAdmissionInputs admission = couchAdmissionInputs();
    CouchHealthInputs inputs;
    inputs.routeLocal = admission.routeLocal;
    inputs.localPathAuthorized = admission.localPathAuthorized;
    inputs.controlReady = admission.controlReady;
    inputs.eventPostingGranted = admission.eventPostingGranted;
    inputs.phonePaused = phonePauseSince_.has_value();
    const double now = env_.clock.uptimeSeconds();
    inputs.heartbeatMissing = !lastPhoneHeartbeatAt_.has_value();
    // The age is filled in only once a heartbeat has arrived; before that, heartbeatMissing says
    // so. A last beat at 100.0 and a clock of 103.5 give an age of 3.5 seconds.
    if (lastPhoneHeartbeatAt_) inputs.heartbeatAge = now - *lastPhoneHeartbeatAt_;
    const bool uncached = env_.defaults.boolValue("couchSessionSnapshotCacheDisabled").value_or(false);
    const CouchSessionSnapshot snapshot = couchSnapshots_.read(now, uncached, [this] {
        sessionStateReads_ += 1;
        return env_.services.couch->sessionDictionary();
    });
    inputs.screenLocked = snapshot.screenLocked || screenLocked_;
    inputs.consoleUserActive = snapshot.consoleUserActive;
    return inputs;
}

// Recomputes the couch verdict and applies it. Outside Couch it clears the flag and leaves input
// alone. The result is health only; input also needs controlAvailable, so it can stay off in a
// healthy session.
bool RemoteHostModel::refreshCouchHealth() {
    if (sessionState_ != SessionState::couch) {
        couchHealthy_ = false;
        return false;
    }
    const auto phase = env_.services.bigText->phase();
    const bool bigTextBusy = phase == HostBigText::Phase::changing || phase == HostBigText::Phase::restoring ||
                             bigTextNeedsRefresh_ || bigTextResuming_ || bigTextRefreshRunning_;
    bool healthy = false;
    // A teardown still scheduled, or a Big Text change under way, makes the session unhealthy
    // without asking couchHealthInputs, so no session read is spent on it.
    const bool tearingDown = unavailabilityTeardown_.isValid() && !unavailabilityTeardown_.isCancelled();
    if (!tearingDown && !bigTextBusy) {
        healthy = couchHealthInputs().healthy();
    }
    // Cleanup runs only on the step from healthy to unhealthy: text focus is dropped, held input
    // released and pending input invalidated. Repeated calls in an unhealthy session skip it.
    if (couchHealthy_ && !healthy) {
        invalidateTextFocus();
        releaseRemoteInput(true);
        if (input_) input_->executor().invalidatePending();
    }
    couchHealthy_ = healthy;
    setInputEnabled(healthy && controlAvailable());
    reconcileClipboardSync();
    return healthy;
}

// ---- the phone's mode request ----

void RemoteHostModel::sendRequestHealth() {
    bool health = false;
    if (sessionState_ == SessionState::couch) {
        health = couchHealthy_;
    } else if (sessionState_ == SessionState::picture) {
        health = captureHealthy_ && !env_.services.away->coverUp();
    }
    sendCaptureHealth(health, std::nullopt);
}

// Handles a request to move between the two modes. One that fails the first test or names an
// unknown mode gets no answer; one for the current mode, or one refused with a reason, ends in
// sendRequestHealth so the phone hears where it stands.
void RemoteHostModel::receiveModeRequest(const RemoteAction& action) {
    // The epoch ties the request to the present session: one sent under epoch 7 and arriving after
    // the advance to 8 is dropped.
    if (awayBlocks(*env_.services.away) || !connection_->connected() || !active_ || action.epoch != inputEpoch_ ||
        phonePauseSince_ || liveViewOnly_ || !action.mode) {
        return;
    }
    const std::string& mode = *action.mode;
    if (mode != "picture" && mode != "couch") return;
    cancelPictureRefresh();
    if (sessionState_ == SessionState::picture && mode == "couch") {
        const auto refusal = couchAdmissionInputs().verdict();
        if (!refusal) {
            record(Kind::session, "Phone switched to Couch mode");
            return beginCouch(true);
        }
        pendingModeReason_ = *refusal;
    } else if (sessionState_ == SessionState::couch && mode == "picture") {
        if (!screenCaptureAllowed()) {
            pendingModeReason_ = SessionModeRefusal::screenRecording;
        } else {
            // The ticket records the epoch and time, and a weak pointer the peer, because the
            // display list may arrive after the session has changed. finishPictureRefresh checks
            // them all.
            pendingPictureRefresh_ = CouchPictureRefreshTicket{Uuid::random(), inputEpoch_, env_.clock.continuousSeconds()};
            pendingPictureRefreshPeer_ = connection_->media();
            const bool ready = !displaysStaleFromCouch_ && displayRefreshStatus_ == HostDisplayRefreshStatus::ready &&
                               std::any_of(displays_.begin(), displays_.end(),
                                           [this](const HostDisplay& d) { return d.id == selected_; });
            if (ready) return finishPictureRefresh();
            const Uuid id = pendingPictureRefresh_->id;
            pictureRefreshTimeout_.cancel();
            // The ticket's id keeps this timer from ending a later request. Ticket and peer are
            // copied out before the cancel, which clears both, and a reason is sent only if the
            // same peer is still in the same couch epoch and not paused.
            pictureRefreshTimeout_ = env_.main.postAfter(kPictureRefreshTimeout, [weak = weak_from_this(), id] {
                auto m = weak.lock();
                if (!m || !m->pendingPictureRefresh_ || m->pendingPictureRefresh_->id != id) return;
                const auto ticket = *m->pendingPictureRefresh_;
                const auto peer = m->pendingPictureRefreshPeer_.lock();
                const auto media = m->connection_->media();
                m->cancelPictureRefresh();
                if (!peer || !media || peer != media) return;
                if (!m->connection_->connected() || !m->active_ || m->sessionState_ != SessionState::couch ||
                    m->inputEpoch_ != ticket.epoch || m->phonePauseSince_) {
                    return;
                }
                m->pendingModeReason_ =
                    m->screenCaptureAllowed() ? SessionModeRefusal::displayUnavailable : SessionModeRefusal::screenRecording;
                m->sendRequestHealth();
            });
            return reloadDisplaysForPicture();
        }
    }
    sendRequestHealth();
}

void RemoteHostModel::cancelPictureRefresh() {
    pendingPictureRefresh_.reset();
    pendingPictureRefreshPeer_.reset();
    pictureRefreshTimeout_.cancel();
    pictureRefreshTimeout_ = TimerHandle();
}

// Last step of the way back, reached directly or from the display list. The ticket is used up by
// the first attempt, whatever its outcome. A changed session ends quietly, whereas a ticket that
// is merely too old, a missing permission or a missing display is answered with a reason.
void RemoteHostModel::finishPictureRefresh() {
    if (!pendingPictureRefresh_) return;
    const CouchPictureRefreshTicket ticket = *pendingPictureRefresh_;
    const auto peer = pendingPictureRefreshPeer_.lock();
    if (!peer) return cancelPictureRefresh();
    const bool valid = connection_->media() == peer && !phonePauseSince_ && ticket.epoch == inputEpoch_ &&
                       sessionState_ == SessionState::couch && connection_->connected() && active_;
    const bool fresh = valid && ticket.fresh(env_.clock.continuousSeconds());
    cancelPictureRefresh();
    if (!valid) return;
    if (!fresh) {
        pendingModeReason_ = screenCaptureAllowed() ? SessionModeRefusal::displayUnavailable : SessionModeRefusal::screenRecording;
        return sendRequestHealth();
    }
    // Straight from the session, not through the cache.
    sessionStateReads_ += 1;
    const auto session = CouchSessionSnapshot::fromSession(env_.services.couch->sessionDictionary());
    if (session.screenLocked || !session.consoleUserActive) return;
    if (!screenCaptureAllowed() || captureApproval_.pendingSince) {
        pendingModeReason_ = SessionModeRefusal::screenRecording;
        return sendRequestHealth();
    }
    if (const auto refusal = couchAdmissionInputs().verdict()) {
        pendingModeReason_ = *refusal;
        return sendRequestHealth();
    }
    if (!refreshCouchHealth()) return;
    const bool ready = !displaysStaleFromCouch_ && displayRefreshStatus_ == HostDisplayRefreshStatus::ready &&
                       std::any_of(displays_.begin(), displays_.end(), [this](const HostDisplay& d) { return d.id == selected_; });
    if (ready) {
        record(Kind::session, "Phone switched to the picture");
        return beginCapture(false);
    }
    pendingModeReason_ = SessionModeRefusal::displayUnavailable;
    sendRequestHealth();
}

// Starts a display check unless one is running or no source exists; in those cases the ticket just
// waits, with the timeout behind it.
void RemoteHostModel::reloadDisplaysForPicture() {
    if (displayRefreshStatus_ == HostDisplayRefreshStatus::checking || !env_.displays) return;
    const std::uint32_t previous = selected_;
    displayRefreshGeneration_ = advanceGeneration(displayRefreshGeneration_);
    displayRefreshStatus_ = HostDisplayRefreshStatus::checking;
    // Only the newest check may apply its list. If this one is generation 4 and another has since
    // made it 5, its answer is ignored.
    const std::uint64_t generation = displayRefreshGeneration_;
    env_.displays([weak = weak_from_this(), generation, previous](std::optional<std::vector<HostDisplay>> listed) {
        auto m = weak.lock();
        if (!m || m->displayRefreshGeneration_ != generation) return;
        // Cleared before finishPictureRefresh, which treats a stale list as not ready and would
        // refuse the switch.
        m->displaysStaleFromCouch_ = false;
        m->applyDisplays(std::move(listed), previous);
        // The list's arrival attempts the switch.
        if (m->pendingPictureRefresh_) m->finishPictureRefresh();
    });
}

// Keeps Couch input matched to a changed monitor layout. The stale mark makes the next switch to
// the picture reload its list, and held input is released before the new mapping so that it does
// not carry over from the old one.
void RemoteHostModel::couchDisplaysChanged() {
    displaysStaleFromCouch_ = true;
    releaseRemoteInput(true);
    const auto listing = env_.services.couch->displays();
    const std::vector<Rect> frames = HostCouchDisplays::rects(listing.displays, listing.main);
    if (frames.empty()) return stop();
    if (input_) input_->executor().configure(frames);
}

}  // namespace morlane
