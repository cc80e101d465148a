/*
 * Turns pointer readings into "pointer" actions for the phone and decides whether the captured
 * picture keeps its own cursor. begin() starts the ticks; each one settles the capture cursor,
 * reads the pointer, refreshes the shape at a slower pace and lets the policy decide whether a
 * sample is due. Heartbeats keep a short lease alive, and without it nothing is sent. Processed
 * and injected moves feed the same policy state between ticks. displayFrame_ doubles as the
 * running flag, so end() stops the flow by clearing it.
 */
#include "RemoteHost/Focus/HostPointerTelemetry.hpp"

#include <cmath>

namespace morlane {

namespace {
constexpr double kRepeat = 0.25;
constexpr double kInjectionLife = 0.5;
constexpr double kInjectionReach = 0.5;
constexpr double kCapabilityLife = 1.0;
constexpr double kFallbackHold = 2.0;
constexpr double kShapeWhileMoving = 0.05;
constexpr double kShapeAtRest = 0.25;
constexpr double kMotionWindow = 1.0;
constexpr auto kTick = std::chrono::nanoseconds(1'000'000'000 / 60);

// Snaps to 1/64 of a unit so that tiny jitter does not count as a change: 10.005 becomes 10.0,
// 10.01 becomes 10.015625.
double onGrid(double v) { return std::round(v * 64) / 64; }
bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
}  // namespace

std::optional<Point> HostPointerTelemetryPolicy::displayPoint(Point global, const Rect& frame) {
    // The negated comparisons also refuse a NaN width or height.
    if (!finite(global) || !(frame.size.width > 0) || !(frame.size.height > 0)) return std::nullopt;
    if (global.x < frame.minX() || global.x >= frame.maxX() || global.y < frame.minY() || global.y >= frame.maxY()) {
        return std::nullopt;
    }
    return Point{global.x - frame.minX(), global.y - frame.minY()};
}

void HostPointerTelemetryPolicy::reset() {
    // The move counter and the sample numbering fall back to zero with the rest; only this setting
    // outlives a session.
    const bool hides = hidesCapturedCursor;
    *this = HostPointerTelemetryPolicy{};
    hidesCapturedCursor = hides;
}

std::optional<PointerSync> HostPointerTelemetryPolicy::sample(std::optional<Point> observed, PointerShape shape,
                                                              bool videoCursor, double now) {
    if (!(now < capableUntil)) return std::nullopt;
    // The lower bound discards an injection stamped later than `now`, as happens when the clock
    // steps back.
    const bool recent = injection && injection->second <= now && now - injection->second < kInjectionLife;
    std::optional<Point> taken;
    bool visible = false;
    if (recent) {
        taken = injection->first;
        visible = true;
        // Until the observed pointer catches up, the injected point wins. With (100, 50) injected,
        // an observed (100.3, 50.3) is about 0.42 away, so the injection is dropped and
        // observation takes over.
        if (observed && std::hypot(observed->x - injection->first.x, observed->y - injection->first.y) <= kInjectionReach) {
            injection.reset();
            taken = observed;
        }
    } else if (observed) {
        visible = true;
        taken = observed;
    }
    // With nothing taken the old position stays, so a hidden pointer is reported where it was last
    // seen.
    if (taken && finite(*taken)) lastKnown = *taken;
    const Snapshot snapshot{onGrid(lastKnown.x), onGrid(lastKnown.y), visible, shape, appliedMove, videoCursor};
    const bool due = !lastSent || *lastSent != snapshot || now < lastSentAt || now - lastSentAt >= kRepeat;
    if (!due) return std::nullopt;
    lastSent = snapshot;
    lastSentAt = now;
    ++samplesSent;
    PointerSync sync;
    sync.version = 1;
    sync.videoCursor = videoCursor;
    sync.x = snapshot.x;
    sync.y = snapshot.y;
    sync.visible = visible;
    sync.shape = std::string(rawValue(shape));
    sync.applied = appliedMove;
    sync.sample = samplesSent;
    return sync;
}

HostPointerTelemetry::HostPointerTelemetry(Executor& main, Sources sources, const Defaults& defaults)
    : main_(main), sources_(std::move(sources)) {
    policy_.hidesCapturedCursor = defaults.boolValue("pointer.hideCapturedCursor").value_or(true);
}

void HostPointerTelemetry::begin(const Rect& displayFrame, std::uint64_t epoch) {
    // A second begin() must first stop the old timer and clear the old session's counters and
    // lease.
    end();
    displayFrame_ = displayFrame;
    epoch_ = epoch;
    timer_ = RepeatingTimer::start(main_, kTick, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
}

void HostPointerTelemetry::tick() {
    const double now = sources_.clock();
    // Runs even after the lease has lapsed, because that is when the captured cursor has to come
    // back.
    reconcileCapture(now);
    sample(now, false);
}

void HostPointerTelemetry::end() {
    if (timer_) timer_->stop();
    timer_.reset();
    displayFrame_.reset();
    policy_.reset();
    if (sources_.shapes) sources_.shapes->reset();
    shape_ = PointerShape::arrow;
    shapeSampledAt_ = HostPointerTelemetryPolicy::kMinusInfinity;
    lastMotionAt_ = HostPointerTelemetryPolicy::kMinusInfinity;
    lastGlobal_.reset();
    wasHidden_ = false;
    if (setCaptureShowsCursor) setCaptureShowsCursor(true);
}

void HostPointerTelemetry::phoneHeartbeat(const std::optional<PointerSync>& sync, std::uint64_t epoch, double now) {
    // A late heartbeat from another session must not extend this one's lease.
    if (!running() || epoch != epoch_) return;
    if (!sync || sync->version != 1) {
        policy_.capableUntil = HostPointerTelemetryPolicy::kMinusInfinity;
        policy_.overlayRequested = false;
    } else {
        policy_.capableUntil = now + kCapabilityLife;
        policy_.overlayRequested = sync->overlay == true;
    }
    reconcileCapture(now);
}

void HostPointerTelemetry::moveProcessed(const RemoteAction& action) {
    if (action.action != "move" && action.action != "moveTo") return;
    // The counter only rises, so moves processed out of order cannot lower what is reported as
    // applied.
    if (action.pointerSync && action.pointerSync->move && *action.pointerSync->move > policy_.appliedMove) {
        policy_.appliedMove = *action.pointerSync->move;
    }
}

void HostPointerTelemetry::moveInjected(Point global, double now) {
    if (!running()) return;
    if (auto local = HostPointerTelemetryPolicy::displayPoint(global, *displayFrame_)) {
        policy_.injection = std::make_pair(*local, now);
    }
}

void HostPointerTelemetry::captureCursorVisibilityChanged(bool visible) {
    if (!running()) return;
    const double now = sources_.clock();
    // Only a change from hidden to visible starts the hold; a first "visible" report does not.
    if (visible && wasHidden_) policy_.fallbackAt = now;
    wasHidden_ = !visible;
    sample(now, true);
}

void HostPointerTelemetry::reconcileCapture(double now) {
    if (!running() || !setCaptureShowsCursor) return;
    // Hiding needs a live lease, a requested overlay and at least one sample sent, or the phone
    // could be left with no cursor. After a fallback at 50.0 it waits until 52.0.
    const bool hide = policy_.hidesCapturedCursor && now < policy_.capableUntil && policy_.overlayRequested &&
                      policy_.samplesSent > 0 && now - policy_.fallbackAt >= kFallbackHold;
    setCaptureShowsCursor(!hide);
}

void HostPointerTelemetry::sample(double now, bool force) {
    if (!running() || !(now < policy_.capableUntil)) return;
    const std::optional<Point> location = sources_.pointer ? sources_.pointer() : std::nullopt;
    if (location) {
        // Losing or regaining a readable position also counts as motion, which keeps shape
        // sampling fast for the next second.
        if (!lastGlobal_ || *lastGlobal_ != *location) {
            lastGlobal_ = location;
            lastMotionAt_ = now;
        }
    } else if (lastGlobal_) {
        lastGlobal_.reset();
        lastMotionAt_ = now;
    }
    const double interval = now - lastMotionAt_ < kMotionWindow ? kShapeWhileMoving : kShapeAtRest;
    if (force || now < shapeSampledAt_ || now - shapeSampledAt_ >= interval) {
        if (sources_.shapes) shape_ = sources_.shapes->currentShape(location, now);
        shapeSampledAt_ = now;
    }
    // A pointer on another display gives no local point, so it is reported as not visible unless
    // an injection is recent.
    const std::optional<Point> local =
        location ? HostPointerTelemetryPolicy::displayPoint(*location, *displayFrame_) : std::nullopt;
    const bool videoCursor = captureShowsCursor ? captureShowsCursor() : true;
    auto sync = policy_.sample(local, shape_, videoCursor, now);
    if (sync && send) {
        RemoteAction action;
        action.action = "pointer";
        action.epoch = epoch_;
        action.pointerSync = std::move(*sync);
        send(action);
    }
}

}  // namespace morlane
