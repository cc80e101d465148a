// The phone's requests that change how the session runs: pause, resume and session end, view
// only, display wake, the curtain, the lock notice, pointer probes and wakes of other computers.

// The media engine first: its signal headers must come before any Qt header.
#include "RemoteShared/Media/PeerMediaEngine.hpp"

#include <algorithm>
#include <cmath>

#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteHost/Wake/HostWakeTarget.hpp"
#include "RemoteShared/Records/CaptureScopeFrame.hpp"
#include "RemoteShared/Records/PointerLocation.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {

// Reads as false when unset, which leaves deliberate session ends switched on.
constexpr std::string_view kDeliberateEndSwitch = "morlaneDeliberateSessionEndDisabled";

// Only a lock in progress or a failed lock blocks; the other phases do not.
bool awayBlocks(const HostAwayMode& away) {
    const auto phase = away.phase();
    return phase == HostAwayMode::Phase::locking || phase == HostAwayMode::Phase::lockFailed;
}

}  // namespace

// The request words this file and the display list take; false for every other action.
bool RemoteHostModel::receivePhoneRequest(const RemoteAction& action) {
    // A result of true means that the word was routed to a handler, not that the request was
    // accepted; the handlers make their own checks.
    const std::string& word = action.action;
    if (word == "pause" || word == "resume" || word == "sessionEnd" || word == "viewOnly" || word == "wake" ||
        word == "curtain" || word == "lockMac") {
        receiveSessionExtension(action);
        return true;
    }
    if (word == "displays" || word == "display" || word == "displayScale") {
        receiveDisplaySelection(action);
        return true;
    }
    if (word == "mode") {
        receiveModeRequest(action);
        return true;
    }
    if (word == "wakeRequest") {
        receiveWakeRequest(action);
        return true;
    }
    return false;
}

// The epoch ties a request to the current input session. With inputEpoch_ at 5, a delayed request
// carrying 4 is refused even though the phone is connected.
bool RemoteHostModel::requestCurrent(const RemoteAction& action) const {
    return connection_->connected() && active_ && action.epoch == inputEpoch_ &&
           (sessionState_ == SessionState::picture || sessionState_ == SessionState::couch);
}

// Permission to post events is not enough: view only, a lock in progress or failed, and a raised
// away cover each withhold control.
bool RemoteHostModel::controlAvailable() const {
    return allowControl() && !liveViewOnly_ && !awayBlocks(*env_.services.away) && !env_.services.away->coverUp() &&
           inputAccess_.postEvents == HostPermissionStatus::granted;
}

// Couch mode has no picture, so it is judged by its own flag. A picture session also needs the
// away picture to be clear, and any other state counts as unhealthy.
bool RemoteHostModel::sessionHealth() const {
    if (sessionState_ == SessionState::couch) return couchHealthy_;
    return sessionState_ == SessionState::picture && captureHealthy_ && awayPictureClear();
}

// ---- session extensions ----

