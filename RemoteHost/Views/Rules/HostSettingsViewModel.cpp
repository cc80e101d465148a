/*
 * Builds the settings window's content from a host snapshot and turns what the user does there
 * into host callbacks. Section builders turn the snapshot into rows and controls, each control
 * carrying a command, and two column functions put the sections in order. HostSettingsPresenter
 * holds the current snapshot, the callbacks and the flags for open dialogs: apply() takes in a new
 * snapshot, while press() and perform() either call the host or raise a flag. For a dialog with a
 * flag, confirm() clears it and does the work. The sameShape() functions tell a change of
 * structure from a change of text or values.
 */
#include "RemoteHost/Views/Rules/HostSettingsViewModel.hpp"

#include "Foundation/PlatformWords.hpp"

namespace morlane {

namespace {

using Control = HostSettingsControl;
using Row = HostSettingsRowModel;
using Command = HostSettingsCommand;

// row(), note(), section() and the control helpers call this themselves. Some texts arrive already
// converted, such as the result of openAtLoginSubtitle(), and so pass through it twice; fields set
// directly on a Control or Row do not pass through it at all.
std::string w(std::string_view text) { return platformText(text); }

// Means a phone is connected, whether it watches or steers. press() relies on it to decide whether
// stopping needs a question first.
bool live(HostStatus status) { return status == HostStatus::viewing || status == HostStatus::controlling; }

// Holds the switch position of this snapshot. A change comes back through perform() as text, where
// "true" means on.
Control toggle(std::string label, std::string identifier, bool on, Command command, bool enabled = true) {
    Control c;
    c.kind = Control::Kind::toggle;
    c.title = w(label);
    c.identifier = std::move(identifier);
    c.on = on;
    c.enabled = enabled;
    c.command = command;
    return c;
}

// Sets neither on nor enabled, so a button that must be disabled is changed afterwards, as
// serverDataSection() does.
Control button(std::string title, std::string identifier, Command command,
               Control::Style style = Control::Style::plate, std::string accessibleName = {}) {
    Control c;
    c.kind = Control::Kind::button;
    c.title = w(title);
    c.identifier = std::move(identifier);
    c.style = style;
    c.command = command;
    c.accessibleName = w(accessibleName);
    return c;
}

// The order of the arguments differs from button(): the accessible name comes second and the
// identifier last. All are strings, so a mix-up compiles without complaint.
Control arrow(std::string title, std::string accessibleName, Command command, std::string identifier = {}) {
    Control c = button(std::move(title), std::move(identifier), command, Control::Style::plate, std::move(accessibleName));
    // Everything but the kind is the same as for a plain button.
    c.kind = Control::Kind::arrowButton;
    return c;
}

// The key is what sameShape() compares to tell one row from another, so it should not depend on
// text that changes. Rows made here keep the default kind.
Row row(std::string key, std::string title, std::string subtitle, std::vector<Control> controls = {}) {
    Row r;
    r.key = std::move(key);
    r.title = w(title);
    r.subtitle = w(subtitle);
    r.controls = std::move(controls);
    return r;
}

// A row whose accessory is one switch labelled with the row's title.
Row switchRow(std::string key, std::string title, std::string subtitle, std::string identifier, bool on, Command command,
              bool enabled = true) {
    // The title is copied into the switch here and moved into the row on the next line; the other
    // way round, the switch would get a moved-from label.
    Control c = toggle(title, std::move(identifier), on, command, enabled);
    return row(std::move(key), std::move(title), std::move(subtitle), {c});
}

// The text goes into the title and the subtitle stays empty, so sameShape() sees a changed note as
// a different row.
Row note(std::string key, std::string text) {
    Row r;
    r.kind = Row::Kind::note;
    r.key = std::move(key);
    r.title = w(text);
    return r;
}

// For a control that stands without a title or subtitle beside it.
Row standalone(std::string key, Control control) {
    Row r;
    r.kind = Row::Kind::control;
    r.key = std::move(key);
    r.controls = {std::move(control)};
    return r;
}

// "Allow…" before the switch while the item waits for approval.
std::vector<Control> backgroundAccessory(HostBackgroundItemState item, Control toggle) {
    std::vector<Control> controls;
    // The extra button changes the number of controls, so sameShape() reports a difference when
    // approval is requested or given.
    if (item == HostBackgroundItemState::needsApproval)
        controls.push_back(arrow("Allow…", "Open Login Items in System Settings", Command::openLoginItems));
    controls.push_back(std::move(toggle));
    return controls;
}

// Shows a badge once the permission is granted. Any other status, denied or not, gives a button
// that opens the matching settings pane.
Row permissionRow(std::string key, std::string title, std::string reason, HostPermissionStatus status, Command open) {
    Control c;
    if (status == HostPermissionStatus::granted) {
        c.kind = Control::Kind::badge;
        c.title = "Granted";
    } else {
        // Must run before the title is moved into the row below. For "Screen Recording" the
        // accessible name becomes "Open System Settings for Screen Recording", which tells apart
        // two buttons that look alike.
        c = arrow("Open Settings", "Open System Settings for " + title, open);
    }
    return row(std::move(key), std::move(title), std::move(reason), {c});
}

// Converts the title and footer alone; the rows come in with their texts already set.
HostSettingsSectionModel section(std::string id, std::string title, std::string footer, std::vector<Row> rows) {
    return {std::move(id), w(title), w(footer), std::move(rows)};
}

HostSettingsSectionModel phoneSection(const HostViewState& s) {
    std::vector<Row> rows;
    // Both branches use the key "phone", but the title and the number of buttons differ, so
    // pairing or removing a phone changes the row's shape.
    if (!s.hasPairedPhone) {
        Control pair = button("Pair a Phone…", "morlane.settings.pairNewPhone", Command::pairNewPhone, Control::Style::primary);
        rows.push_back(row("phone", "No phone paired", "Pairing takes about a minute", {pair}));
    } else {
        // Connecting changes the subtitle from "Paired" to "Paired · connected now". sameShape()
        // ignores that, since both are non-empty. The Remove button asks first: its command raises
        // a flag rather than calling the host.
        rows.push_back(row("phone", "Your iPhone", live(s.status) ? "Paired · connected now" : "Paired",
                           {button("Pair New Phone…", "morlane.settings.pairNewPhone", Command::pairNewPhone),
                            button("Remove…", "morlane.settings.removePhone", Command::confirmRemovePhone)}));
    }
    rows.push_back(switchRow("localOnly", "Local network only",
                             "Enable on both devices to connect without internet. Changing it ends the current "
                             "connection; sharing stays on.",
                             "morlane.settings.localOnly", s.localOnly, Command::setLocalOnly));
    // The footer carries the outcome message of a local removal, or nothing when there is none.
    return section("phone", "Phone", s.localPairRemovalMessage.value_or(""), std::move(rows));
}

HostSettingsSectionModel contentSection(const HostViewState& s) {
    Control picker;
    picker.kind = Control::Kind::picker;
    picker.title = "Shared content";
    picker.identifier = "morlane.settings.captureScope";
    picker.command = Command::selectCaptureScope;
    // Each entry is a pair of shown name and id. The placeholder comes first and is present while
    // a choice is still needed.
    if (s.captureScopeNeedsSelection) picker.entries.emplace_back(w("Choose content…"), "unavailable");
    // Names are added as they are, without platform wording, because they name the user's own
    // content.
    for (const auto& scope : s.captureScopes) picker.entries.emplace_back(scope.name, scope.id);
    // Holds an id, not a name. Changing it leaves the shape the same, while a changed list of
    // entries does not.
    picker.selected = s.selectedCaptureScopeID;
    std::vector<Row> rows{row("content", "Content", "", {picker}),
                          standalone("refresh", button("Refresh apps and windows", "morlane.settings.refreshCaptureScopes",
                                                       Command::refreshCaptureScopes, Control::Style::plain))};
    const char* footer = s.captureScopeNeedsSelection
                             ? "Choose live content before sharing. A closed target never switches to your whole display."
                             : "Changing content disconnects. Share again when ready. Apps and windows are view only; "
                               "audio, control, clipboard, files, screen hiding and Big Text are off.";
    return section("content", "Shared content", footer, std::move(rows));
}

HostSettingsSectionModel sharingSection(const HostViewState& s) {
    // True when control is wanted but can't work yet. With the switch off, a missing permission is
    // not mentioned, as nothing depends on it.
    const bool controlNeedsAccess = s.allowControl && s.accessibility != HostPermissionStatus::granted;
    // A view-only scope disables the switches for control, listening, hiding the screen and Big
    // Text, and drops the display picker. The switches still show their stored position.
    const bool viewOnly = s.captureScopeViewOnly;
    std::vector<Row> rows;
    rows.push_back(switchRow("allowControl", "Allow control", controlNeedsAccess ? "Needs Accessibility first" : "Off means view only",
                             "morlane.settings.allowControl", s.allowControl, Command::setAllowControl, !viewOnly));
    // The switch and its warning row appear together or not at all, so a Mac without this feature
    // shows neither.
    if (s.away.available) {
        rows.push_back(switchRow("awayMode", "Away mode",
                                 "Keep this Mac unlocked for your iPhone while you’re away. The screen is covered and "
                                 "Morlane requests a lock when someone touches it.",
                                 "morlane.settings.awayMode", s.awayMode, Command::setAwayMode));
        Row warning;
        // Built by hand because row() would leave the default kind. No title or subtitle is set
        // here; the kind marks the row as the warning.
        warning.kind = Row::Kind::awayWarning;
        warning.key = "awayWarning";
        warning.identifier = "morlane.settings.awayWarning";
        // The button is added for this one reason, so the row has one control or none and its
        // shape changes with it.
        if (s.away.unavailable == AwayUnavailableReason::needsAccessibility)
            warning.controls.push_back(arrow("Open Settings", "Open System Settings for Accessibility",
                                             Command::openAccessibilitySettings, "morlane.settings.awayAccessibility"));
        rows.push_back(std::move(warning));
    }
    rows.push_back(switchRow("chime", "Chime when a phone connects", "So you always know", "morlane.settings.chime",
                             s.chimeOnConnect, Command::setChimeOnConnect));
    rows.push_back(switchRow("systemAudio", "Allow phone to listen",
                             "Listen on your phone starts sound from all Mac apps. Turn this off to block it.",
                             "morlane.settings.systemAudio", s.allowSystemAudio, Command::setAllowSystemAudio, !viewOnly));
    // Three texts in rising precedence: the general description, then the current status, then the
    // missing permission. The permission text needs the curtain switched on and access denied;
    // with the switch off and a status present, the status is shown.
    std::string curtain = "Covers the screen while your iPhone is connected";
    if (s.privacyCurtain && s.focusAccessibility == HostPermissionStatus::denied)
        curtain = "Needs Accessibility, so Esc can always lift it";
    else if (s.curtainStatus)
        curtain = *s.curtainStatus;
    rows.push_back(switchRow("privacyCurtain", "Hide this Mac’s screen", curtain, "morlane.settings.privacyCurtain",
                             s.privacyCurtain, Command::setPrivacyCurtain, !viewOnly));
    rows.push_back(switchRow("allowBigText", "Allow a connected phone to change text size",
                             "Big Text. Your Mac’s size comes back when the phone disconnects. Windows on other Spaces "
                             "may stay smaller.",
                             "morlane.settings.allowBigText", s.allowBigText, Command::setAllowBigText, !viewOnly));
    // With one display there is nothing to choose, and a view-only scope does not use the whole
    // display.
    if (s.displays.size() >= 2 && !viewOnly) {
        Control picker;
        picker.kind = Control::Kind::picker;
        picker.title = "Shared display";
        picker.command = Command::selectDisplay;
        // Ids travel as decimal text: display 5 becomes "5" here, and perform() turns it back into
        // a number.
        for (const auto& d : s.displays) picker.entries.emplace_back(d.name, std::to_string(d.id));
        picker.selected = std::to_string(s.selectedDisplayID);
        rows.push_back(row("display", "Shared display", "", {picker}));
    }
    // The footer names the missing permission first; the general remark about when sharing stops
    // takes its place once control needs nothing more.
    return section("sharing", "While your iPhone is connected",
                   controlNeedsAccess ? "Control also needs Accessibility for Morlane."
                                      : "Closing the lid, restarting or logging out still stops sharing.",
                   std::move(rows));
}

HostSettingsSectionModel serverDataSection(const HostViewState& s) {
    // Title case: "Computer" where the button names the computer.
    Control remove = button("Remove This Computer’s Server Room…", "morlane.settings.removeServerRoom",
                            Command::confirmServerRemoval, Control::Style::destructive);
    // Checked before pending, so a request in progress can't be started a second time from this
    // button even when an earlier one is still marked pending.
    if (s.serverRemovalBusy) {
        // Title and enabled state are not part of sameShape(), so the button can go from idle to
        // busy without counting as a new structure.
        remove.title = "Removing…";
        remove.enabled = false;
    } else if (s.serverRemovalPending) {
        // A retry does not ask for a paired phone: enabled is left as button() made it.
        remove.title = "Retry Server Room Removal…";
    } else {
        // A first removal needs a paired phone.
        remove.enabled = s.hasPairedPhone;
    }
    std::vector<Row> rows{standalone("removeServerRoom", remove)};
    if (s.serverRemovalMessage) rows.push_back(note("serverRemovalMessage", *s.serverRemovalMessage));
    return section("serverData", "Server Data",
                   "The service may keep security blocks and pending relay revocations after the room is removed.",
                   std::move(rows));
}

HostSettingsSectionModel permissionsSection(const HostViewState& s) {
    return section("permissions", "Permissions", "",
                   {permissionRow("screenRecording", "Screen Recording", "So your iPhone can see the screen", s.screenRecording,
                                  Command::openScreenRecordingSettings),
                    permissionRow("accessibility", "Accessibility", "So your iPhone can click and type", s.accessibility,
                                  Command::openAccessibilitySettings)});
}

std::string outcomeName(SessionDiagnosticReport::Outcome outcome) {
    return SessionDiagnosticReport::rawValue(outcome);
}

HostSettingsSectionModel generalSection(const HostViewState& s) {
    std::vector<Row> rows;
    rows.push_back(switchRow("showInMenuBar", "Show in menu bar",
                             s.menuBarIconShown ? "Morlane’s status and quick controls"
                                                : "Hidden. Morlane keeps running and sharing; open it from Applications to get here",
                             "morlane.settings.showInMenuBar", s.menuBarIconShown, Command::setMenuBarIconShown));
    // Two facts meet here: openAtLogin is the user's wish and sets the switch, while loginItem is
    // what the system reports. The subtitle explains any gap between them.
    rows.push_back(row("openAtLogin", "Open at login", openAtLoginSubtitle(s.openAtLogin, s.loginItem),
                       backgroundAccessory(s.loginItem, toggle("Open at login", "morlane.settings.openAtLogin", s.openAtLogin,
                                                               Command::setOpenAtLogin))));
    // Here the system's state is the single source, so recoverySwitchOn() derives the switch
    // position from it.
    rows.push_back(row("automaticRecovery", "Restart Morlane if it quits", recoverySubtitle(s.automaticRecovery),
                       backgroundAccessory(s.automaticRecovery,
                                           toggle("Restart Morlane if it quits", "morlane.settings.automaticRecovery",
                                                  recoverySwitchOn(s.automaticRecovery), Command::setAutomaticRecovery))));
    rows.push_back(row("agentAlerts", "Agent alerts (beta)", s.agentAlertsStatus.value_or("Tell your iPhone when an agent needs you"),
                       {toggle("Agent alerts", "morlane.settings.agentAlerts", s.agentAlerts, Command::setAgentAlerts)}));
    // The hook row exists while alerts are on, so flipping that switch changes the section's
    // number of rows.
    if (s.agentAlerts)
        rows.push_back(row("agentHooks", "Agent hooks", "Sends a kind and a hash, never an agent’s words",
                           {button("Copy Setup", "morlane.settings.copyAgentHookSetup", Command::copyAgentHookSetup),
                            button("Reset", "morlane.settings.resetAgentAlertLink", Command::resetAgentAlertLink,
                                   Control::Style::plate, "Reset the agent link")}));
    rows.push_back(row("legal", "Legal", "Open-source software and fonts", {button("View Notices…", "", Command::showNotices)}));
    rows.push_back(row("diagnostics", "Diagnostics", "No screen content, typed text, clipboard, tokens or IP addresses",
                       {button("Copy Diagnostics", "morlane.settings.copyDiagnostics", Command::copyDiagnostics)}));
    for (const auto& report : s.diagnosticReports) {
        Row r;
        r.kind = Row::Kind::report;
        // Built from the report's id rather than its position, so deleting one report leaves the
        // keys of the others unchanged.
        r.key = "report." + report.id.lowercaseString();
        r.identifier = "morlane.settings.localReport";
        r.title = "Local report · " + outcomeName(report.outcome);
        // Set directly rather than through row(), so the preview is shown exactly as the report
        // gives it.
        r.subtitle = report.preview();
        Control exportControl = button("Export this preview", "", Command::exportDiagnosticReport);
        // The two buttons of a report look the same for every report, so this id is what says
        // which one is meant. perform() parses the value it receives back into an id when
        // deleting.
        exportControl.argument = report.id.lowercaseString();
        Control remove = button("Delete report", "", Command::deleteDiagnosticReport, Control::Style::destructive);
        remove.argument = report.id.lowercaseString();
        r.controls = {exportControl, remove};
        rows.push_back(std::move(r));
    }
    // Shown even when there are no reports, since it stands outside the loop.
    rows.push_back(note("retention", "Local reports expire after 7 days, up to 10 reports. Nothing is uploaded automatically."));
    rows.push_back(switchRow("compatibilityVideoEncoder", "Compatibility video encoder",
                             "Use the previous encoder if the new picture has trouble. Applies to your next connection",
                             "morlane.settings.compatibilityVideoEncoder", s.compatibilityVideoEncoder,
                             Command::setCompatibilityVideoEncoder));
    rows.push_back(switchRow("newestFrameWins", "Newest frame wins",
                             "Skip a frame the encoder can’t take yet instead of queueing it. Lower lag on a busy Mac",
                             "morlane.settings.newestFrameWins", s.newestFrameWins, Command::setNewestFrameWins));
    return section("general", "General",
                   s.crashLoopStopped ? "Morlane stopped after repeated crashes. Try Again above resumes sharing." : "",
                   std::move(rows));
}

HostSettingsSectionModel availabilitySection(const HostViewState& s) {
    std::vector<Row> rows;
    rows.push_back(switchRow("keepAwake", "Keep this Mac awake",
                             s.keepAwakePausedOnBattery
                                 ? "Paused on battery · resumes on power. While your iPhone is connected and not paused, the "
                                   "screen still stays on. Lid close, lock and Sleep still apply."
                                 : "Stops idle sleep while sharing with no phone connected; the screen still sleeps. While your "
                                   "iPhone is connected and not paused, the screen always stays on. Pauses on battery. Lid "
                                   "close, lock and Sleep still apply.",
                             "morlane.settings.keepAwake", s.keepAwake, Command::setKeepAwake));
    // Both ids must be present. The rows for LAN wake depend on the owner's pair id too, although
    // just the host id is shown.
    if (s.wakeHelperHostID && s.wakeOwnerPairID) {
        Control value;
        value.kind = Control::Kind::value;
        // An id to be copied, so it is stored without conversion.
        value.title = *s.wakeHelperHostID;
        rows.push_back(row("durableID", "This Mac’s durable host ID",
                           "Copy locally to an owner-configured powered helper. This ID is not permission to connect.", {value}));
        rows.push_back(standalone("wakeRegistration", button("Register another Mac for LAN wake", "morlane.settings.wakeRegistration",
                                                             Command::showWakeRegistration, Control::Style::plain)));
    }
    const char* table[][2] = {
        {"Awake and unlocked", "A current authenticated connection and fresh content are required."},
        {"Display asleep", "Morlane can request display wake while this user’s Mac is awake."},
        {"System sleep or closed lid", "Needs supported network wake and another powered LAN peer. Packet sent does not mean awake."},
        {"Locked or switched user", "Sharing stops. Unlock or return to this user at the Mac."},
        {"Logout, restart or FileVault", "Unavailable until this user logs in and normal permissions allow sharing."},
    };
    // The keys are positions, availability.0 to availability.4. Inserting an entry in the middle
    // shifts the keys after it, which sameShape() then sees as changed rows.
    int i = 0;
    for (const auto& entry : table) rows.push_back(row("availability." + std::to_string(i++), entry[0], entry[1]));
    return section("availability", "Availability",
                   "Start at login and recovery apply after you log in. Morlane never stores your Mac password or unlocks "
                   "FileVault. Virtual workspace is unavailable in this build.",
                   std::move(rows));
}

}  // namespace

// A short form of the same statuses that HostPopoverPresentation::make() words at length; a new
// status has to be placed in both.
std::string settingsPillText(const HostViewState& state) {
    switch (state.status) {
    case HostStatus::pairing: return "Pairing";
    case HostStatus::starting: return "Starting";
    case HostStatus::reconnecting: return "Reconnecting";
    case HostStatus::ready: return "Ready";
    // No clock reaches this function, so the presence of an end time alone decides between the two
    // words.
    case HostStatus::paused: return state.pausedUntil ? "Paused" : "Off";
    case HostStatus::viewing:
    case HostStatus::controlling: return "Live";
    case HostStatus::needsScreenRecording:
    case HostStatus::captureNeedsApproval:
    case HostStatus::needsPhone:
    case HostStatus::approvalRequested:
    case HostStatus::unavailable: return "Needs attention";
    }
    // Catches a value outside the cases above and gives the same text as the last group.
    return "Needs attention";
}

// Takes a value already built by HostPopoverPresentation::make(), so the panel and the popover
// agree on wording and actions. The buttons keep the order of p.actions.
HostSettingsStatusPanel settingsStatusPanel(const HostPopoverPresentation& p) {
    HostSettingsStatusPanel panel;
    panel.live = p.mood == HostPopoverPresentation::Mood::live;
    panel.symbol = p.symbol;
    panel.title = p.title;
    panel.caption = p.caption;
    panel.message = p.message;
    for (const auto action : p.actions) {
        // phoneSection() has its own button for pairing. With no phone paired the presentation
        // offers pairPhone alone, so the panel then has no buttons.
        if (action == HostPopoverAction::pairPhone) continue;
        HostSettingsStatusButton b;
        b.action = action;
        b.title = std::string(title(action));
        // For tryAgain this gives "morlane.settings.tryAgain".
        b.identifier = "morlane.settings." + std::string(identifier(action));
        // The emphasis comes from the presentation's own rules, so this is a plain mapping of
        // none, primary and strong to plate, primary and ember. Strong occurs for stopping while a
        // phone is connected.
        switch (p.emphasis(action)) {
        case HostPopoverPresentation::Emphasis::none: b.kind = HostSettingsStatusButton::Kind::plate; break;
        case HostPopoverPresentation::Emphasis::primary: b.kind = HostSettingsStatusButton::Kind::primary; break;
        case HostPopoverPresentation::Emphasis::strong: b.kind = HostSettingsStatusButton::Kind::ember; break;
        }
        panel.buttons.push_back(std::move(b));
    }
    return panel;
}

std::string settingsStopTitle(const std::string& phoneName) {
    std::string name = phoneName;
    // rfind() from position 0 is a test for a prefix. "Your iPhone" becomes "your iPhone", giving
    // "Stop sharing with your iPhone?", while a name that merely contains "Your " further on is
    // left alone.
    if (name.rfind("Your ", 0) == 0) name.replace(0, 5, "your ");
    return "Stop sharing with " + name + "?";
}

// Compares the wish with what the system reports. Wish on and item off gives "On · not registered
// yet", while wish off and item still on gives the text about System Settings.
std::string openAtLoginSubtitle(bool openAtLogin, HostBackgroundItemState item) {
    using S = HostBackgroundItemState;
    if (openAtLogin) {
        switch (item) {
        case S::on: return "On · registered";
        case S::off: return "On · not registered yet. Switch off and on to retry";
        case S::needsApproval: return w("On · needs approval in System Settings");
        case S::unavailable: return w("On · move Morlane to Applications first");
        }
    }
    // Also reached with the wish on if the item is outside the cases above. An item that is off or
    // unavailable needs no further word, so the plain "Off" is used.
    return item == S::on || item == S::needsApproval ? w("Off · still listed in System Settings") : "Off";
}

std::string recoverySubtitle(HostBackgroundItemState item) {
    switch (item) {
    case HostBackgroundItemState::on: return "Reopens after a crash or freeze; your deliberate Quit stays closed";
    case HostBackgroundItemState::off: return "Morlane stays closed if it crashes";
    case HostBackgroundItemState::needsApproval: return w("Waiting for approval in System Settings");
    case HostBackgroundItemState::unavailable: return w("Move Morlane to Applications first");
    }
    return {};
}

bool recoverySwitchOn(HostBackgroundItemState item) {
    // Waiting for approval counts as on: the user has already asked for it, and a switch that
    // jumped back would suggest the request was lost.
    return item == HostBackgroundItemState::on || item == HostBackgroundItemState::needsApproval;
}

std::string HostFullColorCopy::label() { return "Full color detail after restarting Morlane"; }

std::string HostFullColorCopy::note() {
    return w("Enable on both your Mac and iPhone, then quit and reopen both apps. Requires compatible hardware. Uses more "
             "bandwidth; picture quality and battery use are still being tested.");
}

// Tells whether two rows have the same structure. A control's title, on, enabled and selected
// values are left out on purpose of this test, so a flipped switch still gives true while a
// changed list of entries gives false. A subtitle counts just by being empty or not, apart from
// reports.
bool HostSettingsRowModel::sameShape(const HostSettingsRowModel& other) const {
    // The control counts must be compared before the loop below, which indexes both lists with the
    // same i.
    if (kind != other.kind || key != other.key || title != other.title || identifier != other.identifier ||
        controls.size() != other.controls.size() || subtitle.empty() != other.subtitle.empty())
        return false;
    // A report's preview is fixed for its id; a note's text is its title.
    if (kind == Kind::report && subtitle != other.subtitle) return false;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto& a = controls[i];
        const auto& b = other.controls[i];
        if (a.kind != b.kind || a.identifier != b.identifier || a.style != b.style || a.entries != b.entries ||
            a.command != b.command || a.argument != b.argument || a.accessibleName != b.accessibleName)
            return false;
    }
    return true;
}

