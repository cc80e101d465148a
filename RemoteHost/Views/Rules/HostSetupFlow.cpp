/*
 * Turns one snapshot of the host's state into what the setup guide and its ready list show: six
 * checks, the page to open on, whether the guide may go on, and the progress dots and caption.
 * Nothing is stored here, so the same snapshot gives the same answer. One helper per check picks a
 * result, a detail and often a fix; `checks` gathers them in a fixed order, and the last page's
 * dots and caption count those that pass. The page functions mostly follow `setupStep`, with
 * `pairingDeferred` letting pairing count as settled without a phone. Several enums are turned
 * into names by position, so their order matters.
 */
#include "RemoteHost/Views/Rules/HostSetupFlow.hpp"

#include <algorithm>

#include "Foundation/PlatformWords.hpp"

namespace morlane {

namespace {

using ID = HostReadyCheck::ID;
using R = HostReadyCheck::Result;
using Fix = HostReadyCheck::Fix;
using K = HostReadyCheck::Fix::Kind;
using P = HostPermissionStatus;

// Every check's title and fixed detail are written in the product's own words and shown in the
// platform's; a detail that carries the snapshot's own text (a display name, the status detail)
// is converted before that text is added.
HostReadyCheck check(ID id, const std::string& title, const std::string& detail, R result, std::optional<Fix> fix = {}) {
    return {id, platformText(title), platformText(detail), result, fix};
}

// A detail that holds text from the snapshot, which is shown as it is.
HostReadyCheck checkWithData(ID id, const std::string& title, std::string detail, R result, std::optional<Fix> fix = {}) {
    return {id, platformText(title), std::move(detail), result, fix};
}

// Anything but `granted` is a fail, which alone keeps `isReady` false.
HostReadyCheck screenRecordingCheck(const HostViewState& s) {
    if (s.screenRecording == P::granted) return check(ID::screenRecording, "Screen Recording", "Your iPhone can see the screen", R::pass);
    return check(ID::screenRecording, "Screen Recording", "Morlane can’t see the screen yet", R::fail,
                 Fix::openSettings(HostSystemSettingsPane::screenRecording));
}

// Never yields `fail` or `waiting`: a host that can only be viewed may still be ready. A missing
// Accessibility grant is reported before `allowControl` is looked at, so with both missing the
// user is sent to System Settings first and sees the "turned off" row only after the grant.
HostReadyCheck controlCheck(const HostViewState& s) {
    const std::string title = "Mouse and keyboard";
    if (s.accessibility == P::granted && s.allowControl) {
        return check(ID::control, title, "Taps become clicks, typing becomes typing", R::pass);
    }
    if (s.accessibility == P::granted) {
        return check(ID::control, title, "View only · control is turned off", R::optional, Fix::of(K::allowControl));
    }
    return check(ID::control, title, "View only until Accessibility is allowed", R::optional,
                 Fix::openSettings(HostSystemSettingsPane::accessibility));
}

HostReadyCheck displayCheck(const HostViewState& s) {
    const std::string title = "A display to share";
    // A selected display's name settles the row before permission or status is looked at. Only the
    // fixed word is converted; the name is added afterwards so that it stays as the snapshot has
    // it.
    if (auto name = s.selectedDisplayName()) return checkWithData(ID::display, title, platformText("Sharing ") + *name, R::pass);
    // Waits rather than fails, and offers no fix, because the Screen Recording row already carries
    // the fix for this cause. It has to come before the `unavailable` test, or a missing grant
    // could be shown as a missing display.
    if (s.screenRecording != P::granted) return check(ID::display, title, "Needs Screen Recording first", R::waiting);
    if (s.status == HostStatus::unavailable) {
        return check(ID::display, title, "No display found to share", R::fail, Fix::of(K::tryAgain));
    }
    return check(ID::display, title, "Looking for displays", R::waiting);
}

HostReadyCheck connectionCheck(const HostViewState& s) {
    const std::string title = "Connection";
    // Waiting rows carry no fix: the user has nothing to press here until another step is done or
    // the host moves on.
    auto waiting = [&](std::string detail) { return check(ID::connection, title, std::move(detail), R::waiting); };
    switch (s.status) {
        case HostStatus::needsScreenRecording: return waiting("Needs Screen Recording first");
        case HostStatus::captureNeedsApproval:
            // The local `title` string hides the function of the same name, hence the `morlane::`
            // qualifier.
            return check(ID::connection, title, platformText(morlane::title(s.status)), R::fail,
                         Fix::openSettings(HostSystemSettingsPane::screenRecording));
        case HostStatus::needsPhone: return waiting("Starts once a phone is paired");
        case HostStatus::pairing: return waiting("Checking the connection");
        case HostStatus::approvalRequested: return waiting("A phone is waiting for your approval");
        case HostStatus::starting: return waiting("Checking the connection");
        case HostStatus::reconnecting: return waiting("Reconnecting to Morlane service");
        case HostStatus::ready: return check(ID::connection, title, "Listening for your iPhone", R::pass);
        case HostStatus::paused: return check(ID::connection, title, "Sharing is off", R::fail, Fix::of(K::resumeSharing));
        case HostStatus::unavailable:
            // The status detail from the snapshot is shown unconverted; only the fallback sentence
            // goes through `platformText`.
            return checkWithData(ID::connection, title, s.detail.value_or(platformText("Couldn’t reach the connection")),
                                 R::fail, Fix::of(K::tryAgain));
        case HostStatus::viewing:
        case HostStatus::controlling: return check(ID::connection, title, "Your iPhone is connected now", R::pass);
    }
    // Reached only by a value outside the listed cases. The switch has no default, so a compiler
    // can warn when a new status is left out.
    return waiting("Checking the connection");
}

HostReadyCheck phoneCheck(const HostViewState& s) {
    const std::string title = "iPhone paired";
    // A paired phone wins over an earlier deferral. A deferral without a phone gives `optional`,
    // which doesn't block `isReady` but isn't counted by `passing` either.
    if (s.hasPairedPhone) return check(ID::phone, title, "Only your approved phone can connect", R::pass);
    if (s.pairingDeferred) {
        return check(ID::phone, title, "Skipped for now · pair from the menu bar", R::optional, Fix::of(K::pairPhone));
    }
    return check(ID::phone, title, "No phone paired yet", R::fail, Fix::of(K::pairPhone));
}

HostReadyCheck backgroundCheck(const HostViewState& s) {
    const std::string title = "Login and keep awake";
    // Comes first: while the consent is pending the row fails, whatever the login item's state.
    if (s.consentPending) {
        return check(ID::backgroundChoices, title, "Choose both before you head out", R::fail, Fix::of(K::reviewChoices));
    }
    if (s.openAtLogin && s.loginItem == HostBackgroundItemState::needsApproval) {
        return check(ID::backgroundChoices, title, "Open at login needs approval in System Settings", R::optional,
                     Fix::of(K::openLoginItems));
    }
    if (s.openAtLogin &&
        (s.loginItem == HostBackgroundItemState::off || s.loginItem == HostBackgroundItemState::unavailable)) {
        return check(ID::backgroundChoices, title, "Open at login isn’t registered", R::optional, Fix::of(K::reviewChoices));
    }
    // The first half follows the login item's actual state, not the `openAtLogin` wish. With the
    // item `on`, `keepAwake` set and no battery pause, the detail reads "Opens at login · stays
    // awake while sharing". The row passes but keeps a fix, so the choices can be changed later.
    std::string detail = s.loginItem == HostBackgroundItemState::on ? "Opens at login" : "Opens when you open it";
    detail += " · ";
    if (s.keepAwake) {
        detail += s.keepAwakePausedOnBattery ? "keep-awake paused on battery" : "stays awake while sharing";
    } else {
        detail += "sleeps as usual";
    }
    return check(ID::backgroundChoices, title, detail, R::pass, Fix::of(K::reviewChoices));
}

// Counts `pass` alone, so it can be below six while `isReady` is true, for example five when
// control is `optional`.
int passing(const HostViewState& s) {
    const auto all = HostReadyCheck::checks(s);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const auto& c) { return c.result == R::pass; }));
}

