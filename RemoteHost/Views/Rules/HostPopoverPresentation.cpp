/*
 * Turns one host snapshot into the wording, symbol and buttons to show for it. make() picks a
 * table row by status, copies it and fills in what the snapshot decides, such as a phone's name, a
 * pause's end or a capture's approval steps. The rows pass through platformText() once, on first
 * use, and that converted table is the state the calls share; it is read, not changed, afterwards.
 * emphasis() and defaultAction() then work from the finished value, reading its mood and the order
 * of its actions, so reordering a row's actions changes behaviour as well as layout.
 */
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"

#include <algorithm>

#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Model/HostSessionReadout.hpp"

namespace morlane {

namespace {

struct ActionText {
    std::string_view title;
    std::string_view identifier;
};

// Indexed by the numeric value of HostPopoverAction, so the entries must stand in the enum's
// declared order. An action added or moved in one place alone would still compile and give other
// buttons the wrong text.
constexpr ActionText kActions[] = {
    {"Pause 10 min", "pause"},
    {"Stop Sharing", "stopSharing"},
    {"Resume Now", "resumeNow"},
    {"Resume Sharing", "resumeSharing"},
    {"Try Again", "tryAgain"},
    {"Allow", "allowPhone"},
    {"Decline", "declinePhone"},
    {"Finish Setup…", "finishSetup"},
    {"Pair a Phone…", "pairPhone"},
    {"Show Code…", "showCode"},
    {"Open Settings…", "openScreenRecording"},
};

}  // namespace

// Plain array lookup without a range check, so the action must be one of the declared ones. For
// example tryAgain has value 4 and gives "Try Again". The view points at a literal and stays valid
// for the whole run.
std::string_view title(HostPopoverAction action) { return kActions[static_cast<int>(action)].title; }
// The bare name without a prefix; settingsStatusPanel() puts "morlane.settings." in front of it.
std::string_view identifier(HostPopoverAction action) { return kActions[static_cast<int>(action)].identifier; }

namespace {

// The approval wording in the product's own words; shown through the platform's words.
constexpr std::string_view kStepsAsk = "If macOS asks whether “";
// The pieces open and close their quotation marks across the inserted name: the one before it ends
// with “ and the one after it starts with ”. Editing one piece means checking its neighbour.
constexpr std::string_view kStepsKeep = "” may keep recording the screen, allow it. No prompt? ";
constexpr std::string_view kStepsSwitch = "In Screen & System Audio Recording, switch on “";
constexpr std::string_view kStepsEnd = "”. Morlane shares again by itself.";
constexpr std::string_view kScreenRecordingPane = "Screen & System Audio Recording";
constexpr std::string_view kAccessibilityPane = "Accessibility";
// Replaces kAccessibilityPane in afterUpdate() when the major version is 27 or higher.
constexpr std::string_view kAccessibilityPaneFrom27 = "Device Control and Data Access";
constexpr std::string_view kUpdatedStart = "macOS was updated and turned off ";

}  // namespace

std::string HostCaptureApprovalCopy::listName(std::string_view given) {
    return given.empty() ? std::string("Morlane") : std::string(given);
}

std::string HostCaptureApprovalCopy::steps(std::string_view given, int /*macOSMajor*/) {
    // Only the fixed wording changes with the platform; the list name is shown as it is.
    const std::string name = listName(given);
    // Each fixed piece is converted before it is joined. Converting the finished text instead
    // would also run the conversion over the application's name.
    std::string text = platformText(kStepsAsk);
    text += name;
    text += platformText(kStepsKeep);
    text += platformText(kStepsSwitch);
    text += name;
    text += platformText(kStepsEnd);
    return text;
}

// Builds one sentence from the panes in the order given. With screenRecording and accessibility on
// major version 27 it reads "macOS was updated and turned off Screen & System Audio Recording and
// Device Control and Data Access. Switch them back on below."
std::optional<std::string> HostCaptureApprovalCopy::afterUpdate(const std::vector<HostSystemSettingsPane>& panes,
                                                                int macOSMajor) {
    if (panes.empty()) return std::nullopt;
    std::string text(kUpdatedStart);
    for (std::size_t i = 0; i < panes.size(); ++i) {
        if (i > 0) text += " and ";
        // The test is for screenRecording alone; any other pane takes the accessibility wording,
        // so a new pane value needs its own branch here.
        if (panes[i] == HostSystemSettingsPane::screenRecording) text += kScreenRecordingPane;
        else text += macOSMajor >= 27 ? kAccessibilityPaneFrom27 : kAccessibilityPane;
    }
    text += ". Switch ";
    text += panes.size() == 1 ? "it" : "them";
    text += " back on below.";
    // The whole sentence can be converted in one go because it holds fixed words and nothing taken
    // from the user's system.
    return platformText(text);
}

namespace {

using A = HostPopoverAction;
using Mood = HostPopoverPresentation::Mood;

// One row of the popover's wording, in the product's own words.
struct Row {
    Mood mood;
    // For pausedUntil this is a beginning that ends in a space, and make() appends the time to it.
    const char* headline;
    const char* title;  // null: the row computes it
    const char* caption;
    // Null means the row brings no message of its own; make() may still set one from the snapshot.
    const char* message;
    const char* symbol;
    bool showsSessionToggles;
    // The order carries meaning: the last action is the candidate for primary emphasis in
    // emphasis() and for the default in defaultAction().
    std::vector<A> actions;
};

// Positions in kRows and in ShownRows::rows. rowCount must stay last, since it gives the table its
// size.
enum RowID {
    needsScreenRecording,
    captureNeedsApproval,
    needsPhone,
    pairing,
    approvalRequested,
    starting,
    reconnecting,
    ready,
    pausedUntil,
    sharingOff,
    crashLoop,
    asleep,
    locked,
    switchedUser,
    stopped,
    liveCouchControlling,
    liveCouchViewing,
    liveViewing,
    liveControlling,
    rowCount,
};

// The entries must follow RowID one for one. Too many entries fail to compile, but two swapped
// entries do not, and a forgotten one leaves a row at the end with null text that ShownRows would
// then try to convert.
const Row kRows[rowCount] = {
    {Mood::attention, "Needs Screen Recording", "Morlane can’t see this screen", "Allow Screen Recording to share it",
     nullptr, "rectangle.dashed.badge.record", false, {A::finishSetup}},
    {Mood::attention, "Approve screen recording", nullptr, "Your iPhone is told why it can’t connect", nullptr,
     "rectangle.dashed.badge.record", false, {A::tryAgain, A::openScreenRecording}},
    {Mood::attention, "No phone paired yet", "Pair your iPhone", "It takes about a minute", nullptr, "iphone.gen3", false,
     {A::pairPhone}},
    {Mood::calm, "Pairing · waiting for a scan", "Waiting for your iPhone", "Scan it in Morlane on your iPhone", nullptr,
     "qrcode", false, {A::stopSharing, A::showCode}},
    {Mood::attention, "A phone wants to connect", "Is this your phone?", "It just scanned your code", nullptr,
     "questionmark", false, {A::declinePhone, A::allowPhone}},
    {Mood::calm, "Getting ready", "Checking the connection", "This takes a few seconds", nullptr,
     "antenna.radiowaves.left.and.right", true, {A::stopSharing}},
    {Mood::calm, "Reconnecting to the service", "Reconnecting to Morlane service…",
     "Your iPhone can’t reach this Mac until it’s back", nullptr, "arrow.triangle.2.circlepath", true, {A::stopSharing}},
    {Mood::calm, "Ready · waiting for your iPhone", "No one is connected", "Open Morlane on your iPhone", nullptr,
     "iphone.gen3", true, {A::pause, A::stopSharing}},
    {Mood::paused, "Paused · back at ", "Sharing is paused", "Your iPhone can’t connect until then", nullptr, "pause",
     false, {A::resumeNow}},
    {Mood::paused, "Sharing is off", "Sharing is off", "Your iPhone can’t connect", nullptr, "pause", false,
     {A::resumeSharing}},
    {Mood::attention, "Stopped after repeated crashes", "Morlane stopped itself", "It quit 3 times in 5 minutes",
     "Sharing is paused so it can’t keep crashing. Try again when you’re ready; Copy Diagnostics in Settings helps find "
     "out why.",
     "exclamationmark.arrow.circlepath", false, {A::tryAgain}},
    {Mood::attention, "This Mac went to sleep", "This Mac went to sleep", "Sharing resumes when it wakes", nullptr,
     "moon.zzz", false, {A::tryAgain}},
    {Mood::attention, "This Mac is locked", "This Mac is locked", "Sharing resumes when it’s unlocked", nullptr, "lock",
     false, {A::tryAgain}},
    {Mood::attention, "Another user is on", "Someone else is using this Mac", "Sharing resumes when you switch back",
     nullptr, "person.2", false, {A::tryAgain}},
    {Mood::attention, "Needs attention", "Sharing stopped", nullptr, "Check your internet connection, then try again.",
     "exclamationmark", false, {A::tryAgain}},
    // Live rows: the title is the phone's name followed by this text.
    {Mood::live, "Couch mode · no picture shared", " is steering", nullptr, nullptr, "iphone.gen3", true,
     {A::pause, A::stopSharing}},
    {Mood::live, "Couch mode · control is off", " is connected", nullptr, nullptr, "iphone.gen3", true,
     {A::pause, A::stopSharing}},
    {Mood::live, "Connected · view only", " is watching", nullptr, nullptr, "iphone.gen3", true, {A::pause, A::stopSharing}},
    {Mood::live, "Connected · sharing this Mac", " is steering", nullptr, nullptr, "iphone.gen3", true,
     {A::pause, A::stopSharing}},
};

// The two approval messages differ in what the phone would be able to do; make() chooses by
// allowControl, so the person is told about mouse and keyboard when control is on.
constexpr const char* kApprovalMessageControl =
    "Once allowed, it can see this screen and use the mouse and keyboard. Allow it only if it’s the phone in your hand.";
constexpr const char* kApprovalMessageView = "Once allowed, it can see this screen. Allow it only if it’s the phone in your hand.";
constexpr const char* kLiveMeasuring = "Measuring the connection";
constexpr const char* kDisplayAsleep = "The display is asleep. Your iPhone can wake it.";

// The rows as shown on this platform, converted once.
struct ShownRows {
    // Filled in kRows order, which is what lets make() index it with a RowID.
    std::vector<HostPopoverPresentation> rows;
    std::string approvalMessageControl = platformText(kApprovalMessageControl);
    std::string approvalMessageView = platformText(kApprovalMessageView);
    std::string liveMeasuring = platformText(kLiveMeasuring);
    std::string displayAsleep = platformText(kDisplayAsleep);

