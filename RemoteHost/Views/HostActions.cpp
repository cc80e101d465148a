/*
 * Builds a HostActions whose callbacks report themselves as JSON objects instead of acting on a
 * host. Two small makers cover the fields with no argument and those with one plain argument; the
 * fields whose arguments need converting or naming have their own lambdas. All of them hand their
 * object to one shared function, synchronously and on the caller's thread.
 */
#include "RemoteHost/Views/HostActions.hpp"

#include <memory>

namespace morlane {

HostActions HostActions::recording(std::function<void(const Json&)> record) {
    // One shared copy of the function serves all the callbacks, so state it keeps stays common
    // even when the HostActions value is copied. It must not be empty: calling an empty
    // std::function throws.
    auto sink = std::make_shared<std::function<void(const Json&)>>(std::move(record));
    // The name is kept as a bare pointer, so it has to outlive the callbacks; the string literals
    // below do.
    auto plain = [sink](const char* name) { return [sink, name] { (*sink)(Json{{"call", name}}); }; };
    // The generic parameter takes the type of the field it is assigned to, so the JSON value is a
    // boolean for a Flag, a string for a Text and a number for selectDisplay. setKeepAwake(true)
    // records {"call": "setKeepAwake", "value": true}.
    auto valued = [sink](const char* name) {
        return [sink, name](auto value) { (*sink)(Json{{"call", name}, {"value", value}}); };
    };
    HostActions a;
    // The pane is recorded as text; whatever is not screenRecording is reported as
    // "accessibility".
    a.openSystemSettings = [sink](HostSystemSettingsPane pane) {
        (*sink)(Json{{"call", "openSystemSettings"},
                     {"value", pane == HostSystemSettingsPane::screenRecording ? "screenRecording" : "accessibility"}});
    };
    a.relaunch = plain("relaunch");
    a.skipAccessibility = plain("skipAccessibility");
    a.skipPairing = plain("skipPairing");
    a.beginPairing = plain("beginPairing");
    a.setServiceAddress = valued("setServiceAddress");
    a.approvePhone = plain("approvePhone");
    a.declinePhone = plain("declinePhone");
    a.copyPairingCode = plain("copyPairingCode");
    a.cancelPairing = plain("cancelPairing");
    a.finishSetup = plain("finishSetup");
    a.pairNewPhone = plain("pairNewPhone");
    a.removePhone = plain("removePhone");
    a.removeServerRoom = plain("removeServerRoom");
    a.stopSharing = plain("stopSharing");
    a.pauseSharing = plain("pauseSharing");
    a.resumeSharing = plain("resumeSharing");
    a.setAllowControl = valued("setAllowControl");
    a.setKeepAwake = valued("setKeepAwake");
    a.setChimeOnConnect = valued("setChimeOnConnect");
    a.setLocalOnly = valued("setLocalOnly");
    a.setAllowSystemAudio = valued("setAllowSystemAudio");
    a.setOpenAtLogin = valued("setOpenAtLogin");
    // Two flags would be ambiguous under one "value", so each goes under its own key.
    a.confirmBackgroundChoices = [sink](bool openAtLogin, bool keepAwake) {
        (*sink)(Json{{"call", "confirmBackgroundChoices"}, {"openAtLogin", openAtLogin}, {"keepAwake", keepAwake}});
    };
    a.setAutomaticRecovery = valued("setAutomaticRecovery");
    a.openLoginItems = plain("openLoginItems");
    a.setPrivacyCurtain = valued("setPrivacyCurtain");
    a.setAllowBigText = valued("setAllowBigText");
    a.restoreNormalSize = plain("restoreNormalSize");
    a.setAwayMode = valued("setAwayMode");
    a.coverNow = plain("coverNow");
    a.dismissLockWarning = plain("dismissLockWarning");
    a.openLockScreenSettings = plain("openLockScreenSettings");
    a.setAgentAlerts = valued("setAgentAlerts");
    a.copyAgentHookSetup = plain("copyAgentHookSetup");
    a.resetAgentAlertLink = plain("resetAgentAlertLink");
    a.copyDiagnostics = plain("copyDiagnostics");
    // The identifier is recorded as its uppercase text.
    a.deleteDiagnosticReport = [sink](const Uuid& id) {
        (*sink)(Json{{"call", "deleteDiagnosticReport"}, {"value", id.uppercaseString()}});
    };
    a.setCompatibilityVideoEncoder = valued("setCompatibilityVideoEncoder");
    a.setNewestFrameWins = valued("setNewestFrameWins");
    a.selectDisplay = valued("selectDisplay");
    a.refreshCaptureScopes = plain("refreshCaptureScopes");
    a.createGuestLink = plain("createGuestLink");
    a.copyGuestLink = valued("copyGuestLink");
    a.approveGuest = valued("approveGuest");
    a.revokeGuest = valued("revokeGuest");
    a.selectCaptureScope = valued("selectCaptureScope");
    a.setMenuBarIconShown = valued("setMenuBarIconShown");
    a.openSetup = plain("openSetup");
    a.openSettings = plain("openSettings");
    a.quit = plain("quit");
    return a;
}

}  // namespace morlane