void RemoteHostModel::receiveSessionExtension(const RemoteAction& action) {
    const std::string& word = action.action;
    const bool current = requestCurrent(action);
    const bool eligible = current && !deliberatePeerEnding_;
    const bool paused = phonePauseSince_.has_value();
    // The stored value disables the feature, hence the inversion: unset gives false and so true
    // here.
    const bool endSwitchOff = !env_.defaults.boolValue(kDeliberateEndSwitch).value_or(false);
    const bool endingPhone = endSwitchOff && connection_->peerFeatures().contains("session.end.1");
    // The same test as requestCurrent but without the epoch, because pause and resume may accept
    // an older one under the rules below.
    const bool live = connection_->connected() && active_ &&
                      (sessionState_ == SessionState::picture || sessionState_ == SessionState::couch);

    if (word == "lockMac") {
        // The phone gets the current health as its answer; no state changes here.
        sendCaptureHealth(sessionHealth(), std::nullopt);
    } else if (word == "wake") {
        if (eligible && controlAvailable() && !paused && !liveViewOnly_) env_.services.desk->wakeDisplay();
    } else if (word == "viewOnly") {
        enterViewOnly(action);
    } else if (word == "sessionEnd") {
        // The flag is set before the pause, and from then on pause and resume are refused. Passing
        // true lets the pause run in view only too. If the session is already paused, the pause
        // returns at once but the phone still gets its acknowledgement, with its own epoch echoed.
        if (connection_->connected() && active_ && captureScopeKind_ == CaptureScopeFrame::Kind::display && endingPhone) {
            deliberatePeerEnding_ = true;
            pauseForPhoneBackground(true);
            RemoteAction reply;
            reply.action = "sessionEnd";
            reply.epoch = action.epoch;
            connection_->sendControl(reply);
            report("session", {{"state", "ending"}});
        }
    } else if (word == "pause") {
        if (!live || deliberatePeerEnding_) return;
        // A phone with session.end.1 may pause with an epoch that is no longer current; others
        // must match it.
        if (action.epoch != inputEpoch_ && !endingPhone) return;
        const bool wasPaused = paused;
        pauseForPhoneBackground(false);
        // The epoch is kept only if this request caused the pause. A repeated pause, or one that
        // view only turned away, leaves it alone.
        if (!wasPaused && phonePauseSince_) acceptedPhonePauseEpoch_ = action.epoch;
    } else if (word == "resume") {
        if (!paused || !live || deliberatePeerEnding_) return;
        // Suppose a pause was accepted with epoch 7 and inputEpoch_ has since become 8. A phone
        // with session.end.1 may resume with 7 or 8, while 6 is refused; other phones need 8.
        if (action.epoch != inputEpoch_ && !(endingPhone && acceptedPhonePauseEpoch_ == action.epoch)) return;
        resumeAfterPhoneBackground();
    } else if (word == "curtain") {
        // The curtain belongs to a picture session. Elsewhere the request is answered with health
        // alone, so the phone is not left waiting.
        if (sessionState_ == SessionState::couch) return sendCaptureHealth(couchHealthy_, std::nullopt);
        if (sessionState_ != SessionState::picture) return sendCaptureHealth(false, std::nullopt);
        // A missing value or any other word is invalid, and the phone then receives the current
        // health instead of a change.
        const bool valid = action.curtain == std::optional<std::string>("up") || action.curtain == std::optional<std::string>("down");
        if (eligible && controlAvailable() && !paused && !liveViewOnly_ && valid) {
            const bool up = *action.curtain == "up";
            record(Kind::curtain, std::string("Phone asked to ") + (up ? "hide" : "show") + " the screen");
            setPrivacyCurtain(up);
        } else {
            sendCaptureHealth(sessionHealth(), std::nullopt);
        }
    }
}

// Switches view only on or off. The order matters: input is drained first, then the mode flag
// changes, then the features that depend on it are brought into line, and the phone is told last.
void RemoteHostModel::enterViewOnly(const RemoteAction& action) {
    const bool eligible = requestCurrent(action) && !deliberatePeerEnding_;
    if (!eligible || awayBlocks(*env_.services.away) || sessionState_ != SessionState::picture ||
        !connection_->peerFeatures().contains("features.32") ||
        !action.liveViewOnly || phonePauseSince_) {
        return;
    }
    const bool requested = *action.liveViewOnly;
    const bool previous = liveViewOnly_;
    if (input_) {
        // Nothing queued may run after this, and nothing may stay pressed.
        const bool stuck = input_->executor().withLock([](HostInputExecutor::Access& access) {
            // Pending work is dropped and pressed input released under one lock, so no queued
            // press can slip in between. The held state is read afterwards: anything still held
            // means that the release did not succeed.
            access.invalidatePending();
            access.release();
            return access.heldState().held;
        });
        input_->executor().setEnabled(false);
        if (stuck) {
            // A key or button that stays down cannot be left behind in a session without control,
            // so the peer is disconnected and the mode flag stays as it was.
            if (connection_->connected() || connection_->media()) connection_->peerDisconnected();
            return;
        }
        input_->executor().setViewOnly(requested);
    }
    // Set before the calls below, since controlAvailable and others read it and must see the new
    // mode.
    liveViewOnly_ = requested;
    reconcileClipboardSync();
    invalidateTextFocus();
    if (clipboard_) clipboard_->reset();
    if (files_) files_->reset();
    // Turning view only off does not bring this request back; it was dropped on entry.
    if (requested) phoneAudioRequested_ = false;
    reconcileSystemAudio();
    applyControlState(true);
    if (connection_->connected()) {
        RemoteAction health = captureHealthMessage(sessionHealth(), std::nullopt);
        // The request id rides only beside the view-only flag, which a phone without
        // "features.23" never receives.
        if (health.liveViewOnly) health.liveViewOnlyRequestID = action.liveViewOnlyRequestID;
        connection_->sendControl(health);
    }
    if (!env_.defaults.boolValue(kDeliberateEndSwitch).value_or(false)) {
        // The flag follows the mode, so leaving view only clears it, while entering also ends the
        // big text session.
        bigTextEndedForLifecycle_ = requested;
        if (requested) env_.services.bigText->sessionEnded();
    }
    report("session", {{"viewOnly", requested}});
    // Capture starts again only if the session was view only before this request and system audio
    // is now allowed. A first switch into view only leaves the running capture alone.
    if (previous && systemAudioAllowedNow()) beginCapture(false);
    changed();
}

