/*
 * Checks how a host snapshot becomes a list of six readiness checks, and how it picks a setup
 * page, a dot count and a caption. Rows start from a fresh snapshot, and those that need a
 * finished setup run allSet over it before changing the field under test. The rules are called as
 * static functions on a snapshot, so rows share no state and can be reordered. The last table
 * covers page moves, which depend on the old step, the new step and the page on screen instead of
 * a snapshot.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Views/Rules/HostSetupFlow.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

using R = HostReadyCheck::Result;
using Fix = HostReadyCheck::Fix;
using K = Fix::Kind;
using Page = HostSetupPage;
using Step = HostSetupStep;
using P = HostPermissionStatus;

// A fresh computer: nothing granted, nothing paired, choices not yet made.
HostViewState fresh(const std::function<void(HostViewState&)>& change = {}) {
    // Members not set here keep the defaults of HostViewState, so changing one of those defaults
    // can shift many rows at once.
    HostViewState s;
    s.status = HostStatus::needsScreenRecording;
    s.setupStep = Step::screenRecording;
    s.consentPending = true;
    // The change runs last so that it can override the values above. Calling an empty
    // std::function throws, so the default argument has to be tested for first.
    if (change) change(s);
    return s;
}

// Everything set up and listening.
void allSet(HostViewState& s) {
    // Flags not listed here, such as pairingDeferred and accessibilitySkipped, stay as they were.
    // A row that wants another status or permission has to set it after allSet, or allSet
    // overwrites it.
    s.screenRecording = P::granted;
    s.accessibility = P::granted;
    s.allowControl = true;
    s.status = HostStatus::ready;
    s.setupStep = Step::done;
    s.hasPairedPhone = true;
    s.consentPending = false;
    s.displays = {{1, "Built-in"}};
    // Refers to the id of the display listed above. The row without a display empties the list but
    // leaves this id at 1, so the display check must cope with an id that matches nothing.
    s.selectedDisplayID = 1;
}

// Keeps the order of the checks, so comparing the vectors pins each result to its position as well
// as its value.
std::vector<R> results(const HostViewState& s) {
    std::vector<R> out;
    for (const auto& c : HostReadyCheck::checks(s)) out.push_back(c.result);
    return out;
}

TEST(HostReadyCheck, Checks) {
    struct Case {
        const char* name;
        HostViewState state;
        std::vector<R> results;
        bool ready;
        int index;  // the check looked at closely
        std::string detail;  // in the product's own words
        // Left empty where the check must offer no fix, as in the live and screen granted rows.
        std::optional<Fix> fix;
        bool detailIsData = false;  // the detail carries the snapshot's own text, shown as it is
    };
    // The results stand in the order of the titles tested below: screen, mouse and keyboard,
    // display, connection, phone, login. In this table the ready rows hold only pass and optional,
    // while the rows that are not ready hold at least one fail. An optional result therefore does
    // not block readiness.
    const Case cases[] = {
        {"fresh computer", fresh(), {R::fail, R::optional, R::waiting, R::waiting, R::fail, R::fail}, false, 0,
         "Morlane can’t see the screen yet", Fix::openSettings(HostSystemSettingsPane::screenRecording)},
        {"fresh computer with choices made", fresh([](auto& s) { s.consentPending = false; }),
         {R::fail, R::optional, R::waiting, R::waiting, R::fail, R::pass}, false, 5,
         "Opens when you open it · sleeps as usual", Fix::of(K::reviewChoices)},
        {"accessibility skipped", fresh([](auto& s) {
             // allSet grants accessibility, so the denial has to follow it. The skipped flag turns
             // the missing permission into an optional result, and the host still counts as ready.
             allSet(s);
             s.accessibility = P::denied;
             s.accessibilitySkipped = true;
         }),
         {R::pass, R::optional, R::pass, R::pass, R::pass, R::pass}, true, 1, "View only until Accessibility is allowed",
         Fix::openSettings(HostSystemSettingsPane::accessibility)},
        {"control turned off", fresh([](auto& s) { allSet(s); s.allowControl = false; }),
         {R::pass, R::optional, R::pass, R::pass, R::pass, R::pass}, true, 1, "View only · control is turned off",
         Fix::of(K::allowControl)},
        {"paused", fresh([](auto& s) { allSet(s); s.status = HostStatus::paused; }),
         {R::pass, R::pass, R::pass, R::fail, R::pass, R::pass}, false, 3, "Sharing is off", Fix::of(K::resumeSharing)},
        {"unavailable without detail", fresh([](auto& s) { allSet(s); s.status = HostStatus::unavailable; }),
         {R::pass, R::pass, R::pass, R::fail, R::pass, R::pass}, false, 3, "Couldn’t reach the connection",
         Fix::of(K::tryAgain)},
        {"no display while unavailable", fresh([](auto& s) { allSet(s); s.displays = {}; s.status = HostStatus::unavailable; }),
         {R::pass, R::pass, R::fail, R::fail, R::pass, R::pass}, false, 2, "No display found to share",
         Fix::of(K::tryAgain)},
        {"pairing deferred", fresh([](auto& s) { allSet(s); s.hasPairedPhone = false; s.pairingDeferred = true; }),
         {R::pass, R::pass, R::pass, R::pass, R::optional, R::pass}, true, 4, "Skipped for now · pair from the menu bar",
         Fix::of(K::pairPhone)},
        {"login item awaiting approval", fresh([](auto& s) {
             // Wanting to open at login without the approval gives optional, not fail, so this
             // host is still ready. The fix leads to the login items instead of the choices sheet.
             allSet(s);
             s.openAtLogin = true;
             s.loginItem = HostBackgroundItemState::needsApproval;
         }),
         {R::pass, R::pass, R::pass, R::pass, R::pass, R::optional}, true, 5,
         "Open at login needs approval in System Settings", Fix::of(K::openLoginItems)},
        {"capture needs approval", fresh([](auto& s) { allSet(s); s.status = HostStatus::captureNeedsApproval; }),
         {R::pass, R::pass, R::pass, R::fail, R::pass, R::pass}, false, 3, "Screen recording needs approval on this Mac",
         Fix::openSettings(HostSystemSettingsPane::screenRecording)},
        {"live", fresh([](auto& s) { allSet(s); s.status = HostStatus::controlling; }),
         {R::pass, R::pass, R::pass, R::pass, R::pass, R::pass}, true, 3, "Your iPhone is connected now", {}},
        {"screen granted", fresh([](auto& s) { allSet(s); }), {R::pass, R::pass, R::pass, R::pass, R::pass, R::pass}, true,
         0, "Your iPhone can see the screen", {}},
        {"display name shown as it is", fresh([](auto& s) { allSet(s); s.displays = {{1, "Mac Studio Display"}}; }),
         {R::pass, R::pass, R::pass, R::pass, R::pass, R::pass}, true, 2, "Sharing Mac Studio Display", {}, true},
        {"status detail shown as it is", fresh([](auto& s) {
             // Same status as the row without detail, which falls back to a stock sentence. Here
             // the snapshot's own text must replace that sentence.
             allSet(s);
             s.status = HostStatus::unavailable;
             s.detail = "The Mac relay refused us";
         }),
         {R::pass, R::pass, R::pass, R::fail, R::pass, R::pass}, false, 3, "The Mac relay refused us", Fix::of(K::tryAgain),
         true},
        {"login item on, keep-awake paused on battery", fresh([](auto& s) {
             // Both choices are on, yet the text must mention the battery pause. The pause is
             // information only: the check still passes, and its fix is to review the choices.
             allSet(s);
             s.openAtLogin = true;
             s.loginItem = HostBackgroundItemState::on;
             s.keepAwake = true;
             s.keepAwakePausedOnBattery = true;
         }),
         {R::pass, R::pass, R::pass, R::pass, R::pass, R::pass}, true, 5, "Opens at login · keep-awake paused on battery",
         Fix::of(K::reviewChoices)},
    };
    for (const auto& c : cases) {
        // Adds the row name to the failure messages below, since all rows run through the same
        // expectations.
        SCOPED_TRACE(c.name);
        const auto checks = HostReadyCheck::checks(c.state);
        EXPECT_EQ(results(c.state), c.results);
        EXPECT_EQ(HostReadyCheck::isReady(checks), c.ready);
        // Product wording is passed through platformText before it is compared, so the table can
        // be written once. Rows marked as data compare the raw string: the word Mac inside a
        // display name or a status detail must come through unchanged.
        EXPECT_EQ(checks[c.index].detail, c.detailIsData ? c.detail : platformText(c.detail));
        EXPECT_EQ(checks[c.index].fix, c.fix);
    }
    // With no checks there is nothing to hold the host back, so the empty list counts as ready.
    EXPECT_TRUE(HostReadyCheck::isReady({}));
    // Fixes the number and order of the checks. The result vectors and the index column above rely
    // on this order, so a check that is added or moved means updating the rows too.
    std::vector<std::string> titles;
    for (const auto& c : HostReadyCheck::checks(fresh())) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Screen Recording", "Mouse and keyboard", "A display to share", "Connection",
                                                "iPhone paired", "Login and keep awake"}));
}

TEST(HostSetupFlow, PagesDotsAndCaptions) {
    // initial is what the flow would open by itself. page is the page the other three answers are
    // asked for, and it may differ from initial, because people can go back or look ahead.
    struct Case {
        const char* name;
        HostViewState state;
        Page initial;
        Page page;
        bool canContinue;
        int dots;
        std::string caption;
    };
    // Dots run from 0 on hello to 15 when everything passes, and each page has its own stretch: 5
    // and 7 on permissions, 8 to 11 on pair, 12 to 15 on ready in these rows. On ready they do not
    // follow the passing checks one for one: 0 and 1 passing both give 12, 5 give 14 and 6 give
    // 15.
    const Case cases[] = {
        {"fresh computer on hello", fresh(), Page::hello, Page::hello, true, 0, "About a minute"},
        {"fresh computer, ready caption", fresh(), Page::hello, Page::ready, false, 12, "0 of 6 checks pass"},
        {"fresh computer with choices made", fresh([](auto& s) { s.consentPending = false; }), Page::hello, Page::ready,
         false, 12, "1 of 6 checks pass"},
        {"screen granted, accessibility skipped", fresh([](auto& s) {
             // Skipping fills as many dots as one real grant, 5 in both cases, but changes the
             // caption. With the step still at accessibility, Continue stays off.
             s.screenRecording = P::granted;
             s.accessibilitySkipped = true;
             s.setupStep = Step::accessibility;
         }),
         Page::permissions, Page::permissions, false, 5, "View only for now"},
        {"one granted, not skipped", fresh([](auto& s) { s.accessibility = P::granted; }), Page::permissions,
         Page::permissions, false, 5, "1 of 2 granted"},
        {"both granted", fresh([](auto& s) {
             // The flow would open on pair, but the answers are asked for permissions: that page
             // can be left now, and it shows 7 dots.
             s.screenRecording = P::granted;
             s.accessibility = P::granted;
             s.setupStep = Step::pairPhone;
         }),
         Page::pair, Page::permissions, true, 7, "Both granted"},
        {"showing a code", fresh([](auto& s) {
             s.setupStep = Step::pairPhone;
             s.pairing = HostPairingState::showingCode("123456", 0);
         }),
         Page::pair, Page::pair, false, 9, "Waiting for a scan"},
        {"awaiting approval", fresh([](auto& s) {
             s.setupStep = Step::pairPhone;
             s.pairing = HostPairingState::of(HostPairingState::Kind::awaitingApproval);
         }),
         Page::pair, Page::pair, false, 10, "Waiting for you"},
        {"code expired", fresh([](auto& s) {
             // An expired code drops back to 8 dots, the same as before any code was shown.
             s.setupStep = Step::pairPhone;
             s.pairing = HostPairingState::of(HostPairingState::Kind::expired);
         }),
         Page::pair, Page::pair, false, 8, "Code expired"},
        {"getting a code", fresh([](auto& s) { s.setupStep = Step::pairPhone; }), Page::pair, Page::pair, false, 8,
         "Getting a code"},
        {"pairing deferred", fresh([](auto& s) {
             // Deferring lets the flow pass pairing although the step is still pairPhone, so it
             // opens on ready and Continue works on pair.
             s.setupStep = Step::pairPhone;
             s.pairingDeferred = true;
         }),
         Page::ready, Page::pair, true, 11, "Paired"},
        {"five passing checks", fresh([](auto& s) { allSet(s); s.status = HostStatus::paused; }), Page::ready, Page::ready,
         false, 14, "5 of 6 checks pass"},
        {"all six pass", fresh(allSet), Page::ready, Page::ready, false, 15, "6 of 6 checks pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HostSetupFlow::initialPage(c.state), c.initial);
        EXPECT_EQ(HostSetupFlow::canContinue(c.page, c.state), c.canContinue);
        EXPECT_EQ(HostSetupFlow::progressDots(c.page, c.state), c.dots);
        EXPECT_EQ(HostSetupFlow::progressCaption(c.page, c.state), c.caption);
    }
}

TEST(HostSetupFlow, StepChanges) {
    struct Case {
        Step from, to;
        Page current, expected;
    };
    // Going forward, the page moves only when the step that ended belongs to it: pairPhone to done
    // moves pair to ready but leaves permissions alone. Going back, a lost permission pulls ready
    // and pair to permissions, while hello stays put. Reaching pairPhone from accessibility leaves
    // permissions on screen, so the page does not change under the reader.
    const Case cases[] = {
        {Step::pairPhone, Step::done, Page::pair, Page::ready},
        {Step::pairPhone, Step::done, Page::permissions, Page::permissions},
        {Step::accessibility, Step::done, Page::pair, Page::pair},
        {Step::done, Step::screenRecording, Page::ready, Page::permissions},
        {Step::pairPhone, Step::accessibility, Page::pair, Page::permissions},
        {Step::accessibility, Step::screenRecording, Page::hello, Page::hello},
        {Step::done, Step::pairPhone, Page::ready, Page::pair},
        {Step::accessibility, Step::pairPhone, Page::permissions, Page::permissions},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.from)) + " → " + std::string(name(c.to)) + " on " + std::string(name(c.current)));
        EXPECT_EQ(HostSetupFlow::pageAfterStepChange(c.from, c.to, c.current), c.expected);
    }
}

}  // namespace
