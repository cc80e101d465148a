#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"

#include <algorithm>

#include "RemoteHost/Views/Rules/HostSessionReadout.hpp"

namespace morlane {

namespace {

struct ActionText {
    std::string_view title;
    std::string_view identifier;
};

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

std::string_view title(HostPopoverAction action) { return kActions[static_cast<int>(action)].title; }
std::string_view identifier(HostPopoverAction action) { return kActions[static_cast<int>(action)].identifier; }

std::string HostCaptureApprovalCopy::steps(std::string_view listName, int /*macOSMajor*/) {
    const std::string name(listName);
    return "If the desktop asks whether “" + name + "” may keep recording the screen, allow it. No prompt? " +
           "In the desktop’s screen sharing settings, switch on “" + name + "”." + " Morlane shares again by itself.";
}

std::optional<std::string> HostCaptureApprovalCopy::afterUpdate(const std::vector<HostSystemSettingsPane>& panes,
                                                                int /*macOSMajor*/) {
    if (panes.empty()) return std::nullopt;
    std::string names;
    for (std::size_t i = 0; i < panes.size(); ++i) {
        if (i > 0) names += " and ";
        names += panes[i] == HostSystemSettingsPane::screenRecording ? "Screen Recording" : "Accessibility";
    }
    return "The system was updated and turned off " + names + ". Switch " + (panes.size() == 1 ? "it" : "them") +
           " back on below.";
}

HostPopoverPresentation HostPopoverPresentation::make(const HostViewState& state, double now,
                                                      const TimeText& timeText) {
    using A = HostPopoverAction;
    HostPopoverPresentation p;
    switch (state.status) {
        case HostStatus::needsScreenRecording:
            p = {Mood::attention, "Needs Screen Recording", "Morlane can’t see this screen",
                 "Allow Screen Recording to share it", {}, {}, "rectangle.dashed.badge.record", false, {A::finishSetup}};
            break;
        case HostStatus::captureNeedsApproval:
            p = {Mood::attention, "Approve screen recording", std::string(morlane::title(state.status)),
                 "Your phone is told why it can’t connect", {},
                 HostCaptureApprovalCopy::steps(state.appListName, state.macOSMajor), "rectangle.dashed.badge.record",
                 false, {A::tryAgain, A::openScreenRecording}};
            break;
        case HostStatus::needsPhone:
            p = {Mood::attention, "No phone paired yet", "Pair your phone", "It takes about a minute", {}, {},
                 "iphone.gen3", false, {A::pairPhone}};
            break;
        case HostStatus::pairing:
            p = {Mood::calm, "Pairing · waiting for a scan", "Waiting for your phone", "Scan it in Morlane on your phone",
                 {}, {}, "qrcode", false, {A::stopSharing, A::showCode}};
            break;
        case HostStatus::approvalRequested:
            p = {Mood::attention, "A phone wants to connect", "Is this your phone?", "It just scanned your code", {},
                 state.allowControl ? "Once allowed, it can see this screen and use the mouse and keyboard. Allow it "
                                      "only if it’s the phone in your hand."
                                    : "Once allowed, it can see this screen. Allow it only if it’s the phone in your hand.",
                 "questionmark", false, {A::declinePhone, A::allowPhone}};
            break;
        case HostStatus::starting:
            p = {Mood::calm, "Getting ready", "Checking the connection", "This takes a few seconds", {}, state.detail,
                 "antenna.radiowaves.left.and.right", true, {A::stopSharing}};
            break;
        case HostStatus::reconnecting:
            p = {Mood::calm, "Reconnecting to the service", "Reconnecting to Morlane service…",
                 "Your phone can’t reach this computer until it’s back", {}, state.detail, "arrow.triangle.2.circlepath",
                 true, {A::stopSharing}};
            break;
        case HostStatus::ready:
            p = {Mood::calm, "Ready · waiting for your phone", "No one is connected", "Open Morlane on your phone", {},
                 state.detail, "iphone.gen3", true, {A::pause, A::stopSharing}};
            break;
        case HostStatus::paused:
            if (state.pausedUntil && *state.pausedUntil > now) {
                p = {Mood::paused, "Paused · back at " + (timeText ? timeText(*state.pausedUntil) : std::string()),
                     "Sharing is paused", "Your phone can’t connect until then", {}, {}, "pause", false, {A::resumeNow}};
            } else {
                p = {Mood::paused, "Sharing is off", "Sharing is off", "Your phone can’t connect", {}, {}, "pause", false,
                     {A::resumeSharing}};
            }
            break;
        case HostStatus::unavailable: {
            const auto note = state.availability;
            if (state.crashLoopStopped) {
                p = {Mood::attention, "Stopped after repeated crashes", "Morlane stopped itself",
                     "It quit 3 times in 5 minutes", {},
                     "Sharing is paused so it can’t keep crashing. Try again when you’re ready; Copy Diagnostics in "
                     "Settings helps find out why.",
                     "exclamationmark.arrow.circlepath", false, {}};
            } else if (note == HostAvailabilityNote::asleep) {
                p = {Mood::attention, "This computer went to sleep", "This computer went to sleep",
                     "Sharing resumes when it wakes", {}, {}, "moon.zzz", false, {}};
            } else if (note == HostAvailabilityNote::locked) {
                p = {Mood::attention, "This computer is locked", "This computer is locked",
                     "Sharing resumes when it’s unlocked", {}, {}, "lock", false, {}};
            } else if (note == HostAvailabilityNote::switchedUser) {
                p = {Mood::attention, "Another user is on", "Someone else is using this computer",
                     "Sharing resumes when you switch back", {}, {}, "person.2", false, {}};
            } else {
                p = {Mood::attention, "Needs attention", "Sharing stopped", {}, {},
                     state.detail.value_or("Check your internet connection, then try again."), "exclamationmark", false, {}};
            }
            p.actions = {A::tryAgain};
            break;
        }
        case HostStatus::viewing:
        case HostStatus::controlling: {
            const bool controlling = state.status == HostStatus::controlling;
            p.mood = Mood::live;
            if (state.couchMode) {
                p.headline = controlling ? "Couch mode · no picture shared" : "Couch mode · control is off";
                p.title = state.phoneName + (controlling ? " is steering" : " is connected");
            } else {
                p.headline = controlling ? "Connected · sharing this computer" : "Connected · view only";
                p.title = state.phoneName + (controlling ? " is steering" : " is watching");
            }
            // The snapshot carries the coordinator's diagnostic line; its readout is read here.
            const auto readout = state.session ? HostSessionReadout::parse(*state.session) : std::nullopt;
            const auto caption = readout ? readout->caption() : std::string();
            p.caption = caption.empty() ? "Measuring the connection" : caption;
            if (readout) p.spokenCaption = readout->spokenCaption();
            p.message = state.availability == HostAvailabilityNote::displayAsleep
                            ? std::optional<std::string>("The display is asleep. Your phone can wake it.")
                            : state.detail;
            p.symbol = "iphone.gen3";
            p.showsSessionToggles = true;
            p.actions = {A::pause, A::stopSharing};
            break;
        }
    }
    return p;
}

HostPopoverPresentation::Emphasis HostPopoverPresentation::emphasis(HostPopoverAction action) const {
    if (action == HostPopoverAction::pause || action == HostPopoverAction::declinePhone) return Emphasis::none;
    if (action == HostPopoverAction::stopSharing) return mood == Mood::live ? Emphasis::strong : Emphasis::none;
    return !actions.empty() && actions.back() == action ? Emphasis::primary : Emphasis::none;
}

std::optional<HostPopoverAction> HostPopoverPresentation::defaultAction() const {
    if (actions.empty()) return std::nullopt;
    if (std::find(actions.begin(), actions.end(), HostPopoverAction::declinePhone) != actions.end()) {
        return HostPopoverAction::declinePhone;
    }
    const auto last = actions.back();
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