// A deferral counts only once the step is `pairPhone`; at the permission steps it settles nothing.
bool pairingSettled(const HostViewState& s) {
    return s.setupStep == HostSetupStep::done || (s.setupStep == HostSetupStep::pairPhone && s.pairingDeferred);
}

}  // namespace

std::vector<HostReadyCheck> HostReadyCheck::checks(const HostViewState& state) {
    return {screenRecordingCheck(state), controlCheck(state), displayCheck(state),
            connectionCheck(state),      phoneCheck(state),   backgroundCheck(state)};
}

// `optional` results don't block. An empty list counts as ready, since `none_of` is true for it.
bool HostReadyCheck::isReady(const std::vector<HostReadyCheck>& checks) {
    return std::none_of(checks.begin(), checks.end(),
                        [](const auto& c) { return c.result == R::waiting || c.result == R::fail; });
}

namespace {
// Indexed by the enum's numeric value, so the order must match the declaration of `ID`. A new
// check needs an entry here, a higher bound in `hostReadyCheckID` and a new total in
// `progressCaption`.
constexpr std::string_view kIDs[] = {"screenRecording", "control", "display", "connection", "phone", "backgroundChoices"};
}

std::string_view rawValue(HostReadyCheck::ID id) { return kIDs[static_cast<int>(id)]; }