// Applies the same idea to a section: the footer's text may change, but its appearing or vanishing
// counts. Rows are compared by position, so the same rows in another order give false.
bool HostSettingsSectionModel::sameShape(const HostSettingsSectionModel& other) const {
    if (id != other.id || title != other.title || footer.empty() != other.footer.empty() || rows.size() != other.rows.size())
        return false;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].sameShape(other.rows[i])) return false;
    return true;
}

// The order here is the order of the sections in the column. Each call builds all of them anew
// from the snapshot and keeps nothing between calls.
std::vector<HostSettingsSectionModel> settingsLeftColumn(const HostViewState& state) {
    return {phoneSection(state), contentSection(state), sharingSection(state), serverDataSection(state)};
}

std::vector<HostSettingsSectionModel> settingsRightColumn(const HostViewState& state) {
    return {permissionsSection(state), generalSection(state), availabilitySection(state)};
}

// Supplies the text for a dialog, while confirm() carries out its action; a new dialog needs a
// case in both. Stopping names its second button "Keep Sharing", and the other dialogs pass an
// empty text there.
HostSettingsDialogCopy settingsDialogCopy(HostSettingsDialog dialog, const HostViewState& state) {
    switch (dialog) {
    case HostSettingsDialog::stopSharing:
        return {settingsStopTitle(state.phoneName), w("It disconnects right away. You can share again from the menu bar."),
                "Stop Sharing", "Keep Sharing", "morlane.settings.stopConfirm"};
    case HostSettingsDialog::removePhone:
        return {"Remove your paired phone locally?",
                w("Your iPhone will no longer be able to connect. This removes the pairing on this Mac, not the server’s "
                  "records; remove those under Server Data."),
                "Remove Phone", "", "morlane.settings.removePhoneConfirm"};
    case HostSettingsDialog::removeServerRoom:
        return {w("Remove this Mac’s server room?"),
                "Sharing stops now. Saved pairing is removed only after server confirmation. If the request fails, keep it "
                "and retry.",
                "Remove Server Room", "", "morlane.settings.removeServerRoomConfirm"};
    case HostSettingsDialog::awayMode: {
        std::string body;
        for (const auto& paragraph : HostAwayCopy::introBody()) {
            // The separator goes in front of each paragraph but the first, so two paragraphs have
            // one blank line between them and none at the end.
            if (!body.empty()) body += "\n\n";
            body += paragraph;
        }
        return {HostAwayCopy::introTitle(), body, "Turn On Away Mode", "", "morlane.settings.awayModeConfirm"};
    }
    }
    // A value outside the cases gives an empty copy.
    return {};
}