// ---- pause and resume ----

void RemoteHostModel::pauseForPhoneBackground(bool ending) {
    // A second pause keeps the first timestamp. View only ignores an ordinary pause, but a session
    // that is ending is paused regardless.
    if (phonePauseSince_ || (liveViewOnly_ && !ending)) return;
    // The curtain is lifted first, so the local screen does not stay hidden while the phone is
    // away.
    if (env_.services.curtain->up()) env_.services.curtain->lift();
    phoneAudioRequested_ = false;
    // Set early because a value here is what marks the session as paused for the calls that
    // follow.
    phonePauseSince_ = env_.clock.uptimeSeconds();
    reconcileSystemAudio();
    if (clipboard_) clipboard_->reset();
    if (files_) files_->reset();
    invalidateTextFocus();
    if (input_) {
        // Input held by the phone is let go before input is disabled; otherwise a key could stay
        // pressed for the length of the pause.
        input_->executor().withLock([](HostInputExecutor::Access& access) {
            access.release();
            access.invalidatePending();
        });
    }
    setInputEnabled(false);
    captureHealthy_ = false;
    reconcileClipboardSync();
    // With no captured display and captureHealthy_ false, pointer probes go unanswered until
    // capture is running again.
    capturedDisplayID_.reset();
    pointerLastResponseAt_.reset();
    pointerTelemetry_->end();
    // The number moves on before the capture stops, so work begun under the earlier attempt no
    // longer matches.
    captureAttempt_ = advanceGeneration(captureAttempt_);
    captureTaskWaiting_.reset();
    env_.services.guests->endAll("the capture stopped");
    if (capture_) capture_->stop(false);
    couchHealthy_ = false;
    updatePowerAssertions();
    if (!env_.defaults.boolValue(kDeliberateEndSwitch).value_or(false)) {
        bigTextEndedForLifecycle_ = true;
        env_.services.bigText->sessionEnded();
    }
    report("session", {{"state", ending ? "ending" : "paused"}});
    changed();
}

void RemoteHostModel::resumeAfterPhoneBackground() {
    // A session that is ending cannot be resumed, even though it is marked as paused.
    if (!phonePauseSince_ || deliberatePeerEnding_) return;
    bigTextEndedForLifecycle_ = false;
    phonePauseSince_.reset();
    acceptedPhonePauseEpoch_.reset();
    // Couch mode restarts without the steps below, which concern the picture stream.
    if (sessionState_ == SessionState::couch) {
        report("session", {{"state", "resumed"}});
        return beginCouch(true);
    }
    // Media of another type skips the counters and the bandwidth seed, but capture still begins.
    if (const auto session = std::dynamic_pointer_cast<PeerSessionMedia>(connection_->media())) {
        const auto& peer = session->peer();
        const double now = env_.clock.uptimeSeconds();
        // The start time is recorded before capture begins, so a delay measured from it includes
        // the start itself.
        peer->counters()->withLock([now](StreamCounters::State& s) { s.resumeCaptureBeganAt = now; });
        // On unless set to false. The seed is rearmed only if the local path of this session is
        // authorised.
        const bool seedRearm = env_.defaults.boolValue("QuillboxSeedRearmOnResume").value_or(true);
        if (seedRearm && session->localPathAuthorized()) peer->rearmBandwidthSeed();
    }
    report("session", {{"state", "resumed"}});
    beginCapture(false);
}

