#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Away/AwayModeMachine.hpp"
#include "RemoteHost/Away/HostAwayCopy.hpp"
#include "RemoteHost/Capture/HostCaptureScope.hpp"
#include "RemoteHost/Model/HostPreferences.hpp"
#include "Foundation/Json.hpp"
#include "RemoteHost/Model/HostStatus.hpp"
#include "RemoteShared/Diagnostics/SessionDiagnosticReport.hpp"

namespace morlane {

// One row of the display picker.
struct HostDisplayOption {
    std::uint32_t id = 0;
    std::string name;
    bool operator==(const HostDisplayOption&) const = default;
};

// One guest viewer as Settings lists it.
struct HostGuestRow {
    std::string id;
    std::string fingerprint;
    std::string status;
    bool pending = false;
    bool linkReady = false;
    bool operator==(const HostGuestRow&) const = default;
};

// The one value every window draws from, built by the model on request. Equality compares every
// field in declaration order; dates (wall seconds) by instant, lists element by element.
struct HostViewState {
    std::string macName;
    std::string appListName;
    HostPermissionStatus screenRecording = HostPermissionStatus::unchecked;
    HostPermissionStatus accessibility = HostPermissionStatus::unchecked;
    HostPermissionStatus focusAccessibility = HostPermissionStatus::unchecked;
    // Why the desktop denies a grant (a missing display extension, a Wayland session); none while
    // granted or unknown. Shown in place of the settings steps, which this desktop does not have.
    std::optional<std::string> screenRecordingReason;
    std::optional<std::string> accessibilityReason;
    bool screenRecordingSettingsOpened = false;
    bool accessibilitySettingsOpened = false;
    bool accessibilitySkipped = false;
    HostStatus status = HostStatus::starting;
    HostSetupStep setupStep = HostSetupStep::screenRecording;
    bool hasPairedPhone = false;
    bool pairingRequested = false;
    HostPairingState pairing;
    std::optional<std::string> pairingComparisonCode;
    std::optional<std::string> pendingPairingPhoneName;
    bool canBeginPairing = false;
    // Why the model refused the last request for a code, while that reason holds (a browser
    // viewing the computer); none otherwise.
    std::optional<std::string> pairingRefusal;
    bool allowControl = false;
    bool keepAwake = false;
    bool keepAwakePausedOnBattery = false;
    bool openAtLogin = false;
    bool consentPending = false;
    bool chimeOnConnect = false;
    std::optional<std::string> wakeHelperHostID;
    std::optional<std::string> wakeOwnerPairID;
    bool localOnly = false;
    bool allowSystemAudio = false;
    std::optional<double> pausedUntil;
    // The coordinator's one-line session diagnostics while a phone watches.
    std::optional<std::string> session;
    std::optional<double> sessionStartedAt;
    std::string phoneName;
    std::optional<HostAvailabilityNote> availability;
    HostBackgroundItemState loginItem = HostBackgroundItemState::off;
    HostBackgroundItemState automaticRecovery = HostBackgroundItemState::off;
    bool privacyCurtain = false;
    std::optional<std::string> curtainStatus;
    bool couchMode = false;
    bool awayMode = false;
    bool awayIntroShown = false;
    HostAwayReadout away;
    std::optional<HostLockWarning> lockWarning;
    bool agentAlerts = false;
    std::optional<std::string> agentAlertsStatus;
    bool compatibilityVideoEncoder = false;
    bool newestFrameWins = false;
    bool crashLoopStopped = false;
    std::vector<HostDisplayOption> displays;
    std::uint32_t selectedDisplayID = 0;
    std::vector<HostCaptureScopeOption> captureScopes;
    std::string selectedCaptureScopeID;
    bool captureScopeViewOnly = false;
    bool captureScopeNeedsSelection = false;
    bool guestViewingAvailable = false;
    std::vector<HostGuestRow> guestRows;
    std::optional<std::string> guestMessage;
    std::optional<std::string> detail;
    bool pairingDeferred = false;
    bool serverRemovalBusy = false;
    bool serverRemovalPending = false;
    std::optional<std::string> serverRemovalMessage;
    std::optional<std::string> localPairRemovalMessage;
    bool allowBigText = false;
    std::optional<std::string> bigTextStatus;
    int macOSMajor = 0;
    bool menuBarIconShown = false;
    std::vector<HostSystemSettingsPane> permissionsTurnedOffByUpdate;
    std::vector<SessionDiagnosticReport> diagnosticReports;

    // The name of the first listed display with the selected id; none when none has it.
    std::optional<std::string> selectedDisplayName() const {
        for (const auto& display : displays)
            if (display.id == selectedDisplayID) return display.name;
        return std::nullopt;
    }

    bool operator==(const HostViewState&) const = default;
};

// The snapshot as one JSON object keyed by its field names; enumerations by their case names,
// absent values as null, dates as wall seconds.
Json toJson(const HostViewState& state);

}  // namespace morlane
