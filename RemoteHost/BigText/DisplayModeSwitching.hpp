#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "RemoteHost/BigText/BigTextSteps.hpp"
#include "RemoteHost/BigText/OwnChangeRecognizer.hpp"

namespace morlane {

// The outcome of one mode switch: applied, or refused with the system's error code.
struct DisplayModeApplyResult {
    static constexpr int illegalArgument = 1001;  // a mode the display does not list
    bool applied = false;
    int error = 0;
    static DisplayModeApplyResult ok() { return {true, 0}; }
    static DisplayModeApplyResult refused(int code) { return {false, code}; }
    bool operator==(const DisplayModeApplyResult&) const = default;
};

// How big text lists, reads and switches display modes. Nothing is cached between calls.
class DisplayModeSwitching {
public:
    virtual ~DisplayModeSwitching() = default;
    // All modes of a display in the system's order; empty when it has none big text can use.
    virtual std::vector<DisplayModeInfo> modes(std::uint32_t display) = 0;
    virtual OnlineDisplays onlineDisplays() = 0;
    // The mode the display runs now; none for a display without one (a span, switched off).
    virtual std::optional<DisplayModeInfo> liveMode(std::uint32_t display) = 0;
    // The display's bounds in global points.
    virtual std::optional<ScreenRect> bounds(std::uint32_t display) = 0;
    // Switches the display to the mode with the same id, looked up afresh.
    virtual DisplayModeApplyResult apply(const DisplayModeInfo& mode, std::uint32_t display) = 0;
    // Every online display's bounds and live mode id at one moment.
    virtual BigTextScreenSnapshot snapshot() {
        BigTextScreenSnapshot snapshot;
        for (std::uint32_t display : onlineDisplays()) {
            if (const auto frame = bounds(display)) snapshot.frames[display] = *frame;
            if (const auto mode = liveMode(display)) snapshot.modeIDs[display] = mode->ioModeID;
        }
        return snapshot;
    }
};

}  // namespace morlane