// ---- pointer probes ----

void RemoteHostModel::receivePointerProbe(const RemoteAction& action) {
    // Tells the phone where the pointer is. Probes that are malformed, out of date or too frequent
    // are dropped without an answer.
    if (!action.pointerProbe) return;
    try {
        action.validate();
    } catch (const std::exception&) {
        return;
    }
    if (!connection_->connected() || !active_ || !captureHealthy_ || action.epoch != inputEpoch_) return;
    const auto display = std::find_if(displays_.begin(), displays_.end(),
                                      [this](const HostDisplay& d) { return d.id == selected_; });
    // The selected display must be the one being captured. Around a switch the two can differ, and
    // the position would then refer to a picture the phone is not seeing.
    if (display == displays_.end() || capturedDisplayID_ != display->id) return;
    const double now = env_.clock.uptimeSeconds();
    // A time that is not finite or is negative cannot be used to space out answers.
    if (!std::isfinite(now) || now < 0) return;
    HostPointerLocator locator{pointerLastResponseAt_};
    if (!locator.admitsProbe(now)) return;
    // The locator is a local object, so the time it took on admission has to be stored for the
    // next probe. It counts even if no position is found below.
    pointerLastResponseAt_ = locator.lastResponseAt;
    RemoteAction answer;
    answer.action = "heartbeat";
    answer.epoch = action.epoch;
    answer.pointerProbe = action.pointerProbe;
    if (const auto position = env_.services.desk->pointerPosition()) {
        // Both in the desktop's pixels; the phone is told points of the display.
        const double scale = display->pointPixelScale > 0 ? display->pointPixelScale : 1.0;
        const Rect frame(display->x, display->y, display->pixelWidth, display->pixelHeight);
        // The frame places the display on the desktop, and the scale turns pixels into points: at
        // a scale of 2, a location of 300 by 100 pixels is sent as 150 by 50. With no location,
        // the answer still goes out without one.
        if (auto location = HostPointerLocator::location(*position, frame)) {
            answer.pointerLocation = PointerLocation{location->x / scale, location->y / scale};
        }
    }
    connection_->sendControl(answer);
}

// ---- wakes of other computers ----

bool RemoteHostModel::wakeHelperAvailable() const {
    // Says whether this computer can wake another for the paired phone. One stored target is
    // enough, if it names this host as helper and this pairing as owner and its network interface
    // is usable.
    const auto& pair = connection_->hostPair();
    const auto& invitation = connection_->invitation();
    if (!pair || !pair->paired || captureScopeKind_ != CaptureScopeFrame::Kind::display || liveViewOnly_) return false;
    if (!invitation || !invitation->durableHostID || !invitation->ownerPairID) return false;
    std::vector<HostWakeTarget> targets;
    try {
        targets = HostWakeTargetStore(env_.defaults).read();
    } catch (const std::exception&) {
        // A target store that cannot be read counts as offering no help.
        return false;
    }
    return std::any_of(targets.begin(), targets.end(), [&](const HostWakeTarget& target) {
        return target.helperHostID == *invitation->durableHostID && target.ownerPairID == *invitation->ownerPairID &&
               env_.services.desk->wakeInterfaceUsable(target.interfaceName);
    });
}

