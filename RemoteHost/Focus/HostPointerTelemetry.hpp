#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "Foundation/Defaults.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/RepeatingTimer.hpp"
#include "RemoteHost/Focus/HostCursorShapeSampler.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Records/Geometry.hpp"
#include "RemoteShared/Records/PointerSync.hpp"

namespace morlane {

// Decides from one observation whether a pointer sample is due, and builds it. A value; lives
// inside HostPointerTelemetry on the main thread.
struct HostPointerTelemetryPolicy {
    static constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

    struct Snapshot {
        double x = 0;
        double y = 0;
        bool visible = false;
        PointerShape shape = PointerShape::arrow;
        std::uint64_t applied = 0;
        bool videoCursor = false;
        bool operator==(const Snapshot&) const = default;
    };

    bool hidesCapturedCursor = true;
    double capableUntil = kMinusInfinity;
    bool overlayRequested = false;
    std::uint64_t appliedMove = 0;
    std::uint64_t samplesSent = 0;
    std::optional<Snapshot> lastSent;
    double lastSentAt = kMinusInfinity;
    Point lastKnown;
    std::optional<std::pair<Point, double>> injection;
    double fallbackAt = kMinusInfinity;

    std::optional<PointerSync> sample(std::optional<Point> observed, PointerShape shape, bool videoCursor, double now);
    // Clears everything but hidesCapturedCursor.
    void reset();
    // The display-local point of a global one; nothing when not finite, the frame has no area or
    // the point is outside (right and bottom edges outside).
    static std::optional<Point> displayPoint(Point global, const Rect& frame);
};

// Feeds the phone's pointer overlay: 60 ticks a second while a picture or couch session runs,
// a "pointer" sample on change or every 0.25 s while the phone's heartbeats ask for telemetry.
// Lives on the main thread (`main`); the ticks run there. Owned by a shared_ptr (the timer
// holds it weakly).
class HostPointerTelemetry : public std::enable_shared_from_this<HostPointerTelemetry> {
public:
    struct Sources {
        // The pointer's global position; nothing when it cannot be read.
        std::function<std::optional<Point>()> pointer;
        std::shared_ptr<HostCursorShapeSampler> shapes;
        std::function<double()> clock;  // uptime seconds
    };
    // `hidesCapturedCursor` is read from "pointer.hideCapturedCursor" (on when absent).
    HostPointerTelemetry(Executor& main, Sources sources, const Defaults& defaults);

    std::function<bool(const RemoteAction&)> send;
    std::function<void(bool)> setCaptureShowsCursor;
    std::function<bool()> captureShowsCursor = [] { return true; };

    void begin(const Rect& displayFrame, std::uint64_t epoch);
    void end();
    void phoneHeartbeat(const std::optional<PointerSync>& sync, std::uint64_t epoch, double now);
    void moveProcessed(const RemoteAction& action);
    void moveInjected(Point global, double now);
    void captureCursorVisibilityChanged(bool visible);
    // One timer tick (also what the timer calls).
    void tick();

    bool running() const { return displayFrame_.has_value(); }
    const HostPointerTelemetryPolicy& policy() const { return policy_; }

private:
    void sample(double now, bool force);
    void reconcileCapture(double now);

    Executor& main_;
    Sources sources_;
    HostPointerTelemetryPolicy policy_;
    std::optional<Rect> displayFrame_;
    std::uint64_t epoch_ = 0;
    std::shared_ptr<RepeatingTimer> timer_;
    PointerShape shape_ = PointerShape::arrow;
    double shapeSampledAt_ = HostPointerTelemetryPolicy::kMinusInfinity;
    std::optional<Point> lastGlobal_;
    double lastMotionAt_ = HostPointerTelemetryPolicy::kMinusInfinity;
    bool wasHidden_ = false;
};

}  // namespace morlane