HostSettingsPresenter::HostSettingsPresenter(HostViewState state, HostActions actions)
    : state_(std::move(state)), actions_(std::move(actions)) {}

// Called when the window is shown. It asks for a fresh list of content and then looks at a consent
// that was already pending, because apply() leaves consent alone until shown_ is set.
void HostSettingsPresenter::appeared() {
    shown_ = true;
    HostActions::call(actions_.refreshCaptureScopes);
    checkConsent();
}

// Returns whether anything changed, so a caller can skip its update for an equal snapshot.
bool HostSettingsPresenter::apply(HostViewState next) {
    if (next == state_) return false;
    // Must be worked out before the next line replaces the old snapshot.
    const bool consentChanged = next.consentPending != state_.consentPending;
    state_ = std::move(next);
    // Reacts to a change, not to the value itself. After confirmBackground() clears the flag, a
    // later snapshot that still has consent pending but differs elsewhere does not raise it again.
    if (consentChanged && shown_) checkConsent();
    return true;
}

void HostSettingsPresenter::checkConsent() {
    // Raises the flag and does not clear it. While setup is still under way the question waits,
    // even with consent pending.
    if (state_.consentPending && state_.setupStep == HostSetupStep::done) flags_.choosingBackground = true;
}

// Handles the buttons of the status panel. Actions that share a callback differ in wording alone:
// resumeNow, resumeSharing and tryAgain all resume sharing, and finishSetup and showCode both open
// setup.
void HostSettingsPresenter::press(HostPopoverAction action) {
    const HostActions& a = actions_;
    switch (action) {
    case HostPopoverAction::pause: HostActions::call(a.pauseSharing); break;
    case HostPopoverAction::stopSharing:
        // With a phone connected, stopping would cut it off, so the flag is raised and confirm()
        // does the stopping. In any other status sharing stops at once.
        if (live(state_.status)) flags_.confirmingStop = true;
        else HostActions::call(a.stopSharing);
        break;
    case HostPopoverAction::resumeNow:
    case HostPopoverAction::resumeSharing:
    case HostPopoverAction::tryAgain: HostActions::call(a.resumeSharing); break;
    case HostPopoverAction::allowPhone: HostActions::call(a.approvePhone); break;
    case HostPopoverAction::declinePhone: HostActions::call(a.declinePhone); break;
    case HostPopoverAction::finishSetup:
    case HostPopoverAction::showCode: HostActions::call(a.openSetup); break;
    case HostPopoverAction::pairPhone: HostActions::call(a.pairNewPhone); break;
    case HostPopoverAction::openScreenRecording:
        HostActions::call(a.openSystemSettings, HostSystemSettingsPane::screenRecording);
        break;
    }
}

