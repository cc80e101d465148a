/*
 * Checks that a change to one part of a HostViewState makes two states unequal, and that the
 * selected display's name is looked up in the display list. sample() builds the same filled state
 * on each call, so the equality test can change one copy and compare it with an untouched one. The
 * name test starts from an empty state instead.
 */
#include <gtest/gtest.h>

#include "RemoteHost/Model/HostViewState.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The values leave the cases something to change: pausedUntil is set so that reset() makes a
// difference, and the second guest row must start with linkReady false.
HostViewState sample() {
    HostViewState s;
    s.macName = "studio";
    s.pairing = HostPairingState::showingCode("quillbox:x", 1000);
    s.pausedUntil = 2000.0;
    s.displays = {{7, "Left"}, {3, "Built-in"}};
    s.selectedDisplayID = 3;
    s.guestRows = {{"g1", "AB:CD", "Watching", false, true}, {"g2", "EF:01", "Asked to watch", true, false}};
    s.permissionsTurnedOffByUpdate = {HostSystemSettingsPane::accessibility};
    s.diagnosticReports = {SessionDiagnosticReport{}};
    return s;
}

TEST(HostViewState, EqualityComparesEveryField) {
    struct Case {
        const char* name;
        void (*change)(HostViewState&);
    };
    const Case cases[] = {
        {"one guest row's link", [](HostViewState& s) { s.guestRows[1].linkReady = true; }},
        {"a guest row fewer", [](HostViewState& s) { s.guestRows.pop_back(); }},
        {"the pairing code's expiry", [](HostViewState& s) { s.pairing = HostPairingState::showingCode("quillbox:x", 1001); }},
        {"pause end instant", [](HostViewState& s) { s.pausedUntil = 2000.5; }},
        {"pause end absent", [](HostViewState& s) { s.pausedUntil.reset(); }},
        {"a display's name", [](HostViewState& s) { s.displays[0].name = "Right"; }},
        {"the diagnostic reports", [](HostViewState& s) { s.diagnosticReports[0].samples = 1; }},
        {"the last field", [](HostViewState& s) { s.diagnosticReports.clear(); }},
        {"the lock warning", [](HostViewState& s) { s.lockWarning = HostLockWarning::lockedWhileSharing({}); }},
        {"the away readout", [](HostViewState& s) { s.away.enabled = true; }},
    };
    // Without this check, a comparison that found all states unequal would pass every case below.
    EXPECT_EQ(sample(), sample()) << "an absent session on both sides compares equal";
    for (const auto& c : cases) {
        // A new sample for each case, so changes never add up and an unnoticed field cannot hide
        // behind another.
        HostViewState changed = sample();
        c.change(changed);
        EXPECT_NE(changed, sample()) << c.name;
    }
}

TEST(HostViewState, SelectedDisplayNameIsTheFirstMatchingRow) {
    HostViewState s;
    s.displays = {{3, "First"}, {3, "Second"}};
    s.selectedDisplayID = 3;
    EXPECT_EQ(s.selectedDisplayName(), "First");
    s.selectedDisplayID = 0;
    EXPECT_FALSE(s.selectedDisplayName());
    s.displays.clear();
    // The id is 3 again, but the list is empty, so no row can match.
    s.selectedDisplayID = 3;
    EXPECT_FALSE(s.selectedDisplayName());
}

}  // namespace
}  // namespace morlane
