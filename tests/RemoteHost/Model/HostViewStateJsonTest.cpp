/*
 * Checks that the host's view state survives being written to JSON and read back, and that
 * malformed state is refused. The round trip goes through toJson and hostViewStateFromJson and
 * relies on the struct's equality, so a field forgotten by either direction shows up as a
 * difference.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "RemoteHost/Model/HostViewStateJson.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// A snapshot the windows draw from, with every field the reader knows set away from its default,
// goes through the host's state line and back unchanged.
TEST(HostViewStateJson, TheStateLineReadsBackTheWindowsFields) {
    // A new field has to be given a value here that differs from its default. Left at the default
    // it would compare equal even if the JSON code dropped it.
    HostViewState s;
    s.macName = "desk";
    s.appListName = "morlane";
    s.screenRecording = HostPermissionStatus::denied;
    s.accessibility = HostPermissionStatus::granted;
    s.focusAccessibility = HostPermissionStatus::denied;
    s.screenRecordingSettingsOpened = true;
    s.accessibilitySettingsOpened = true;
    s.accessibilitySkipped = true;
    s.screenRecordingReason = "The X server lacks DAMAGE, needed to see the screen.";
    s.accessibilityReason = "The X server lacks XTEST, needed to click and type.";
    s.status = HostStatus::approvalRequested;
    s.setupStep = HostSetupStep::pairPhone;
    s.hasPairedPhone = true;
    s.pairingRequested = true;
    // The half second in the expiry is exact in a double, so a writer that rounded to whole
    // seconds would be caught.
    s.pairing = HostPairingState::showingCode("quillbox:e30=", 1'700'000'120.5);
    s.pairingComparisonCode = "123 456";
    s.pendingPairingPhoneName = "Phone";
    s.canBeginPairing = true;
    s.pairingRefusal = "Browser access is on. Stop it before pairing a phone.";
    s.allowControl = true;
    s.keepAwake = true;
    s.keepAwakePausedOnBattery = true;
    s.openAtLogin = true;
    s.consentPending = true;
    s.pausedUntil = 1'700'000'600;
    s.session = "route=relay";
    s.phoneName = "Your iPhone";
    s.availability = HostAvailabilityNote::locked;
    s.loginItem = HostBackgroundItemState::needsApproval;
    s.automaticRecovery = HostBackgroundItemState::unavailable;
    s.couchMode = true;
    s.crashLoopStopped = true;
    s.displays = {{7, "Screen 0"}};
    s.selectedDisplayID = 7;
    s.detail = "detail";
    s.pairingDeferred = true;
    s.serverRemovalPending = true;
    s.macOSMajor = 27;
    s.permissionsTurnedOffByUpdate = {HostSystemSettingsPane::accessibility};
    EXPECT_EQ(hostViewStateFromJson(toJson(s)), s);
    // The untouched default state must also come back equal, which covers values that are empty or
    // unset.
    EXPECT_EQ(hostViewStateFromJson(toJson(HostViewState{})), HostViewState{});
}

// The texts are well-formed JSON, so the refusal has to come from reading the state: an unknown
// step, an unknown pairing state, a string where a boolean belongs, and an array at the top. None
// of them may fall back to a default.
TEST(HostViewStateJson, UnknownWordsAndWrongTypesAreRefused) {
    for (const char* text : {R"({"setupStep":"later"})", R"({"pairing":{"state":"nearly"}})", R"({"allowControl":"yes"})",
                             R"([1])"}) {
        EXPECT_THROW(hostViewStateFromJson(parseJson(text)), std::invalid_argument) << text;
    }
}

}  // namespace
}  // namespace morlane
