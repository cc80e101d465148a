#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "RemoteHost/BigText/BigTextSteps.hpp"

namespace morlane {

// A display's bounds in global points.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool operator==(const ScreenRect&) const = default;
};

// One display reconfiguration notice: the display and what changed on it.
struct DisplayReconfigurationEvent {
    enum Flag : std::uint32_t {
        beginConfiguration = 1u << 0,
        moved = 1u << 1,
        setMain = 1u << 2,
        setMode = 1u << 3,
        added = 1u << 4,
        removed = 1u << 5,
        enabled = 1u << 8,
        disabled = 1u << 9,
        mirrored = 1u << 10,
        unmirrored = 1u << 11,
        desktopShapeChanged = 1u << 12,
    };
    static constexpr std::uint32_t structuralMask = 0xF30;

    std::uint32_t display = 0;
    std::uint32_t flags = 0;

    bool structural() const { return (flags & structuralMask) != 0; }
    bool operator==(const DisplayReconfigurationEvent&) const = default;
};

using DisplayFrames = std::map<std::uint32_t, ScreenRect>;
using DisplayModeIDs = std::map<std::uint32_t, std::int64_t>;
using OnlineDisplays = std::set<std::uint32_t>;

// The frames and live mode ids of all online displays at one moment. A display without a live
// mode has a frame and no mode id.
struct BigTextScreenSnapshot {
    DisplayFrames frames;
    DisplayModeIDs modeIDs;

    // The live screen is still this one (frames within 1 point, mode ids exactly).
    bool matches(const OnlineDisplays& online, const DisplayFrames& liveFrames,
                 const DisplayModeIDs& liveModeIDs) const;
    // The live screen is this one after exactly one change: `display` now runs `target`, and the
    // displays right of or below it were pushed by its change in size.
    bool matchesChange(std::uint32_t display, const DisplayModeInfo& target, const OnlineDisplays& online,
                       const DisplayFrames& liveFrames, const DisplayModeIDs& liveModeIDs) const;
    bool operator==(const BigTextScreenSnapshot&) const = default;
};

// Follows one mode change of big text and says whether the screen shows it, is on its way to
// it, or was changed by somebody else.
struct OwnChangeRecognizer {
    enum class Verdict { inProgress, own, foreign };
    static constexpr double timeLimitSeconds = 10;

    std::uint32_t display = 0;
    DisplayModeInfo target;
    OnlineDisplays onlineBefore;
    double startedAt = 0;
    bool sawSetMode = false;
    bool sawStructuralChange = false;
    bool preparing = true;
    std::optional<BigTextScreenSnapshot> before;

    void observe(const DisplayReconfigurationEvent& event);
    Verdict screenChangeVerdict(double now, const OnlineDisplays& online, const DisplayFrames& liveFrames,
                                const DisplayModeIDs& liveModeIDs) const;
};

}  // namespace morlane
