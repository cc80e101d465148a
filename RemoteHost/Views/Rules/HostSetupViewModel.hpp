#pragma once

// What the setup window and its consent sheet show, as plain values: the window's own state
// (page, the reactions to changes of the setup step and of "pair later"), the footer, rail and
// dot progress; the permission rows with their recovery timer; the pairing panel, its automatic
// requests and countdown; the ready page's consent sheet. The widgets only draw these values and
// forward presses; every timer runs on the main executor, so tests drive them on a manual one.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Executor.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/Rules/HostSetupFlow.hpp"

namespace morlane {

std::optional<HostSetupPage> nextPage(HostSetupPage page);
std::optional<HostSetupPage> previousPage(HostSetupPage page);
// "Hello", "Permissions", "Pair your phone", "Ready check".
std::string setupPageTitle(HostSetupPage page);

struct HostRailStepModel {
    HostSetupPage step = HostSetupPage::hello;
    bool isCurrent = false;
    bool isComplete = false;
    // The title, ", " and "current step", "done" or "not done yet".
    std::string accessibleLabel() const;
    bool operator==(const HostRailStepModel&) const = default;
};

// The window's page and everything the shell derives from it and the snapshot.
class HostSetupShell {
public:
    // Opens on `HostSetupFlow::initialPage` of the first snapshot.
    explicit HostSetupShell(HostViewState first);
    HostSetupShell(HostViewState first, HostSetupPage page);

    const HostViewState& state() const { return state_; }
    HostSetupPage page() const { return page_; }

    // Takes a new snapshot; a change of the setup step or of "pair later" may move the page.
    // True when the page changed.
    bool apply(HostViewState next);

    bool backShown() const { return page_ != HostSetupPage::hello; }
    bool continueShown() const { return page_ != HostSetupPage::ready; }
    bool continueEnabled() const;
    bool doneShown() const { return page_ == HostSetupPage::ready; }
    // Where Continue leads from the page shown now; none on the last page.
    std::optional<HostSetupPage> continueTarget() const;
    // Continue when it is shown and enabled, Back when it is shown; true when the page moved.
    bool pressContinue();
    bool pressBack();

    std::string footerText() const;
    std::vector<HostRailStepModel> rail() const;
    int railReach() const { return static_cast<int>(page_); }
    bool railContact() const;
    int filledDot() const { return HostSetupFlow::progressDots(page_, state_); }
    std::string stepLabel() const;  // "Step 2 of 4"
    std::string dotCaption() const { return HostSetupFlow::progressCaption(page_, state_); }
    std::string dotsAccessibleLabel() const { return stepLabel() + ". " + dotCaption(); }

private:
    HostViewState state_;
    HostSetupPage page_;
};

// The colour of dot `index` against the filled index: solid bone, the current dot (bone at
// 0.85, or 0.3 at the low point of its pulse), or dim.
enum class HostDotLook { solid, current, dim };
HostDotLook dotLook(int index, int filled);

// ---- Permissions page ----

struct HostPermissionRowModel {
    HostSystemSettingsPane pane = HostSystemSettingsPane::screenRecording;
    std::string title;
    std::string reason;
    std::string symbol;
    HostPermissionStatus status = HostPermissionStatus::unchecked;
    bool waiting = false;
    bool skipped = false;
    std::string instruction;
    std::string recovery;
    bool offersRelaunch = false;
    std::string identifier;
    // The status line under the main line, and the recovery link within it.
    bool showsStatusLine() const;
    bool showsRecoveryLink(bool pageLink) const { return status != HostPermissionStatus::granted && waiting && pageLink; }
    std::string openAccessibleLabel() const { return "Open System Settings for " + title; }
    bool operator==(const HostPermissionRowModel&) const = default;
};

// The two rows. A fact the desktop denied with a reason shows that reason as the instruction and
// the recovery text, in place of the settings steps.
std::vector<HostPermissionRowModel> permissionRows(const HostViewState& state);
bool permissionsShowSkipLine(const HostViewState& state);
std::optional<std::string> permissionsUpdateNotice(const HostViewState& state);
// Some pane was opened for a permission that is still missing.
bool permissionsWaitingKey(const HostViewState& state);

// The page's recovery link: shown 20 s after the waiting key turned true, hidden when it turns
// false; a change of the key restarts the wait, and a page that goes away cancels it.
class HostRecoveryTimer {
public:
    static constexpr std::chrono::seconds kDelay{20};
    HostRecoveryTimer(Executor& executor, std::function<void()> changed);
    ~HostRecoveryTimer();
    HostRecoveryTimer(const HostRecoveryTimer&) = delete;
    HostRecoveryTimer& operator=(const HostRecoveryTimer&) = delete;

