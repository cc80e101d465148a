#pragma once

// What the Settings window shows, as plain values: the header pill, the status panel and its
// buttons, and every section of the two columns with its rows and controls. The widgets draw
// these values and hand each press back as a command; `HostSettingsPresenter` turns a command
// into one host action or one of the window's own flags (the sheets and the four confirmations).
// Texts are already in this platform's words.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"

namespace morlane {

// The pill beside the wordmark, from the status alone.
std::string settingsPillText(const HostViewState& state);

struct HostSettingsStatusButton {
    HostPopoverAction action = HostPopoverAction::pause;
    std::string title;
    std::string identifier;  // "morlane.settings." + the action's identifier
    enum class Kind { plate, primary, ember } kind = Kind::plate;
    bool operator==(const HostSettingsStatusButton&) const = default;
};

struct HostSettingsStatusPanel {
    bool live = false;
    std::string symbol;
    std::string title;
    std::optional<std::string> caption;
    std::optional<std::string> message;
    // Every action of the presentation but pairPhone, in order; empty: no button row.
    std::vector<HostSettingsStatusButton> buttons;
    bool operator==(const HostSettingsStatusPanel&) const = default;
};

HostSettingsStatusPanel settingsStatusPanel(const HostPopoverPresentation& presentation);

// "Stop sharing with your iPhone?" (a leading "Your " of the name is lower-cased).
std::string settingsStopTitle(const std::string& phoneName);

// What a control asks for when used.
enum class HostSettingsCommand {
    none,
    pairNewPhone,
    confirmRemovePhone,
    setLocalOnly,
    selectCaptureScope,
    refreshCaptureScopes,
    setAllowControl,
    setAwayMode,
    openAccessibilitySettings,
    openScreenRecordingSettings,
    setChimeOnConnect,
    setAllowSystemAudio,
    setPrivacyCurtain,
    setAllowBigText,
    selectDisplay,
    confirmServerRemoval,
    setMenuBarIconShown,
    setOpenAtLogin,
    openLoginItems,
    setAutomaticRecovery,
    setAgentAlerts,
    copyAgentHookSetup,
    resetAgentAlertLink,
    showNotices,
    copyDiagnostics,
    deleteDiagnosticReport,
    exportDiagnosticReport,
    setCompatibilityVideoEncoder,
    setNewestFrameWins,
    setKeepAwake,
    showWakeRegistration,
};

// One control of a row (its accessory) or a control standing on its own.
struct HostSettingsControl {
    enum class Kind { toggle, button, arrowButton, badge, picker, value };
    enum class Style { plate, primary, plain, destructive };
    Kind kind = Kind::toggle;
    std::string title;           // the switch's spoken label, the button's or badge's text, the value
    std::string accessibleName;  // when it differs from the title
    std::string identifier;      // the object name; empty: none
    Style style = Style::plate;
    bool on = false;
    bool enabled = true;
    // A picker's entries (shown name, value) and the value shown as chosen.
    std::vector<std::pair<std::string, std::string>> entries;
    std::string selected;
    HostSettingsCommand command = HostSettingsCommand::none;
    // The argument a button passes (a report's id); a switch passes its new value, a picker its entry.
    std::string argument;
    bool operator==(const HostSettingsControl&) const = default;
};

struct HostSettingsRowModel {
    enum class Kind {
        row,         // title, subtitle and accessory controls
        control,     // one control on its own line (a plain button)
        note,        // a line of footnote text
        report,      // a collapsed local report: title, preview, export and delete
        awayWarning  // the away row's live warning line (its text follows the clock)
    };
    Kind kind = Kind::row;
    std::string key;  // unique within the section
    std::string title;
    std::string subtitle;
    std::string identifier;
    std::vector<HostSettingsControl> controls;
    bool operator==(const HostSettingsRowModel&) const = default;
    // Same kind, key, title and controls of the same kind, identifier and entries: the widgets
    // can take the other's values in place.
    bool sameShape(const HostSettingsRowModel& other) const;
};

struct HostSettingsSectionModel {
    std::string id;  // "phone", "content", "sharing", "serverData", "permissions", "general", "availability"
    std::string title;
    std::string footer;  // empty: none
    std::vector<HostSettingsRowModel> rows;
    bool operator==(const HostSettingsSectionModel&) const = default;
    bool sameShape(const HostSettingsSectionModel& other) const;
};

// Left column: phone, shared content, sharing (then the guest view), server data.
std::vector<HostSettingsSectionModel> settingsLeftColumn(const HostViewState& state);
// Right column: permissions, general, availability (then the full-colour section).
std::vector<HostSettingsSectionModel> settingsRightColumn(const HostViewState& state);

// The six open-at-login subtitles and the four recovery states.
std::string openAtLoginSubtitle(bool openAtLogin, HostBackgroundItemState item);
std::string recoverySubtitle(HostBackgroundItemState item);
bool recoverySwitchOn(HostBackgroundItemState item);

// The full-colour section's texts and its one key in the defaults.
struct HostFullColorCopy {
    static constexpr const char* key = "morlaneExperimentalFullColorHEVC444";
    static constexpr const char* title = "Experimental full color";
    static constexpr const char* identifier = "morlane.settings.experimentalFullColor";
    static std::string label();
    static std::string note();
};

// The dialogs' texts.
struct HostSettingsDialogCopy {
    std::string title;
    std::string message;
    std::string confirm;  // the destructive or accepting button
    std::string cancel;   // empty: the toolkit's own "Cancel"
    std::string confirmIdentifier;
};
enum class HostSettingsDialog { stopSharing, removePhone, removeServerRoom, awayMode };
HostSettingsDialogCopy settingsDialogCopy(HostSettingsDialog dialog, const HostViewState& state);

// The window's view-local flags, all false at first.
struct HostSettingsFlags {
    bool confirmingRemoval = false;
    bool confirmingServerRemoval = false;
    bool showingNotices = false;
    bool confirmingStop = false;
    bool showingWakeRegistration = false;
    bool confirmingAwayMode = false;
    bool choosingBackground = false;
    bool operator==(const HostSettingsFlags&) const = default;
};

// The window's behaviour apart from drawing: which snapshot it shows, its flags, what each
// control and status button does, and when the consent sheet opens.
class HostSettingsPresenter {
public:
    HostSettingsPresenter(HostViewState state, HostActions actions);

    const HostViewState& state() const { return state_; }
    const HostActions& actions() const { return actions_; }
    HostSettingsFlags& flags() { return flags_; }
    const HostSettingsFlags& flags() const { return flags_; }

    // The window's content appears (each time the window opens): refreshes the capture scopes
    // and checks the consent. It disappears when the window closes.
    void appeared();
    void disappeared() { shown_ = false; }
    // A new snapshot; while the content is shown, a change of `consentPending` checks the consent
    // again (of `setupStep` alone never). True when the snapshot differs.
    bool apply(HostViewState next);

    // A status-panel button.
    void press(HostPopoverAction action);
    // A control: a switch passes its new value as "true"/"false", a picker its entry's value.
    void perform(HostSettingsCommand command, const std::string& value = {});

    // A dialog's confirm (its cancel only clears the flag) and the consent sheet's confirm.
    void confirm(HostSettingsDialog dialog);
    void confirmBackground(bool openAtLogin, bool keepAwake);

    // Whether the wake sheet has content: both identifiers present.
    bool wakeSheetHasContent() const { return state_.wakeHelperHostID && state_.wakeOwnerPairID; }

private:
    void checkConsent();

    HostViewState state_;
    HostActions actions_;
    HostSettingsFlags flags_;
    bool shown_ = false;
};

}  // namespace morlane