// Takes a snapshot of the requesting session, lets the wake service decide through a gate that
// checks the snapshot again, and replies if the session is still the same. Requests that fail the
// early checks get no reply, whereas a refusal by the gate is reported as denied.
void RemoteHostModel::receiveWakeRequest(const RemoteAction& action) {
    try {
        action.validate();
    } catch (const std::exception&) {
        return;
    }
    if (!action.wakeRequest) return;
    // Invitation and media are held as copies, because they are compared with the connection's
    // current ones later to detect a replaced session.
    const std::optional<PairInvitation> invitation = connection_->invitation();
    if (!invitation || !invitation->durableHostID || !invitation->ownerPairID) return;
    const std::shared_ptr<SessionMedia> media = connection_->media();
    if (!media) return;
    const double uptime = env_.clock.uptimeSeconds();
    const auto validUntil = connection_->presentationDeadline(uptime);
    if (!validUntil) return;
    if (!connection_->hostPair() || !connection_->hostPair()->paired) return;
    // The recorded arrival time is preferred, so time spent waiting before this call counts
    // towards the request's age. The fallback is in milliseconds, so 2500 becomes 2.5 seconds;
    // without either, the present moment is used.
    double receivedAt = uptime;
    if (const auto& arrived = connection_->controlArrivedAt()) {
        receivedAt = *arrived;
    } else if (const auto& ms = connection_->currentControlArrivalMs()) {
        receivedAt = *ms / 1000.0;
    }
    const HostWakeAuthority authority{*invitation->durableHostID, *invitation->ownerPairID,
                                      connection_->presentationSessionID().uppercaseString(), action.epoch, *validUntil};
    // The service is created on first use and kept for later requests. Its callbacks hold plain
    // pointers to the defaults and the clock instead of the model, so env_ must outlive their use.
    if (!lanWake_) {
        Defaults* defaults = &env_.defaults;
        std::shared_ptr<HostPhoneDesk> desk = env_.services.desk;
        const Clock* clock = &env_.clock;
        lanWake_ = std::make_shared<HostLANWakeService>(
            [defaults](const Uuid& id) -> std::optional<HostWakeTarget> {
                // Registrations are made at this computer only; the phone names one by its id.
                // A store that cannot be read holds no target: the request is denied.
                std::vector<HostWakeTarget> targets;
                try {
                    targets = HostWakeTargetStore(*defaults).read();
                } catch (const std::exception&) {
                    return std::nullopt;
                }
                for (const auto& target : targets) {
                    if (target.id == id) return target;
                }
                return std::nullopt;
            },
            [desk](const HostWakeTarget& target) { return desk->sendWakePacket(target); },
            [clock] { return clock->uptimeSeconds(); });
    }
    // The decision runs only while the requesting session is still the live, authorised one,
    // under the input executor's lock so that no input or view-only change interleaves.
    const auto gate = [&](const std::function<WakeReply::Status()>& decide) {
        // Evaluated at the moment of decision, not when the request arrived. Invitation, media,
        // session id and epoch are compared with the snapshot, and the authority must not have run
        // out.
        const auto holds = [&] {
            const auto& pair = connection_->hostPair();
            const double now = env_.clock.uptimeSeconds();
            return connection_->media() == media && connection_->invitation() == invitation && pair && pair->paired &&
                   connection_->connected() && active_ &&
                   (sessionState_ == SessionState::picture || sessionState_ == SessionState::couch) && !liveViewOnly_ &&
                   !awayBlocks(*env_.services.away) && captureScopeKind_ == CaptureScopeFrame::Kind::display &&
                   !phonePauseSince_ && authority.epoch == inputEpoch_ &&
                   authority.sessionID == connection_->presentationSessionID().uppercaseString() &&
                   authority.valid(now) && connection_->presentationDeadline(now).has_value();
        };
        // The packet leaves only while the control channel is open and a proven local link, if
        // any, is authorised.
        const auto run = [&] {
            if (!holds()) return WakeReply::Status::denied;
            WakeReply::Status status = WakeReply::Status::denied;
            // The return value says only whether the callback ran, so the decision is carried out
            // through status. A route that is closed leaves the request denied.
            if (!media->runIfInputRoutable([&] { status = decide(); })) return WakeReply::Status::denied;
            return status;
        };
        // Without an input executor there is no lock to take, but the same checks apply.
        if (!input_) return run();
        return input_->executor().withLock([&](HostInputExecutor::Access&) { return run(); });
    };
    const WakeReply reply = lanWake_->request(*action.wakeRequest, receivedAt, authority, gate);
    // If the session was replaced while the request was handled, the reply would reach a different
    // one, so it is dropped.
    if (connection_->media() != media || connection_->invitation() != invitation) return;
    RemoteAction answer;
    answer.action = "wakeReply";
    answer.epoch = action.epoch;
    answer.wakeReply = reply;
    connection_->sendControl(answer);
}

}  // namespace morlane
