// What the windows read of the model: the status word, the pairing panel's state and the
// snapshot, all computed on request without changing the model.
#include <algorithm>
#include <cerrno>

#include "Platform/Session/HostFacts.hpp"
#include "RemoteHost/Model/HostDiagnosticTexts.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Pairing/PhoneDisplayName.hpp"
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"
#include "RemoteShared/Video/VideoEncoderCompatibility.hpp"

namespace morlane {

// True while an unpaired invitation's code can still be used. It needs a code, a pair record not
// yet paired and an expiry strictly in the future.
bool RemoteHostModel::pairingInProgress() const {
    if (pairingCode_.empty() || pairingExpired_) return false;
    const auto& pair = connection_->hostPair();
    return pair && !pair->paired && pair->invitation.expires > env_.clock.wallDate();
}

// Control the phone has now: allowed, not a view-only session, no lock under way and the picture
// clear, posting granted, and the session healthy (a couch session's heartbeats, a picture
// session's capture).
bool RemoteHostModel::controlInEffect() const {
    using Phase = HostAwayMode::Phase;
    // Consent and view-only are tested first, as neither depends on the state of the session.
    if (!allowControl() || liveViewOnly_) return false;
    const Phase away = env_.services.away->phase();
    if (away == Phase::locking || away == Phase::lockFailed || env_.services.away->coverUp()) return false;
    if (inputAccess_.postEvents != HostPermissionStatus::granted) return false;
    switch (sessionState_) {
        case SessionState::couch: return couchHealthy_;
        case SessionState::picture: return captureHealthy_;
        case SessionState::idle:
        case SessionState::refused: return false;
    }
    // Reached only by a value outside the enumeration. With no default case, the compiler can warn
    // when a new state is not handled above.
    return false;
}

// Only gathers the facts; resolveHostStatus() holds the order of precedence. Wanting to share and
// actually being active are passed separately, so the two can differ.
HostStatus RemoteHostModel::status() const {
    HostStatusInputs in;
    in.screenRecording = screenRecordingPermission_;
    in.phonePaired = paired();
    in.pairingInProgress = pairingInProgress();
    in.wantsSharing = wantsSharing_;
    in.active = active_;
    in.hostRegistered = connection_->hostRegistered();
    in.reconnecting = connection_->reconnecting();
    in.connected = connection_->connected();
    in.awaitingApproval = connection_->awaitingApproval();
    in.captureApprovalPending = captureApproval_.pendingSince.has_value();
    in.controlling = controlInEffect();
    in.autoStartSuppressed = autoStart_.suppressed;
    in.displayRefresh = displayRefreshStatus_;
    return resolveHostStatus(in);
}

// The order decides what the panel shows: a phone awaiting approval comes before any code, a code
// before a missing service address, and replacing a paired phone comes last.
HostPairingState RemoteHostModel::pairingState() const {
    using K = HostPairingState::Kind;
    if (connection_->awaitingApproval()) return HostPairingState::of(K::awaitingApproval);
    const auto& pair = connection_->hostPair();
    if (!pairingCode_.empty() && pair && !pair->paired) {
        // Expiry at this very moment counts as expired, the exact opposite of the test in
        // pairingInProgress(), so the panel and the status word agree.
        if (pairingExpired_ || pair->invitation.expires <= env_.clock.wallDate()) return HostPairingState::of(K::expired);
        return HostPairingState::showingCode(pairingCode_, pair->invitation.expires);
    }
    if (!serviceAddress()) return HostPairingState::of(K::needsService);
    // A phone is already paired and a new pairing was requested, so the user must first confirm
    // replacing it.
    if (pair && pair->paired && pairingRequested_) return HostPairingState::of(K::confirmReplace);
    return HostPairingState::of(K::idle);
}

// The first match wins: a locked screen hides any other reason, and a sleeping display matters
// only while sharing is active.
std::optional<HostAvailabilityNote> RemoteHostModel::availabilityNote() const {
    if (screenLocked_) return HostAvailabilityNote::locked;
    if (unavailableReason_) return unavailableReason_;
    if (displayAsleep_ && active_) return HostAvailabilityNote::displayAsleep;
    return std::nullopt;
}

std::optional<std::string> RemoteHostModel::bigTextStatus() const {
    const auto& bigText = *env_.services.bigText;
    // Tested before the mode, so a restore that is pending or running is shown even if a mode is
    // still reported.
    if (bigText.restorePending() || bigText.phase() == HostBigText::Phase::restoring) return "Restoring normal size…";
    const auto mode = bigText.currentMode();
    if (!mode) return std::nullopt;
    return "Big Text on · looks like " + std::to_string(mode->width) + " × " + std::to_string(mode->height);
}

namespace {

// The model's lock warning in the windows' terms (its wall date as a system clock time).
HostLockWarning windowLockWarning(const RemoteHostModel::LockWarning& warning) {
    // warning.at counts seconds from the reference date, while the system clock counts from the
    // Unix epoch, so the offset is added first. The sum is a double and keeps its fraction until
    // it is cast to the clock's own unit.
    const auto at = HostLockWarning::Date(std::chrono::duration_cast<HostLockWarning::Date::duration>(
        std::chrono::duration<double>(warning.at + kUnixToReferenceDateSeconds)));
    // Only this kind carries whether away mode was armed; any other kind is shown as locked while
    // sharing.
    if (warning.kind == RemoteHostModel::LockWarningKind::screenSaverLocked) {
        return HostLockWarning::screenSaverLocked(at, warning.awayArmed);
    }
    return HostLockWarning::lockedWhileSharing(at);
}

// The system release's major number (os-release VERSION_ID), read once per process; 0 for a
// rolling release without one.
int systemMajorVersion() {
    static const int major = readOsVersion().major.value_or(0);
    return major;
}

}  // namespace

// Builds a complete snapshot by value. Several fields are masked by scope or session state, so
// they can differ from the stored preference behind them.
HostViewState RemoteHostModel::viewState() const {
    HostViewState v;
    // The name source may be unset, return nothing or return an empty string; all three fall back
    // to the generic wording.
    const auto name = env_.computerName ? env_.computerName() : std::nullopt;
    v.macName = name && !name->empty() ? *name : "this computer";
    // The glibc variable with the executable's name without its directory, declared through
    // <cerrno>: /usr/bin/app gives app.
    v.appListName = program_invocation_short_name;
    v.screenRecording = screenRecordingPermission_;
    // Two separate permissions: this one is for posting input, the next for reading which element
    // has focus.
    v.accessibility = inputAccess_.postEvents;
    v.focusAccessibility = inputAccess_.accessibility;
    if (env_.probes) {
        if (v.screenRecording != HostPermissionStatus::granted) {
            // A reason is asked for only while the permission is not granted, and an empty one
            // leaves the field at its default.
            if (auto reason = env_.probes->screenCaptureReason(); !reason.empty()) v.screenRecordingReason = std::move(reason);
        }
        if (v.accessibility != HostPermissionStatus::granted) {
            if (auto reason = env_.probes->inputPostingReason(); !reason.empty()) v.accessibilityReason = std::move(reason);
        }
    }
    v.screenRecordingSettingsOpened = screenRecordingSettingsOpened_;
    v.accessibilitySettingsOpened = accessibilitySettingsOpened_;
    v.accessibilitySkipped = accessibilitySkipped_;
    v.status = status();
    v.setupStep = setupStep();
    v.hasPairedPhone = paired();
    v.pairingRequested = pairingRequested_;
    v.pairing = pairingState();
    v.pairingComparisonCode = connection_->pairingComparisonCode();
    v.pendingPairingPhoneName = connection_->pendingPairingPhoneName();
    // Pairing also needs a service address and no server removal still pending.
    v.canBeginPairing = canPair() && serviceAddress().has_value() && !serverRemovalPending_;
    const bool wholeDisplay = captureScopeKind_ == CaptureScopeFrame::Kind::display;
    v.allowControl = allowControl();
    v.keepAwake = keepAwakeEnabled_;
    v.keepAwakePausedOnBattery = keepAwakeEnabled_ && onBattery_;
    v.openAtLogin = openAtLogin_;
    v.consentPending = consentPending_;
    v.chimeOnConnect = chimeOnConnect_;
    v.diagnosticReports = diagnosticReports_;
    // The identifiers are filled in only once pairing is complete; an open invitation leaves them
    // at their defaults.
    if (const auto& pair = connection_->hostPair(); pair && pair->paired) {
        v.wakeHelperHostID = pair->invitation.durableHostID;
        v.wakeOwnerPairID = pair->invitation.ownerPairID;
    }
    v.localOnly = connection_->localOnly();
    v.allowSystemAudio = allowSystemAudio_;
    v.pausedUntil = timedPauseResumesAt_;
    // Uses the status computed above, so session figures appear only while a phone is viewing or
    // controlling.
    if (v.status == HostStatus::viewing || v.status == HostStatus::controlling) {
        v.session = connection_->diagnostics();
        v.sessionStartedAt = sessionStartedAt_;
    }
    v.phoneName = PhoneDisplayName::display(connection_->peerName());
    v.availability = availabilityNote();
    v.loginItem = loginItemState_;
    v.automaticRecovery = recoveryState_;
    // Under a narrower scope the switch reads as off, but the preference is kept and shows again
    // when the whole display is shared.
    v.privacyCurtain = wholeDisplay && curtainPreference_;
    // The screens the covers go over: the listed displays, at least the one screen there is.
    v.curtainStatus =
        HostDiagnosticTexts::curtainStatus(curtainState_, std::max<std::int64_t>(1, static_cast<std::int64_t>(displays_.size())));
    v.couchMode = sessionState_ == SessionState::couch && connection_->connected();
    v.awayMode = awayModeEnabled_;
    v.awayIntroShown = awayIntroShown_;
    v.away = env_.services.away->readout(false);
    // Must follow the readout, which replaces the whole away value; the model's own switch then
    // decides what is shown.
    v.away.enabled = awayModeEnabled_;
    if (lockWarning_) v.lockWarning = windowLockWarning(*lockWarning_);
    // The stored choice, which a running session may not use yet: the encoder change applies from
    // the next session.
    v.compatibilityVideoEncoder = VideoEncoderCompatibility::stored();
    v.newestFrameWins = NewestFrameWinsSwitch::stored();
    v.crashLoopStopped = crashLoopStopped_;
    for (const auto& display : displays_) v.displays.push_back({display.id, display.name});
    v.selectedDisplayID = selected_;
    v.captureScopes = captureScopeOptions_;
    // Without a target the id is a fixed word: "unavailable" when a new choice is needed,
    // otherwise "display" for the whole screen.
    if (captureScopeTarget_) {
        v.selectedCaptureScopeID = captureScopeTarget_->id;
    } else {
        v.selectedCaptureScopeID = captureScopeNeedsSelection_ ? "unavailable" : "display";
    }
    v.captureScopeViewOnly = !wholeDisplay;
    v.captureScopeNeedsSelection = captureScopeNeedsSelection_;
    v.detail = detail_;
    v.pairingRefusal = pairingRefusal_;
    v.pairingDeferred = pairingDeferred_;
    v.serverRemovalBusy = serverRemovalBusy_;
    v.serverRemovalPending = serverRemovalPending_;
    v.serverRemovalMessage = serverRemovalMessage_;
    v.localPairRemovalMessage = localPairRemovalMessage_;
    // Reads the key written by setAllowBigText(); never stored means off.
    v.allowBigText = wholeDisplay && env_.defaults.boolValue("allowBigTextFromPhone").value_or(false);
    v.bigTextStatus = bigTextStatus();
    // On this platform the field carries the os-release major number, or 0 if there is none.
    v.macOSMajor = systemMajorVersion();
    v.menuBarIconShown = menuBarIconShown_;
    v.permissionsTurnedOffByUpdate = turnedOffByUpdate_;
    v.agentAlerts = env_.services.agentAlerts->isOn();
    // The wall clock is passed in, so the line is worded for the moment of this snapshot.
    v.agentAlertsStatus = env_.services.agentAlerts->statusLine(env_.clock.wallDate());
    v.guestViewingAvailable = guestContext().has_value();
    v.guestRows = env_.services.guests->rows();
    v.guestMessage = env_.services.guests->message();
    return v;
}

}  // namespace morlane