    ShownRows() {
        for (const Row& row : kRows) {
            // Keeps null apart from empty text: a null caption or message becomes nullopt, so a
            // reader can tell that there is nothing to show.
            auto shown = [](const char* text) { return text ? std::optional<std::string>(platformText(text)) : std::nullopt; };
            // The values are matched to the members of HostPopoverPresentation by position. The
            // nullopt in the middle is spokenCaption, which make() fills for live sessions that
            // have a readout.
            rows.push_back({row.mood, platformText(row.headline), row.title ? platformText(row.title) : std::string(),
                            shown(row.caption), std::nullopt, shown(row.message), row.symbol, row.showsSessionToggles,
                            row.actions});
        }
    }
};

const ShownRows& shownRows() {
    // Built on the first call, with initialisation that the language makes safe across threads.
    // The object is not deleted, so the reference stays valid even for code that runs while the
    // process shuts down.
    static const ShownRows* shown = new ShownRows;
    return *shown;
}

}  // namespace

// Picks the row for the status and then adjusts the copy. The result depends on the arguments and
// the fixed tables, so equal input gives equal output as long as timeText does too, and two
// results can be compared with ==.
HostPopoverPresentation HostPopoverPresentation::make(const HostViewState& state, double now,
                                                      const TimeText& timeText) {
    const ShownRows& shown = shownRows();
    // The lambda returns by value, so the changes made to p below stay in the copy. Returning a
    // reference and editing through it would leak one snapshot's name or time into later calls.
    auto row = [&](RowID id) { return shown.rows[id]; };
    switch (state.status) {
        case HostStatus::needsScreenRecording: return row(RowID::needsScreenRecording);
        case HostStatus::captureNeedsApproval: {
            auto p = row(RowID::captureNeedsApproval);
            // The qualifier is needed: inside this member function a plain title means the data
            // member, not the free function.
            p.title = platformText(morlane::title(state.status));
            p.message = HostCaptureApprovalCopy::steps(state.appListName, state.macOSMajor);
            return p;
        }
        case HostStatus::needsPhone: return row(RowID::needsPhone);
        case HostStatus::pairing: return row(RowID::pairing);
        case HostStatus::approvalRequested: {
            auto p = row(RowID::approvalRequested);
            p.message = state.allowControl ? shown.approvalMessageControl : shown.approvalMessageView;
            return p;
        }
        case HostStatus::starting:
        case HostStatus::reconnecting:
        case HostStatus::ready: {
            auto p = row(state.status == HostStatus::starting       ? RowID::starting
                         : state.status == HostStatus::reconnecting ? RowID::reconnecting
                                                                    : RowID::ready);
            // Replaces the message even when detail is empty, which leaves none; the three rows
            // have no message of their own to lose.
            p.message = state.detail;
            return p;
        }
        case HostStatus::paused: {
            // The end must be strictly later than now; a pause that has run out reads as sharing off.
            if (state.pausedUntil && *state.pausedUntil > now) {
                auto p = row(RowID::pausedUntil);
                // Completes the headline, for example "Paused · back at " plus "14:30". The test
                // is there because calling an empty std::function throws.
                if (timeText) p.headline += timeText(*state.pausedUntil);
                return p;
            }
            return row(RowID::sharingOff);
        }
        case HostStatus::unavailable: {
            const auto note = state.availability;
            // The order decides when several reasons hold at once: a crash-loop stop wins over a
            // sleeping, locked or switched Mac.
            if (state.crashLoopStopped) return row(RowID::crashLoop);
            if (note == HostAvailabilityNote::asleep) return row(RowID::asleep);
            if (note == HostAvailabilityNote::locked) return row(RowID::locked);
            if (note == HostAvailabilityNote::switchedUser) return row(RowID::switchedUser);
            auto p = row(RowID::stopped);
            // Unlike the starting and ready rows, this one has a message of its own about the
            // internet connection, and it must survive when the snapshot gives no detail.
            if (state.detail) p.message = state.detail;
            return p;
        }
        case HostStatus::viewing:
        case HostStatus::controlling: {
            const bool controlling = state.status == HostStatus::controlling;
            // Two yes-or-no facts pick one of four rows. With couchMode on and status viewing, the
            // row is liveCouchViewing, "Couch mode · control is off".
            auto p = row(state.couchMode ? (controlling ? RowID::liveCouchControlling : RowID::liveCouchViewing)
                                         : (controlling ? RowID::liveControlling : RowID::liveViewing));
            // The phone's name is shown as it is; only the fixed words follow the platform.
            p.title = state.phoneName + p.title;
            // The snapshot carries the coordinator's diagnostic line; its readout is read here.
            const auto readout = state.session ? HostSessionReadout::parse(*state.session) : std::nullopt;
            auto caption = readout ? readout->caption() : std::string();
            // Covers both a session line that is absent or can't be parsed and a readout with an
            // empty caption, so a live row has some caption in each case.
            p.caption = caption.empty() ? shown.liveMeasuring : std::move(caption);
            if (readout) p.spokenCaption = readout->spokenCaption();
            // A sleeping display takes precedence over detail. Otherwise detail is used as it is,
            // including none.
            p.message = state.availability == HostAvailabilityNote::displayAsleep
                            ? std::optional<std::string>(shown.displayAsleep)
                            : state.detail;
            return p;
        }
    }
    // Reached for a status value that no case above returns for; it then reads as stopped, with
    // the row's own message.
    return row(RowID::stopped);
}

// Works on the finished value, so it must be called after make() has set mood and actions. In the
// captureNeedsApproval row {tryAgain, openScreenRecording}, the second is primary and tryAgain
// gets none. In a live row stopSharing is strong, while in the calm ready row it gets none.
HostPopoverPresentation::Emphasis HostPopoverPresentation::emphasis(HostPopoverAction action) const {
    if (action == HostPopoverAction::pause || action == HostPopoverAction::declinePhone) return Emphasis::none;
    if (action == HostPopoverAction::stopSharing) return mood == Mood::live ? Emphasis::strong : Emphasis::none;
    // The empty test must come first, because back() on an empty vector is undefined. An action
    // that is not the last one gets none.
    return !actions.empty() && actions.back() == action ? Emphasis::primary : Emphasis::none;
}

std::optional<HostPopoverAction> HostPopoverPresentation::defaultAction() const {
    if (actions.empty()) return std::nullopt;
    // Checked before the last action is looked at. The approval row is {declinePhone, allowPhone},
    // so taking the last one would let a press of Return admit the phone.
    if (std::find(actions.begin(), actions.end(), HostPopoverAction::declinePhone) != actions.end()) {
        return HostPopoverAction::declinePhone;
    }
    const auto last = actions.back();
    // Return must not interrupt sharing. The starting row {stopSharing} therefore has no default,
    // while the pairing row {stopSharing, showCode} gives showCode.
    if (last == HostPopoverAction::pause || last == HostPopoverAction::stopSharing) return std::nullopt;
    return last;
}

std::string_view name(HostPopoverPresentation::Mood mood) {
    switch (mood) {
        case HostArtMood::live: return "live";
        case HostArtMood::calm: return "calm";
        case HostArtMood::paused: return "paused";
        case HostArtMood::attention: return "attention";
    }
    // Reached for a value outside the enumerators; there is no default label above, so a compiler
    // can warn when a new mood is added without a name.
    return "";
}

std::string_view name(HostPopoverPresentation::Emphasis emphasis) {
    switch (emphasis) {
        case HostPopoverPresentation::Emphasis::none: return "none";
        case HostPopoverPresentation::Emphasis::primary: return "primary";
        case HostPopoverPresentation::Emphasis::strong: return "strong";
    }
    return "";
}

}  // namespace morlane
