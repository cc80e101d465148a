/*
 * Works out the animated tray mark and hands its frames to observers while the state is live.
 * Going live notes the time and starts a chain of one-shot timers; each tick computes a frame from
 * the wall clock and publishes it if it changed. Taps from the activity feed only note a time for
 * later ticks to read. Timers and posted tasks hold the shared core weakly, so they don't keep it
 * alive after the glyph is gone.
 */
#include "RemoteHost/Views/Rules/HostMarkFrame.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <numbers>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"

namespace morlane {

// Values are rounded to coarse steps, so neighbouring ticks can give equal frames, which publish()
// drops. Before rounding the halo swings between 0.18 and 0.48 every 2.8 s; after it, between
// 0.1875 and 0.5.
HostMarkFrame HostMarkFrame::at(double now, std::optional<double> liveSince, std::optional<double> flashAt) {
    HostMarkFrame frame;
    // std::round rounds halves away from zero.
    frame.halo = std::round(16 * (0.18 + 0.3 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * now / 2.8)))) / 16;
    if (liveSince) {
        const double s = now - *liveSince;
        // At s = 0.25, 26 * s is 6.5 and rounds to 7, so the wave is 0.7. A start later than now,
        // as after the clock is set back, gives no wave.
        if (s >= 0 && s < 0.5) frame.wave = std::round(26 * s) / 10;
    }
    if (flashAt) {
        const double s = now - *flashAt;
        if (s >= 0 && s < 0.28) frame.flash = std::round(6 * s / 0.28) / 6;
    }
    return frame;
}

struct HostMenuBarGlyph::Core : std::enable_shared_from_this<Core> {
    Executor& main;
    const Clock& clock;
    std::function<bool()> reduceMotion;
    HostMarkFrame frame;
    HostMarkState state = HostMarkState::idle;
    std::optional<double> liveSince;
    std::optional<double> flashAt;
    std::optional<TimerHandle> timer;
    std::map<std::uint64_t, std::function<void(const HostMarkFrame&)>> observers;
    std::uint64_t nextToken = 1;

    Core(Executor& m, const Clock& c, std::function<bool()> r) : main(m), clock(c), reduceMotion(std::move(r)) {}

    bool motionReduced() const { return reduceMotion && reduceMotion(); }

    void publish(const HostMarkFrame& next) {
        if (next == frame) return;
        frame = next;
        // An observer may remove itself (or another) while called.
        const auto current = observers;
        for (const auto& entry : current) {
            // The loop runs over a copy, so an observer removed by an earlier one must be looked
            // up again to be skipped.
            if (observers.contains(entry.first)) entry.second(frame);
        }
    }

    void schedule() {
        std::weak_ptr<Core> weak = shared_from_this();
        timer = main.postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kInterval)),
                               [weak] {
                                   auto self = weak.lock();
                                   if (!self || !self->timer) return;
                                   // The next timer is armed before the tick, so a tick that stops
                                   // the animation cancels it too. In the other order the chain
                                   // would start again after the stop.
                                   self->schedule();
                                   self->tick();
                               });
    }

    void start() {
        if (motionReduced()) {
            publish(HostMarkFrame::rest());
            return;
        }
        if (!timer) schedule();
        tick();
    }

    void tick() {
        // Reduce Motion is asked again here, so turning it on while live brings the mark to rest
        // at the next tick.
        if (state == HostMarkState::live && !motionReduced()) {
            publish(HostMarkFrame::at(clock.wallDate(), liveSince, flashAt));
        } else {
            stop();
        }
    }

    void stop() {
        if (timer) timer->cancel();
        // Cleared before publishing, so observers called below already see animating() as false.
        timer.reset();
        liveSince.reset();
        flashAt.reset();
        publish(HostMarkFrame::rest());
    }
};

HostMenuBarGlyph::HostMenuBarGlyph(Executor& main, const Clock& clock, HostActivityFeed& activity,
                                   std::function<bool()> reduceMotion)
    : core_(std::make_shared<Core>(main, clock, std::move(reduceMotion))), activity_(activity) {
    // Observers hear only later changes, so the serial present now is skipped.
    std::weak_ptr<Core> weak = core_;
    tapToken_ = activity_.addObserver([weak](HostActivityFeed::Property property) {
        if (property != HostActivityFeed::Property::tapSerial) return;
        auto self = weak.lock();
        if (!self) return;
        // The state is touched only on the main executor. The glyph may be gone by then, so the
        // weak pointer is locked again; a tap while not live is dropped.
        self->main.post([weak] {
            auto core = weak.lock();
            if (core && core->state == HostMarkState::live) core->flashAt = core->clock.wallDate();
        });
    });
}

HostMenuBarGlyph::~HostMenuBarGlyph() {
    activity_.removeObserver(tapToken_);
    if (core_->timer) core_->timer->cancel();
}

void HostMenuBarGlyph::setState(HostMarkState state) {
    // A repeated live is ignored, so it doesn't restart the wave.
    if (state == core_->state) return;
    core_->state = state;
    if (state == HostMarkState::live) {
        core_->liveSince = core_->clock.wallDate();
        core_->start();
    } else {
        core_->stop();
    }
}

const HostMarkFrame& HostMenuBarGlyph::frame() const { return core_->frame; }
HostMarkState HostMenuBarGlyph::state() const { return core_->state; }
std::optional<double> HostMenuBarGlyph::liveSince() const { return core_->liveSince; }
bool HostMenuBarGlyph::animating() const { return core_->timer.has_value(); }
std::uint64_t HostMenuBarGlyph::onFrame(std::function<void(const HostMarkFrame&)> observer) {
    // Tokens count up from 1 and aren't reused, so an old token can't remove a newer observer.
    const auto token = core_->nextToken++;
    core_->observers.emplace(token, std::move(observer));
    return token;
}

void HostMenuBarGlyph::removeFrameObserver(std::uint64_t token) { core_->observers.erase(token); }

HostMarkState hostMarkState(HostStatus status) {
    switch (status) {
        case HostStatus::viewing:
        case HostStatus::controlling: return HostMarkState::live;
        case HostStatus::paused: return HostMarkState::paused;
        case HostStatus::needsScreenRecording:
        case HostStatus::captureNeedsApproval:
        case HostStatus::needsPhone:
        case HostStatus::approvalRequested:
        case HostStatus::unavailable: return HostMarkState::attention;
        case HostStatus::pairing:
        case HostStatus::starting:
        case HostStatus::reconnecting:
        case HostStatus::ready: return HostMarkState::idle;
    }
    return HostMarkState::idle;
}

std::string_view name(HostMarkState state) {
    // Indexed by the enum's value, so the order must match HostMarkState: paused is 2.
    constexpr std::string_view names[] = {"idle", "live", "paused", "attention"};
    return names[static_cast<int>(state)];
}

}  // namespace morlane
