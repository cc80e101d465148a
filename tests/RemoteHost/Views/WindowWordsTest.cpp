/*
 * Builds the settings window, the popover and the setup pages from a list of host states and fails
 * when a text in them matches a fixed word list. Each state is a filled-in base altered by a
 * lambda. For each window the texts are collected from the widget tree, repeats are dropped and
 * the rest go through one regular expression. A Qt application must exist before the first widget
 * is made.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QWidget>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostSettingsWindow.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"
#include "ViewsTestSupport.hpp"

// Every window drawn off screen over a spread of snapshots, its texts read from the widgets
// (labels, buttons, accessible names and descriptions, tool tips, titles): none names a place or
// product of the other platform.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The popover is handed this value instead of the real clock, so the states write their times as
// offsets from it and come out the same on each run.
constexpr double kNow = 800'000'000;  // a fixed wall time for the popover's rules

// Gives a finished setup with a paired phone and granted permissions, so a state lists only what
// differs. The change runs last and can override the values set here. Without one the
// std::function is empty, and calling it would throw, hence the test before the call.
HostViewState base(const std::function<void(HostViewState&)>& change = {}) {
    HostViewState s;
    s.macName = "desk";
    s.appListName = "morlane";
    s.setupStep = HostSetupStep::done;
    s.status = HostStatus::ready;
    s.hasPairedPhone = true;
    s.phoneName = "Ana's phone";
    s.screenRecording = HostPermissionStatus::granted;
    s.accessibility = HostPermissionStatus::granted;
    s.focusAccessibility = HostPermissionStatus::granted;
    s.chimeOnConnect = true;
    s.menuBarIconShown = true;
    s.displays = {{1, "Built-in"}, {2, "DP-1"}};
    s.selectedDisplayID = 1;
    s.captureScopes = {{"display", "Entire display"}, {"w1", "Window: xterm"}};
    s.selectedCaptureScopeID = "display";
    if (change) change(s);
    return s;
}

// The snapshots: each status and the conditions that bring their own lines.
std::vector<std::pair<const char*, HostViewState>> states() {
    using S = HostStatus;
    using B = HostBackgroundItemState;
    return {
        {"ready", base()},
        {"first launch", base([](HostViewState& s) {
             s.setupStep = HostSetupStep::screenRecording;
             s.status = S::needsScreenRecording;
             s.screenRecording = HostPermissionStatus::denied;
             s.accessibility = HostPermissionStatus::denied;
             s.focusAccessibility = HostPermissionStatus::denied;
             s.hasPairedPhone = false;
         })},
        {"pairing", base([](HostViewState& s) {
             s.setupStep = HostSetupStep::pairPhone;
             s.status = S::pairing;
             s.hasPairedPhone = false;
             s.pairing = HostPairingState::showingCode("ABCD-EFGH", kNow + 100);
         })},
        {"approval", base([](HostViewState& s) {
             s.status = S::approvalRequested;
             s.pairing = HostPairingState::of(HostPairingState::Kind::awaitingApproval);
             s.pairingComparisonCode = "123456";
             s.pendingPairingPhoneName = "Bea's phone";
         })},
        {"controlling with everything on", base([](HostViewState& s) {
             s.status = S::controlling;
             s.allowControl = true;
             s.session = "H.264 · 1280×800 · 30 fps";
             s.sessionStartedAt = kNow - 90;
             s.privacyCurtain = true;
             s.curtainStatus = "Couldn’t confirm the phone’s picture stayed clear, so the screen stayed visible.";
             s.allowBigText = true;
             s.bigTextStatus = "Big Text on · looks like 1280 × 800";
             s.lockWarning = HostLockWarning::lockedWhileSharing({});
             s.agentAlerts = true;
             s.agentAlertsStatus = "Listening on this computer only";
             s.compatibilityVideoEncoder = true;
             s.keepAwake = true;
             s.keepAwakePausedOnBattery = true;
             s.openAtLogin = true;
             s.loginItem = B::needsApproval;
             s.automaticRecovery = B::needsApproval;
         })},
        {"viewing a window in couch", base([](HostViewState& s) {
             s.status = S::viewing;
             s.couchMode = true;
             s.selectedCaptureScopeID = "w1";
             s.captureScopeViewOnly = true;
             s.accessibility = HostPermissionStatus::denied;
             s.availability = HostAvailabilityNote::displayAsleep;
         })},
        {"paused, icon hidden, login item unavailable", base([](HostViewState& s) {
             s.status = S::paused;
             s.pausedUntil = kNow + 600;
             s.menuBarIconShown = false;
             s.openAtLogin = true;
             s.loginItem = B::unavailable;
             s.automaticRecovery = B::unavailable;
             s.permissionsTurnedOffByUpdate = {HostSystemSettingsPane::screenRecording, HostSystemSettingsPane::accessibility};
             s.serverRemovalPending = true;
             s.serverRemovalMessage = "Room removal is pending. Sharing is off; retry from Server Data.";
             s.bigTextStatus = "Restoring normal size…";
         })},
        {"locked, needs a choice of content", base([](HostViewState& s) {
             s.status = S::unavailable;
             s.availability = HostAvailabilityNote::locked;
             s.captureScopeNeedsSelection = true;
             // Matches no id in the captureScopes of base(), unlike "display" and "w1", so the
             // windows are built with a selection that the list does not contain.
             s.selectedCaptureScopeID = "unavailable";
             s.crashLoopStopped = true;
         })},
    };
}

// Every text a person can read or hear from `root` and its children.
std::vector<std::string> textsOf(QWidget& root) {
    std::vector<std::string> out;
    const auto add = [&](const QString& text) {
        if (!text.isEmpty()) out.push_back(text.toStdString());
    };
    // findChildren() returns descendants at every depth but not the widget it is called on, so the
    // root goes in first; without it the window's own title would be missed. Hidden widgets are
    // returned as well, so their texts are checked too.
    std::vector<QWidget*> all{&root};
    for (auto* child : root.findChildren<QWidget*>()) all.push_back(child);
    for (auto* w : all) {
        add(w->windowTitle());
        add(w->accessibleName());
        add(w->accessibleDescription());
        add(w->toolTip());
        // The casts accept subclasses: a check box or a push button is a QAbstractButton. From an
        // edit only the placeholder is taken, not its content.
        if (auto* label = qobject_cast<QLabel*>(w)) add(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text());
        if (auto* edit = qobject_cast<QLineEdit*>(w)) add(edit->placeholderText());
    }
    return out;
}

// The words of the other platform, as whole words.
const QRegularExpression& otherPlatform() {
    // Built on the first call and kept for the later ones. The match is case-sensitive and needs
    // word boundaries: "Mac" is found in "your Mac" but not in "Machine", and "Spaces" is caught
    // while "spaces" passes.
    static const QRegularExpression words(
        QStringLiteral("\\b(Mac|Macs|macOS|Mac’s|Mac's|System Settings|System Preferences|Spaces|FileVault|Applications|"
                       "Finder|Dock|Keychain|Login Items|menu bar|app bundle|Launchpad|iCloud)\\b"));
    return words;
}

void expectPlatformWords(QWidget& window, const std::string& where) {
    std::set<std::string> seen;
    for (const auto& text : textsOf(window)) {
        // insert() reports false when the text was already in the set, so a label repeated on
        // several widgets is reported once per window.
        if (!seen.insert(text).second) continue;
        const auto match = otherPlatform().match(QString::fromStdString(text));
        EXPECT_FALSE(match.hasMatch()) << where << ": \"" << text << "\" says " << match.captured(0).toStdString();
    }
    // Guards against an empty pass: with no texts collected, the loop above would have nothing to
    // object to.
    EXPECT_FALSE(seen.empty()) << where << " shows no text at all";
}

// Eight states, each drawn as one settings window, one popover and four setup pages, make 48
// windows.
TEST(WindowWords, EveryWindowSpeaksOfThisPlatform) {
    // Comes first because Qt can't create a widget without an application object.
    testing::offscreenApplication();
    const HostActions actions = HostActions::recording([](const Json&) {});
    for (const auto& [name, state] : states()) {
        SCOPED_TRACE(name);
        {
            // Declared before the window so that it is destroyed after it; the executor further
            // down is placed the same way.
            MemoryDefaults defaults;
            HostSettingsWindow settings(state, actions, defaults);
            expectPlatformWords(settings, std::string("Settings, ") + name);
        }
        {
            HostPopoverView popover(state, actions, kNow);
            expectPlatformWords(popover, std::string("popover, ") + name);
        }
        // The page is passed beside the state, so each page is drawn even when the state's
        // setupStep is a different one.
        for (const auto page : {HostSetupPage::hello, HostSetupPage::permissions, HostSetupPage::pair, HostSetupPage::ready}) {
            ManualExecutor executor;
            HostSetupWindow setup(state, page, actions, executor, true);
            // The function needs its qualified name because the loop's own name, the state's
            // label, hides it.
            expectPlatformWords(setup, std::string("setup page ") + std::string(morlane::name(page)) + ", " + name);
        }
    }
}

}  // namespace
}  // namespace morlane
