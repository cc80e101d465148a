/*
 * Drives a RemoteHostModel through ModelHarness, whose defaults, probes, desktop, display listing,
 * clipboard, services and clock are set by the tests. Stored settings, the stored phone and the
 * probes go in before build(), because the model reads them while it is constructed;
 * listDisplays() then answers the listing that construction asked for, and only with a display can
 * sharing start. Time moves through advance(), while run() lets queued work finish. Outcomes are
 * read from the model itself, from the coordinator behind t.h.c(), from the stored defaults and
 * from the services' journal, which records side effects in order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ModelTestSupport.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

using Event = RemoteHostModel::AvailabilityEvent;

// Matches a whole entry, not a part of one, so callers have to give the complete text of an event.
bool contains(const Journal& journal, const std::string& word) {
    return std::find(journal.begin(), journal.end(), word) != journal.end();
}

// The capture-health messages the phone was sent, oldest first.
std::vector<RemoteAction> captureMessages(ModelHarness& t) {
    std::vector<RemoteAction> out;
    // Without an engine made there is no media to ask for packets. Returning an empty list lets
    // callers take a baseline count before a phone connects, or without one at all.
    if (t.h.engine->made.empty()) return out;
    for (const auto& packet : t.h.media().packets()) {
        if (packet.action.action == "capture") out.push_back(packet.action);
    }
    return out;
}

// Keeps only the texts, in the log's order, so checks do not depend on the other fields of an
// entry.
std::vector<std::string> eventTexts(RemoteHostModel& model) {
    std::vector<std::string> out;
    for (const auto& entry : model.events().entries()) out.push_back(entry.message);
    return out;
}

TEST(RemoteHostModelSettings, ReadsTheStoredSettingsAtConstruction) {
    ModelHarness t;
    t.defaults.set("captureScopeRequiresSelection", true);
    // No phone is stored in this harness, and the stored true does not survive construction: both
    // the model and the stored value end up false.
    t.defaults.set("sharingEnabled", true);
    t.defaults.set("allowControl", false);
    auto& m = t.build();
    EXPECT_FALSE(m.wantsSharing());
    EXPECT_EQ(t.defaults.boolValue("sharingEnabled"), false) << "rewritten whatever it held";
    EXPECT_TRUE(m.captureScopeNeedsSelection());
    EXPECT_TRUE(m.consentPending()) << "no consent version stored";
    EXPECT_FALSE(m.allowControl());
    EXPECT_TRUE(m.chimeOnConnect()) << "registered default";
}

TEST(RemoteHostModelSettings, AScreenLockedAtLaunchIsHandledAsALock) {
    ModelHarness t;
    // Set before build() and with no lock event sent, so the model has to ask the desktop for its
    // state during construction instead of waiting for an event.
    t.desktop->state.locked = true;
    auto& m = t.build();
    EXPECT_TRUE(m.screenLocked());
    EXPECT_EQ(m.unavailableReason(), HostAvailabilityNote::locked);
}

TEST(RemoteHostModelHooks, AnswerTheirNeutralValueOnceTheModelIsGone) {
    auto probes = std::make_shared<FakeProbes>();
    // An empty weak_ptr locks to null just as one does whose model was destroyed, so each hook
    // takes its path without a model from the first call.
    std::weak_ptr<RemoteHostModel> gone;
    const auto hooks = RemoteHostModel::makeHooks(gone, probes);
    EXPECT_FALSE(hooks.browserCanAcquire());
    hooks.browserRunningChanged();  // reaches no model
    EXPECT_FALSE(hooks.startAllowed());
    EXPECT_FALSE(hooks.shareBlocker()) << "preflight passes: no blocker";
    // The hooks share this probes object, so the change is seen at the next call. The share
    // blocker can therefore still answer when there is no model to ask.
    probes->screen = false;
    EXPECT_EQ(hooks.shareBlocker(), MacShareBlocker{MacShareBlocker::Case::screenRecordingOff}) << "from the preflight alone";
    EXPECT_FALSE(hooks.curtainOwnsScreenChange());
    EXPECT_FALSE(hooks.pointerTelemetrySend(RemoteAction{}));
    EXPECT_TRUE(hooks.captureShowsCursor());
    hooks.pointerTelemetrySetsCursor(false);  // reaches no capture
    // The actions do nothing (and do not crash).
    hooks.backgroundChanged();
    hooks.batteryChanged();
    hooks.authenticated();
    hooks.ended();
    hooks.control(Bytes{});
    hooks.causalRecovery();
    hooks.causalContext(InputCausalEnvelope{});
    hooks.causalInput(InputCausalEnvelope{}, std::nullopt);
    hooks.causalRejected(RemoteAction{});
    hooks.coordinatorChanged(RemoteCoordinator::Published::status);
    hooks.networkPathChanged();
    hooks.guestAuthorityEnded();
    hooks.curtainLocalLift();
}

TEST(RemoteHostModelHooks, StartAllowedAndShareBlockerFollowTheModel) {
    ModelHarness t;
    auto& m = t.build();
    const auto hooks = RemoteHostModel::makeHooks(t.model, t.probes);
    EXPECT_TRUE(hooks.startAllowed());
    EXPECT_FALSE(hooks.shareBlocker());
    t.listDisplays();
    // The screen probe still passes here, so the blocker can come only from the model's own
    // approval state. That is why the case is screenRecordingApproval and not screenRecordingOff.
    m.captureNeedsApproval();
    EXPECT_EQ(hooks.shareBlocker(), MacShareBlocker{MacShareBlocker::Case::screenRecordingApproval});
    // The model already read the store successfully when it was built, so the failure shows only
    // after the record is loaded again. An unreadable store counts as a possible removal and
    // forbids starting.
    t.removalStore->failReads = true;
    m.loadPendingServerRemoval();
    EXPECT_FALSE(hooks.startAllowed()) << "a removal may be pending";
}

// A browser may view only while a whole display is the capture scope, no phone session runs and
// away mode leaves the owner present.
TEST(RemoteHostModelHooks, ABrowserMayViewOnlyAWholeDisplay) {
    ModelHarness t;
    auto& m = t.build();
    const auto hooks = RemoteHostModel::makeHooks(t.model, t.probes);
    // With no phone stored, nothing shares. This rules out a phone session as the cause of the
    // refusals below, leaving the capture scope.
    ASSERT_FALSE(m.active());
    EXPECT_TRUE(hooks.browserCanAcquire());
    for (const auto kind : {CaptureScopeFrame::Kind::window, CaptureScopeFrame::Kind::application}) {
        m.setCaptureScopeKind(kind);
        EXPECT_FALSE(hooks.browserCanAcquire()) << "one window or application shared";
    }
    // Going back to a whole display allows browsers again, so the hook follows the current scope
    // and does not remember an earlier refusal.
    m.setCaptureScopeKind(CaptureScopeFrame::Kind::display);
    EXPECT_TRUE(hooks.browserCanAcquire());
}

// With a paired phone and displays, sharing starts on its own.
struct Sharing : ModelHarness {
    // The order matters: the phone must be stored before build() reads it, and listDisplays() can
    // answer only a listing that build() has already requested.
    Sharing() {
        h.storePaired();
        build();
        listDisplays();
    }
};

TEST(RemoteHostModelLifecycle, StartsWhenPairedPermittedAndADisplayExists) {
    Sharing t;
    EXPECT_TRUE(t.m().active());
    EXPECT_EQ(t.m().selected(), 1u) << "the main display";
    EXPECT_FALSE(t.h.c().stopped());
}

// While a browser views, the phone's sharing waits; it starts once the browser session ends.
TEST(RemoteHostModelLifecycle, SharingWaitsWhileABrowserViews) {
    ModelHarness t;
    t.h.storePaired();
    *t.services.browserLive = true;
    t.build();
    t.listDisplays();
    EXPECT_FALSE(t.m().active());
    EXPECT_TRUE(t.h.c().stopped());
    *t.services.browserLive = false;
    // The displays, left unlisted while the browser viewed, are listed now.
    RemoteHostModel::makeHooks(t.model, nullptr).browserRunningChanged();
    t.listDisplays();
    EXPECT_TRUE(t.m().active());
    EXPECT_FALSE(t.h.c().stopped());
}

TEST(RemoteHostModelLifecycle, ListensOnceWithoutScreenAccess) {
    ModelHarness t;
    t.h.storePaired();
    t.probes->screen = false;
    auto& m = t.build();
    EXPECT_TRUE(m.listeningWithoutSharing());
    EXPECT_FALSE(m.active());
    // Listening already opened a connection, so the check compares against this count and not
    // against zero.
    const auto connects = t.h.cloud->connects.size();
    m.reconcileSharing();
    EXPECT_EQ(t.h.cloud->connects.size(), connects) << "a second reconcile does not start it again";
    EXPECT_TRUE(contains(eventTexts(m), "Listening without Screen Recording so the phone can be told why"));
}

TEST(RemoteHostModelLifecycle, GivesUpOnlyWhenTheCoordinatorStoppedAndHoldsNothing) {
    // Each row fills the run flags by position. Going by the rows, they mean stopped, retry
    // pending, registered, session live and awaiting approval. The connecting row has all five
    // false and still has not given up, so the absence of activity is not enough: the stopped flag
    // has to be set.
    struct Case {
        const char* state;
        HostCoordinatorRun run;
        bool gaveUp;
    };
    const Case cases[] = {
        {"connecting", {false, false, false, false, false}, false},
        {"registered", {false, false, true, false, false}, false},
        {"waiting to retry", {false, true, false, false, false}, false},
        {"session live", {false, false, true, true, false}, false},
        {"awaiting the owner's approval", {false, false, true, false, true}, false},
        {"stopped", {true, false, false, false, false}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run.gaveUp(), c.gaveUp) << c.state;

    // The same judgement on a live coordinator: one that failed keeps no sharing going, even
    // when the failure's text reads like work in progress.
    Sharing t;
    RemoteHostModel& m = t.m();
    // A dropped connection leaves the coordinator with a retry pending, which counts as work in
    // progress. The fail() further down ends the run for good, and only that takes sharing down.
    t.h.cloud->drop("tls");
    t.h.run();
    EXPECT_TRUE(t.h.c().retryPending());
    EXPECT_TRUE(m.active()) << "a retry is work in progress";
    t.h.c().fail("Connecting to the service failed: certificate expired");
    t.h.run();
    EXPECT_FALSE(m.active());
    // Giving up also suppresses automatic starts; a paired phone and a listed display would
    // otherwise be reason enough to start again.
    EXPECT_TRUE(m.autoStart().suppressed);
    EXPECT_EQ(m.detail(), "Connecting to the service failed: certificate expired");
}

TEST(RemoteHostModelAvailability, EachEventWithAndWithoutAPhone) {
    // One row pairs the event that takes the owner away with the one that brings them back.
    // Display sleep is the exception among them: it has no note and no log line, and sharing goes
    // on.
    struct Case {
        Event leave;
        Event back;
        std::optional<HostAvailabilityNote> note;
        const char* logged;  // the availability line, when one is written
        bool stops;          // sharing stops: at once without a phone, 0.2 s later with one
    };
    const Case cases[] = {
        {Event::systemWillSleep, Event::systemDidWake, HostAvailabilityNote::asleep, "Sharing paused: sleeping", true},
        {Event::sessionResigned, Event::sessionActivated, HostAvailabilityNote::switchedUser, "Sharing paused: switchedUser", true},
        {Event::screenLocked, Event::screenUnlocked, HostAvailabilityNote::locked, "Sharing paused: locked", true},
        {Event::displaySlept, Event::displayWoke, std::nullopt, nullptr, false},
    };
    for (const bool phone : {false, true}) {
        for (const auto& c : cases) {
            // The display sleep row has a null text, and building a string from a null pointer is
            // undefined, hence the literal in its place.
            SCOPED_TRACE(std::string(phone ? "with a phone, " : "without, ") + (c.logged ? c.logged : "display sleep"));
            Sharing t;
            if (phone) {
                // The phone has to be connected in this order: the host registers, the route
                // arrives, the session opens and media connects. Capture messages travel over that
                // media, so without the last step there would be nothing to count.
                t.h.registerHost();
                t.h.cloud->deliver(t.h.routeMessage("remote"));
                auto side = t.h.openSession();
                t.h.connectMedia(side);
                ASSERT_TRUE(t.h.c().connected());
            }
            t.services.journal.clear();
            // Connecting may already have sent capture messages, so the checks below look at the
            // growth from this count.
            const auto sentBefore = captureMessages(t).size();
            t.m().handleAvailability(c.leave);
            EXPECT_EQ(t.m().unavailableReason(), c.note);
            if (c.logged) {
                EXPECT_TRUE(contains(eventTexts(t.m()), c.logged));
            }
            if (phone && c.stops) {
                const auto sent = captureMessages(t);
                ASSERT_EQ(sent.size(), sentBefore + 1);
                EXPECT_EQ(sent.back().x, 0.0) << "the picture is not clear";
                // "Sharing paused: " is 16 characters long, so skipping them leaves the state
                // word: "Sharing paused: locked" gives "locked". The log line and the message to
                // the phone must therefore use the same word.
                EXPECT_EQ(sent.back().hostState, std::string(c.logged + 16));
                EXPECT_FALSE(t.h.c().stopped()) << "not yet";
                // With a phone the stop waits 0.2 s, after the message naming the reason has been
                // sent. The two steps enclose that moment: 0.19 s is still running, 0.21 s is
                // stopped.
                t.advance(0.19);
                EXPECT_FALSE(t.h.c().stopped());
                t.advance(0.02);
                EXPECT_TRUE(t.h.c().stopped());
            } else if (c.stops) {
                EXPECT_TRUE(t.h.c().stopped()) << "stopped at once";
                EXPECT_FALSE(t.m().active());
            } else {
                EXPECT_TRUE(t.m().displayAsleep());
                EXPECT_TRUE(t.m().active()) << "display sleep keeps sharing";
                const auto sent = captureMessages(t);
                // Display sleep tells a connected phone once, although nothing stops; without a
                // phone no message goes out.
                EXPECT_EQ(sent.size(), sentBefore + (phone ? 1 : 0));
                if (phone) {
                    EXPECT_EQ(sent.back().hostState, std::string("displayAsleep"));
                }
            }
            t.services.journal.clear();
            const auto sentBeforeBack = captureMessages(t).size();
            t.m().handleAvailability(c.back);
            // Coming back only begins the restart; the queued work has to run before sharing can
            // be expected to be active.
            t.h.run();
            EXPECT_FALSE(t.m().unavailableReason());
            EXPECT_FALSE(t.m().detail());
            EXPECT_FALSE(t.m().displayAsleep());
            EXPECT_TRUE(t.m().active()) << "sharing is back";
            // Counted only for display sleep, where the session ran through. The other rows
            // stopped the coordinator in between, so their earlier count says nothing about what
            // follows.
            if (!c.stops) {
                const auto sent = captureMessages(t);
                EXPECT_EQ(sent.size(), sentBeforeBack + (phone ? 1 : 0));
                if (phone) {
                    // An absent host state is how the phone learns that the display is awake;
                    // there is no separate word for it.
                    EXPECT_FALSE(sent.back().hostState) << "awake again";
                }
            }
        }
    }
}

TEST(RemoteHostModelAvailability, SleepWithNothingRunningOnlyNotes) {
    ModelHarness t;
    auto& m = t.build();
    t.services.journal.clear();
    m.handleAvailability(Event::systemWillSleep);
    EXPECT_EQ(m.unavailableReason(), HostAvailabilityNote::asleep);
    EXPECT_EQ(m.detail(), "This computer went to sleep. Sharing resumes when it wakes.");
    // Nothing was running, so there is no session, guest or browser to end. Lifting the curtain is
    // the one step taken regardless.
    EXPECT_EQ(t.services.journal, (Journal{"curtain.lift"}));
}

TEST(RemoteHostModelAvailability, UnlockWhileTheSessionStillSaysLockedStaysPaused) {
    Sharing t;
    t.desktop->state.locked = true;
    t.m().handleAvailability(Event::screenLocked);
    t.services.journal.clear();
    // The same event can arrive twice. The model is already paused by then, so the repeat must
    // leave no trace in the journal.
    t.m().handleAvailability(Event::screenLocked);
    EXPECT_EQ(t.services.journal, (Journal{})) << "a second lock has nothing more to tear down";
    // The event alone does not unlock. The model compares it with the desktop's state, which still
    // says locked here, and stays paused; sharing resumes only when an unlock event arrives and
    // the state agrees with it.
    t.m().handleAvailability(Event::screenUnlocked);
    EXPECT_TRUE(t.m().screenLocked());
    EXPECT_FALSE(t.m().active());
    t.desktop->state.locked = false;
    t.m().handleAvailability(Event::screenUnlocked);
    EXPECT_FALSE(t.m().screenLocked());
    EXPECT_FALSE(t.m().unavailableReason());
    t.h.run();
    EXPECT_TRUE(t.m().active()) << "sharing comes back";
}

TEST(RemoteHostModelLifecycle, TimedPauseResumesOnTheContinuousClock) {
    Sharing t;
    RemoteHostModel& m = t.m();
    m.pauseSharing(3);
    EXPECT_FALSE(m.wantsSharing());
    EXPECT_FALSE(m.active());
    // The machine sleeps 2 s of the pause: the main loop's timers do not move meanwhile.
    t.h.main.clock().advanceAsleep(std::chrono::seconds(2));
    // The wake makes the model measure the pause again on the continuous clock: 2 s of the 3 have
    // passed, so 1 s is left. Without this step the timer would wait for 3 s of main loop time.
    // The advances then reach 2.99 s, still paused, and 3.01 s, resumed.
    m.handleAvailability(Event::systemDidWake);
    t.advance(0.99);
    EXPECT_FALSE(m.wantsSharing());
    t.advance(0.02);
    EXPECT_TRUE(m.wantsSharing()) << "resumed 3 s of continuous time after the pause";
    t.h.run();
    EXPECT_TRUE(m.active());

    m.pauseSharing(-5);
    m.pauseSharing(10);
    // The first pause would have ended after 1 s and the second ends after 10 s. At 1.5 s a timer
    // left over from the first would already have resumed sharing.
    t.advance(1.5);
    EXPECT_FALSE(m.wantsSharing()) << "the second pause replaced the first, and 0 or less means 1 s";
    // Resuming by hand has to clear the deadline as well, or the old timer could still act on a
    // later pause.
    m.resumeSharing();
    EXPECT_FALSE(m.timedPauseResumesAt());
}

TEST(RemoteHostModelLifecycle, AWakeSendsTheRenewalThatFellDueInTheSleep) {
    Sharing t;
    RemoteHostModel& m = t.m();
    bool renewed = false;
    // The scheduler hands out the 60 s wait that a renewal would use; the flag shows when its
    // callback runs.
    t.h.scheduler->sleep(60, [&] { renewed = true; });
    // An hour asleep: the main loop's timers stand still, the continuous clock does not.
    t.h.main.clock().advanceAsleep(std::chrono::hours(1));
    t.h.run();
    EXPECT_FALSE(renewed);
    // The run() before this fires nothing, since main loop time has not moved. The wake checks
    // deadlines against the continuous clock, where 3600 s have passed and the 60 s wait is long
    // overdue.
    m.handleAvailability(Event::systemDidWake);
    t.h.run();
    EXPECT_TRUE(renewed) << "the renewal due during the sleep goes out on the wake";
}

TEST(RemoteHostModelLifecycle, LocalOnlyToItsCurrentValueChangesNothing) {
    Sharing t;
    // Local only starts out false, so setting it to false must return before it logs or restarts
    // anything. An unchanged number of events shows that it did.
    const auto events = t.m().events().entries().size();
    t.m().setLocalOnly(false);
    EXPECT_EQ(t.m().events().entries().size(), events);
    EXPECT_TRUE(t.m().active());
    t.m().setLocalOnly(true);
    EXPECT_EQ(t.defaults.boolValue("localNetworkOnly"), true);
    EXPECT_TRUE(contains(eventTexts(t.m()), "Local network only on"));
}

TEST(RemoteHostModelQuit, RelaunchQuitsOnlyWhenTheHelperStarted) {
    for (const bool started : {true, false}) {
        ModelHarness t;
        int quits = 0;
        // The result says whether the helper that starts the application again is running. If it
        // is not, quitting would leave nothing to bring the application back, so the model stays
        // and sets a detail instead.
        t.relaunchAfterExit = [started] { return started; };
        t.quitApplication = [&quits] { ++quits; };
        t.build().relaunch();
        EXPECT_EQ(quits, started ? 1 : 0);
        EXPECT_EQ(t.m().detail().has_value(), !started);
    }
}

TEST(RemoteHostModelQuit, RunsItsStepsInOrderAndNothingUnderTheAwayCover) {
    Sharing t;
    t.services.journal.clear();
    t.m().stopForTermination();
    // Stopping the coordinator ends its session through the session hook; the rest is quit's own.
    const Journal before(t.services.journal.begin(), t.services.journal.begin() + 6);
    EXPECT_EQ(before, (Journal{"guests.end", "bigText.restore", "curtain.lift", "browser.end", "alerts.stop", "power.release"}));
    EXPECT_EQ(t.services.journal.back(), "watchdog.clean");
    EXPECT_TRUE(t.h.c().stopped());
    EXPECT_TRUE(t.m().terminating());

    // The Sharing fixture builds with default services, so this harness repeats its steps by hand
    // in order to pass the covered away phase. In that phase stopForTermination() has to leave
    // everything alone: no journal entry, and the coordinator keeps running.
    ModelHarness covered;
    covered.h.storePaired();
    covered.build(covered.services.make(HostAwayMode::Phase::armedCovered));
    covered.listDisplays();
    covered.services.journal.clear();
    covered.m().stopForTermination();
    EXPECT_TRUE(covered.services.journal.empty());
    EXPECT_FALSE(covered.h.c().stopped());
}

TEST(RemoteHostModelPermissions, ApprovalChecksBackOffTo60Seconds) {
    Sharing t;
    RemoteHostModel& m = t.m();
    t.probes->screen = true;
    m.captureNeedsApproval();
    ASSERT_TRUE(m.captureApproval().pendingSince);
    const double start = *m.captureApproval().pendingSince;
    std::vector<double> checks;
    // Steps one second at a time and treats a pending listing as an approval check. The gap starts
    // at 5 s, becomes 10 and doubles until 60 caps it, since 80 would be next: 5, 15, 35, 75, 135,
    // 195. The sixth check falls at 195 s, so 200 ticks are enough.
    for (int tick = 0; tick < 200 && checks.size() < 6; ++tick) {
        t.advance(1);
        if (!t.displays.pending.empty()) {
            checks.push_back(t.h.main.clock().uptimeSeconds() - start);
            t.displays.answer(std::nullopt);  // still held back
        }
    }
    EXPECT_EQ(checks, (std::vector<double>{5, 15, 35, 75, 135, 195})) << "5, then 10, 20, 40, 60, 60 s apart";
    EXPECT_EQ(m.captureApproval().interval, 60);
    // The next check is due 60 s after the last one, at 255 s. This time the listing returns a
    // display, which ends the wait for approval.
    t.advance(60);
    t.displays.answer(std::vector<HostDisplay>{display(1, true)});
    t.h.run();
    EXPECT_FALSE(m.captureApproval().pendingSince);
    EXPECT_TRUE(contains(eventTexts(m), "Screen recording allowed again; sharing resumes"));
}

TEST(RemoteHostModelPermissions, WithdrawnScreenAccessStopsSharingAtTheNextPoll) {
    Sharing t;
    // Nothing announces a withdrawn permission, so the model notices it only by polling; one
    // second of clock is enough to reach the next poll. The coordinator then goes on listening
    // without sharing.
    t.probes->screen = false;
    t.advance(1);
    EXPECT_EQ(t.m().screenRecordingPermission(), HostPermissionStatus::denied);
    EXPECT_EQ(t.m().displayRefreshStatus(), HostDisplayRefreshStatus::permissionDenied);
    EXPECT_FALSE(t.m().active());
    EXPECT_TRUE(t.m().listeningWithoutSharing()) << "the phone can be told why";
}

TEST(RemoteHostModelPermissions, AFirstLaunchWritesARecordAndListsNothing) {
    ModelHarness t;
    auto& m = t.build();
    // With no earlier record there is nothing to compare against, so the current system and its
    // grants are written down and no permission counts as turned off. The empty last field says
    // that no update is being tracked.
    EXPECT_EQ(m.preferences().osPermissionRecord(),
              (HostOSPermissionRecord{"Debian GNU/Linux 13 (trixie)", true, true, std::nullopt}));
    EXPECT_TRUE(m.permissionsTurnedOffByUpdate().empty());
}

TEST(RemoteHostModelPermissions, TheTrustCheckUsesTheSnapshotUnlessSwitchedOff) {
    for (const bool disabled : {false, true}) {
        ModelHarness t;
        if (disabled) t.defaults.set("hostPostingGrantSnapshotDisabled", true);
        auto& m = t.build();
        EXPECT_TRUE(m.postingGranted());
        t.advance(0.6);  // past the snapshot's freshness, before the next poll
        t.probes->posting = true;
        // With the snapshot in use, its age alone makes the answer false, although the probe would
        // say true. With the switch set the probe is asked directly, so the expected answer equals
        // the switch.
        EXPECT_EQ(m.postingGranted(), disabled) << "a stale snapshot is not trusted; the system check is";
    }
}

TEST(RemoteHostModelPermissions, AnUpdateThatDropsPostingListsOnlyAccessibility) {
    ModelHarness t;
    // The earlier record must be stored before build(), where the model compares its system name
    // and grants with the present ones. Both grants were on under "Debian 12"; only posting is off
    // now, so only its pane is listed.
    HostPreferences(t.defaults).setOSPermissionRecord(HostOSPermissionRecord{"Debian 12", true, true, std::nullopt});
    t.probes->posting = false;
    auto& m = t.build();
    EXPECT_EQ(m.permissionsTurnedOffByUpdate(), (std::vector<HostSystemSettingsPane>{HostSystemSettingsPane::accessibility}));
    EXPECT_TRUE(contains(eventTexts(m), "System update turned off [\"Privacy_Accessibility\"]"));
    EXPECT_EQ(m.preferences().osPermissionRecord()->updatedFrom, "Debian 12");
    t.probes->posting = true;
    t.advance(1);
    EXPECT_TRUE(m.permissionsTurnedOffByUpdate().empty());
    // The old system name is kept while a permission from before the update is missing, and
    // dropped once the poll finds it granted again.
    EXPECT_FALSE(m.preferences().osPermissionRecord()->updatedFrom);
}

TEST(RemoteHostModelDisplays, AScreenChangeStopsReloadsAndSharesAgain) {
    Sharing t;
    ASSERT_TRUE(t.m().active());
    // Calls the handler the model registered with the desktop. The stop and the emptied display
    // list must be in place as soon as it returns, because the old displays may no longer exist;
    // sharing waits for the new listing.
    t.desktop->handlers.screenParametersChanged();
    EXPECT_FALSE(t.m().active());
    EXPECT_TRUE(t.h.c().stopped());
    EXPECT_TRUE(t.m().displays().empty());
    EXPECT_EQ(t.m().displayRefreshStatus(), HostDisplayRefreshStatus::checking);
    t.displays.answer(std::vector<HostDisplay>{display(2), display(5, true)});
    t.h.run();
    EXPECT_EQ(t.m().selected(), 5u) << "the earlier display is gone: the main one";
    EXPECT_TRUE(t.m().active());
}

TEST(RemoteHostModelDisplays, OnlyTheNewestListingIsApplied) {
    ModelHarness t;
    auto& m = t.build();
    m.loadDisplays();
    ASSERT_EQ(t.displays.pending.size(), 2u);
    // Construction asked for one listing and loadDisplays() for another. The callbacks are taken
    // out so they can be answered in reverse: the newer first, the older last. If the last answer
    // to arrive won, display 9 would be selected instead of 3.
    auto first = std::move(t.displays.pending[0]);
    auto second = std::move(t.displays.pending[1]);
    t.displays.pending.clear();
    second(std::vector<HostDisplay>{display(7), display(3, true)});
    first(std::vector<HostDisplay>{display(9)});
    EXPECT_EQ(m.selected(), 3u);
    EXPECT_EQ(m.displays().size(), 2u);
    m.selectDisplay(42);
    EXPECT_EQ(m.selected(), 3u) << "not listed";
    m.selectDisplay(7);
    EXPECT_EQ(m.selected(), 7u);
}

TEST(RemoteHostModelRemoval, AnUnreadableRecordKeepsSharingOffInMemoryOnly) {
    ModelHarness t;
    t.h.storePaired();
    t.removalStore->failReads = true;
    auto& m = t.build();
    t.listDisplays();
    EXPECT_FALSE(m.wantsSharing());
    EXPECT_FALSE(m.active());
    // The wish is held back only in memory. Writing false here would lose the owner's choice over
    // a store that may be readable a moment later.
    EXPECT_EQ(t.defaults.boolValue("sharingEnabled"), true) << "the stored wish survives a locked keyring";
    m.beginPairing();
    EXPECT_EQ(m.detail(), "Finish the pending server room removal before pairing or sharing again.");
    t.removalStore->failReads = false;
    // The poll reads the store again. This time the read succeeds and finds no record, so the
    // block is lifted without a restart.
    t.advance(1);
    EXPECT_FALSE(m.serverRemovalPending());
    EXPECT_TRUE(m.wantsSharing()) << "the next good read restores the wish";
    t.h.run();
    EXPECT_TRUE(m.active());
}

TEST(RemoteHostModelRemoval, AStoredRecordTurnsSharingOff) {
    ModelHarness t;
    PendingHostRoomRemoval record{{ServerDataRemovalRequest::Kind::room, "https://relay.example", std::string(64, 'a'),
                                   std::string(64, 'b')},
                                  true};
    // Unlike an unreadable store, a record that can be read is definite, so sharing is turned off
    // in the stored settings too. Its second member is the serverConfirmed flag, which selects the
    // message about finishing local cleanup.
    t.removalStore->save(record);
    auto& m = t.build();
    EXPECT_TRUE(m.serverRemovalPending());
    EXPECT_EQ(t.defaults.boolValue("sharingEnabled"), false);
    EXPECT_EQ(m.serverRemovalMessage(), "Server removal was confirmed. Retry to finish local pairing cleanup.");
    EXPECT_EQ(PendingHostRoomRemoval::fromJson(record.toJson()), record);
    // A record without the flag is rejected when decoded. Falling back to a default would claim to
    // know whether the server had confirmed the removal.
    Json missing = record.toJson();
    missing.erase("serverConfirmed");
    EXPECT_THROW(PendingHostRoomRemoval::fromJson(missing), JsonDecodeError);
}

TEST(RemoteHostModelPairing, ShowsACodeStartsSharingAndKeepsTheAddress) {
    ModelHarness t;
    auto& m = t.build();
    m.beginPairing();
    EXPECT_EQ(m.detail(), "Morlane needs screen access and a display to share before pairing.") << "no displays yet";
    t.listDisplays();
    m.beginPairing();
    ASSERT_FALSE(m.pairingCode().empty());
    // Searching backwards from position 0 can match only at the start, so this checks for a
    // prefix.
    EXPECT_EQ(m.pairingCode().rfind("quillbox:", 0), 0u);
    EXPECT_TRUE(m.active());
    EXPECT_EQ(t.defaults.stringValue("QuillboxServiceURL"), "ws://127.0.0.1:9/signal");
    // Asking for a code is also a wish to share, so it is stored along with the service address
    // although no phone has paired yet.
    EXPECT_EQ(t.defaults.boolValue("sharingEnabled"), true);
}

// While a browser views, pairing is refused with a reason the setup page shows; the refusal
// stands until the browser session ends, and then a request makes a code.
TEST(RemoteHostModelPairing, ABrowserViewingRefusesPairingUntilItsSessionEnds) {
    ModelHarness t;
    auto& m = t.build();
    m.beginPairing();
    EXPECT_FALSE(m.viewState().pairingRefusal) << "no display is not the browser's refusal";
    t.listDisplays();
    *t.services.browserLive = true;
    m.beginPairing();
    const std::string text = "Browser access is on. Stop it before pairing a phone.";
    EXPECT_TRUE(m.pairingCode().empty());
    EXPECT_EQ(m.detail(), text);
    EXPECT_EQ(m.viewState().pairingRefusal, text);
    const auto hooks = RemoteHostModel::makeHooks(t.model, nullptr);
    // The hook reports a change, not an end. The model checks whether the browser is still live
    // and clears the refusal only when it is not.
    hooks.browserRunningChanged();
    EXPECT_EQ(m.viewState().pairingRefusal, text) << "a session that goes on keeps it";

    *t.services.browserLive = false;
    hooks.browserRunningChanged();
    const HostViewState after = m.viewState();
    EXPECT_FALSE(after.pairingRefusal);
    EXPECT_FALSE(after.detail) << "the reason is gone with the browser";
    EXPECT_TRUE(after.canBeginPairing);
    EXPECT_EQ(after.pairing.kind, HostPairingState::Kind::idle);
    m.beginPairing();
    EXPECT_FALSE(m.pairingCode().empty());
}

TEST(RemoteHostModelPairing, WithoutAnyServiceAddressNothingChanges) {
    ModelHarness t;
    // The harness supplies an address, so it has to be removed before build(). Without one
    // beginPairing() returns early and leaves neither a code nor a detail behind.
    t.defaults.remove("QuillboxServiceURL");
    auto& m = t.build();
    t.listDisplays();
    m.beginPairing();
    EXPECT_TRUE(m.pairingCode().empty());
    EXPECT_FALSE(m.detail());
}

TEST(RemoteHostModelPairing, TheCopiedCodeIsMarkedSecretAndLeavesTheClipboardAtExpiry) {
    for (const bool copiedOver : {false, true}) {
        ModelHarness t;
        auto& m = t.build();
        t.listDisplays();
        m.beginPairing();
        m.copyPairingCode();
        const auto types = t.clipboard->types({});
        // These are the conventions by which clipboard managers recognise a password or a passing
        // value and leave it out of their history. The KDE hint also needs the value "secret",
        // checked next.
        for (const char* marker : {"x-kde-passwordManagerHint", "org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType"})
            EXPECT_NE(std::find(types.begin(), types.end(), marker), types.end()) << marker;
        EXPECT_EQ(t.clipboard->data("x-kde-passwordManagerHint", 64, {}), toBytes("secret"));
        // Another copy replaces the code. At expiry the model must notice that the content is no
        // longer its own, or it would wipe the owner's text.
        if (copiedOver) t.clipboard->write({{"UTF8_STRING", toBytes("shopping list")}});
        t.advance(PairInvitation::offerLifetime + 1);
        EXPECT_TRUE(m.pairingExpired());
        const auto text = t.clipboard->data("UTF8_STRING", 64, {});
        EXPECT_EQ(text, copiedOver ? toBytes("shopping list") : Bytes{}) << "cleared only while it is still ours";
    }
}

TEST(RemoteHostModelPairing, TheCopiedCodeLeavesTheClipboardWhenPairingEndsOrANewCodeReplacesIt) {
    for (const bool newCode : {false, true}) {
        ModelHarness t;
        auto& m = t.build();
        t.listDisplays();
        m.beginPairing();
        m.copyPairingCode();
        // Without this precondition a copy that never reached the clipboard would pass the check
        // for an empty one below.
        ASSERT_EQ(t.clipboard->data("UTF8_STRING", 64, {}), toBytes(m.pairingCode()));
        if (newCode) {
            // A new code is shown but not copied, so the clipboard ends up empty and does not hold
            // the new code. No time passes here, which keeps expiry from being the cause.
            m.beginPairing();
        } else {
            m.stopSharing();
        }
        EXPECT_EQ(t.clipboard->data("UTF8_STRING", 64, {}), Bytes{}) << (newCode ? "new code" : "sharing stopped");
    }
}

TEST(RemoteHostModelPairing, DeclineFailsTheAttemptAndExpiresTheCode) {
    ModelHarness t;
    auto& m = t.build();
    t.listDisplays();
    m.beginPairing();
    // Declining ends the whole attempt: the code cannot be used again, and the coordinator keeps
    // the reason as its status after it has stopped.
    m.declinePhone();
    EXPECT_TRUE(m.pairingExpired());
    EXPECT_TRUE(t.h.c().stopped());
    EXPECT_EQ(t.h.c().status(), "Pairing was declined on the computer. Create a fresh code.");
}

TEST(RemoteHostModelPairing, RevokeForgetsThePhoneAndTurnsSharingOff) {
    Sharing t;
    // Revoking has to clear the wish to share as well as the pair, since an unpaired host that
    // still wanted to share would have no phone to serve.
    t.m().revoke();
    EXPECT_FALSE(t.m().wantsSharing());
    EXPECT_FALSE(t.m().active());
    EXPECT_FALSE(t.h.c().hostPair());
    EXPECT_EQ(t.m().localPairRemovalMessage(), "Phone pairing removed from this computer.");
}

}  // namespace
}  // namespace morlane::testing
