/*
 * Applies choices made in the settings window to the model's fields, to env_.defaults and to the
 * services that act on them. Setters tied to sharing a whole display return before touching
 * anything under another capture scope, though system audio can still be turned off there. Login
 * item and recovery changes can be refused by the background service, so those methods put its
 * error text in detail_ and refresh the background states afterwards. viewState() reads the
 * resulting fields and stored values when a window asks for them.
 */
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"
#include "RemoteShared/Video/VideoEncoderCompatibility.hpp"

// The setters behind the settings window: each saves its setting, brings the live session into
// line and writes one line to the event log.

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {

const char* onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

// Consent is updated in memory and in the defaults before applyControlState() runs. A picture
// session is then sent its capture health again, with the health value unchanged.
void RemoteHostModel::setControl(bool on) {
    if (captureScopeKind_ != CaptureScopeFrame::Kind::display) return;
    controlConsent_.isAllowed = on;
    env_.defaults.set("allowControl", on);
    applyControlState(true);
    if (sessionState_ == SessionState::picture) sendCaptureHealth(captureHealthy_, std::nullopt);
    changed();
}

void RemoteHostModel::setAllowSystemAudio(bool on) {
    if (on && captureScopeKind_ != CaptureScopeFrame::Kind::display) return;
    // Memory and the stored value must both match before the call is skipped. If the key was never
    // stored, boolValue() is empty and even an unchanged choice gets written.
    if (allowSystemAudio_ == on && env_.defaults.boolValue("allowSystemAudio") == std::optional<bool>(on)) return;
    allowSystemAudio_ = on;
    env_.defaults.set("allowSystemAudio", on);
    reconcileSystemAudio();
    changed();
}

void RemoteHostModel::setKeepAwake(bool on) {
    keepAwakeEnabled_ = on;
    env_.defaults.set("keepAwakeWhileSharing", on);
    record(Kind::settings, std::string("Keep awake while sharing ") + onOff(on));
    updatePowerAssertions();
}

void RemoteHostModel::setOpenAtLogin(bool on) {
    // setLoginItem() returns a text only on failure. The refresh at the end runs either way.
    if (auto error = env_.services.background->setLoginItem(on)) {
        detail_ = *error;
        record(Kind::error, *error);
    }
    record(Kind::settings, std::string("Open at login ") + onOff(on));
    refreshBackgroundStates();
}

// Takes both answers of the consent question at once. The login item is touched only when the
// stored wish or the system's state differs from the answer, so confirming what already holds
// makes no call.
void RemoteHostModel::confirmBackgroundChoices(bool openAtLogin, bool keepAwake) {
    keepAwakeEnabled_ = keepAwake;
    env_.defaults.set("keepAwakeWhileSharing", keepAwake);
    updatePowerAssertions();
    auto& background = *env_.services.background;
    background.refresh();
    const auto state = background.loginItemState();
    const bool wanted = env_.defaults.boolValue("openAtLoginWanted").value_or(false);
    // An item that needs approval counts as present: answering no must still remove it, while
    // answering yes finds nothing to correct.
    const bool disagrees =
        openAtLogin ? (state == HostBackgroundItemState::off || state == HostBackgroundItemState::unavailable)
                    : (state == HostBackgroundItemState::on || state == HostBackgroundItemState::needsApproval);
    // With yes and needsApproval the request is already waiting on the user, so it is not repeated
    // even if the stored wish is still false.
    const bool waitsForApproval = openAtLogin && state == HostBackgroundItemState::needsApproval;
    if ((wanted != openAtLogin || disagrees) && !waitsForApproval) {
        if (auto error = background.setLoginItem(openAtLogin)) {
            detail_ = *error;
            record(Kind::error, *error);
        }
    }
    refreshBackgroundStates();
    env_.defaults.set("morlaneConsentVersion", std::int64_t{1});
    // The question is settled even when setLoginItem() failed; that error is reported through
    // detail_ and the event log.
    consentPending_ = false;
    record(Kind::settings, std::string("Background choices confirmed: open at login ") + onOff(openAtLogin) +
                               ", keep awake " + onOff(keepAwake));
    changed();
}

void RemoteHostModel::setAutomaticRecovery(bool on) {
    // The service is also told whether setup is finished, as setupStep() stands at this moment.
    if (auto error = env_.services.background->setRecovery(on, setupStep() == HostSetupStep::done)) {
        detail_ = *error;
        record(Kind::error, *error);
    }
    record(Kind::settings, std::string("Automatic recovery ") + onOff(on));
    updateHangWatchdog(env_.services.curtain->up());
    refreshBackgroundStates();
}

void RemoteHostModel::setPrivacyCurtain(bool on) {
    if (captureScopeKind_ != CaptureScopeFrame::Kind::display) return;
    curtainPreference_ = on;
    env_.defaults.set("privacyCurtainWhileSharing", on);
    if (on) {
        // Turning the curtain on is a fresh request, so an earlier dismissal or failed raise is
        // forgotten before reconcileCurtain() looks at the state.
        curtainLocallyDismissed_ = false;
        curtainRaiseFailed_ = false;
    }
    record(Kind::curtain, std::string("Hide screen while sharing ") + onOff(on));
    reconcileCurtain();
    changed();
}

void RemoteHostModel::setAllowBigText(bool on) {
    if (captureScopeKind_ != CaptureScopeFrame::Kind::display) return;
    env_.defaults.set("allowBigTextFromPhone", on);
    record(Kind::settings, std::string("Allow a connected phone to change text size ") + onOff(on));
    // Withdrawing permission ends the phone's text size session at once, before the capture health
    // goes out. The next viewState() reads the stored key directly, as no model field mirrors it.
    if (!on) env_.services.bigText->sessionEnded();
    if (sessionState_ == SessionState::picture) sendCaptureHealth(captureHealthy_, std::nullopt);
    changed();
}

void RemoteHostModel::setAgentAlerts(bool on) {
    record(Kind::settings, std::string("Agent alerts ") + onOff(on));
    // The log line is written now, but the switch itself runs later on the model passed in. The
    // choice is captured by value because this call has returned by then.
    later([on](RemoteHostModel& m) {
        m.env_.defaults.set("agentAlertsEnabled", on);
        auto& alerts = *m.env_.services.agentAlerts;
        alerts.setOn(on);
        if (on) {
            alerts.startBridge();
        } else {
            alerts.stopBridge();
        }
        m.changed();
    });
}

void RemoteHostModel::setCompatibilityVideoEncoder(bool on) {
    // The process-wide switch the encoder factory reads when the next session builds its encoder.
    if (VideoEncoderCompatibility::stored() == on) return;
    VideoEncoderCompatibility::set(on, env_.defaults);
    record(Kind::settings, std::string("Compatibility video encoder ") + onOff(on) + " for next session");
    changed();
}

void RemoteHostModel::setNewestFrameWins(bool on) {
    // An unchanged choice returns early, leaving neither a log line nor a defaults write.
    if (NewestFrameWinsSwitch::stored() == on) return;
    NewestFrameWinsSwitch::set(on, env_.defaults);
    record(Kind::settings, std::string("Newest frame wins ") + onOff(on));
    changed();
}

}  // namespace morlane
