#pragma once

// What the popover and the Settings status panel show for one snapshot of the host: wording,
// symbol and the actions that make sense at that moment. Pure rules; no clock but the `now` given.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"

namespace morlane {

// The popover's buttons, in their declared order.
enum class HostPopoverAction {
    pause,
    stopSharing,
    resumeNow,
    resumeSharing,
    tryAgain,
    allowPhone,
    declinePhone,
    finishSetup,
    pairPhone,
    showCode,
    openScreenRecording,
};
std::string_view title(HostPopoverAction action);
std::string_view identifier(HostPopoverAction action);

// System-settings wording for a capture the desktop has to approve.
struct HostCaptureApprovalCopy {
    // The name the desktop lists the application under: the given one, or the product's name when
    // none is known (a snapshot written without it), so a text never shows an empty “”.
    static std::string listName(std::string_view given);
    static std::string steps(std::string_view listName, int macOSMajor);
    // The sentence naming the grants a system update turned off; none for an empty list.
    static std::optional<std::string> afterUpdate(const std::vector<HostSystemSettingsPane>& panes, int macOSMajor);
};

// A timed pause of sharing; `resumesAt` is in wall seconds.
struct HostTimedPause {
    std::optional<double> resumesAt;
    // Whether the pause that ends at `date` is still this one (not replaced or cancelled).
    bool isCurrent(double date) const { return resumesAt && *resumesAt == date; }
    bool operator==(const HostTimedPause&) const = default;
};

struct HostPopoverPresentation {
    // The popover's overall look; the art of its strip follows it.
    using Mood = HostArtMood;
    enum class Emphasis { none, primary, strong };
    // Formats a wall date (seconds) as a short time of day.
    using TimeText = std::function<std::string(double)>;

    Mood mood = Mood::calm;
    std::string headline;
    std::string title;
    std::optional<std::string> caption;
    std::optional<std::string> spokenCaption;
    std::optional<std::string> message;
    std::string symbol;
    bool showsSessionToggles = false;
    std::vector<HostPopoverAction> actions;

    // `now` and `pausedUntil` are wall seconds.
    static HostPopoverPresentation make(const HostViewState& state, double now, const TimeText& timeText);

    Emphasis emphasis(HostPopoverAction action) const;
    // The action the Return key triggers; never one that lets a phone in.
    std::optional<HostPopoverAction> defaultAction() const;

    bool operator==(const HostPopoverPresentation&) const = default;
};

std::string_view name(HostPopoverPresentation::Mood mood);
std::string_view name(HostPopoverPresentation::Emphasis emphasis);

}  // namespace morlane