// Carries out a control's command. The meaning of value depends on the command: a switch position,
// a scope id, a display number or a report id. Commands without an argument ignore it.
void HostSettingsPresenter::perform(HostSettingsCommand command, const std::string& value) {
    const HostActions& a = actions_;
    // Exactly "true" counts as on; any other text, including an empty one, means off.
    const bool on = value == "true";
    switch (command) {
    case Command::none: break;
    case Command::pairNewPhone: HostActions::call(a.pairNewPhone); break;
    // This command, like confirmServerRemoval, raises a flag and calls nothing. The removal itself
    // waits for confirm().
    case Command::confirmRemovePhone: flags_.confirmingRemoval = true; break;
    case Command::setLocalOnly: HostActions::call(a.setLocalOnly, on); break;
    case Command::selectCaptureScope: HostActions::call(a.selectCaptureScope, value); break;
    case Command::refreshCaptureScopes: HostActions::call(a.refreshCaptureScopes); break;
    case Command::setAllowControl: HostActions::call(a.setAllowControl, on); break;
    case Command::setAwayMode:
        // Turning it on asks first until the introduction has been shown; the setting then changes
        // through confirm(). Turning it off goes straight to the host.
        if (on && !state_.awayIntroShown) flags_.confirmingAwayMode = true;
        else HostActions::call(a.setAwayMode, on);
        break;
    case Command::openAccessibilitySettings:
        HostActions::call(a.openSystemSettings, HostSystemSettingsPane::accessibility);
        break;
    case Command::openScreenRecordingSettings:
        HostActions::call(a.openSystemSettings, HostSystemSettingsPane::screenRecording);
        break;
    case Command::setChimeOnConnect: HostActions::call(a.setChimeOnConnect, on); break;
    case Command::setAllowSystemAudio: HostActions::call(a.setAllowSystemAudio, on); break;
    case Command::setPrivacyCurtain: HostActions::call(a.setPrivacyCurtain, on); break;
    case Command::setAllowBigText: HostActions::call(a.setAllowBigText, on); break;
    case Command::selectDisplay: {
        std::uint32_t id = 0;
        try {
            // std::stoul throws for text that does not start with a number and for one too large.
            // Both end in the return below, so the host keeps its present display.
            id = static_cast<std::uint32_t>(std::stoul(value));
        } catch (const std::exception&) {
            return;
        }
        HostActions::call(a.selectDisplay, id);
        break;
    }
    case Command::confirmServerRemoval: flags_.confirmingServerRemoval = true; break;
    case Command::setMenuBarIconShown: HostActions::call(a.setMenuBarIconShown, on); break;
    case Command::setOpenAtLogin: HostActions::call(a.setOpenAtLogin, on); break;
    case Command::openLoginItems: HostActions::call(a.openLoginItems); break;
    case Command::setAutomaticRecovery: HostActions::call(a.setAutomaticRecovery, on); break;
    case Command::setAgentAlerts: HostActions::call(a.setAgentAlerts, on); break;
    case Command::copyAgentHookSetup: HostActions::call(a.copyAgentHookSetup); break;
    case Command::resetAgentAlertLink: HostActions::call(a.resetAgentAlertLink); break;
    case Command::showNotices: flags_.showingNotices = true; break;
    case Command::copyDiagnostics: HostActions::call(a.copyDiagnostics); break;
    case Command::deleteDiagnosticReport:
        // Text that is not an id is ignored, and no report is deleted.
        if (const auto id = Uuid::parse(value)) HostActions::call(a.deleteDiagnosticReport, *id);
        break;
    case Command::exportDiagnosticReport: break;  // the window's own save dialog
    case Command::setCompatibilityVideoEncoder: HostActions::call(a.setCompatibilityVideoEncoder, on); break;
    case Command::setNewestFrameWins: HostActions::call(a.setNewestFrameWins, on); break;
    case Command::setKeepAwake: HostActions::call(a.setKeepAwake, on); break;
    case Command::showWakeRegistration: flags_.showingWakeRegistration = true; break;
    }
}

