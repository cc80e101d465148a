/*
 * Turns host snapshots into the plain values the setup window draws, and button presses into page
 * moves or callbacks. The shell, the pairing requests and the ready page each remember the
 * previous snapshot, or the parts of it they need, so their apply methods react to what changed
 * rather than to what is merely true. The permission rows, pairing panel and countdown keep no
 * state and are computed afresh from their arguments. The recovery timer is the one piece that
 * acts later by itself, through the executor it was given.
 */
#include "RemoteHost/Views/Rules/HostSetupViewModel.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"

namespace morlane {

namespace {

using P = HostPermissionStatus;
using Step = HostSetupStep;
using Kind = HostPairingState::Kind;

// The rail's permissions row goes by the setup step, not by the two permission statuses, so a step
// that falls back unticks it.
bool pastPermissions(Step step) { return step == Step::pairPhone || step == Step::done; }

}  // namespace

// The cast relies on HostSetupPage numbering its pages from 0 to 3 without gaps. The last page has
// to return first, since 3 + 1 names no page.
std::optional<HostSetupPage> nextPage(HostSetupPage page) {
    if (page == HostSetupPage::ready) return std::nullopt;
    return static_cast<HostSetupPage>(static_cast<int>(page) + 1);
}

std::optional<HostSetupPage> previousPage(HostSetupPage page) {
    if (page == HostSetupPage::hello) return std::nullopt;
    return static_cast<HostSetupPage>(static_cast<int>(page) - 1);
}

std::string setupPageTitle(HostSetupPage page) {
    switch (page) {
        case HostSetupPage::hello: return "Hello";
        case HostSetupPage::permissions: return "Permissions";
        case HostSetupPage::pair: return "Pair your phone";
        case HostSetupPage::ready: return "Ready check";
    }
    return {};
}

std::string HostRailStepModel::accessibleLabel() const {
    // Being current wins over being complete: after Back to a finished Permissions page the label
    // reads "Permissions, current step", not "done".
    return setupPageTitle(step) + ", " + (isCurrent ? "current step" : isComplete ? "done" : "not done yet");
}

// The snapshot is copied, not moved, into the other constructor: argument order is unspecified, so
// a move could empty it before initialPage reads it.
HostSetupShell::HostSetupShell(HostViewState first) : HostSetupShell(first, HostSetupFlow::initialPage(first)) {}

HostSetupShell::HostSetupShell(HostViewState first, HostSetupPage page) : state_(std::move(first)), page_(page) {}

bool HostSetupShell::apply(HostViewState next) {
    const HostSetupPage before = page_;
    // Both old values have to be taken before the new snapshot overwrites state_, or no change
    // could be seen.
    const Step oldStep = state_.setupStep;
    const bool oldDeferred = state_.pairingDeferred;
    state_ = std::move(next);
    // The step rule runs first, and the deferral rule below then works on the page it chose, so
    // one snapshot can trigger both.
    if (state_.setupStep != oldStep) page_ = HostSetupFlow::pageAfterStepChange(oldStep, state_.setupStep, page_);
    if (state_.pairingDeferred != oldDeferred) {
        if (state_.pairingDeferred && page_ == HostSetupPage::pair) {
            page_ = HostSetupPage::ready;
        } else if (!state_.pairingDeferred && page_ == HostSetupPage::ready && state_.setupStep == Step::pairPhone) {
            // Lifting the deferral goes back to pairing only while the step still is pairPhone;
            // once it is done, the ready page stays.
            page_ = HostSetupPage::pair;
        }
    }
    // Compares the final page with the first, so two moves that cancel out report no change.
    return page_ != before;
}

bool HostSetupShell::continueEnabled() const {
    return continueShown() && HostSetupFlow::canContinue(page_, state_);
}

std::optional<HostSetupPage> HostSetupShell::continueTarget() const {
    const auto next = nextPage(page_);
    if (!next) return std::nullopt;
    switch (state_.setupStep) {
        case Step::screenRecording:
        // While a permission step is open the target is the permissions page from wherever
        // Continue is pressed. On that page itself the target equals the current page, which
        // pressContinue treats as no move.
        case Step::accessibility: return HostSetupPage::permissions;
        case Step::pairPhone:
            if (state_.pairingDeferred) return next;
            // Without deferral, pairing can't be passed: hello leads to permissions and
            // permissions to pair, but from pair the next page would be ready, so the target stays
            // pair.
            return *next == HostSetupPage::pair || *next == HostSetupPage::ready ? HostSetupPage::pair : *next;
        case Step::done: return next;
    }
    return next;
}

bool HostSetupShell::pressContinue() {
    if (!continueEnabled()) return false;
    const auto target = continueTarget();
    if (!target || *target == page_) return false;
    page_ = *target;
    return true;
}

// Back ignores the setup step, and the page it reaches holds until a press or a later change of
// step or deferral moves it.
bool HostSetupShell::pressBack() {
    const auto previous = previousPage(page_);
    if (!previous) return false;
    page_ = *previous;
    return true;
}

std::string HostSetupShell::footerText() const {
    return page_ == HostSetupPage::ready ? "Stay on, awake and logged in. After a restart, log in once."
                                         : "We only look while a phone you approved is connected.";
}

std::vector<HostRailStepModel> HostSetupShell::rail() const {
    std::vector<HostRailStepModel> rows;
    for (int i = 0; i < 4; ++i) {
        const auto step = static_cast<HostSetupPage>(i);
        bool complete = false;
        switch (step) {
            case HostSetupPage::hello: complete = page_ != HostSetupPage::hello || state_.setupStep != Step::screenRecording; break;
            case HostSetupPage::permissions: complete = pastPermissions(state_.setupStep); break;
            // Asking for a new pairing unticks this row even though a phone is already paired, in
            // line with pairingPanel, which then leaves the paired panel.
            case HostSetupPage::pair: complete = state_.hasPairedPhone && !state_.pairingRequested; break;
            case HostSetupPage::ready: complete = false; break;
        }
        rows.push_back({step, step == page_, complete});
    }
    return rows;
}

bool HostSetupShell::railContact() const {
    return page_ == HostSetupPage::ready &&
           (state_.status == HostStatus::viewing || state_.status == HostStatus::controlling);
}

std::string HostSetupShell::stepLabel() const {
    return "Step " + std::to_string(static_cast<int>(page_) + 1) + " of 4";
}

// With the filled index at 9 (pair page, 2 * 4 + 1), dots 0 to 8 are solid, dot 9 is current and
// the rest are dim.
HostDotLook dotLook(int index, int filled) {
    if (index < filled) return HostDotLook::solid;
    if (index == filled) return HostDotLook::current;
    return HostDotLook::dim;
}

// ---- Permissions page ----

bool HostPermissionRowModel::showsStatusLine() const { return status != P::granted && (waiting || skipped); }

std::vector<HostPermissionRowModel> permissionRows(const HostViewState& s) {
    const std::string app = HostCaptureApprovalCopy::listName(s.appListName);
    // Only the pane name inside the instructions follows the system version; the row's title and
    // identifier stay the same.
    const std::string axPane = s.macOSMajor >= 27 ? "Device Control and Data Access" : "Accessibility";
    HostPermissionRowModel screen;
    screen.pane = HostSystemSettingsPane::screenRecording;
    screen.title = "Screen Recording";
    screen.reason = "So your iPhone can see the screen.";
    screen.symbol = "display";
    screen.status = s.screenRecording;
    screen.waiting = s.screenRecordingSettingsOpened;
    // This row can't be skipped, so its status line depends on waiting alone.
    screen.skipped = false;
    screen.instruction = platformText("In Screen & System Audio Recording, switch on “" + app + "”.");
    screen.recovery = platformText("Switched on already? Quit and reopen Morlane. Still nothing: in Screen & System Audio "
                                   "Recording, select “" + app + "”, remove it with –, add it again with +, then reopen Morlane.");
    screen.offersRelaunch = true;
    screen.identifier = "morlane.setup.screenRecording";
    // A reason counts only while the permission is missing, so one left over after a grant doesn't
    // replace the usual steps.
    if (s.screenRecording != P::granted && s.screenRecordingReason) {
        screen.instruction = *s.screenRecordingReason;
        screen.recovery = *s.screenRecordingReason + " Then quit and reopen Morlane.";
    }

    HostPermissionRowModel access;
    access.pane = HostSystemSettingsPane::accessibility;
    access.title = "Accessibility";
    access.reason = "So taps become clicks and typing becomes typing.";
    access.symbol = "hand.point.up.left";
    access.status = s.accessibility;
    access.waiting = s.accessibilitySettingsOpened;
    access.skipped = s.accessibilitySkipped;
    access.instruction = platformText("In " + axPane + ", switch on “" + app + "”.");
    access.recovery = platformText("In " + axPane + ", select “" + app + "”, remove it with –, then add it again with +.");
    access.offersRelaunch = false;
    access.identifier = "morlane.setup.accessibility";
    if (s.accessibility != P::granted && s.accessibilityReason) {
        access.instruction = *s.accessibilityReason;
        access.recovery = *s.accessibilityReason;
    }
    return {screen, access};
}

bool permissionsShowSkipLine(const HostViewState& s) { return s.accessibility != P::granted && !s.accessibilitySkipped; }

std::optional<std::string> permissionsUpdateNotice(const HostViewState& s) {
    const auto text = HostCaptureApprovalCopy::afterUpdate(s.permissionsTurnedOffByUpdate, s.macOSMajor);
    if (!text) return std::nullopt;
    return platformText(*text);
}

// One key covers both panes: if one permission is granted while the other still waits, the key
// stays true and the recovery wait isn't restarted.
bool permissionsWaitingKey(const HostViewState& s) {
    return (s.screenRecordingSettingsOpened && s.screenRecording != P::granted) ||
           (s.accessibilitySettingsOpened && s.accessibility != P::granted);
}

HostRecoveryTimer::HostRecoveryTimer(Executor& executor, std::function<void()> changed)
    : executor_(executor), changed_(std::move(changed)) {}

// The delayed task captures a bare this, so it must not stay pending once the object is gone.
HostRecoveryTimer::~HostRecoveryTimer() { timer_.cancel(); }

void HostRecoveryTimer::update(bool waitingKey) {
    // key_ starts empty, so the first call gets through even with false. Later snapshots with the
    // same key stop here, otherwise each would start the 20 seconds again.
    if (key_ == waitingKey) return;
    // Stored before run, which may call changed_: a callback that passes the same key back in then
    // returns at the check above.
    key_ = waitingKey;
    run(waitingKey);
}

void HostRecoveryTimer::run(bool waitingKey) {
    timer_.cancel();
    timer_ = {};
    const bool wasShown = showsLink_;
    showsLink_ = false;
    // Told only when a visible link was hidden, and after the flag is cleared, so a callback that
    // asks showsLink gets the new answer.
    if (wasShown && changed_) changed_();
    if (!waitingKey) return;
    timer_ = executor_.postAfter(kDelay, [this] {
        showsLink_ = true;
        if (changed_) changed_();
    });
}

// ---- Pairing page ----

HostPairingPanel pairingPanel(const HostViewState& s) {
    // These three kinds take over the page even when a phone is paired; the other three leave the
    // choice to the paired test below.
    switch (s.pairing.kind) {
        case Kind::needsService: return HostPairingPanel::service;
        case Kind::confirmReplace: return HostPairingPanel::replace;
        case Kind::awaitingApproval: return HostPairingPanel::approval;
        case Kind::showingCode:
        case Kind::idle:
        case Kind::expired: break;
    }
    return s.hasPairedPhone && !s.pairingRequested ? HostPairingPanel::paired : HostPairingPanel::code;
}

std::string pairingCountdownText(double expires, double now) {
    const double left = expires - now;
    // A conversion of a value outside the integer's range (or not a number) is undefined, so
    // anything not plainly within a day is taken as nothing left.
    std::int64_t remaining = 0;
    // The fraction is dropped, so 299.9 seconds left shows as 4:59. Minutes aren't folded into
    // hours: 3725 seconds shows as 62:05.
    if (std::isfinite(left) && left > 0 && left < 86400.0 * 365) remaining = static_cast<std::int64_t>(left);
    char time[48];
    std::snprintf(time, sizeof time, "%lld:%02lld", static_cast<long long>(remaining / 60),
                  static_cast<long long>(remaining % 60));
    return std::string("Expires in ") + time + " · keep it private";
}

bool serviceAddressAcceptable(const std::string& draft) {
    const auto first = draft.find_first_not_of(" \t");
    // A blank draft has to stop here, because substr throws when it starts at npos.
    if (first == std::string::npos) return false;
    const auto last = draft.find_last_not_of(" \t");
    return PairInvitation::validServer(std::string_view(draft).substr(first, last - first + 1));
}

HostPairingRequests::HostPairingRequests(const HostViewState& first, std::function<void()> beginPairing)
    : beginPairing_(std::move(beginPairing)),
      canBeginPairing_(first.canBeginPairing),
      refused_(first.pairingRefusal.has_value()),
      pairing_(first.pairing.kind) {
    // The callback can run inside this constructor, so whatever it uses must be ready by then.
    requestIfDue(first);
}

void HostPairingRequests::apply(const HostViewState& next) {
    const bool canChanged = next.canBeginPairing != canBeginPairing_;
    const bool refusalLifted = refused_ && !next.pairingRefusal;
    const bool codeExpired = pairing_ == Kind::showingCode && next.pairing.kind == Kind::expired;
    // The remembered values are updated before any callback, so a callback that leads back into
    // apply compares against this snapshot, not the older one.
    canBeginPairing_ = next.canBeginPairing;
    refused_ = next.pairingRefusal.has_value();
    pairing_ = next.pairing.kind;
    if (canChanged || refusalLifted) requestIfDue(next);
    // An expired code goes straight to the callback, since requestIfDue accepts only the idle
    // kind. For the same reason the two calls can't both fire for one snapshot.
    if (codeExpired && beginPairing_) beginPairing_();
}

void HostPairingRequests::requestIfDue(const HostViewState& s) {
    if (s.canBeginPairing && s.pairing.kind == Kind::idle && !s.hasPairedPhone && beginPairing_) beginPairing_();
}

// ---- Ready page and consent sheet ----

HostReadyPageModel::HostReadyPageModel(const HostViewState& first, HostActions actions)
    : state_(first), actions_(std::move(actions)), choosing_(first.consentPending) {}

void HostReadyPageModel::apply(const HostViewState& next) {
    const bool pendingChanged = next.consentPending != state_.consentPending;
    state_ = next;
    // Only the change to pending opens the sheet. After confirm closes it, snapshots that still
    // say pending don't reopen it, and a change back to not pending doesn't close it.
    if (pendingChanged && state_.consentPending) choosing_ = true;
}

std::optional<HostConsentSheetModel> HostReadyPageModel::sheet() const {
    if (!choosing_) return std::nullopt;
    // While consent is pending the sheet has neither Cancel nor a system dismissal, so it closes
    // only through confirm.
    return HostConsentSheetModel{{state_.openAtLogin, state_.keepAwake}, !state_.consentPending, !state_.consentPending};
}

void HostReadyPageModel::confirm(HostConsentChoices chosen) {
    HostActions::call(actions_.confirmBackgroundChoices, chosen.openAtLogin, chosen.keepAwake);
    // Cleared after the action, so the sheet ends closed even if the action feeds back a snapshot
    // that would open it.
    choosing_ = false;
}

void HostReadyPageModel::cancel() {
    if (state_.consentPending) return;
    choosing_ = false;
}

bool HostReadyPageModel::dismiss() {
    if (state_.consentPending) return false;
    choosing_ = false;
    return true;
}

HostConsentSheet::HostConsentSheet(HostConsentChoices current, std::function<void(HostConsentChoices)> confirm,
                                   std::function<void()> cancel)
    : current_(current), draft_(current), confirm_(std::move(confirm)), cancel_(std::move(cancel)) {}

void HostConsentSheet::pressCancel() {
    if (cancel_) cancel_();
}

void HostConsentSheet::pressEscape() {
    if (cancel_) {
        cancel_();
    } else {
        // Without Cancel, Escape still confirms, but with the original choices: if openAtLogin was
        // off and the draft turned it on, off is sent.
        pressKeepCurrent();
    }
}

}  // namespace morlane