// The inverse of `rawValue`: an exact, case-sensitive match, with nullopt for unknown text.
std::optional<HostReadyCheck::ID> hostReadyCheckID(std::string_view raw) {
    for (int i = 0; i < 6; ++i)
        if (kIDs[i] == raw) return static_cast<HostReadyCheck::ID>(i);
    return std::nullopt;
}

std::string_view name(HostReadyCheck::Result result) {
    // Must stay in the declaration order of `Result`.
    constexpr std::string_view names[] = {"pass", "waiting", "optional", "fail"};
    return names[static_cast<int>(result)];
}

std::string describe(const HostReadyCheck::Fix& fix) {
    switch (fix.kind) {
        case K::openSettings:
            // The pane matters for this kind alone; any value but `screenRecording` is written as
            // accessibility.
            return fix.pane == HostSystemSettingsPane::screenRecording ? "openSettings(screenRecording)"
                                                                       : "openSettings(accessibility)";
        case K::allowControl: return "allowControl";
        case K::resumeSharing: return "resumeSharing";
        case K::tryAgain: return "tryAgain";
        case K::pairPhone: return "pairPhone";
        case K::reviewChoices: return "reviewChoices";
        case K::openLoginItems: return "openLoginItems";
    }
    return "";
}

std::string_view name(HostSetupPage page) {
    constexpr std::string_view names[] = {"hello", "permissions", "pair", "ready"};
    return names[static_cast<int>(page)];
}

HostSetupPage HostSetupFlow::initialPage(const HostViewState& s) {
    switch (s.setupStep) {
        case HostSetupStep::done: return HostSetupPage::ready;
        case HostSetupStep::pairPhone: return s.pairingDeferred ? HostSetupPage::ready : HostSetupPage::pair;
        case HostSetupStep::screenRecording:
        case HostSetupStep::accessibility: break;
    }
    // At a permission step, any sign of earlier progress skips the greeting; `hello` is left for a
    // host with no grant and no phone.
    if (s.screenRecording == P::granted || s.accessibility == P::granted || s.hasPairedPhone) {
        return HostSetupPage::permissions;
    }
    return HostSetupPage::hello;
}