// The second half of the commands that raised a flag. Here the flag is cleared before the callback
// runs, so code reached from the callback already finds the dialog closed.
void HostSettingsPresenter::confirm(HostSettingsDialog dialog) {
    switch (dialog) {
    case HostSettingsDialog::stopSharing:
        flags_.confirmingStop = false;
        HostActions::call(actions_.stopSharing);
        break;
    case HostSettingsDialog::removePhone:
        flags_.confirmingRemoval = false;
        HostActions::call(actions_.removePhone);
        break;
    case HostSettingsDialog::removeServerRoom:
        flags_.confirmingServerRemoval = false;
        HostActions::call(actions_.removeServerRoom);
        break;
    case HostSettingsDialog::awayMode:
        flags_.confirmingAwayMode = false;
        // A plain true is enough, because perform() raises this dialog when the mode is being
        // turned on.
        HostActions::call(actions_.setAwayMode, true);
        break;
    }
}

// Here the flag is cleared after the callback. If the callback leads back into apply() and
// checkConsent() raises the flag again, the clearing still has the last word.
void HostSettingsPresenter::confirmBackground(bool openAtLogin, bool keepAwake) {
    HostActions::call(actions_.confirmBackgroundChoices, openAtLogin, keepAwake);
    flags_.choosingBackground = false;
}

}  // namespace morlane
