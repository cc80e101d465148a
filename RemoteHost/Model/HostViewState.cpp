/*
 * Turns a host view snapshot into one JSON object. toJson builds the nested parts first (pairing,
 * lists, away, lock warning), then assigns the outer keys. The word helpers give enumerators their
 * text and orNull writes an explicit null for an empty optional, so the outer object has the same
 * keys whatever the state. hostViewStateFromJson looks for many of the same keys and words, so
 * renaming one means changing both sides.
 */
#include "RemoteHost/Model/HostViewState.hpp"

namespace morlane {

namespace {

// These words have to equal the table in permissionWord; a word changed only here makes caseNamed
// throw when the snapshot is read back.
const char* word(HostPermissionStatus status) {
    switch (status) {
        case HostPermissionStatus::unchecked: return "unchecked";
        case HostPermissionStatus::granted: return "granted";
        case HostPermissionStatus::denied: return "denied";
    }
    // Reached only when the value matches no case. With no default in the switch, a compiler that
    // warns about unhandled enumerators can point out one added later.
    return "";
}

const char* word(HostBackgroundItemState state) {
    switch (state) {
        case HostBackgroundItemState::on: return "on";
        case HostBackgroundItemState::off: return "off";
        case HostBackgroundItemState::needsApproval: return "needsApproval";
        case HostBackgroundItemState::unavailable: return "unavailable";
    }
    return "";
}

// A two-way choice: a third pane would come out as "accessibility" until it gets its own branch
// here and in paneWord.
const char* word(HostSystemSettingsPane pane) {
    return pane == HostSystemSettingsPane::screenRecording ? "screenRecording" : "accessibility";
}

const char* word(HostAwayReadout::Phase phase) {
    using P = HostAwayReadout::Phase;
    switch (phase) {
        case P::off: return "off";
        case P::armed: return "armed";
        case P::covered: return "covered";
        case P::locking: return "locking";
        case P::lockFailed: return "lockFailed";
    }
    return "";
}

// Suits types Json can be built from directly, here texts and numbers. An enumeration needs its
// word looked up first, which is why availability does not go through it.
template <class T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Counts from the system clock's epoch, 1970, keeping the fraction. Only the lock warning uses it,
// and the reader takes that number on the same base; the snapshot's other dates are already plain
// seconds and are written unchanged.
double wallSeconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

Json toJson(const HostViewState& v) {
    Json pairing{{"state", name(v.pairing.kind)}};
    // Other states send just the word, such as {"state": "idle"}, and the reader then keeps its
    // default code and expiry.
    if (v.pairing.kind == HostPairingState::Kind::showingCode) {
        pairing["code"] = v.pairing.code;
        pairing["expires"] = v.pairing.expires;
    }
    // Starting from an explicit array makes an empty list come out as []; a default Json would
    // stay null when the loop pushes nothing.
    Json displays = Json::array();
    for (const auto& d : v.displays) displays.push_back({{"id", d.id}, {"name", d.name}});
    Json scopes = Json::array();
    for (const auto& s : v.captureScopes) scopes.push_back({{"id", s.id}, {"name", s.name}});
    Json guests = Json::array();
    for (const auto& g : v.guestRows)
        guests.push_back({{"id", g.id}, {"fingerprint", g.fingerprint}, {"status", g.status}, {"pending", g.pending},
                          {"linkReady", g.linkReady}});
    Json panes = Json::array();
    for (auto pane : v.permissionsTurnedOffByUpdate) panes.push_back(word(pane));
    Json reports = Json::array();
    for (const auto& report : v.diagnosticReports) reports.push_back(report.toJson());
    Json away{{"available", v.away.available}, {"enabled", v.away.enabled}, {"phase", word(v.away.phase)}};
    // Stays null without a warning; the reader skips a lockWarning that is not an object.
    Json lockWarning = nullptr;
    if (v.lockWarning)
        lockWarning = {{"case", v.lockWarning->kind == HostLockWarning::Case::lockedWhileSharing ? "lockedWhileSharing"
                                                                                             : "screenSaverLocked"},
                       {"at", wallSeconds(v.lockWarning->at)}};

    Json json = Json::object();
    json["macName"] = v.macName;
    json["appListName"] = v.appListName;
    json["screenRecording"] = word(v.screenRecording);
    json["accessibility"] = word(v.accessibility);
    json["focusAccessibility"] = word(v.focusAccessibility);
    json["screenRecordingReason"] = orNull(v.screenRecordingReason);
    json["accessibilityReason"] = orNull(v.accessibilityReason);
    json["screenRecordingSettingsOpened"] = v.screenRecordingSettingsOpened;
    json["accessibilitySettingsOpened"] = v.accessibilitySettingsOpened;
    json["accessibilitySkipped"] = v.accessibilitySkipped;
    json["status"] = rawValue(v.status);
    // Derived from status for display. The reader takes the status word alone, so a title can be
    // reworded without breaking a read.
    json["statusTitle"] = title(v.status);
    json["setupStep"] = name(v.setupStep);
    json["hasPairedPhone"] = v.hasPairedPhone;
    json["pairingRequested"] = v.pairingRequested;
    json["pairing"] = pairing;
    json["pairingComparisonCode"] = orNull(v.pairingComparisonCode);
    json["pendingPairingPhoneName"] = orNull(v.pendingPairingPhoneName);
    json["canBeginPairing"] = v.canBeginPairing;
    json["pairingRefusal"] = orNull(v.pairingRefusal);
    json["allowControl"] = v.allowControl;
    json["keepAwake"] = v.keepAwake;
    json["keepAwakePausedOnBattery"] = v.keepAwakePausedOnBattery;
    json["openAtLogin"] = v.openAtLogin;
    json["consentPending"] = v.consentPending;
    json["chimeOnConnect"] = v.chimeOnConnect;
    json["wakeHelperHostID"] = orNull(v.wakeHelperHostID);
    json["wakeOwnerPairID"] = orNull(v.wakeOwnerPairID);
    json["localOnly"] = v.localOnly;
    json["allowSystemAudio"] = v.allowSystemAudio;
    json["pausedUntil"] = orNull(v.pausedUntil);
    json["session"] = orNull(v.session);
    json["sessionStartedAt"] = orNull(v.sessionStartedAt);
    json["phoneName"] = v.phoneName;
    json["availability"] = v.availability ? Json(rawValue(*v.availability)) : Json(nullptr);
    json["loginItem"] = word(v.loginItem);
    json["automaticRecovery"] = word(v.automaticRecovery);
    json["privacyCurtain"] = v.privacyCurtain;
    json["curtainStatus"] = orNull(v.curtainStatus);
    json["couchMode"] = v.couchMode;
    json["awayMode"] = v.awayMode;
    json["awayIntroShown"] = v.awayIntroShown;
    json["away"] = away;
    json["lockWarning"] = lockWarning;
    json["agentAlerts"] = v.agentAlerts;
    json["agentAlertsStatus"] = orNull(v.agentAlertsStatus);
    json["compatibilityVideoEncoder"] = v.compatibilityVideoEncoder;
    json["newestFrameWins"] = v.newestFrameWins;
    json["crashLoopStopped"] = v.crashLoopStopped;
    json["displays"] = displays;
    json["selectedDisplayID"] = v.selectedDisplayID;
    // Looked up by selectedDisplayID: with ids 1 and 2 listed and 3 selected this is null, while
    // the id is still sent as 3.
    json["selectedDisplayName"] = orNull(v.selectedDisplayName());
    json["captureScopes"] = scopes;
    json["selectedCaptureScopeID"] = v.selectedCaptureScopeID;
    json["captureScopeViewOnly"] = v.captureScopeViewOnly;
    json["captureScopeNeedsSelection"] = v.captureScopeNeedsSelection;
    json["guestViewingAvailable"] = v.guestViewingAvailable;
    json["guestRows"] = guests;
    json["guestMessage"] = orNull(v.guestMessage);
    json["detail"] = orNull(v.detail);
    json["pairingDeferred"] = v.pairingDeferred;
    json["serverRemovalBusy"] = v.serverRemovalBusy;
    json["serverRemovalPending"] = v.serverRemovalPending;
    json["serverRemovalMessage"] = orNull(v.serverRemovalMessage);
    json["localPairRemovalMessage"] = orNull(v.localPairRemovalMessage);
    json["allowBigText"] = v.allowBigText;
    json["bigTextStatus"] = orNull(v.bigTextStatus);
    json["macOSMajor"] = v.macOSMajor;
    json["menuBarIconShown"] = v.menuBarIconShown;
    json["permissionsTurnedOffByUpdate"] = panes;
    json["diagnosticReports"] = reports;
    return json;
}

}  // namespace morlane
