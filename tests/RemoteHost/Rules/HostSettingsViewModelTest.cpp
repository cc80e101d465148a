/*
 * Checks the rules that turn a HostViewState into the contents of the settings screen, and the
 * presenter that turns presses into host calls. Section tests build a state through with, ask for
 * the left or right column, and look rows up by section id and key. Presenter tests pass in
 * HostActions from a Recorder, press or perform something, then compare the recorded calls and the
 * dialog flags. The wake tests run HostWakeRegistration over a store backed by MemoryDefaults, so
 * the form, the listed targets and the stored records can be compared in one test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "RemoteHost/Views/Rules/HostSettingsViewModel.hpp"
#include "RemoteHost/Views/Rules/HostWakeRegistration.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

using S = HostStatus;
using B = HostBackgroundItemState;
using P = HostPermissionStatus;
using Cmd = HostSettingsCommand;

// Starts from a settled host: setup done, ready, a phone paired and both permissions granted. The
// change runs last, so a test can override these defaults and needs to name just the fields it is
// about. Altering a default here shifts the starting point of nearly every test below.
HostViewState with(const std::function<void(HostViewState&)>& change) {
    HostViewState s;
    s.setupStep = HostSetupStep::done;
    s.status = S::ready;
    s.hasPairedPhone = true;
    s.phoneName = "Your iPhone";
    s.screenRecording = P::granted;
    s.accessibility = P::granted;
    change(s);
    return s;
}

// Throws when the id is missing, which GoogleTest reports as a failure of the running test, so a
// renamed section cannot pass as an empty one. The result is a copy and outlives a temporary
// column passed in.
HostSettingsSectionModel sectionOf(const std::vector<HostSettingsSectionModel>& column, const std::string& id) {
    for (const auto& s : column)
        if (s.id == id) return s;
    throw std::runtime_error("no section " + id);
}

// An absent row is an ordinary answer here, unlike a missing section in sectionOf, because several
// tests check that a row is hidden.
std::optional<HostSettingsRowModel> rowOf(const HostSettingsSectionModel& section, const std::string& key) {
    for (const auto& r : section.rows)
        if (r.key == key) return r;
    return std::nullopt;
}

// Keeps the order of the rows, so comparing the result checks both which rows exist and their
// sequence.
std::vector<std::string> keys(const HostSettingsSectionModel& section) {
    std::vector<std::string> out;
    for (const auto& r : section.rows) out.push_back(r.key);
    return out;
}

// Collects the host calls in the order they are made, as JSON objects with the call's name under
// "call" and its arguments beside it.
struct Recorder {
    std::vector<Json> calls;
    HostActions actions() {
        // The callback holds a pointer to this Recorder, so the Recorder has to stay in place for
        // as long as the actions are used. The tests declare it before the presenter, which is
        // therefore destroyed first.
        return HostActions::recording([this](const Json& j) { calls.push_back(j); });
    }
    // Drops the arguments, for tests that care just about which calls were made and in what order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.at("call").get<std::string>());
        return out;
    }
};

TEST(HostSettingsHeader, PillFollowsTheStatusAndATimedPause) {
    struct Case {
        S status;
        bool timed;
        const char* pill;
    };
    const Case cases[] = {
        {S::pairing, false, "Pairing"},         {S::starting, false, "Starting"},
        {S::reconnecting, false, "Reconnecting"}, {S::ready, false, "Ready"},
        {S::paused, false, "Off"},              {S::paused, true, "Paused"},
        {S::viewing, false, "Live"},            {S::controlling, false, "Live"},
        {S::needsScreenRecording, false, "Needs attention"}, {S::captureNeedsApproval, false, "Needs attention"},
        {S::needsPhone, false, "Needs attention"}, {S::approvalRequested, false, "Needs attention"},
        {S::unavailable, false, "Needs attention"},
    };
    for (const auto& c : cases) {
        const auto s = with([&](HostViewState& v) {
            v.status = c.status;
            // Paused is the one status listed twice: with no end time the pill reads "Off", and
            // with pausedUntil set it reads "Paused".
            if (c.timed) v.pausedUntil = 800000000;
        });
        EXPECT_EQ(settingsPillText(s), c.pill) << static_cast<int>(c.status) << " timed " << c.timed;
    }
}

TEST(HostSettingsHeader, StatusPanelButtonsLeaveOutPairingAndTakeTheirEmphasis) {
    HostPopoverPresentation p;
    // pairPhone is put in so that it can be seen to drop out: three actions go in and two buttons
    // are expected, with stopSharing still second.
    p.actions = {HostPopoverAction::pause, HostPopoverAction::stopSharing, HostPopoverAction::pairPhone};
    const auto panel = settingsStatusPanel(p);
    // A fatal check, because the next line indexes the second button.
    ASSERT_EQ(panel.buttons.size(), 2u);
    EXPECT_EQ(panel.buttons[1].identifier, "morlane.settings.stopSharing");
    // The expected kind comes from the presentation's own emphasis, so this checks the mapping and
    // not which action deserves which emphasis: none becomes plate, primary stays primary, and the
    // remaining case becomes ember.
    for (const auto& b : panel.buttons) {
        const auto e = p.emphasis(b.action);
        const auto expected = e == HostPopoverPresentation::Emphasis::none      ? HostSettingsStatusButton::Kind::plate
                              : e == HostPopoverPresentation::Emphasis::primary ? HostSettingsStatusButton::Kind::primary
                                                                                : HostSettingsStatusButton::Kind::ember;
        EXPECT_EQ(b.kind, expected) << b.identifier;
    }
    // A live session's stop is the strong (ember) button.
    const auto live = settingsStatusPanel(HostPopoverPresentation::make(with([](HostViewState& s) { s.status = S::viewing; }),
                                                                         800000000, [](double) { return std::string("12:00"); }));
    // Scans the whole list because the position of the stop button in a live session is not part
    // of the rule. A missing stop button fails the test just as a wrongly coloured one does.
    bool stopIsEmber = false;
    for (const auto& b : live.buttons) stopIsEmber |= b.action == HostPopoverAction::stopSharing && b.kind == HostSettingsStatusButton::Kind::ember;
    EXPECT_TRUE(stopIsEmber);

    // With pairing as the sole action the button list ends up empty, yet the title still carries
    // through to the panel.
    HostPopoverPresentation onlyPair;
    onlyPair.title = "No phone";
    onlyPair.actions = {HostPopoverAction::pairPhone};
    EXPECT_TRUE(settingsStatusPanel(onlyPair).buttons.empty());
    EXPECT_EQ(settingsStatusPanel(onlyPair).title, "No phone");
}

TEST(HostSettingsHeader, StopTitleLowersOnlyALeadingYour) {
    EXPECT_EQ(settingsStopTitle("Your iPhone"), "Stop sharing with your iPhone?");
    EXPECT_EQ(settingsStopTitle("Ana’s phone"), "Stop sharing with Ana’s phone?");
    // Begins with the letters "Your" but is a different word, so a bare prefix match would wrongly
    // lower it.
    EXPECT_EQ(settingsStopTitle("Yours"), "Stop sharing with Yours?");
}

TEST(HostSettingsPresenter, StopAsksOnlyWhileAPhoneWatches) {
    struct Case {
        S status;
        bool asks;
    };
    // Viewing and controlling mean a phone is watching, so the press raises the confirmation flag
    // and records no call. Ready and reconnecting skip the question and stop at once.
    for (const auto& c : {Case{S::viewing, true}, Case{S::controlling, true}, Case{S::ready, false}, Case{S::reconnecting, false}}) {
        Recorder r;
        HostSettingsPresenter presenter(with([&](HostViewState& s) { s.status = c.status; }), r.actions());
        presenter.press(HostPopoverAction::stopSharing);
        EXPECT_EQ(presenter.flags().confirmingStop, c.asks) << static_cast<int>(c.status);
        EXPECT_EQ(r.names(), c.asks ? std::vector<std::string>{} : std::vector<std::string>{"stopSharing"});
        if (c.asks) {
            presenter.confirm(HostSettingsDialog::stopSharing);
            // Compares the full list, so confirming has to add exactly one call to the none made
            // by the press.
            EXPECT_EQ(r.names(), std::vector<std::string>{"stopSharing"});
        }
    }
    // The other buttons each make one call.
    const std::pair<HostPopoverAction, const char*> table[] = {
        {HostPopoverAction::pause, "pauseSharing"},         {HostPopoverAction::resumeNow, "resumeSharing"},
        {HostPopoverAction::tryAgain, "resumeSharing"},     {HostPopoverAction::allowPhone, "approvePhone"},
        {HostPopoverAction::declinePhone, "declinePhone"},  {HostPopoverAction::showCode, "openSetup"},
        {HostPopoverAction::finishSetup, "openSetup"},      {HostPopoverAction::openScreenRecording, "openSystemSettings"},
    };
    for (const auto& [action, call] : table) {
        // A new Recorder per action keeps earlier calls out of the comparison, so an action that
        // made two calls would fail.
        Recorder r;
        HostSettingsPresenter presenter(with([](HostViewState&) {}), r.actions());
        presenter.press(action);
        EXPECT_EQ(r.names(), std::vector<std::string>{call}) << call;
    }
}

TEST(HostSettingsPresenter, ConsentOpensWhenPendingAfterSetupAndNotOnAStepChangeAlone) {
    Recorder r;
    HostSettingsPresenter pending(with([](HostViewState& s) { s.consentPending = true; }), r.actions());
    // Appearing does two things here: it opens the background choice, since consent is pending and
    // setup is done, and it asks the host to refresh the capture scopes.
    pending.appeared();
    EXPECT_TRUE(pending.flags().choosingBackground);
    EXPECT_EQ(r.names(), std::vector<std::string>{"refreshCaptureScopes"});
    pending.confirmBackground(true, false);
    EXPECT_FALSE(pending.flags().choosingBackground);
    // Looks at the last call because the refresh from appeared is already in the list. The two
    // different booleans would expose swapped arguments.
    EXPECT_EQ(r.calls.back(), (Json{{"call", "confirmBackgroundChoices"}, {"openAtLogin", true}, {"keepAwake", false}}));

    // Here consent is pending while setup is still at the phone pairing step, so appearing must
    // not open the choice. Empty actions are enough, as this half reads just the flags.
    HostSettingsPresenter early(with([](HostViewState& s) {
                                    s.consentPending = true;
                                    s.setupStep = HostSetupStep::pairPhone;
                                }),
                                {});
    early.appeared();
    EXPECT_FALSE(early.flags().choosingBackground);
    early.apply(with([](HostViewState& s) { s.consentPending = true; }));  // setup finishes, consent unchanged
    EXPECT_FALSE(early.flags().choosingBackground);
    // Clearing consent first is what makes the next apply a change from false to true. Without
    // this step the pending flag would stay true throughout and the choice would remain closed, as
    // in the check above.
    early.apply(with([](HostViewState& s) { s.consentPending = false; }));
    early.apply(with([](HostViewState& s) { s.consentPending = true; }));  // consent turns pending again
    EXPECT_TRUE(early.flags().choosingBackground);
}

TEST(HostSettingsPresenter, AwaySwitchAsksTheFirstTimeOnly) {
    struct Case {
        bool introShown;
        const char* value;
        bool asks;
        std::vector<std::string> calls;
    };
    // The question needs both conditions: the switch is being turned on and the intro has not been
    // shown. Turning it off goes straight to the host even when the intro was not shown, and while
    // the question is open no call has been made.
    const Case cases[] = {{false, "true", true, {}}, {true, "true", false, {"setAwayMode"}}, {false, "false", false, {"setAwayMode"}}};
    for (const auto& c : cases) {
        Recorder r;
        HostSettingsPresenter presenter(with([&](HostViewState& s) { s.awayIntroShown = c.introShown; }), r.actions());
        presenter.perform(Cmd::setAwayMode, c.value);
        EXPECT_EQ(presenter.flags().confirmingAwayMode, c.asks);
        EXPECT_EQ(r.names(), c.calls);
    }
    EXPECT_EQ(settingsDialogCopy(HostSettingsDialog::awayMode, {}).title, "Turn on Away mode?");
    // npos means the word was not found: the message must not name that platform.
    EXPECT_EQ(settingsDialogCopy(HostSettingsDialog::awayMode, {}).message.find("Mac"), std::string::npos);
}

TEST(HostSettingsSections, ViewOnlyScopeDisablesFourSwitchesOnly) {
    const auto s = with([](HostViewState& v) {
        v.captureScopeViewOnly = true;
        // Needed for the awayMode row to exist; the plain state in
        // RowsComeAndGoWithTheirConditions lists the sharing rows without it.
        v.away.available = true;
        v.displays = {{1, "A"}, {2, "B"}};
    });
    const auto sharing = sectionOf(settingsLeftColumn(s), "sharing");
    // The first four rows stay present but disabled, which is why the row is asserted before its
    // control is read. Chime and away mode are the counterexamples that keep their switches.
    for (const auto& [key, enabled] : std::vector<std::pair<std::string, bool>>{
             {"allowControl", false}, {"systemAudio", false}, {"privacyCurtain", false}, {"allowBigText", false},
             {"chime", true}, {"awayMode", true}}) {
        const auto r = rowOf(sharing, key);
        ASSERT_TRUE(r) << key;
        EXPECT_EQ(r->controls.front().enabled, enabled) << key;
    }
    // Two displays are set above, which is enough to show this row in the next test, but under a
    // view-only scope it is left out altogether and not merely disabled.
    EXPECT_FALSE(rowOf(sharing, "display"));
    EXPECT_TRUE(rowOf(sectionOf(settingsLeftColumn(s), "phone"), "localOnly")->controls.front().enabled);
}

TEST(HostSettingsSections, PickersAndTheSharedDisplayRow) {
    const auto choose = with([](HostViewState& v) { v.captureScopeNeedsSelection = true; });
    const auto content = sectionOf(settingsLeftColumn(choose), "content");
    const auto picker = rowOf(content, "content")->controls.front();
    ASSERT_EQ(picker.entries.size(), 1u);
    // An entry is a label followed by the value sent to the host, so the second half is what
    // perform receives below.
    EXPECT_EQ(picker.entries[0], (std::pair<std::string, std::string>{"Choose content…", "unavailable"}));
    Recorder r;
    HostSettingsPresenter presenter(choose, r.actions());
    // Feeds the picker's own command and value back into the presenter, which ties the section
    // model to the call it must produce. Separate literals could let the two drift apart.
    presenter.perform(picker.command, picker.entries[0].second);
    EXPECT_EQ(r.calls.back(), (Json{{"call", "selectCaptureScope"}, {"value", "unavailable"}}));

    for (const auto& [displays, shown] : std::vector<std::pair<int, bool>>{{1, false}, {2, true}}) {
        // A plain copy, because C++17 does not let a lambda capture a structured binding.
        const int count = displays;
        auto s = with([&](HostViewState& v) {
            for (int i = 1; i <= count; ++i) v.displays.push_back({static_cast<std::uint32_t>(i), "Screen " + std::to_string(i)});
            // With one display this id matches none in the list, and the row still has to stay
            // hidden: the number of displays decides, not the selection.
            v.selectedDisplayID = 2;
        });
        EXPECT_EQ(rowOf(sectionOf(settingsLeftColumn(s), "sharing"), "display").has_value(), shown) << count;
    }
    presenter.perform(Cmd::selectDisplay, "2");
    // The presenter receives the text "2" but must send the number 2; the JSON comparison treats
    // those as different. The capture scope above stays text.
    EXPECT_EQ(r.calls.back(), (Json{{"call", "selectDisplay"}, {"value", 2}}));
}

TEST(HostSettingsSections, ServerRemovalButtonStates) {
    struct Case {
        bool busy, pending, paired;
        const char* title;
        bool enabled;
    };
    // The first row sets all three flags to show that busy wins over the other two. The second
    // shows that a pending removal can be retried without a paired phone, while a first removal
    // needs one, as the last two rows contrast.
    const Case cases[] = {
        {true, true, true, "Removing…", false},
        {false, true, false, "Retry Server Room Removal…", true},
        {false, false, true, "Remove This Computer’s Server Room…", true},
        {false, false, false, "Remove This Computer’s Server Room…", false},
    };
    for (const auto& c : cases) {
        const auto s = with([&](HostViewState& v) {
            v.serverRemovalBusy = c.busy;
            v.serverRemovalPending = c.pending;
            v.hasPairedPhone = c.paired;
        });
        const auto b = rowOf(sectionOf(settingsLeftColumn(s), "serverData"), "removeServerRoom")->controls.front();
        EXPECT_EQ(b.title, c.title);
        EXPECT_EQ(b.enabled, c.enabled) << c.title;
        EXPECT_EQ(b.identifier, "morlane.settings.removeServerRoom");
    }
}

TEST(HostSettingsSections, LoginAndRecoverySubtitles) {
    struct Login {
        bool on;
        B item;
        const char* subtitle;
        bool allow;
    };
    // The subtitle combines what the user chose with what the desktop reports, and these can
    // disagree. For example, off with the item still on reads "still listed", not plain "Off".
    const Login logins[] = {
        {true, B::on, "On · registered", false},
        {true, B::off, "On · not registered yet. Switch off and on to retry", false},
        {true, B::needsApproval, "On · needs approval in the desktop’s settings", true},
        {true, B::unavailable, "On · install Morlane first", false},
        {false, B::on, "Off · still listed in the desktop’s settings", false},
        {false, B::needsApproval, "Off · still listed in the desktop’s settings", true},
        {false, B::off, "Off", false},
        {false, B::unavailable, "Off", false},
    };
    for (const auto& c : logins) {
        const auto s = with([&](HostViewState& v) {
            v.openAtLogin = c.on;
            v.loginItem = c.item;
        });
        const auto r = rowOf(sectionOf(settingsRightColumn(s), "general"), "openAtLogin");
        EXPECT_EQ(r->subtitle, c.subtitle);
        // The extra control appears when the item needs approval, even if the setting itself is
        // off.
        EXPECT_EQ(r->controls.size(), c.allow ? 2u : 1u) << c.subtitle;
        // The switch is the last control, so back finds it with or without the approval button. It
        // follows the user's setting and not the registration state.
        EXPECT_EQ(r->controls.back().on, c.on);
    }
    struct Recovery {
        B item;
        const char* subtitle;
        bool on, allow;
    };
    // Unlike open at login, recovery has no separate setting in these cases: the switch is derived
    // from the item state. Waiting for approval counts as on, so the switch does not appear to
    // reject the user's choice.
    const Recovery recoveries[] = {
        {B::on, "Reopens after a crash or freeze; your deliberate Quit stays closed", true, false},
        {B::off, "Morlane stays closed if it crashes", false, false},
        {B::needsApproval, "Waiting for approval in the desktop’s settings", true, true},
        {B::unavailable, "Install Morlane first", false, false},
    };
    for (const auto& c : recoveries) {
        const auto r = rowOf(sectionOf(settingsRightColumn(with([&](HostViewState& v) { v.automaticRecovery = c.item; })), "general"),
                              "automaticRecovery");
        EXPECT_EQ(r->subtitle, c.subtitle);
        EXPECT_EQ(r->controls.back().on, c.on) << c.subtitle;
        EXPECT_EQ(r->controls.size(), c.allow ? 2u : 1u) << c.subtitle;
    }
}

TEST(HostSettingsSections, DurableIDRowNeedsBothIdentifiers) {
    const std::string id(64, 'a');
    struct Case {
        bool helper, owner;
    };
    // Covers both identifiers and each one missing in turn, so a rule that looked at just one of
    // them would fail.
    for (const auto& c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        const auto s = with([&](HostViewState& v) {
            if (c.helper) v.wakeHelperHostID = id;
            if (c.owner) v.wakeOwnerPairID = std::string(64, 'b');
        });
        const auto availability = sectionOf(settingsRightColumn(s), "availability");
        const bool both = c.helper && c.owner;
        EXPECT_EQ(rowOf(availability, "durableID").has_value(), both);
        EXPECT_EQ(rowOf(availability, "wakeRegistration").has_value(), both);
        // Both dependent rows come and go together, which accounts for the step from 6 to 8.
        EXPECT_EQ(availability.rows.size(), both ? 8u : 6u);
        // The helper's id is made of a's and the owner's of b's, so this also shows which of the
        // two is displayed, at its full 64 characters.
        if (both) { EXPECT_EQ(rowOf(availability, "durableID")->controls.front().title, id); }
    }
}

TEST(HostSettingsSections, RowsComeAndGoWithTheirConditions) {
    // No reports: the retention note sits between Diagnostics and the encoder switch; away mode off.
    const auto plain = with([](HostViewState&) {});
    const auto general = keys(sectionOf(settingsRightColumn(plain), "general"));
    EXPECT_EQ(general, (std::vector<std::string>{"showInMenuBar", "openAtLogin", "automaticRecovery", "agentAlerts", "legal",
                                                 "diagnostics", "retention", "compatibilityVideoEncoder", "newestFrameWins"}));
    // The baseline has neither an away mode row nor a display row, so this list is what remains
    // when both conditions are unmet.
    EXPECT_EQ(keys(sectionOf(settingsLeftColumn(plain), "sharing")),
              (std::vector<std::string>{"allowControl", "chime", "systemAudio", "privacyCurtain", "allowBigText"}));
    EXPECT_TRUE(sectionOf(settingsRightColumn(plain), "general").footer.empty());

    // Control on without Accessibility; the curtain's own subtitles.
    const auto needs = with([](HostViewState& v) {
        v.allowControl = true;
        v.accessibility = P::denied;
        v.privacyCurtain = true;
        // The curtain has a permission field of its own, separate from the accessibility field
        // that governs control. Both are denied here so that both messages appear at once.
        v.focusAccessibility = P::denied;
        v.curtainStatus = "Cover is up";
    });
    const auto sharing = sectionOf(settingsLeftColumn(needs), "sharing");
    EXPECT_EQ(rowOf(sharing, "allowControl")->subtitle, "Needs Accessibility first");
    EXPECT_EQ(sharing.footer, "Control also needs Accessibility for Morlane.");
    // curtainStatus is set too, but the missing permission takes precedence. The next state sets
    // the status alone, and then its text is shown.
    EXPECT_EQ(rowOf(sharing, "privacyCurtain")->subtitle, "Needs Accessibility, so Esc can always lift it");
    const auto statusOnly = with([](HostViewState& v) { v.curtainStatus = "Cover is up"; });
    EXPECT_EQ(rowOf(sectionOf(settingsLeftColumn(statusOnly), "sharing"), "privacyCurtain")->subtitle, "Cover is up");

    // Unchecked shows Open Settings like denied; granted shows the badge.
    const auto perms = sectionOf(settingsRightColumn(with([](HostViewState& v) {
                                     v.screenRecording = P::unchecked;
                                     v.accessibility = P::granted;
                                 })),
                                 "permissions");
    // Rows are read by position: screen recording first, then accessibility.
    EXPECT_EQ(perms.rows[0].controls[0].kind, HostSettingsControl::Kind::arrowButton);
    EXPECT_EQ(perms.rows[0].controls[0].accessibleName, "Open the desktop’s settings for Screen Recording");
    EXPECT_EQ(perms.rows[1].controls[0].kind, HostSettingsControl::Kind::badge);

    // Phone row forms.
    const auto unpaired = sectionOf(settingsLeftColumn(with([](HostViewState& v) { v.hasPairedPhone = false; })), "phone");
    EXPECT_EQ(unpaired.rows[0].title, "No phone paired");
    EXPECT_EQ(unpaired.rows[0].controls.size(), 1u);
    const auto watching = sectionOf(settingsLeftColumn(with([](HostViewState& v) {
                                        v.status = S::viewing;
                                        v.phoneName = "Ana’s phone";
                                    })),
                                    "phone");
    // The phone was named differently in the state, so this row's title does not come from
    // phoneName. The subtitle does react to the viewing status.
    EXPECT_EQ(watching.rows[0].title, "Your iPhone");
    EXPECT_EQ(watching.rows[0].subtitle, "Paired · connected now");
}

TEST(HostSettingsSections, ValueChangesKeepTheShapeAndRowChangesDoNot) {
    const auto a = with([](HostViewState&) {});
    const auto b = with([](HostViewState& v) {
        v.keepAwake = true;
        v.allowControl = true;
        v.localOnly = true;
    });
    const auto c = with([](HostViewState& v) { v.agentAlerts = true; });
    // A shape match means that switch positions may differ while the rows still correspond. The
    // loops compare sections by index, so the order of sections has to hold as well.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(settingsRightColumn(a)[i].sameShape(settingsRightColumn(b)[i]));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(settingsLeftColumn(a)[i].sameShape(settingsLeftColumn(b)[i]));
    // Turning agent alerts on changes the general section beyond its values, so it must not count
    // as the same shape.
    EXPECT_FALSE(sectionOf(settingsRightColumn(a), "general").sameShape(sectionOf(settingsRightColumn(c), "general")));
}

// ---- Wake registration ----

struct WakeFixture : ::testing::Test {
    MemoryDefaults defaults;
    HostWakeTargetStore store{defaults};
    const std::string helper = std::string(64, 'a');
    const std::string owner = std::string(64, 'b');
    // Stands in for the machine's real interfaces, so the results do not depend on where the tests
    // run.
    static bool usable(const std::string& name) { return name == "v0"; }
    HostWakeRegistration make() { return HostWakeRegistration(helper, owner, store, usable, "v0"); }
};

TEST_F(WakeFixture, FormCheckTable) {
    struct Case {
        std::string host, address, interface;
        bool valid;
    };
    const std::string good(64, 'c');
    // Host ids need exactly 64 characters and refuse an uppercase C, while the hardware address
    // accepts mixed case. Addresses need colons and two digits per part; 01 as the first part sets
    // the multicast bit and is refused, as is the all-zero address. Stray spaces are not trimmed
    // from the three fields, and en0 fails because usable accepts v0 alone.
    const Case cases[] = {
        {good, "02:00:00:00:00:01", "v0", true},
        {good, "02:AB:cd:00:00:01", "v0", true},
        {std::string(63, 'c'), "02:00:00:00:00:01", "v0", false},
        {std::string(65, 'c'), "02:00:00:00:00:01", "v0", false},
        {std::string(63, 'c') + "C", "02:00:00:00:00:01", "v0", false},
        {good, "02-00-00-00-00-01", "v0", false},
        {good, "2:00:00:00:00:01", "v0", false},
        {good, "01:00:00:00:00:01", "v0", false},
        {good, "00:00:00:00:00:00", "v0", false},
        {" " + good, "02:00:00:00:00:01", "v0", false},
        {good, "02:00:00:00:00:01 ", "v0", false},
        {good, "02:00:00:00:00:01", "v0 ", false},
        {good, "02:00:00:00:00:01", "en0", false},
        {helper, "02:00:00:00:00:01", "v0", true},  // the store refuses it, not the form
    };
    auto model = make();
    for (const auto& c : cases) {
        // One model serves the whole table, so all three fields are set again for each case and
        // nothing carries over.
        model.targetHost = c.host;
        model.hardwareAddress = c.address;
        model.interfaceName = c.interface;
        EXPECT_EQ(model.formValid(), c.valid) << c.host << " " << c.address << " [" << c.interface << "]";
    }
}

TEST_F(WakeFixture, RegisterListsRemoveAndOtherOwnersStayHidden) {
    HostWakeTarget other;
    other.id = Uuid::random();
    other.targetHostID = std::string(64, 'd');
    other.helperHostID = helper;
    // Same helper but a different owner, so a list filtered by helper alone would wrongly show
    // this record.
    other.ownerPairID = std::string(64, 'e');
    other.hardwareAddress = WakeHardwareAddress::parse("02:00:00:00:00:09");
    other.interfaceName = "v0";
    // Goes straight into the store, since the model would register under its own owner.
    store.registerTarget(other, helper, other.ownerPairID);

    auto model = make();
    model.load();
    EXPECT_TRUE(model.shownTargets().empty());
    model.targetHost = std::string(64, 'c');
    model.hardwareAddress = "02:00:00:00:00:01";
    ASSERT_TRUE(model.registerTarget());
    // Success clears the two fields that belong to one target but keeps the interface, ready for
    // the next entry.
    EXPECT_TRUE(model.targetHost.empty());
    EXPECT_TRUE(model.hardwareAddress.empty());
    EXPECT_EQ(model.interfaceName, "v0");
    ASSERT_EQ(model.shownTargets().size(), 1u);
    EXPECT_FALSE(model.error());
    // One target is shown but two are stored: the other owner's record is hidden, not replaced.
    EXPECT_EQ(store.read().size(), 2u);

    // Its own helper ID is refused by the store, with the fields kept.
    model.targetHost = helper;
    model.hardwareAddress = "02:00:00:00:00:02";
    EXPECT_FALSE(model.registerTarget());
    EXPECT_EQ(model.error(), std::string(HostWakeRegistration::registerFailedText));
    EXPECT_EQ(model.targetHost, helper);

    // Takes the id from the shown list, which holds just this owner's target. The successful
    // removal also clears the error left by the refused registration, and the one record remaining
    // in the store is the other owner's.
    model.remove(model.shownTargets().front().id);
    EXPECT_TRUE(model.shownTargets().empty());
    EXPECT_FALSE(model.error());
    EXPECT_EQ(store.read().size(), 1u);
}

TEST_F(WakeFixture, UnreadableRecordsAreReportedAndKept) {
    // Written after the store was constructed, so the failure has to surface when the model loads.
    defaults.set(HostWakeTargetStore::key, std::string("not a record"));
    auto model = make();
    model.load();
    EXPECT_EQ(model.error(), std::string("Wake records are unreadable. Registration is unavailable; existing data was retained."));
    EXPECT_TRUE(model.shownTargets().empty());
    model.targetHost = std::string(64, 'c');
    model.hardwareAddress = "02:00:00:00:00:01";
    // The form itself is in order, which shows that the refusal on the next line comes from the
    // unreadable records.
    EXPECT_TRUE(model.formValid());
    EXPECT_FALSE(model.registerTarget());
    model.remove(Uuid::random());
    EXPECT_EQ(model.error(), std::string(HostWakeRegistration::removeFailedText));
    // The raw text must survive the load, the refused registration and the failed removal; writing
    // a fresh list over it would destroy the data the message says was retained.
    EXPECT_EQ(defaults.stringValue(HostWakeTargetStore::key), "not a record");
}

TEST(HostWakeRegistrationInterfaces, FirstUsableNameOrNone) {
    const auto usable = [](const std::string& n) { return n == "eth1" || n == "v0"; };
    // Both eth1 and v0 are usable, so this checks that the order of the list decides, after lo has
    // been skipped.
    EXPECT_EQ(HostWakeRegistration::firstUsableInterface({"lo", "eth1", "v0"}, usable), "eth1");
    EXPECT_EQ(HostWakeRegistration::firstUsableInterface({"lo", "wlan0"}, usable), "");
}

}  // namespace