bool HostSetupFlow::canContinue(HostSetupPage from, const HostViewState& s) {
    switch (from) {
        case HostSetupPage::hello: return true;
        case HostSetupPage::permissions:
            // Asks the step, not the two grants, so the page opens up as soon as the step has
            // moved past the permissions.
            return s.setupStep == HostSetupStep::pairPhone || s.setupStep == HostSetupStep::done;
        case HostSetupPage::pair: return pairingSettled(s);
        case HostSetupPage::ready: return false;
    }
    return false;
}

// Moves the page only when the new step no longer fits it. Falling back to a permission step pulls
// `pair` and `ready` back to `permissions`, while `hello` stays. Forward, the one automatic move
// is from `pair` to `ready` when pairing completes; leaving `permissions` is not done here.
HostSetupPage HostSetupFlow::pageAfterStepChange(HostSetupStep from, HostSetupStep to, HostSetupPage current) {
    switch (to) {
        case HostSetupStep::screenRecording:
        case HostSetupStep::accessibility:
            return current == HostSetupPage::pair || current == HostSetupPage::ready ? HostSetupPage::permissions : current;
        case HostSetupStep::pairPhone: return current == HostSetupPage::ready ? HostSetupPage::pair : current;
        case HostSetupStep::done:
            return from == HostSetupStep::pairPhone && current == HostSetupPage::pair ? HostSetupPage::ready : current;
    }
    return current;
}

// Each page owns four positions: its index times four, plus 0 to 3 filled. On `permissions` with
// only Screen Recording granted and the step not yet past, that is 1 * 4 + 1 = 5. More than 3
// would run into the next page's range.
int HostSetupFlow::progressDots(HostSetupPage page, const HostViewState& s) {
    int filled = 0;
    switch (page) {
        case HostSetupPage::hello: break;
        case HostSetupPage::permissions:
            filled = (s.screenRecording == P::granted) + (s.accessibility == P::granted) +
                     (s.setupStep == HostSetupStep::pairPhone || s.setupStep == HostSetupStep::done);
            break;
        case HostSetupPage::pair:
            // A code on show or a pending approval is tested before `pairingSettled`, so a pairing
            // in progress shows 1 or 2 even if the step is already settled.
            if (s.pairing.kind == HostPairingState::Kind::showingCode) {
                filled = 1;
            } else if (s.pairing.kind == HostPairingState::Kind::awaitingApproval) {
                filled = 2;
            } else {
                filled = pairingSettled(s) ? 3 : 0;
            }
            break;
        // Integer division maps six checks to three dots: 5 passing gives 2, all 6 give 3, for a
        // final total of 15.
        case HostSetupPage::ready: filled = std::min(passing(s) / 2, 3); break;
    }
    return static_cast<int>(page) * 4 + filled;
}

std::string HostSetupFlow::progressCaption(HostSetupPage page, const HostViewState& s) {
    switch (page) {
        case HostSetupPage::hello: return "About a minute";
        case HostSetupPage::permissions: {
            const bool screen = s.screenRecording == P::granted;
            const bool access = s.accessibility == P::granted;
            if (screen && access) return "Both granted";
            // The skip counts only with Screen Recording granted; without it the caption falls
            // through to the count, such as "0 of 2 granted".
            if (screen && s.accessibilitySkipped) return "View only for now";
            return std::to_string(int(screen) + int(access)) + " of 2 granted";
        }
        case HostSetupPage::pair:
            switch (s.pairing.kind) {
                case HostPairingState::Kind::awaitingApproval: return "Waiting for you";
                case HostPairingState::Kind::expired: return "Code expired";
                case HostPairingState::Kind::showingCode: return "Waiting for a scan";
                default: return pairingSettled(s) ? "Paired" : "Getting a code";
            }
        case HostSetupPage::ready: return std::to_string(passing(s)) + " of 6 checks pass";
    }
    return "";
}

}  // namespace morlane
