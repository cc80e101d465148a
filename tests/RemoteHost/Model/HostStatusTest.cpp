/*
 * Checks how the host's many facts are reduced to one status, and how statuses, setup steps and
 * pairing states are named and compared. Rows start from a settled host and change a few facts,
 * often two that compete, so the expected status shows which rule comes first. Reordering the
 * rules in the resolver is what these rows are meant to catch.
 */
#include <gtest/gtest.h>

#include "RemoteHost/Model/HostStatus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using P = HostPermissionStatus;
using R = HostDisplayRefreshStatus;
using S = HostStatus;

// Paired, sharing wanted, screen recording granted, nothing else going on.
HostStatusInputs settled() {
    HostStatusInputs in;
    in.screenRecording = P::granted;
    in.phonePaired = true;
    in.wantsSharing = true;
    return in;
}

// A live connection is looked at first, then a waiting approval, and both outrank a denied screen
// permission. A missing phone or unwanted sharing outranks a pending capture approval.
TEST(HostStatus, TheFirstRuleThatAppliesDecides) {
    struct Case {
        const char* name;
        void (*adjust)(HostStatusInputs&);
        S expected;
    };
    // The first row fills the whole struct by position, so adding or moving a field in
    // HostStatusInputs means revisiting it. Even with a failed display refresh, a controlled
    // session is reported as controlling.
    const Case cases[] = {
        {"every fact true", [](HostStatusInputs& in) {
             in = {P::granted, true, true, true, true, true, true, true, true, true, true, true, R::failed};
         }, S::controlling},
        {"live without control, screen denied", [](HostStatusInputs& in) {
             // Denied permission alone would ask for screen recording; the live connection hides
             // that, and without control the status is viewing.
             in.connected = true;
             in.screenRecording = P::denied;
         }, S::viewing},
        {"approval request and pairing, screen denied", [](HostStatusInputs& in) {
             // Three statuses compete here, and the phone waiting for an answer wins over both
             // pairing and the missing permission.
             in.awaitingApproval = true;
             in.pairingInProgress = true;
             in.screenRecording = P::denied;
         }, S::approvalRequested},
        {"screen recording not yet known", [](HostStatusInputs& in) { in.screenRecording = P::unchecked; },
         S::needsScreenRecording},
        {"pairing while capture approval waits", [](HostStatusInputs& in) {
             // Pairing in progress is reported even though a capture approval is also waiting.
             in.pairingInProgress = true;
             in.captureApprovalPending = true;
         }, S::pairing},
        {"capture approval, no phone", [](HostStatusInputs& in) {
             in.captureApprovalPending = true;
             in.phonePaired = false;
         }, S::needsPhone},
        {"capture approval, sharing wanted", [](HostStatusInputs& in) { in.captureApprovalPending = true; },
         S::captureNeedsApproval},
        {"capture approval, sharing not wanted", [](HostStatusInputs& in) {
             // Capture approval only matters while sharing is wanted, so the row gives paused.
             in.captureApprovalPending = true;
             in.wantsSharing = false;
         }, S::paused},
        {"no phone", [](HostStatusInputs& in) { in.phonePaired = false; }, S::needsPhone},
        {"sharing not wanted", [](HostStatusInputs& in) { in.wantsSharing = false; }, S::paused},
        {"active, registered and reconnecting", [](HostStatusInputs& in) {
             // Registration beats reconnecting. The next row drops it, and the same reconnecting
             // flag then decides.
             in.active = true;
             in.hostRegistered = true;
             in.reconnecting = true;
         }, S::ready},
        {"active, reconnecting", [](HostStatusInputs& in) {
             in.active = true;
             in.reconnecting = true;
         }, S::reconnecting},
        {"active, neither", [](HostStatusInputs& in) { in.active = true; }, S::starting},
        {"start held back", [](HostStatusInputs& in) { in.autoStartSuppressed = true; }, S::unavailable},
        {"display refresh checking", [](HostStatusInputs& in) { in.displayRefresh = R::checking; }, S::starting},
        {"display refresh failed", [](HostStatusInputs& in) { in.displayRefresh = R::failed; }, S::unavailable},
        {"display refresh unavailable", [](HostStatusInputs& in) { in.displayRefresh = R::unavailable; },
         S::unavailable},
        {"display refresh denied alone", [](HostStatusInputs& in) { in.displayRefresh = R::permissionDenied; },
         S::starting},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so the facts set by one row do not reach the next.
        HostStatusInputs in = settled();
        c.adjust(in);
        EXPECT_EQ(resolveHostStatus(in), c.expected) << c.name << " gave " << rawValue(resolveHostStatus(in));
    }
}

// Titles are text for people, while the raw value is the plain identifier; changing one need not
// change the other.
TEST(HostStatus, TitlesNameThisComputer) {
    EXPECT_EQ(title(S::starting), "Getting ready…");
    EXPECT_EQ(title(S::viewing), "Your phone is viewing this computer");
    EXPECT_EQ(rawValue(S::approvalRequested), "approvalRequested");
}

// Raw numbers outside the known steps, here 4 and -1, give no step instead of an invalid enum
// value. The steps are also compared by order, so their sequence is part of the contract and not
// just their names.
TEST(HostSetupStep, RawValuesAndOrder) {
    EXPECT_FALSE(hostSetupStep(4));
    EXPECT_FALSE(hostSetupStep(-1));
    EXPECT_EQ(hostSetupStep(2), HostSetupStep::pairPhone);
    EXPECT_EQ(rawValue(HostSetupStep::done), 3);
    EXPECT_LT(HostSetupStep::accessibility, HostSetupStep::pairPhone);
}

// A shown code equals another only if both the text and the expiry match: the same code expiring
// at 101 instead of 100 is a different state. Comparing the kind alone would hide a renewed code.
TEST(HostPairingState, ShowingCodeComparesCodeAndExpiry) {
    using K = HostPairingState::Kind;
    EXPECT_NE(HostPairingState::showingCode("quillbox:a", 100), HostPairingState::showingCode("quillbox:a", 101));
    EXPECT_NE(HostPairingState::showingCode("quillbox:a", 100), HostPairingState::showingCode("quillbox:b", 100));
    EXPECT_EQ(HostPairingState::showingCode("quillbox:a", 100), HostPairingState::showingCode("quillbox:a", 100));
    EXPECT_EQ(HostPairingState::of(K::idle), HostPairingState::of(K::idle));
    EXPECT_NE(HostPairingState::of(K::idle), HostPairingState::of(K::expired));
}

}  // namespace
}  // namespace morlane
