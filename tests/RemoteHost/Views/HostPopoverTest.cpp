/*
 * Checks the popover in three layers: the layout functions that turn state into rows, widths,
 * texts and animation values, then the view built from a state snapshot, then the window that
 * places and closes it. A snapshot goes into the view, clicks and keys come out as calls on a
 * HostActions record, and a recorder keeps those calls in one ordered list with dismiss and
 * confirm. Most tests pin the time so that countdowns have exact texts. Widgets are looked up by
 * object name, and those replaced after a change vanish only once the posted deferred deletes are
 * delivered, which the tests do by hand before they look for them.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostPopoverWindow.hpp"
#include "RemoteHost/Views/HostPopoverLayout.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "ViewsTestSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace L = HostPopoverLayout;
using A = HostPopoverAction;

// The fixed present. Expiries, pauses and session starts are set as offsets from it, and views
// given the same value show texts that do not depend on when the test runs.
constexpr double kNow = 800000000;

// The recording fake: every call of the record, and the popover's own dismiss and confirm, in order.
struct Recorder {
    // One entry per call: the name, then the value as dumped JSON in brackets if there is one.
    // Strings therefore keep their quotes, as in openSystemSettings("accessibility"), while a
    // switch reads setAwayMode(false).
    std::vector<std::string> calls;
    // The returned callbacks hold a pointer to this recorder, so it must be declared before the
    // view that uses them and must not be moved meanwhile.
    HostActions actions() {
        return HostActions::recording([this](const Json& call) {
            std::string line = call["call"].get<std::string>();
            if (call.contains("value")) line += "(" + call["value"].dump() + ")";
            calls.push_back(line);
        });
    }
    // Keeps the pointer, not a copy of the text, so pass a string literal. It writes to the same
    // list as the actions, which is what makes the order of a dismiss and a call comparable.
    std::function<void()> mark(const char* what) {
        return [this, what] { calls.push_back(what); };
    }
};

// Builds a plausible snapshot for a status: setup done, a phone paired, and the extra times or
// session that this status needs. Two calls with the same status give equal snapshots, which the
// test for unchanged state relies on.
HostViewState stateFor(HostStatus status) {
    HostViewState s;
    s.status = status;
    s.setupStep = HostSetupStep::done;
    s.hasPairedPhone = true;
    s.phoneName = "Your iPhone";
    if (status == HostStatus::paused) s.pausedUntil = kNow + 600;
    // With 61 seconds left the countdown reads 1:01, just past a minute, so both minutes and
    // seconds are in play.
    if (status == HostStatus::pairing) s.pairing = HostPairingState::showingCode(std::string(600, 'x'), kNow + 61);
    if (status == HostStatus::viewing || status == HostStatus::controlling) {
        s.session = "direct";
        // 3725 seconds is one hour, two minutes and five seconds, so each field of the elapsed
        // time is non-zero.
        s.sessionStartedAt = kNow - 3725;
    }
    return s;
}

// Kept by hand: a new status has to be added here, or the test that loops over this list will not
// render it.
constexpr HostStatus kAllStatuses[] = {HostStatus::needsScreenRecording, HostStatus::captureNeedsApproval, HostStatus::needsPhone,
                                      HostStatus::pairing, HostStatus::approvalRequested, HostStatus::starting,
                                      HostStatus::reconnecting, HostStatus::ready, HostStatus::paused, HostStatus::unavailable,
                                      HostStatus::viewing, HostStatus::controlling};

// Each expected pair is a row and the gap that goes with it. The gap can depend on the neighbours:
// the action row gets 12 in the two cases with session toggles and 16 in the two without.
TEST(HostPopoverLayout, RowsAppearInOrderWithTheirGaps) {
    using R = L::Row;
    struct Case {
        const char* name;
        HostViewState state;
        bool toggles;
        bool message;
        std::vector<L::PlacedRow> rows;
    };
    HostViewState live = stateFor(HostStatus::viewing);
    HostViewState pairing = stateFor(HostStatus::pairing);
    // Turns on the optional rows together to fix their order. Its case shows no session toggles,
    // so the away status and the big text each get a row of their own.
    HostViewState everything = stateFor(HostStatus::paused);
    everything.lockWarning = HostLockWarning::lockedWhileSharing({});
    everything.away.available = true;
    everything.awayMode = true;
    everything.bigTextStatus = "Big text is on";
    // Away mode is still wanted here but cannot run, so its status row goes. The big text status
    // is also still set, yet it gets no separate row because this case shows the session toggles.
    HostViewState awayOff = everything;
    awayOff.away.available = false;
    const std::vector<Case> cases = {
        {"live with switches", live, true, false,
         {{R::header, 0}, {R::liveReadout, 12}, {R::sessionToggles, 12}, {R::actionRow, 12}, {R::footer, 14}}},
        {"pairing", pairing, false, false, {{R::header, 0}, {R::pairingCode, 14}, {R::actionRow, 16}, {R::footer, 14}}},
        {"message, warning, away, big text alone", everything, false, true,
         {{R::header, 0}, {R::message, 12}, {R::lockWarning, 12}, {R::awayStatus, 12}, {R::bigTextRow, 12}, {R::actionRow, 16},
          {R::footer, 14}}},
        {"away mode wanted but not available", awayOff, true, false,
         {{R::header, 0}, {R::lockWarning, 12}, {R::sessionToggles, 12}, {R::actionRow, 12}, {R::footer, 14}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled in by hand instead of derived from the state, so toggles and message vary
        // independently of the status.
        HostPopoverPresentation p;
        p.showsSessionToggles = c.toggles;
        if (c.message) p.message = "A message";
        EXPECT_EQ(L::rows(c.state, p), c.rows);
    }
}

// The widths and the gaps of 8 between buttons add up to 328 in each case: 146 + 8 + 174 for two,
// and 146 + 8 + 83 + 8 + 83 for three.
TEST(HostPopoverLayout, ActionWidthsAcrossTheRow) {
    EXPECT_EQ(L::actionWidths(0), std::vector<int>{});
    EXPECT_EQ(L::actionWidths(1), std::vector<int>{328});
    EXPECT_EQ(L::actionWidths(2), (std::vector<int>{146, 174}));
    EXPECT_EQ(L::actionWidths(3), (std::vector<int>{146, 83, 83}));
    EXPECT_EQ(L::buttonKind(HostPopoverPresentation::Emphasis::none), HostButtonKind::plate);
    EXPECT_EQ(L::buttonKind(HostPopoverPresentation::Emphasis::primary), HostButtonKind::primary);
    EXPECT_EQ(L::buttonKind(HostPopoverPresentation::Emphasis::strong), HostButtonKind::ember);
}

// Actions that lead to another window dismiss the popover first, then make their call. Stopping is
// the one action here that depends on the session: while live it only asks for confirmation and
// makes no call, otherwise it stops at once.
TEST(HostPopoverLayout, EachActionDismissesWhereItMustThenMakesOneCall) {
    struct Case {
        A action;
        bool live;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {A::pause, true, {"pauseSharing"}},
        {A::stopSharing, true, {"confirm"}},
        {A::stopSharing, false, {"stopSharing"}},
        {A::resumeNow, false, {"resumeSharing"}},
        {A::resumeSharing, false, {"resumeSharing"}},
        {A::tryAgain, false, {"resumeSharing"}},
        {A::allowPhone, false, {"approvePhone"}},
        {A::declinePhone, false, {"declinePhone"}},
        {A::finishSetup, false, {"dismiss", "openSetup"}},
        {A::pairPhone, false, {"dismiss", "pairNewPhone"}},
        {A::showCode, false, {"dismiss", "openSetup"}},
        {A::openScreenRecording, false, {"dismiss", "openSystemSettings(\"screenRecording\")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(identifier(c.action)) + (c.live ? " live" : ""));
        Recorder r;
        // Dismiss and confirm are recorded in the same list as the calls, so a wrong order fails
        // as surely as a missing or extra call.
        L::perform(c.action, c.live, r.actions(), r.mark("dismiss"), r.mark("confirm"));
        EXPECT_EQ(r.calls, c.calls);
    }
}

TEST(HostPopoverLayout, Texts) {
    // The leading word "Your" is lowered because it now stands in mid-sentence. It has to be the
    // whole word: "Yours truly" keeps its capital, as does a name such as "Ana's Pixel".
    EXPECT_EQ(L::stopQuestion("Your iPhone"), "Stop sharing with your iPhone?");
    EXPECT_EQ(L::stopQuestion("your iPhone"), "Stop sharing with your iPhone?");
    EXPECT_EQ(L::stopQuestion("Yours truly"), "Stop sharing with Yours truly?");
    EXPECT_EQ(L::stopQuestion("Ana's Pixel"), "Stop sharing with Ana's Pixel?");

    EXPECT_EQ(L::elapsedText(0), "0:00:00");
    // Fractions are dropped, not rounded: 3725.9 still shows second 5. A start that lies in the
    // future gives a negative time, which shows as zero.
    EXPECT_EQ(L::elapsedText(3725.9), "1:02:05");
    EXPECT_EQ(L::elapsedText(-3), "0:00:00");
    // At 12.25 seconds, 0.75 of a second is left. Exactly on a second the answer is a full 1000,
    // since 0 would have a timer fire again at once for the same second.
    EXPECT_EQ(L::millisecondsToNextSecond(12.25), 750);
    EXPECT_EQ(L::millisecondsToNextSecond(12), 1000);

    HostPopoverPresentation p;
    p.title = "Your iPhone is watching";
    p.caption = "DIRECT · 24 MS";
    EXPECT_EQ(L::headerLabel(p), "Your iPhone is watching, DIRECT · 24 MS");
    // Once set, the spoken caption replaces the visible one in the label, so a screen reader gets
    // words instead of the abbreviations.
    p.spokenCaption = "Direct connection, 24 milliseconds";
    EXPECT_EQ(L::headerLabel(p), "Your iPhone is watching, Direct connection, 24 milliseconds");
}

// The text rounds down while the dots round up: the lit counts match one dot for each ten seconds
// begun, capped at 12. So 61 seconds lights 7, 9.5 seconds still lights 1, and 130 seconds stays
// at 12.
TEST(HostPopoverLayout, PairingCountdownClampsAtZero) {
    struct Case {
        double remaining;
        const char* caption;
        int lit;
    };
    const Case cases[] = {
        {119.4, "Expires in 1:59 · keep it private", 12},
        {130, "Expires in 2:10 · keep it private", 12},
        {61, "Expires in 1:01 · keep it private", 7},
        {9.5, "Expires in 0:09 · keep it private", 1},
        {0, "Expires in 0:00 · keep it private", 0},
        // Between the expiry and the model's switch to expired.
        {-5, "Expires in 0:00 · keep it private", 0},
        {-65.5, "Expires in 0:00 · keep it private", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remaining);
        EXPECT_EQ(L::pairingCaption(c.remaining), c.caption);
        EXPECT_EQ(L::drainDotsLit(c.remaining), c.lit);
    }
}

// The module size is the largest whole number of device pixels that fits a code of 132 points, but
// at least 2. The square is the code plus 24, and at least 156. For 25 modules at scale 1, 132 /
// 25 gives 5 pixels, and 125 + 24 stays under 156. For 177 modules at scale 2 the minimum of 2
// gives 177 points, so the square grows to 201.
TEST(HostPopoverLayout, QRModulesAreWholeDevicePixelsOfAtLeastTwo) {
    struct Case {
        int modules;
        double dpr;
        int pixels;
        double side;
    };
    const Case cases[] = {
        {97, 1, 2, 218},   // 1.36 px would not scan: two, and the square grows
        {85, 1, 2, 194},
        {97, 2, 2, 156},   // 194 px = 97 pt fit the 132 pt
        {25, 1, 5, 156},
        {21, 2, 12, 156},
        {177, 2, 2, 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.modules) + " at " + std::to_string(c.dpr));
        EXPECT_EQ(L::qrModulePixels(c.modules, c.dpr), c.pixels);
        EXPECT_EQ(L::qrSquareSide(c.modules, c.dpr), c.side);
    }
}

// A cell appears once the reveal reaches its own threshold, so a growing reveal adds cells and
// takes none away.
TEST(HostPopoverLayout, DitherRevealShowsTheBayerSetOfEachBlock) {
    for (double r : {0.0, 1.0 / 128, 0.25, 0.5, 0.75, 0.999}) {
        SCOPED_TRACE(r);
        // Every 8 × 8 block shows the cells whose index k has (k + 0.5) / 64 ≤ r.
        const int expected = static_cast<int>(std::floor(r * 64 + 0.5));
        // Block 3 starts at cell 24. The same count there shows that the pattern repeats beyond
        // the first block.
        for (int block : {0, 3}) {
            int shown = 0;
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 8; ++j) shown += L::ditherCellShown(8 * block + i, 8 * block + j, r) ? 1 : 0;
            EXPECT_EQ(shown, expected);
        }
    }
    // The threshold of index 0 is 0.5/64, exactly 1/128, so this also checks that equality counts
    // as shown. Both values are exact in binary.
    EXPECT_TRUE(L::ditherCellShown(0, 0, 1.0 / 128));  // index 0 first
    // The threshold of index 63 is 63.5/64, about 0.992, so 0.98 is just short of it.
    EXPECT_FALSE(L::ditherCellShown(7, 0, 0.98));       // index 63 last
    EXPECT_TRUE(L::ditherCellShown(7, 0, 1));
    EXPECT_NEAR(L::revealEase(0), 0, 1e-9);
    EXPECT_NEAR(L::revealEase(1), 1, 1e-9);
    EXPECT_GT(L::revealEase(0.5), 0.5);  // eased out: ahead of linear
}

// The picture first flattens to 0.03 of its height while the line brightens (0.18), then narrows
// to 0.02 (0.32), then fades out (0.44). The scales jump back to 1 at 0.45 while nothing is
// visible, and the new picture fades in until 0.80. Later times hold that final frame.
TEST(HostPopoverLayout, PowerDownMeetsEveryTargetAtItsTime) {
    struct Case {
        double t;
        // A negative line value means it is not checked. It is used at 0.44, where the opacity is
        // 0 and the line cannot be seen.
        double scaleX, scaleY, line, opacity;
    };
    const Case cases[] = {
        {0, 1, 1, 0, 1},          {0.18, 1, 0.03, 0.9, 1},      {0.32, 0.02, 0.03, 0.9, 1},
        {0.44, 0.02, 0.03, -1, 0},  {0.45, 1, 1, 0, 0},          {0.46, 1, 1, 0, 0},
        {0.80, 1, 1, 0, 1},       {2.0, 1, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const auto f = L::powerDownFrame(c.t);
        EXPECT_NEAR(f.scaleX, c.scaleX, 1e-6);
        EXPECT_NEAR(f.scaleY, c.scaleY, 1e-6);
        if (c.line >= 0) {
            EXPECT_NEAR(f.line, c.line, 1e-6);
        }
        EXPECT_NEAR(f.opacity, c.opacity, 1e-6);
    }
    // Smooth and in range between targets.
    for (double t = 0; t < 0.8; t += 0.01) {
        const auto f = L::powerDownFrame(t);
        // The limits are the target values themselves, so an easing that overshoots between two
        // targets fails here. The 1e-9 only absorbs rounding.
        EXPECT_GE(f.scaleY, 0.03 - 1e-9);
        EXPECT_LE(f.line, 0.9 + 1e-9);
        EXPECT_GE(f.opacity, -1e-9);
    }
}

// This countdown rounds up, unlike the pairing one: 74.2 seconds still reads 1:15. A missing or
// past cover time reads 0:00, so an armed phase keeps its line.
TEST(HostPopoverLayout, AwayStatusLine) {
    const auto now = L::awayDate(kNow);
    HostAwayReadout away;
    away.available = true;
    using P = HostAwayReadout::Phase;
    struct Case {
        P phase;
        std::optional<double> coversIn;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {P::off, {}, std::nullopt},
        {P::armed, 75, "Away mode · covers in 1:15"},
        {P::armed, 74.2, "Away mode · covers in 1:15"},
        {P::armed, -10, "Away mode · covers in 0:00"},
        {P::armed, std::nullopt, "Away mode · covers in 0:00"},
        {P::covered, {}, "Away · covered, lock requested when touched"},
        {P::locking, {}, "Away · lock requested…"},
        {P::lockFailed, {}, "Away · lock unconfirmed. Cover kept; check this computer."},
    };
    for (const auto& c : cases) {
        away.phase = c.phase;
        // Cases without an offset clear the cover time, so no value is left over from the case
        // before.
        away.coversAt = c.coversIn ? std::optional(L::awayDate(kNow + *c.coversIn)) : std::nullopt;
        EXPECT_EQ(L::awayStatusLine(away, now), c.line) << static_cast<int>(c.phase);
    }
    // Availability outranks the phase: an armed readout gives no line when away mode is not
    // available.
    away.available = false;
    away.phase = P::armed;
    EXPECT_EQ(L::awayStatusLine(away, now), std::nullopt);
}

// These subtitles combine what the user chose with what the system reports, and spell it out where
// the two disagree.
TEST(HostPopoverLayout, SwitchSubtitlesFollowTheSnapshot) {
    using I = HostBackgroundItemState;
    struct Login {
        bool on;
        I item;
        const char* subtitle;
    };
    const Login logins[] = {
        {true, I::on, "On · registered"},
        {true, I::off, "On · not registered yet. Switch off and on to retry"},
        {true, I::needsApproval, "On · needs approval in the desktop’s settings"},
        {true, I::unavailable, "On · install Morlane first"},
        {false, I::on, "Off · still listed in the desktop’s settings"},
        {false, I::needsApproval, "Off · still listed in the desktop’s settings"},
        {false, I::off, "Off"},
        {false, I::unavailable, "Off"},
    };
    // A switch that is on reads differently for each item state. One that is off mentions the
    // desktop's settings only while the item is still listed there, that is for on and
    // needsApproval.
    for (const auto& l : logins) EXPECT_EQ(L::openAtLoginSubtitle(l.on, l.item), l.subtitle);

    using P = HostPermissionStatus;
    HostViewState s;
    // The hint and the button need both conditions: control is allowed and the permission is not
    // granted. An unchecked permission counts like a denied one here.
    for (auto [allow, permission, subtitle, button] :
         std::vector<std::tuple<bool, P, std::string, bool>>{{true, P::unchecked, "Needs Accessibility first", true},
                                                             {true, P::denied, "Needs Accessibility first", true},
                                                             {true, P::granted, "Off means view only", false},
                                                             {false, P::denied, "Off means view only", false}}) {
        s.allowControl = allow;
        s.accessibility = permission;
        EXPECT_EQ(L::controlSubtitle(s), subtitle);
        EXPECT_EQ(L::showsAllowAccessibility(s), button);
    }
    // The permission hint outranks the curtain's own status text, so the text set here stays
    // hidden while the permission is denied.
    s.privacyCurtain = true;
    s.focusAccessibility = P::denied;
    s.curtainStatus = "Curtain up";
    EXPECT_EQ(L::curtainSubtitle(s), "Needs Accessibility, so Esc can always lift it");
    // Unlike the control switch, the curtain treats an unchecked permission as no obstacle; only
    // the denied one brings the hint.
    s.focusAccessibility = P::unchecked;
    EXPECT_EQ(L::curtainSubtitle(s), "Curtain up");
    s.curtainStatus.reset();
    EXPECT_EQ(L::curtainSubtitle(s), "Covers the screen while your iPhone is connected");

    s.consentPending = true;
    s.setupStep = HostSetupStep::pairPhone;
    // Pending consent is not enough by itself: the button waits until setup has reached its last
    // step.
    EXPECT_FALSE(L::showsReviewBackgroundChoices(s));
    s.setupStep = HostSetupStep::done;
    EXPECT_TRUE(L::showsReviewBackgroundChoices(s));
    // The answer is drawn from the status text alone, so a change to the wording of these texts
    // can change whether the button shows.
    EXPECT_TRUE(L::bigTextShowsRestore("Big text on Built-in display"));
    EXPECT_FALSE(L::bigTextShowsRestore("Restoring the display…"));
}

// The meters come in a fixed order: route, latency, frames. A meter without a value still has a
// label that says so.
TEST(HostPopoverLayout, MetersAndRoundTripDots) {
    const auto none = L::meters(std::nullopt);
    for (const auto& m : none) {
        EXPECT_FALSE(m.value);
        EXPECT_EQ(m.accessibleLabel(), m.label + ": not measured yet");
    }
    HostSessionReadout readout;
    readout.route = HostSessionReadout::Route::relayed;
    // Zero is a measurement, not a missing one. It shows as "<1" but is spoken as 0 milliseconds,
    // while the frames, which are not set yet, stay without a value.
    readout.roundTripMs = 0;
    auto m = L::meters(readout);
    EXPECT_EQ(m[0].accessibleLabel(), "Route: Relayed connection");
    EXPECT_EQ(m[1].value, "<1");
    EXPECT_EQ(m[1].accessibleLabel(), "Latency: 0 milliseconds");
    EXPECT_FALSE(m[2].value);
    readout.roundTripMs = 23;
    readout.framesPerSecond = 60;
    m = L::meters(readout);
    EXPECT_EQ(m[1].accessibleLabel(), "Latency: 23 milliseconds");
    EXPECT_EQ(m[2].accessibleLabel(), "Frames: 60 frames per second");

    // The heights match one dot for each 12 ms begun, with at most 4: 12 gives 1, 13 gives 2, 25
    // gives 3, and both 48 and 300 give 4.
    const auto columns = L::sparkColumns({5, 12, 13, 25, 48, 300}, 96);
    std::vector<int> dots;
    for (const auto& c : columns) dots.push_back(c.dots);
    EXPECT_EQ(dots, (std::vector<int>{1, 1, 2, 3, 4, 4}));
    // Sixteen columns in a width of 96 are 6 apart, with centres from 3 to 93. The newest sample
    // sits at the right end even when there are only six.
    EXPECT_DOUBLE_EQ(columns.back().x, 93);
    EXPECT_TRUE(columns.back().newest);
    // More samples than columns: the oldest four are dropped. The last value differs from the rest
    // to prove that the newest end is the one kept.
    std::vector<std::int64_t> twenty(20, 30);
    twenty.back() = 1;
    const auto last16 = L::sparkColumns(twenty, 96);
    ASSERT_EQ(last16.size(), 16u);
    EXPECT_DOUBLE_EQ(last16.front().x, 3);
    EXPECT_EQ(last16.back().dots, 1);
    EXPECT_TRUE(L::sparkColumns({}, 96).empty());
}

// The popover is centred on the icon, then moved into the available area. Icon 600 wide-centred is
// 612, less half of 360 is 432. At the right edge 1257 + 11 − 180 = 1088 is cut to 920, and at the
// left edge −167 becomes 0.
TEST(HostPopoverLayout, PlacementUnderTheIconClampedIntoTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    // The top 24 rows are taken by a bar, so the available area is smaller than the screen. A
    // popover taller than 776 is trimmed to that height and not pushed off the screen.
    const QRect available(0, 24, 1280, 776);
    struct Case {
        const char* name;
        QRect icon;
        QPoint cursor;
        QSize size;
        QRect placed;
    };
    const Case cases[] = {
        {"centred under", QRect(600, 0, 24, 24), {}, {360, 500}, QRect(432, 24, 360, 500)},
        {"right edge", QRect(1257, 0, 22, 24), {}, {360, 500}, QRect(920, 24, 360, 500)},
        {"left edge", QRect(2, 0, 22, 24), {}, {360, 500}, QRect(0, 24, 360, 500)},
        {"icon low: above it", QRect(600, 776, 24, 24), {}, {360, 500}, QRect(432, 276, 360, 500)},
        {"no icon geometry: at the cursor", QRect(), QPoint(1200, 30), {360, 500}, QRect(920, 30, 360, 500)},
        {"taller than the screen", QRect(600, 0, 24, 24), {}, {360, 2000}, QRect(432, 24, 360, 776)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(L::placement(c.icon, c.cursor, screen, available, c.size), c.placed);
    }
}

// --- the view, off screen -------------------------------------------------------------------

QImage render(HostPopoverView& view, int scale = 1) {
    // The width is fixed and the height follows from it, so the picture has the size the view
    // itself asks for.
    return testing::renderWidget(view, {L::width, view.heightForWidth(L::width)}, scale);
}

template <class T = QAbstractButton>
T* child(QWidget& root, const char* identifier) {
    // Searches the whole tree below the root by object name. The result is null if the name is
    // missing or belongs to a widget of another type, so a label or a toggle row needs T given if
    // its own members are used.
    return root.findChild<T*>(QString::fromLatin1(identifier));
}

TEST(HostPopoverView, EveryStatusIs360WideOnTheDarkBackground) {
    testing::offscreenApplication();
    for (auto status : kAllStatuses) {
        SCOPED_TRACE(std::string(rawValue(status)));
        Recorder r;
        // The recorder is declared before the view in each test, so it is still there while the
        // view is destroyed.
        HostPopoverView view(stateFor(status), r.actions(), kNow);
        const QImage image = render(view);
        EXPECT_EQ(image.width(), 360);
        EXPECT_EQ(view.strip()->height(), 96);
        EXPECT_EQ(image.pixelColor(2, 2), QColor(5, 5, 5));                         // the strip's void
        EXPECT_EQ(image.pixelColor(2, image.height() - 2), QColor(22, 22, 22));      // the column
        // Every action of the presentation is a button with its identifier and title, as wide as
        // its share of the row.
        const auto& actions = view.presentation().actions;
        const auto widths = L::actionWidths(actions.size());
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const std::string id = "morlane.popover." + std::string(identifier(actions[i]));
            // The name is built from the action's own identifier, so a new action needs no change
            // here.
            auto* b = child(view, id.c_str());
            ASSERT_NE(b, nullptr) << id;
            EXPECT_EQ(b->text().toStdString(), title(actions[i]));
            // One pixel of slack, since the layout may round a share of the row.
            EXPECT_NEAR(b->width(), widths[i], 1) << id;
        }
        for (const char* id : {"morlane.popover.settings", "morlane.popover.pairAPhone", "morlane.popover.quit"})
            EXPECT_NE(child(view, id), nullptr) << id;
        EXPECT_EQ(child(view, "morlane.popover.quit")->accessibleName(), "Quit Morlane");
        EXPECT_EQ(view.findChild<QWidget*>("morlane.popover.pairingCode") != nullptr, status == HostStatus::pairing);
        // Building and rendering the view must not trigger an action by itself.
        EXPECT_TRUE(r.calls.empty());
    }
}

TEST(HostPopoverView, TwoActionsSplitTheRow146AndTheRest) {
    testing::offscreenApplication();
    Recorder r;
    HostPopoverView view(stateFor(HostStatus::controlling), r.actions(), kNow);
    render(view);
    ASSERT_EQ(view.presentation().actions.size(), 2u);
    auto* first = child(view, "morlane.popover.pause");
    auto* second = child(view, "morlane.popover.stopSharing");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->width(), 146);
    EXPECT_EQ(second->width(), 174);
    // QRect::right() is left + width − 1, so the extra 1 is subtracted to get the true gap of 8.
    EXPECT_EQ(second->geometry().left() - first->geometry().right() - 1, 8);
}

// Delivers the key straight to the widget and returns after it was handled. No focus or active
// window is needed, so the view itself must route the key to the right button.
void pressKey(QWidget& w, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(&w, &press);
}

// A request for approval defaults to declining, so a stray Return cannot let a phone in. A ready
// popover has no default, and Return then does nothing at all. The dismiss is recorded as well, so
// none of these cases may close the popover.
TEST(HostPopoverView, ReturnPressesTheDefaultActionOnly) {
    testing::offscreenApplication();
    HostViewState expired = stateFor(HostStatus::pairing);
    expired.pairing = HostPairingState::of(HostPairingState::Kind::expired);
    struct Case {
        const char* name;
        HostViewState state;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"approval requested", stateFor(HostStatus::approvalRequested), {"declinePhone"}},
        {"ready", stateFor(HostStatus::ready), {}},
        {"paused", stateFor(HostStatus::paused), {"resumeSharing"}},
        {"expired code", expired, {"beginPairing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        HostPopoverView view(c.state, r.actions(), kNow);
        view.setDismiss(r.mark("dismiss"));
        render(view);
        pressKey(view, Qt::Key_Return);
        EXPECT_EQ(r.calls, c.calls);
    }
}

// The confirmation lives inside the view: opening it and backing out of it make no call, and only
// its confirm button stops the session.
TEST(HostPopoverView, StoppingALiveSessionAsksFirst) {
    testing::offscreenApplication();
    Recorder r;
    HostPopoverView view(stateFor(HostStatus::controlling), r.actions(), kNow);
    view.setDismiss(r.mark("dismiss"));
    render(view);
    child(view, "morlane.popover.stopSharing")->click();
    EXPECT_TRUE(view.confirmingStop());
    EXPECT_TRUE(r.calls.empty());
    auto* card = view.findChild<QWidget*>("morlane.popover.stopConfirm");
    ASSERT_NE(card, nullptr);
    bool question = false;
    for (auto* l : card->findChildren<QLabel*>()) question |= l->text() == "Stop sharing with your iPhone?";
    EXPECT_TRUE(question);

    // The key closes just the card. A dismiss would show up in the recorded calls, which are
    // checked to be empty below.
    pressKey(view, Qt::Key_Escape);  // keeps sharing
    EXPECT_FALSE(view.confirmingStop());
    child(view, "morlane.popover.stopSharing")->click();
    pressKey(view, Qt::Key_Return);  // Keep Sharing is the default
    EXPECT_FALSE(view.confirmingStop());
    EXPECT_TRUE(r.calls.empty());

    child(view, "morlane.popover.stopSharing")->click();
    child(view, "morlane.popover.confirmStop")->click();
    EXPECT_EQ(r.calls, std::vector<std::string>{"stopSharing"});
    EXPECT_FALSE(view.confirmingStop());

    // A session that ends another way takes the open card with it.
    child(view, "morlane.popover.stopSharing")->click();
    ASSERT_TRUE(view.confirmingStop());
    view.setState(stateFor(HostStatus::paused));
    EXPECT_FALSE(view.confirmingStop());
    // A widget removed with deleteLater stays findable until its deferred delete is delivered. No
    // event loop runs here, so the test delivers it before it looks for the card.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view.findChild<QWidget*>("morlane.popover.stopConfirm"), nullptr);
    EXPECT_NE(child(view, "morlane.popover.resumeNow"), nullptr);

    // Not live: Stop acts at once.
    r.calls.clear();
    // A second view on the same recorder, hence the cleared list above it.
    HostPopoverView ready(stateFor(HostStatus::ready), r.actions(), kNow);
    child(ready, "morlane.popover.stopSharing")->click();
    EXPECT_EQ(r.calls, std::vector<std::string>{"stopSharing"});
}

// The state is filled so that the conditional buttons all exist at once. The recorded actions
// change no state, so the view stays the same from case to case and the order of the cases does
// not matter.
TEST(HostPopoverView, FooterAndSwitchButtonsCloseThePopoverFirstExceptQuit) {
    testing::offscreenApplication();
    HostViewState s = stateFor(HostStatus::controlling);
    s.allowControl = true;
    s.loginItem = HostBackgroundItemState::needsApproval;
    s.consentPending = true;
    s.bigTextStatus = "Big text on";
    s.lockWarning = HostLockWarning::screenSaverLocked({}, false);
    Recorder r;
    HostPopoverView view(s, r.actions(), kNow);
    view.setDismiss(r.mark("dismiss"));
    render(view);
    struct Case {
        const char* identifier;
        std::vector<std::string> calls;
    };
    // Buttons that open something elsewhere dismiss first, while those that act in place do not. A
    // switch reports the value it changes to: the chime goes to true, and control, which was
    // allowed, goes to false.
    const std::vector<Case> cases = {
        {"morlane.popover.settings", {"dismiss", "openSettings"}},
        {"morlane.popover.pairAPhone", {"dismiss", "pairNewPhone"}},
        {"morlane.popover.quit", {"quit"}},
        {"morlane.popover.allowAccessibility", {"dismiss", "openSystemSettings(\"accessibility\")"}},
        {"morlane.popover.allowLoginItem", {"dismiss", "openLoginItems"}},
        {"morlane.popover.reviewBackgroundChoices", {"dismiss", "openSetup"}},
        {"morlane.popover.restoreNormalSize", {"restoreNormalSize"}},
        {"morlane.popover.lockScreenSettings", {"dismiss", "openLockScreenSettings"}},
        {"morlane.popover.dismissLockWarning", {"dismissLockWarning"}},
        {"morlane.popover.chime", {"setChimeOnConnect(true)"}},
        {"morlane.popover.allowControl", {"setAllowControl(false)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        r.calls.clear();
        auto* b = child(view, c.identifier);
        ASSERT_NE(b, nullptr);
        b->click();
        EXPECT_EQ(r.calls, c.calls);
    }
}

// The two buttons act on a countdown, so they go as soon as the phase leaves armed, although the
// away mode stays on.
TEST(HostPopoverView, AwayStatusButtonsOnlyWhileArmed) {
    testing::offscreenApplication();
    HostViewState s = stateFor(HostStatus::ready);
    s.awayMode = true;
    s.away.available = true;
    s.away.phase = HostAwayReadout::Phase::armed;
    s.away.coversAt = L::awayDate(kNow + 75);
    Recorder r;
    HostPopoverView view(s, r.actions(), kNow);
    render(view);
    auto* line = view.findChild<QLabel*>("morlane.popover.awayStatus");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "Away mode · covers in 1:15");
    child(view, "morlane.popover.awayCoverNow")->click();
    child(view, "morlane.popover.awayTurnOff")->click();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"coverNow", "setAwayMode(false)"}));
    s.away.phase = HostAwayReadout::Phase::covered;
    view.setState(s);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(child(view, "morlane.popover.awayCoverNow"), nullptr);
}

// Snapshots are compared by value: the second one is a new object with equal contents and causes
// no rebuild, while one changed field causes exactly one.
TEST(HostPopoverView, AnEqualSnapshotChangesNothing) {
    testing::offscreenApplication();
    Recorder r;
    HostPopoverView view(stateFor(HostStatus::controlling), r.actions(), kNow);
    const int before = view.rebuilds();
    view.setState(stateFor(HostStatus::controlling));
    EXPECT_EQ(view.rebuilds(), before);
    view.setState(stateFor(HostStatus::viewing));
    EXPECT_EQ(view.rebuilds(), before + 1);
}

// A live session changes its diagnostics line about once a second: the controls stay the same
// widgets (a press that spans the change reaches its action) and show the new values in place;
// only a section whose controls change is made anew.
TEST(HostPopoverView, ChangesUpdateInPlaceAndKeepTheControls) {
    testing::offscreenApplication();
    Recorder r;
    HostViewState s = stateFor(HostStatus::controlling);
    s.session = "Direct · 60 fps · 23 ms network RTT";
    s.allowControl = true;
    s.accessibility = HostPermissionStatus::granted;
    s.bigTextStatus = "Big text on";
    HostPopoverView view(s, r.actions(), kNow);
    // A QPointer turns null when its widget is deleted. That reveals a control which was replaced
    // by a new one with the same name, which a lookup by name would miss.
    std::vector<QPointer<QAbstractButton>> before;
    for (auto* b : view.findChildren<QAbstractButton*>()) before.emplace_back(b);
    // Makes sure that the checks below have controls to watch; with an empty list they would pass
    // without testing anything.
    ASSERT_GE(before.size(), 9u);
    // The meters share one object name, so they are told apart by the start of their accessible
    // name. An empty result means there was no match.
    auto meter = [&](const char* name) {
        for (auto* w : view.findChildren<QWidget*>("morlane.popover.meter"))
            if (w->accessibleName().startsWith(QString::fromLatin1(name))) return w->accessibleName().toStdString();
        return std::string();
    };

    // The changes add up: each step alters the same state, which the checks read through a
    // reference, so they see the values just set.
    struct Step {
        const char* name;
        std::function<void(HostViewState&)> change;
        std::function<void()> check;
    };
    const std::vector<Step> steps = {
        {"a new diagnostics line", [](HostViewState& v) { v.session = "Relayed · 30 fps · 41 ms network RTT"; },
         [&] { EXPECT_EQ(meter("Latency"), "Latency: 41 milliseconds"); }},
        {"a switch and its subtitle", [](HostViewState& v) { v.chimeOnConnect = !v.chimeOnConnect; v.openAtLogin = true; },
         [&] {
             EXPECT_EQ(child<HostToggleRow>(view, "morlane.popover.chime")->isOn(), s.chimeOnConnect);
             EXPECT_EQ(child(view, "morlane.popover.openAtLogin")->accessibleDescription().toStdString(),
                       L::openAtLoginSubtitle(true, s.loginItem));
         }},
        {"the big-text status text", [](HostViewState& v) { v.bigTextStatus = "Big text at twice the size"; },
         [&] { EXPECT_EQ(child<QLabel>(view, "morlane.popover.bigTextStatus")->text(), "Big text at twice the size"); }},
        {"the elapsed time's start", [](HostViewState& v) { v.sessionStartedAt = kNow - 10; }, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(s);
        view.setState(s);
        // A step may have no check of its own, and calling an empty std::function would throw.
        if (step.check) step.check();
        // Without this a replaced control would still be alive, and the pointers below would not
        // yet be null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (const auto& b : before) EXPECT_TRUE(b) << "a control was made anew";
    }
    // Another status is another shape: the action row is made anew.
    QPointer<QAbstractButton> pause = child(view, "morlane.popover.pause");
    s.status = HostStatus::paused;
    s.pausedUntil = kNow + 600;
    view.setState(s);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A null pointer here shows that the watching above does notice a control being replaced.
    EXPECT_FALSE(pause);
    EXPECT_TRUE(r.calls.empty());
}

// The confirmation belongs to one opening: after hide and show the popover is back at its normal
// actions and has stopped nothing.
TEST(HostPopoverView, AClosedPopoverForgetsTheStopCardAndTheTitleWraps) {
    testing::offscreenApplication();
    Recorder r;
    HostPopoverView view(stateFor(HostStatus::controlling), r.actions(), kNow);
    view.show();
    child(view, "morlane.popover.stopSharing")->click();
    ASSERT_TRUE(view.confirmingStop());
    view.hide();
    view.show();
    EXPECT_FALSE(view.confirmingStop());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view.findChild<QWidget*>("morlane.popover.stopConfirm"), nullptr);
    EXPECT_NE(child(view, "morlane.popover.pause"), nullptr);
    EXPECT_TRUE(r.calls.empty());

    // A title longer than its room takes a second line rather than an ellipsis.
    HostPopoverView approval(stateFor(HostStatus::captureNeedsApproval), r.actions(), kNow);
    auto* header = approval.findChild<QWidget*>("morlane.popover.header");
    ASSERT_NE(header, nullptr);
    // Measured with the font as it is drawn, since the widths of its letters decide whether the
    // title wraps.
    const QFontMetricsF title(HostFonts::system(15, QFont::DemiBold).drawn());
    const int room = L::width - 2 * L::sidePadding - 52 - 12;
    // A precondition, not the result: if the title fitted on one line, the height check below
    // would say nothing about wrapping.
    ASSERT_GT(title.horizontalAdvance(QString::fromStdString(approval.presentation().title)), room)
        << approval.presentation().title;
    EXPECT_GE(header->heightForWidth(L::width - 2 * L::sidePadding), static_cast<int>(2 * title.lineSpacing()));
}

// A new code is shown by the same panel object, so a press on its buttons is not lost when the
// code changes.
TEST(HostPopoverView, PairingPanelStaysWhileTheCodeChanges) {
    testing::offscreenApplication();
    Recorder r;
    HostViewState s = stateFor(HostStatus::pairing);
    HostPopoverView view(s, r.actions(), kNow);
    auto* panel = view.findChild<HostPopoverPairingCode*>();
    ASSERT_NE(panel, nullptr);
    // Only the code and its expiry differ from the state before, while the kind of pairing state
    // stays the same.
    s.pairing = HostPairingState::showingCode(std::string(600, 'y'), kNow + 120);
    view.setState(s);
    EXPECT_EQ(view.findChild<HostPopoverPairingCode*>(), panel);
    child(view, "morlane.popover.copyCode")->click();
    EXPECT_EQ(r.calls, std::vector<std::string>{"copyPairingCode"});

    // New Code whose call hands the popover a fresh code at once, inside the click.
    s.pairing = HostPairingState::of(HostPairingState::Kind::expired);
    view.setState(s);
    HostViewState fresh = s;
    fresh.pairing = HostPairingState::showingCode("fresh", kNow + 120);
    // The action has to reach the view, but the view takes its actions at construction. The
    // pointer breaks that circle and is set before the click that uses it.
    HostPopoverView* target = nullptr;
    HostActions actions;
    // Changes the view's state while the clicked button is still handling its click. The button
    // that is replaced must survive until its handler returns, which is why its removal is
    // completed only by the deferred delete below.
    actions.beginPairing = [&] { target->setState(fresh); };
    HostPopoverView immediate(s, actions, kNow);
    target = &immediate;
    child(immediate, "morlane.popover.newCode")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(child(immediate, "morlane.popover.copyCode"), nullptr);
    // Return starts a new code only on an expired one, so with a fresh code the panel must no
    // longer offer a default button.
    EXPECT_EQ(immediate.findChild<HostPopoverPairingCode*>()->defaultButton(), nullptr);
}

// The clock needs three things at once: the view is visible, its state has a time that moves, and
// no fixed time was set.
TEST(HostPopoverView, TheClockRunsOnlyWhileShownAndNeeded) {
    testing::offscreenApplication();
    Recorder r;
    HostViewState s = stateFor(HostStatus::controlling);
    s.sessionStartedAt = hostPopoverWallNow() - 10.25;
    // No time is passed here, so the view follows the real clock. The other views in these tests
    // are pinned and would never tick.
    HostPopoverView view(s, r.actions());
    EXPECT_FALSE(view.ticking());
    view.show();
    EXPECT_TRUE(view.ticking());
    view.hide();
    EXPECT_FALSE(view.ticking());
    view.show();
    // The view is visible at this point, so the state alone stops the clock, and the pairing state
    // starts it again without another show.
    view.setState(stateFor(HostStatus::ready));  // nothing counts
    EXPECT_FALSE(view.ticking());
    view.setState(stateFor(HostStatus::pairing));
    EXPECT_TRUE(view.ticking());
    view.setNow(kNow);  // a fixed time does not move
    EXPECT_FALSE(view.ticking());
}

TEST(HostPopoverWindow, ClosesOnDeactivationAndIgnoresTheClickThatClosedIt) {
    testing::offscreenApplication();
    Recorder r;
    HostPopoverWindow window(new HostPopoverView(stateFor(HostStatus::ready), r.actions(), kNow));
    EXPECT_EQ(window.windowType(), Qt::Tool);  // a popup would be left out of the accessibility tree
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    window.toggleAt(QRect(600, 0, 24, 24));
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.width(), 360);
    EXPECT_EQ(window.height(), window.view()->heightForWidth(360));

    // Sent by hand, because no real click outside the window happens in the test.
    QEvent deactivate(QEvent::WindowDeactivate);  // an outside click, on the tray icon say
    QCoreApplication::sendEvent(&window, &deactivate);
    EXPECT_FALSE(window.isVisible());
    // Without the guard, one click on the tray icon would close the popover through the
    // deactivation and open it again at once through the toggle.
    window.toggleAt(QRect(600, 0, 24, 24));  // that same click reaches the tray
    EXPECT_FALSE(window.isVisible());
    QElapsedTimer waited;
    // The guard runs on real time, so the test really waits, and handles events meanwhile. The
    // loop ends only when more than the guard time has passed.
    waited.start();
    while (waited.elapsed() <= HostPopoverWindow::reopenGuardMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    window.toggleAt(QRect(600, 0, 24, 24));
    EXPECT_TRUE(window.isVisible());
    window.toggleAt(QRect(600, 0, 24, 24));  // a second click closes it
    EXPECT_FALSE(window.isVisible());

    // An empty rectangle stands for a tray that reports no icon position; the window must open all
    // the same.
    window.showAt({});
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // The key goes to the window here, not to the view. With no confirmation open it closes the
    // popover.
    QCoreApplication::sendEvent(&window, &escape);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(r.calls.empty());
}

// Runs the event loop until `condition` holds or five seconds pass; whether it held.
bool settlesTo(const std::function<bool()>& condition) {
    QDeadlineTimer deadline(5000);
    // The condition is tested before the deadline on each turn, so one that comes true in the last
    // batch of events still counts.
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Whenever the open popover's content needs more room (a snapshot with more rows, or a row whose
// text grows later on its own) the window grows to the view's new height, its edge at the tray
// icon staying where it was: no row is squeezed into the height of the first layout.
TEST(HostPopoverWindow, GrowsWithItsContentWhileOpenAndKeepsItsEdgeAtTheIcon) {
    testing::offscreenApplication();
    HostViewState ready = stateFor(HostStatus::ready);
    HostViewState warned = ready;
    warned.lockWarning = HostLockWarning::lockedWhileSharing({});
    warned.away.available = true;
    warned.awayMode = true;
    HostViewState live = stateFor(HostStatus::viewing);
    live.bigTextStatus = "Big text on";
    // Copies the snapshot into the returned function, so the function does not depend on the
    // variable it was made from.
    const auto snapshot = [](const HostViewState& s) { return [s](HostPopoverView& view) { view.setState(s); }; };
    // Sets the label's text directly, without a new snapshot. The growth must then start from the
    // layout itself, not from setState.
    const auto longerStatus = [](HostPopoverView& view) {
        child<QLabel>(view, "morlane.popover.bigTextStatus")
            ->setText(QStringLiteral("Big text on: the focused window’s text shows at twice its size until the phone leaves"));
    };
    struct Case {
        const char* name;
        QRect icon;
        HostViewState first;
        std::function<void(HostPopoverView&)> grow;
    };
    // Tray icons at the top and at the bottom edge of the screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect top(screen.left() + 600, screen.top(), 24, 24);
    // QRect::bottom() is the last row inside the screen, so a 24 high icon that ends there starts
    // 23 rows above it.
    const QRect bottom(screen.left() + 600, screen.bottom() - 23, 24, 24);
    const std::vector<Case> cases = {
        {"rows come, icon at the top", top, ready, snapshot(warned)},
        {"rows come, icon at the bottom", bottom, ready, snapshot(warned)},
        {"a row's text wraps onto more lines on its own", top, live, longerStatus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        HostPopoverWindow window(new HostPopoverView(c.first, r.actions(), kNow));
        window.showAt(c.icon);
        ASSERT_TRUE(window.isVisible());
        const QRect opened = window.geometry();
        // The window opens at exactly the height of its first content, which makes any later need
        // for room visible as growth.
        EXPECT_EQ(opened.height(), window.view()->heightForWidth(L::width));
        c.grow(*window.view());
        // The view's height for its width as its layouts stand now (nested layouts settle over a
        // few turns of the event loop).
        const auto needed = [&] { return window.view()->heightForWidth(L::width); };
        // The need must really have grown, and both the window and the view must have followed.
        // Without the first part the check could pass at once, before the new content was laid
        // out.
        EXPECT_TRUE(settlesTo([&] {
            return needed() > opened.height() && window.height() == needed() && window.view()->height() == needed();
        })) << "the window and the view grown to the view's height for its width, " << needed() << "; the window is "
            << window.height() << ", the view " << window.view()->height() << " (opened at " << opened.height() << ")";
        // Placement trims a window that is too tall, so the comparison means something only if the
        // grown content still fits beside the icon.
        ASSERT_LT(needed(), window.screen()->availableGeometry().height() - c.icon.height()) << "room to grow on the screen";
        // Below a top icon the upper edge stays put and the window grows downwards. Above a bottom
        // icon the lower edge stays and it grows upwards.
        if (c.icon == top) EXPECT_EQ(window.geometry().top(), opened.top()) << "under the icon";
        else EXPECT_EQ(window.geometry().bottom(), opened.bottom()) << "above the icon";
    }
}

// Only a change away from live counts. Going from calm to paused, or into live, leaves the counter
// at zero.
TEST(HostPopoverStrip, LeavingLiveStartsOnePowerDownUnlessMotionIsReduced) {
    testing::offscreenApplication();
    auto presentation = [](HostArtMood mood) {
        HostPopoverPresentation p;
        p.mood = mood;
        p.headline = "Headline";
        return p;
    };
    HostPopoverStrip strip(presentation(HostArtMood::calm), nullptr, false);
    strip.setPresentation(presentation(HostArtMood::paused));
    strip.setPresentation(presentation(HostArtMood::live));
    EXPECT_EQ(strip.powerDowns(), 0);
    strip.setPresentation(presentation(HostArtMood::paused));
    EXPECT_EQ(strip.powerDowns(), 1);
    // The strip still holds on to the live picture at this point, since the power-down has to play
    // on it before the new mood shows.
    EXPECT_TRUE(strip.lingerLive());
    // The last argument turns motion down: the same kind of change then takes effect with no
    // animation and nothing lingering.
    HostPopoverStrip reduced(presentation(HostArtMood::live), nullptr, true);
    reduced.setPresentation(presentation(HostArtMood::calm));
    EXPECT_EQ(reduced.powerDowns(), 0);
    EXPECT_FALSE(reduced.lingerLive());
}

}  // namespace
}  // namespace morlane
