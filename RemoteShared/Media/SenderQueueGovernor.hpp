#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "RemoteShared/Records/LadderState.hpp"

namespace morlane {

// Watches the sender's queues and the bandwidth estimate one statistics interval (a window) at
// a time and, when queues build up or the estimate is saturated and low, caps the stream at one
// of four levels of frame rate and size. Stands aside on a proven local link and starts over
// when the route changes. A plain value owned by the load monitor (main thread).
struct SenderQueueGovernor {
    struct Window {
        std::optional<std::string> route;  // the route detail ("lan", "p2p", "relay")
        std::optional<double> availableKbps;
        std::optional<double> sentKbps;
        std::optional<double> senderQueueMs;
        std::optional<double> networkQueueMs;
        bool provenLocalLink = false;

        bool operator==(const Window&) const = default;
    };

    int level = 0;          // 0 ... 4
    int keyFrameSteps = 0;  // level changes that changed the frame size
    int climbWait = 10;     // clean windows needed before lowering the level
    std::optional<std::string> route;
    int windows = 0;
    int badWindows = 0;
    int cleanWindows = 0;
    int windowsSinceSizeStep = 4;
    std::optional<int> windowsSinceClimb;
    std::optional<double> lastAvailableKbps;
    std::optional<int> windowsSinceIdle;
    bool inactiveOnLocalLink = false;
    bool queueShedding = false;  // the last raise came from queue delay

    // One window; true when the level changed.
    bool observe(const Window& window);
    // The ladder state with the cap merged in.
    LadderState apply(const LadderState& state) const;
    // "LAN, inactive", "applied, no cap", "shadow, would cap: 15 fps ×0.75", ...
    std::string status(bool applied) const;

    // A window's queue delay: the sender's queue and the path's, the path's counted at most
    // 50 ms while the sender's is at most 30 ms (missing or negative figures count as none).
    static double queueDelayMs(std::optional<double> senderQueueMs, std::optional<double> networkQueueMs);

    static std::int64_t capFPS(int level);
    static double capSizeFraction(int level);

    bool operator==(const SenderQueueGovernor&) const = default;

private:
    bool move(int to);
};

}  // namespace morlane
