/*
 * Drives the setup window's view models with hand-built snapshots and checks what each page shows
 * and when it calls back. The shell, the pairing requests and the ready page take a first snapshot
 * in their constructor and later ones through apply, so many tests are about the difference
 * between two snapshots and not about one alone. Permission rows, the pairing panel, the countdown
 * and the address gate are plain functions of their input. The recovery timer runs on a manual
 * executor, so time passes only when a test advances it. Callbacks write to local counters and
 * lists, which show that a request went out the right number of times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Views/Rules/HostSetupViewModel.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

using Page = HostSetupPage;
using Step = HostSetupStep;
using P = HostPermissionStatus;
using PK = HostPairingState::Kind;

// Leaves consentPending at its default, so tests about the consent sheet set it themselves. The
// change runs after the base values and may override them.
HostViewState fresh(const std::function<void(HostViewState&)>& change = {}) {
    HostViewState s;
    s.status = HostStatus::needsScreenRecording;
    s.setupStep = Step::screenRecording;
    if (change) change(s);
    return s;
}

// Takes the snapshot by value, so the caller's copy stays as it was and can serve as the base for
// further variants.
HostViewState with(HostViewState s, const std::function<void(HostViewState&)>& change) {
    change(s);
    return s;
}

// ---- Shell ----

TEST(HostSetupShell, ContinueTargetsByStepAndPage) {
    // An empty target means Continue has nowhere to go, as on ready. A target equal to from means
    // the page is held where it is.
    struct Case {
        Step step;
        bool deferred;
        Page from;
        std::optional<Page> target;
    };
    // The target is at most one page ahead and is capped by the step: hello with pairPhone due
    // still leads to permissions, not straight to pair. It can also lie behind the current page,
    // as when accessibility is missing while pair is on screen.
    const Case cases[] = {
        {Step::screenRecording, false, Page::hello, Page::permissions},
        {Step::screenRecording, false, Page::permissions, Page::permissions},  // never past permissions
        {Step::accessibility, false, Page::pair, Page::permissions},
        {Step::pairPhone, false, Page::hello, Page::permissions},
        {Step::pairPhone, false, Page::permissions, Page::pair},
        {Step::pairPhone, false, Page::pair, Page::pair},  // never past pairing while it is due
        {Step::pairPhone, true, Page::pair, Page::ready},
        {Step::done, false, Page::pair, Page::ready},
        {Step::done, false, Page::ready, std::nullopt},
    };
    for (const auto& c : cases) {
        // The page is passed in explicitly, which lets a row combine a step with a page the shell
        // would not have opened on.
        const HostSetupShell shell(fresh([&](HostViewState& s) {
                                       s.setupStep = c.step;
                                       s.pairingDeferred = c.deferred;
                                   }),
                                   c.from);
        EXPECT_EQ(shell.continueTarget(), c.target) << name(c.step) << " " << name(c.from);
    }
}

TEST(HostSetupShell, FooterButtonsFollowThePageAndTheFlowRules) {
    // Without a page argument the shell chooses its own first page from the snapshot: hello here,
    // and ready for the finished setup further down.
    HostSetupShell shell(fresh());
    EXPECT_EQ(shell.page(), Page::hello);
    EXPECT_FALSE(shell.backShown());
    EXPECT_TRUE(shell.continueEnabled());
    EXPECT_TRUE(shell.pressContinue());
    EXPECT_EQ(shell.page(), Page::permissions);
    EXPECT_FALSE(shell.continueEnabled());
    // The target for this step is permissions itself, so the press reports false and the page
    // stays.
    EXPECT_FALSE(shell.pressContinue());  // Return does nothing here
    EXPECT_EQ(shell.page(), Page::permissions);

    // Granting the last permission enables Continue but does not move the page.
    EXPECT_FALSE(shell.apply(fresh([](HostViewState& s) {
        s.screenRecording = P::granted;
        s.accessibility = P::granted;
        s.setupStep = Step::pairPhone;
    })));
    EXPECT_EQ(shell.page(), Page::permissions);
    EXPECT_TRUE(shell.pressContinue());
    EXPECT_EQ(shell.page(), Page::pair);
    EXPECT_FALSE(shell.doneShown());
    EXPECT_EQ(shell.footerText(), "We only look while a phone you approved is connected.");

    // A separate shell, because the footer and buttons of the last page are checked from its
    // opening state.
    HostSetupShell ready(fresh([](HostViewState& s) { s.setupStep = Step::done; }));
    EXPECT_EQ(ready.page(), Page::ready);
    EXPECT_TRUE(ready.doneShown());
    EXPECT_FALSE(ready.continueShown());
    EXPECT_EQ(ready.footerText(), "Stay on, awake and logged in. After a restart, log in once.");
    // Back is not held by the step: pair can be revisited although setup is done.
    EXPECT_TRUE(ready.pressBack());
    EXPECT_EQ(ready.page(), Page::pair);
}

TEST(HostSetupShell, ReactionsRunOnChangesOnly) {
    // before is the snapshot the shell is built with, and after is the one applied to it. Only the
    // difference between the two may move the page.
    struct Case {
        const char* what;
        Page page;
        std::function<void(HostViewState&)> before;
        std::function<void(HostViewState&)> after;
        Page expected;
    };
    // Builds a snapshot change that sets just the step. The inner lambda copies s, because the
    // parameter is gone once the outer one returns.
    auto step = [](Step s) { return [s](HostViewState& v) { v.setupStep = s; }; };
    const Case cases[] = {
        {"pairing completes on pair", Page::pair, step(Step::pairPhone), step(Step::done), Page::ready},
        {"done reached elsewhere keeps the page", Page::permissions, step(Step::pairPhone), step(Step::done), Page::permissions},
        {"lost permission pulls back from ready", Page::ready, step(Step::done), step(Step::screenRecording), Page::permissions},
        {"lost permission on hello stays", Page::hello, step(Step::done), step(Step::accessibility), Page::hello},
        {"phone removed on ready", Page::ready, step(Step::done), step(Step::pairPhone), Page::pair},
        {"pair later moves on", Page::pair, step(Step::pairPhone),
         [](HostViewState& v) {
             // The step is pairPhone on both sides, so the deferred flag is the only thing that
             // changes. A reaction that watched the step alone would miss this move.
             v.setupStep = Step::pairPhone;
             v.pairingDeferred = true;
         },
         Page::ready},
        {"pair later withdrawn on ready", Page::ready,
         [](HostViewState& v) {
             // The reverse case: the second snapshot leaves the flag at its default, and ready is
             // no longer allowed while pairing is due.
             v.setupStep = Step::pairPhone;
             v.pairingDeferred = true;
         },
         step(Step::pairPhone), Page::pair},
        {"same values move nothing", Page::hello, step(Step::done), step(Step::done), Page::hello},
    };
    for (const auto& c : cases) {
        // The constructor records the first snapshot as the baseline without reacting to it. That
        // is why the last row can hold hello with a finished setup and still stay there.
        HostSetupShell shell(fresh(c.before), c.page);
        shell.apply(fresh(c.after));
        EXPECT_EQ(shell.page(), c.expected) << c.what;
    }
    // The first snapshot never moves the page, whatever it says.
    const HostSetupShell first(fresh(step(Step::done)), Page::hello);
    EXPECT_EQ(first.page(), Page::hello);
}

TEST(HostSetupShell, RailDotsAndCaption) {
    // On hello with the step already past screen recording, hello is current and complete.
    HostSetupShell shell(fresh([](HostViewState& s) { s.setupStep = Step::accessibility; }), Page::hello);
    // A copy of the rail as it is now. It is read again after Continue, since this copy would
    // still show hello as current.
    auto rail = shell.rail();
    EXPECT_TRUE(rail[0].isCurrent);
    EXPECT_TRUE(rail[0].isComplete);
    // Being current wins over being complete in the spoken label, although both flags are set on
    // this entry.
    EXPECT_EQ(rail[0].accessibleLabel(), "Hello, current step");
    EXPECT_EQ(rail[1].accessibleLabel(), "Permissions, not done yet");
    shell.pressContinue();
    EXPECT_EQ(shell.rail()[0].accessibleLabel(), "Hello, done");
    // The label joins the page's position among the four with the same caption the flow rules
    // give. No permission was granted in this snapshot, only the step was set, hence 0 of 2.
    EXPECT_EQ(shell.dotsAccessibleLabel(), "Step 2 of 4. 0 of 2 granted");
    // Dot 4 is where permissions starts with nothing granted.
    EXPECT_EQ(shell.filledDot(), 4);

    // All six checks passing on ready: dot 15 is current, 0 to 14 solid; ready never completes.
    HostViewState all = fresh([](HostViewState& s) {
        s.screenRecording = P::granted;
        s.accessibility = P::granted;
        s.allowControl = true;
        s.status = HostStatus::viewing;
        s.setupStep = Step::done;
        s.hasPairedPhone = true;
        s.displays = {{1, "Main"}};
        s.selectedDisplayID = 1;
        s.loginItem = HostBackgroundItemState::on;
        s.openAtLogin = true;
    });
    const HostSetupShell ready(all);
    EXPECT_EQ(ready.filledDot(), 15);
    // The first argument is the dot and the second the filled position: below it is solid, equal
    // is current, above is dim. With 15 filled, dot 14 is solid and dot 15 current; with 2 filled,
    // dot 3 is dim.
    EXPECT_EQ(dotLook(14, 15), HostDotLook::solid);
    EXPECT_EQ(dotLook(15, 15), HostDotLook::current);
    EXPECT_EQ(dotLook(3, 2), HostDotLook::dim);
    // Ready is the last entry, index 3, and stays incomplete even with every check passing.
    EXPECT_FALSE(ready.rail()[3].isComplete);
    EXPECT_TRUE(ready.railContact());
    EXPECT_EQ(ready.railReach(), 3);
    // A live session changes the art only on ready.
    EXPECT_FALSE(HostSetupShell(all, Page::pair).railContact());
}

// ---- Permissions ----

TEST(HostPermissionRows, StatusLinesSkipAndTexts) {
    // Row 0 is Screen Recording and row 1 is Accessibility; the indexes below rely on this order.
    auto rows = permissionRows(fresh());
    EXPECT_FALSE(rows[0].showsStatusLine());
    EXPECT_FALSE(rows[1].showsStatusLine());
    EXPECT_TRUE(permissionsShowSkipLine(fresh()));
    EXPECT_TRUE(rows[0].offersRelaunch);
    EXPECT_FALSE(rows[1].offersRelaunch);

    const auto skipped = fresh([](HostViewState& s) { s.accessibilitySkipped = true; });
    // Skipping gives the second row a status line but does not make it wait, so the row has no
    // reason to offer recovery help.
    rows = permissionRows(skipped);
    EXPECT_TRUE(rows[1].showsStatusLine());
    EXPECT_FALSE(rows[1].waiting);
    EXPECT_FALSE(permissionsShowSkipLine(skipped));

    // Granted wins over the skipped flag: no status line, no skip line.
    const auto granted = fresh([](HostViewState& s) {
        s.accessibility = P::granted;
        s.accessibilitySkipped = true;
        s.accessibilitySettingsOpened = true;
    });
    EXPECT_FALSE(permissionRows(granted)[1].showsStatusLine());
    EXPECT_FALSE(permissionsShowSkipLine(granted));

    // This platform's words, then the reason the desktop gave in place of the settings steps.
    auto named = fresh([](HostViewState& s) {
        s.appListName = "Morlane";
        s.macOSMajor = 27;
    });
    rows = permissionRows(named);
    // The instruction quotes appListName, so the person looks for the name that the settings list
    // really shows.
    EXPECT_EQ(rows[1].instruction, "In Accessibility, switch on “Morlane”.");
    EXPECT_EQ(rows[0].openAccessibleLabel(), "Open System Settings for Screen Recording");
    named.screenRecording = P::denied;
    named.screenRecordingReason = "The display server doesn’t offer DAMAGE.";
    rows = permissionRows(named);
    // The reason takes the place of the whole instruction, because settings steps would not help
    // here. The recovery text must carry the reason as well, so only the word taken from it is
    // searched for.
    EXPECT_EQ(rows[0].instruction, "The display server doesn’t offer DAMAGE.");
    EXPECT_NE(rows[0].recovery.find("DAMAGE"), std::string::npos);

    // With no pane listed as turned off there is no notice; one listed pane is enough to bring it
    // up.
    EXPECT_FALSE(permissionsUpdateNotice(fresh()));
    EXPECT_TRUE(permissionsUpdateNotice(
        fresh([](HostViewState& s) { s.permissionsTurnedOffByUpdate = {HostSystemSettingsPane::screenRecording}; })));
}

// The timer is driven by one yes-or-no key for the whole page: a wait starts when the key becomes
// true and ends when it drops. Each row then combines the shared result with its own waiting
// state.
TEST(HostRecoveryTimer, LinkAtTwentySecondsWithOneSharedKey) {
    // Time moves only through advance, so the 20 seconds can be checked to the exact step without
    // sleeping. The executor is declared before the timers that use it and so outlives them.
    ManualExecutor executor;
    int changes = 0;
    // Held by pointer so that the test can destroy it in the middle of a wait, as leaving the page
    // does.
    auto timer = std::make_unique<HostRecoveryTimer>(executor, [&] { ++changes; });

    // Nothing opened: no link, however long.
    timer->update(permissionsWaitingKey(fresh()));
    executor.advance(10min);
    EXPECT_FALSE(timer->showsLink());

    const auto screenOpened = fresh([](HostViewState& s) { s.screenRecordingSettingsOpened = true; });
    timer->update(permissionsWaitingKey(screenOpened));
    // Just short of the limit: 19.9 s here and 0.1 s below make exactly 20 s, at which the link
    // must already show. The ten minutes before the pane was opened do not count.
    executor.advance(19900ms);
    EXPECT_FALSE(timer->showsLink());
    // The second pane opened while waiting keeps the same key: the 20 s are not restarted.
    timer->update(permissionsWaitingKey(with(screenOpened, [](HostViewState& s) { s.accessibilitySettingsOpened = true; })));
    executor.advance(100ms);
    EXPECT_TRUE(timer->showsLink());
    const auto rows = permissionRows(screenOpened);
    // Both rows get the same timer value. Accessibility settings were not opened in this snapshot,
    // so only the first row may show the link.
    EXPECT_TRUE(rows[0].showsRecoveryLink(timer->showsLink()));
    EXPECT_FALSE(rows[1].showsRecoveryLink(timer->showsLink()));  // its own waiting is false

    // A grant drops the key: the link goes at once.
    timer->update(permissionsWaitingKey(with(screenOpened, [](HostViewState& s) { s.screenRecording = P::granted; })));
    EXPECT_FALSE(timer->showsLink());

    // Granted within 20 s: never shown.
    timer->update(true);
    executor.advance(5s);
    timer->update(false);
    executor.advance(1min);
    EXPECT_FALSE(timer->showsLink());

    // Leaving the page cancels; a page shown again starts from zero.
    timer->update(true);
    executor.advance(15s);
    // The executor keeps running after this, 15 s plus 10 s and so past the 20 s mark. A wait that
    // outlived its timer would then run against a destroyed object.
    timer.reset();
    executor.advance(10s);
    // An empty change callback is accepted: the link must still appear at 20 s, 15 s plus 5 s,
    // with nobody to notify.
    HostRecoveryTimer again(executor, {});
    again.update(true);
    executor.advance(15s);
    EXPECT_FALSE(again.showsLink());
    executor.advance(5s);
    EXPECT_TRUE(again.showsLink());
    EXPECT_GT(changes, 0);
}

// ---- Pairing ----

TEST(HostPairingPage, PanelChoice) {
    struct Case {
        PK kind;
        bool paired;
        bool requested;
        HostPairingPanel panel;
    };
    // A needed service or a replacement to confirm wins over the paired phone. Otherwise a paired
    // phone shows its own panel, unless pairing was requested, in which case the code is shown. An
    // expired code stays on the code panel, where a new one can take its place.
    const Case cases[] = {
        {PK::needsService, true, false, HostPairingPanel::service},
        {PK::confirmReplace, true, true, HostPairingPanel::replace},
        {PK::awaitingApproval, false, false, HostPairingPanel::approval},
        {PK::idle, true, false, HostPairingPanel::paired},
        {PK::showingCode, true, true, HostPairingPanel::code},
        {PK::expired, false, false, HostPairingPanel::code},
    };
    for (const auto& c : cases) {
        const auto s = fresh([&](HostViewState& v) {
            v.pairing = HostPairingState::of(c.kind);
            v.hasPairedPhone = c.paired;
            v.pairingRequested = c.requested;
        });
        EXPECT_EQ(pairingPanel(s), c.panel) << name(c.kind);
    }
}

TEST(HostPairingPage, CountdownTruncatesAndClamps) {
    // A fixed clock in seconds. Both the expiry and the current time are passed in, so the text
    // does not depend on when the test runs.
    const double now = 1'700'000'000;
    struct Case {
        double left;
        const char* time;
    };
    // Fractions are cut, not rounded: 119.8 becomes 119, which is 1:59, and 65.9 becomes 65, which
    // is 1:05 with the seconds padded to two digits. Past, non-finite and huge values give 0:00.
    // Converting a double that does not fit to an integer is undefined in C++, so such values must
    // be caught before the conversion.
    const Case cases[] = {
        {119.8, "1:59"},
        {65.9, "1:05"},
        {0.4, "0:00"},
        {-30, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
        {std::numeric_limits<double>::infinity(), "0:00"},
        {1e300, "0:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pairingCountdownText(now + c.left, now), std::string("Expires in ") + c.time + " · keep it private")
            << c.left;
    }
    EXPECT_EQ(pairingCountdownText(std::nan(""), now), "Expires in 0:00 · keep it private");
}

TEST(HostPairingPage, ServiceAddressGate) {
    struct Case {
        const char* draft;
        bool accepted;
    };
    // Spaces and tabs around the address are forgiven, but a trailing newline is not. The path
    // must be the expected one and carry no query, and an address that is empty or blank after
    // trimming is refused.
    const Case cases[] = {
        {"wss://relay.example.net/signal", true},
        {" \twss://relay.example.net/signal\t ", true},
        {"wss://relay.example.net/signal\n", false},
        {"wss://relay.example.net/signal?room=1", false},
        {"wss://relay.example.net/other", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(serviceAddressAcceptable(c.draft), c.accepted) << c.draft;
}

TEST(HostPairingRequests, OneBeginPerChangeAndOneRefreshPerExpiredCode) {
    int calls = 0;
    // Counts through a reference, so the request objects below all add to the same total even
    // though each is handed this lambda.
    auto begin = [&] { ++calls; };
    const auto due = fresh([](HostViewState& s) { s.canBeginPairing = true; });

    // Shown with a fresh code due: one call, none on redraws with the same values.
    HostPairingRequests requests(due, begin);
    // The request already went out from the constructor; no apply was needed.
    EXPECT_EQ(calls, 1);
    requests.apply(due);
    // A snapshot that differs only in an unrelated field counts as a redraw and must not ask
    // again.
    requests.apply(with(due, [](HostViewState& s) { s.allowControl = true; }));
    EXPECT_EQ(calls, 1);
    // canBeginPairing changes: false calls nothing, true again calls once.
    requests.apply(with(due, [](HostViewState& s) { s.canBeginPairing = false; }));
    EXPECT_EQ(calls, 1);
    // canBeginPairing goes from false back to true, which makes this a new occasion to ask.
    requests.apply(due);
    EXPECT_EQ(calls, 2);

    // A paired phone, or a code already shown: nothing.
    calls = 0;
    // canBeginPairing is true in both snapshots, so it is the paired phone in one and the visible
    // code in the other that hold the request back.
    HostPairingRequests paired(with(due, [](HostViewState& s) { s.hasPairedPhone = true; }), begin);
    HostPairingRequests showing(with(due, [](HostViewState& s) { s.pairing = HostPairingState::showingCode("q", 10); }),
                                begin);
    EXPECT_EQ(calls, 0);

    // showingCode → expired: one refresh; awaitingApproval → expired (declined): none.
    const auto code = fresh([](HostViewState& s) { s.pairing = HostPairingState::showingCode("q", 10); });
    // Neither snapshot sets canBeginPairing, so the refresh has to come from the change of the
    // pairing state itself.
    const auto expired = fresh([](HostViewState& s) { s.pairing = HostPairingState::of(PK::expired); });
    HostPairingRequests watch(code, begin);
    watch.apply(expired);
    // Expired to expired is not a change, so the second snapshot must not request another code.
    watch.apply(expired);
    EXPECT_EQ(calls, 1);
    HostPairingRequests approval(fresh([](HostViewState& s) { s.pairing = HostPairingState::of(PK::awaitingApproval); }),
                                 begin);
    approval.apply(expired);
    // The total is still the one call made by watch. After a declined approval a new code is not
    // fetched unasked.
    EXPECT_EQ(calls, 1);
}

// The page asked, the model refused (a browser views); what the next snapshot brings decides
// whether the page asks again by itself.
TEST(HostPairingRequests, AsksAgainOnceWhenTheRefusalLiftsWhileACodeIsDue) {
    const auto due = fresh([](HostViewState& s) { s.canBeginPairing = true; });
    // canBeginPairing stays true under the refusal. When the refusal lifts there is no change in
    // that flag to react to, so the second request has to come from the refusal going away.
    const auto refused = with(due, [](HostViewState& s) { s.pairingRefusal = "Browser access is on."; });
    // calls counts requests beyond the first one, which every row makes when it is built.
    struct Case {
        const char* what;
        HostViewState next;
        int calls;
    };
    // Only the first row clears the refusal with a code still due. The other rows either keep the
    // refusal or bring a state in which no request is wanted.
    const Case cases[] = {
        {"the browser left", due, 1},
        {"still refused", with(refused, [](HostViewState& s) { s.allowControl = true; }), 0},
        {"lifted, but a phone is paired", with(due, [](HostViewState& s) { s.hasPairedPhone = true; }), 0},
        {"lifted, but the displays are not listed yet", with(due, [](HostViewState& s) { s.canBeginPairing = false; }), 0},
        {"lifted with a code", with(due, [](HostViewState& s) { s.pairing = HostPairingState::showingCode("q", 10); }), 0},
    };
    for (const auto& c : cases) {
        int calls = 0;
        HostPairingRequests requests(due, [&] { ++calls; });
        requests.apply(refused);
        // Stops the test if the starting count is off, because the final count is read relative to
        // it.
        ASSERT_EQ(calls, 1) << c.what << ": only the first request";
        requests.apply(c.next);
        // The same snapshot again: the lifted refusal is used up and must not trigger another
        // request. The first row therefore ends at 1 + 1 = 2 calls, the others at 1.
        requests.apply(c.next);
        EXPECT_EQ(calls, 1 + c.calls) << c.what;
    }
}

// ---- Ready page and consent ----

TEST(HostReadyPageModel, PendingConsentOpensAndHasNoWayOutButConfirming) {
    // Each entry is a pair of open at login and keep awake, in the order the action receives them.
    std::vector<std::pair<bool, bool>> confirmed;
    HostActions actions;
    actions.confirmBackgroundChoices = [&](bool login, bool awake) { confirmed.emplace_back(login, awake); };
    const auto pending = fresh([](HostViewState& s) {
        s.setupStep = Step::done;
        s.consentPending = true;
        s.openAtLogin = true;
    });
    HostReadyPageModel page(pending, actions);
    // ASSERT and not EXPECT, because the following lines dereference the sheet.
    ASSERT_TRUE(page.sheet());
    EXPECT_FALSE(page.sheet()->hasCancel);
    EXPECT_FALSE(page.sheet()->dismissible);
    EXPECT_FALSE(page.dismiss());
    // While consent is pending, cancel is ignored, and dismissal above reports false. Confirming
    // is what closes the sheet.
    page.cancel();
    EXPECT_TRUE(page.choosing());
    // The sheet closes at once, without waiting for a snapshot in which consent is no longer
    // pending. Both values are true, so this does not tell the two apart; the sheet test below
    // uses unequal ones.
    page.confirm({true, true});
    EXPECT_FALSE(page.choosing());
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0], std::make_pair(true, true));

    // Not pending: opens only on request, cancel and dismissal call nothing.
    const auto settled = with(pending, [](HostViewState& s) { s.consentPending = false; });
    HostReadyPageModel later(settled, actions);
    EXPECT_FALSE(later.sheet());
    later.reviewChoices();
    ASSERT_TRUE(later.sheet());
    EXPECT_TRUE(later.sheet()->hasCancel);
    later.cancel();
    EXPECT_FALSE(later.choosing());
    later.reviewChoices();
    // Dismissal succeeds here because consent is settled. The list still has one entry afterwards,
    // so neither way out confirmed anything.
    EXPECT_TRUE(later.dismiss());
    EXPECT_EQ(confirmed.size(), 1u);

    // Consent turning pending while the page is open opens the sheet.
    later.apply(pending);
    // The page was built from a settled snapshot, so it is the change to pending that opens the
    // sheet, with no call to reviewChoices.
    EXPECT_TRUE(later.choosing());
}

TEST(HostConsentSheet, ButtonsConfirmTheRightPair) {
    std::vector<HostConsentChoices> confirmed;
    int cancels = 0;
    auto confirm = [&](HostConsentChoices c) { confirmed.push_back(c); };
    // Open at login is off and keep awake is on. The unequal values make a swapped pair show up in
    // the comparisons.
    const HostConsentChoices current{false, true};

    // An empty cancel callback marks consent as required: there is no Cancel button, and Escape
    // confirms the current settings instead.
    HostConsentSheet pending(current, confirm, {});
    EXPECT_FALSE(pending.hasCancel());
    pending.pressContinue();  // nothing flipped: exactly current
    pending.setOpenAtLogin(true);
    pending.pressKeepCurrent();  // edits dropped
    // Confirming the current settings does not reset the working copy: open at login is still true
    // from the edit above. With keep awake now off, the last press reports true and false, which
    // is what the fourth entry expects.
    pending.setKeepAwake(false);
    pending.pressEscape();  // Escape keeps the current settings
    pending.pressContinue();  // the working copy at the moment of the press
    ASSERT_EQ(confirmed.size(), 4u);
    EXPECT_EQ(confirmed[0], current);
    EXPECT_EQ(confirmed[1], current);
    EXPECT_EQ(confirmed[2], current);
    EXPECT_EQ(confirmed[3], (HostConsentChoices{true, false}));

    // With a cancel callback Escape changes its meaning and cancels. The edit above it must not be
    // confirmed.
    HostConsentSheet optional(current, confirm, [&] { ++cancels; });
    optional.setOpenAtLogin(true);
    optional.pressEscape();
    optional.pressCancel();
    // One from Escape and one from Cancel. The list of confirmations stays at the four entries of
    // the first sheet.
    EXPECT_EQ(cancels, 2);
    EXPECT_EQ(confirmed.size(), 4u);
}

}  // namespace