    // Called when the page is shown and with every snapshot; runs again only when the key changed.
    void update(bool waitingKey);
    bool showsLink() const { return showsLink_; }

private:
    void run(bool waitingKey);

    Executor& executor_;
    std::function<void()> changed_;
    std::optional<bool> key_;
    bool showsLink_ = false;
    TimerHandle timer_;
};

// ---- Pairing page ----

enum class HostPairingPanel { service, replace, approval, paired, code };
HostPairingPanel pairingPanel(const HostViewState& state);

// "Expires in M:SS · keep it private"; a time left that is negative, not a number or out of
// range shows as 0:00.
std::string pairingCountdownText(double expires, double now);
// Continue on the service panel: the draft, trimmed of spaces and tabs only, is a valid address.
bool serviceAddressAcceptable(const std::string& draft);

// The page's own calls: one `beginPairing` when it comes on screen, when `canBeginPairing`
// changes or when the model's refusal goes away (the browser that blocked pairing left), each
// while a fresh code is due; and one when a shown code expires.
class HostPairingRequests {
public:
    HostPairingRequests(const HostViewState& first, std::function<void()> beginPairing);
    void apply(const HostViewState& next);

private:
    void requestIfDue(const HostViewState& state);
    std::function<void()> beginPairing_;
    bool canBeginPairing_;
    bool refused_;
    HostPairingState::Kind pairing_;
};

// ---- Ready page and consent sheet ----

struct HostConsentSheetModel {
    HostConsentChoices current;
    bool hasCancel = false;  // else "Keep current settings" stands in its place
    // The system may close it (Escape, the window's close) only while consent is not pending.
    bool dismissible = false;
};

class HostReadyPageModel {
public:
    HostReadyPageModel(const HostViewState& first, HostActions actions);
    void apply(const HostViewState& next);

    bool choosing() const { return choosing_; }
    // What the sheet is made of now; none while it is not presented.
    std::optional<HostConsentSheetModel> sheet() const;
    // A row's "Choose…" or "Change…".
    void reviewChoices() { choosing_ = true; }
    void confirm(HostConsentChoices chosen);
    void cancel();
    // The system's own dismissal; refused (false) while consent is pending.
    bool dismiss();

private:
    HostViewState state_;
    HostActions actions_;
    bool choosing_ = false;
};

// The consent sheet's working copy and its buttons.
class HostConsentSheet {
public:
    HostConsentSheet(HostConsentChoices current, std::function<void(HostConsentChoices)> confirm,
                     std::function<void()> cancel);
    const HostConsentChoices& current() const { return current_; }
    const HostConsentChoices& draft() const { return draft_; }
    bool hasCancel() const { return static_cast<bool>(cancel_); }
    void setOpenAtLogin(bool on) { draft_.openAtLogin = on; }
    void setKeepAwake(bool on) { draft_.keepAwake = on; }
    void pressContinue() { confirm_(draft_); }
    void pressKeepCurrent() { confirm_(current_); }
    void pressCancel();
    // The cancel key: Cancel when there is one, else "Keep current settings".
    void pressEscape();

private:
    HostConsentChoices current_;
    HostConsentChoices draft_;
    std::function<void(HostConsentChoices)> confirm_;
    std::function<void()> cancel_;
};

}  // namespace morlane
