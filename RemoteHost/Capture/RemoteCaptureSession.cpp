/*
 * Captures one display or one targeted scope by polling a stream on the capture queue and handing
 * each new picture to the peer and the guest callback while the lease is current. One timer paces
 * the polls; a second reports health to the owner and repeats a still picture. Changes of quality,
 * viewport and ladder are merged into requested_ and viewport_, and a gate lets one stream update
 * run at a time. A session is made, then started, and ends with stop; the working state belongs to
 * the capture queue, and answers to the owner go through onMain.
 */
#include "RemoteHost/Capture/RemoteCaptureSession.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "Foundation/FrameTrace.hpp"
#include "RemoteHost/Capture/RemoteCaptureConfiguration.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Video/TextClarityContext.hpp"

namespace morlane {

namespace {

// Two checks in a row without capture end the session, so a stream that stops capturing is
// reported after roughly 0.4 to 0.8 s.
constexpr double kHealthInterval = 0.4;
// Twice the health interval. An older status no longer proves health by itself.
constexpr double kFreshness = 0.8;
// Tested on health ticks, so the real spacing is coarser: after a repeat at 0 s, the tick at 0.4 s
// is too early and the one at 0.8 s repeats.
constexpr double kIdleRepeatSpacing = 0.45;
// A frame pushed this soon after the previous push may not reach the encoder: the sender's
// frame-rate cap drops a frame that comes within a frame interval of the one before, and its
// in-flight gate drops frames while the encoder still holds one.
constexpr double kSettleWindow = 0.2;
// How long the screen stays still before such a frame is pushed again: long enough for the frame
// in the encoder to come out (the gate gives up on one after 100 ms).
constexpr double kSettleDelay = 0.1;

// A deadline already past gives zero, so its timer is due at once instead of getting a negative
// delay.
std::chrono::nanoseconds seconds(double s) {
    // Rounded up: a timer for a deadline never fires before it.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(std::max(0.0, s) * 1e9)));
}

// Returns nothing for an unknown (zero) or future display time. The check comes before the
// subtraction because the unsigned ticks would otherwise wrap to a huge value.
std::optional<double> displayLatencyMs(std::uint64_t displayTicks, std::uint64_t now) {
    if (displayTicks == 0 || displayTicks > now) return std::nullopt;
    const double ms = HostTimingClock::ticksToMs(now - displayTicks);
    // A second or more counts as no measurement, which keeps it out of the latency figures.
    if (ms >= 1000) return std::nullopt;
    return ms;
}

}  // namespace

// Prepares a session without starting the stream. It throws when the source yields no valid output
// size, and does so before a stream is created.
std::shared_ptr<RemoteCaptureSession> RemoteCaptureSession::make(
    const HostResolvedCaptureScope& resolved, std::shared_ptr<CaptureScopeLease> lease,
    std::shared_ptr<CaptureFrameSink> peer, StreamQuality quality, std::optional<std::int64_t> clientLongEdge,
    GuestFrame guestFrame, std::function<void()> guestSourceFence, Environment environment) {
    std::shared_ptr<RemoteCaptureSession> session(new RemoteCaptureSession());
    auto& s = *session;
    s.environment_ = std::move(environment);
    s.lease_ = std::move(lease);
    s.target_ = resolved.target;
    s.source_ = resolved.source;
    // Excluded windows are kept only for a display capture; a targeted scope leaves the set empty,
    // so start skips the exclusion step.
    if (!resolved.target) s.excludedWindows_ = resolved.excludedWindows;
    s.peer_ = std::move(peer);
    s.guestFrame_ = std::move(guestFrame);
    s.guestSourceFence_ = std::move(guestSourceFence);
    s.displayRefreshHz_ = resolved.display.refreshHz;
    // Must come after the environment and refresh rate are set, and before the size: both the
    // long-edge cap and the output limits depend on this rate.
    s.targetFPS_ = RemoteCaptureConfiguration::targetFPS(s.environment_.tuning, s.displayRefreshHz_);
    s.geometry_ = resolved.geometry;
    const auto cap = RemoteCaptureConfiguration::longEdgeCap(quality, s.targetFPS_, s.environment_.tuning, clientLongEdge);
    const auto output = RemoteCaptureConfiguration::wholeDisplayOutput(
        s.geometry_.size.width, s.geometry_.size.height, s.geometry_.pointPixelScale, cap, s.targetFPS_);
    if (!output) throw CaptureError(CaptureError::Kind::invalidSource, "the capture source has no valid size");
    s.initialOutput_ = *output;
    s.requested_ = CaptureInputs{quality, true, clientLongEdge, false, std::nullopt, std::nullopt};
    // Both start equal, so a first update that asks for the same inputs and region succeeds
    // without touching the stream.
    s.applied_ = s.requested_;
    // Epoch 0 marks the whole display. The rectangle is in points, while the output size is in
    // pixels.
    s.initialRegion_ = CaptureRegion{0, 0, 0, s.geometry_.size.width, s.geometry_.size.height, output->width,
                                     output->height};
    s.appliedRegion_ = s.initialRegion_;
    char description[160];
    char refresh[32];
    if (s.displayRefreshHz_) std::snprintf(refresh, sizeof refresh, "%.0fHz", *s.displayRefreshHz_);
    else std::snprintf(refresh, sizeof refresh, "?Hz");
    // A display of 1512x982 points at scale 2 and 120 Hz reads "3024x1964 @2x 120Hz".
    std::snprintf(description, sizeof description, "%.0fx%.0f @%.0fx %s",
                  s.geometry_.size.width * s.geometry_.pointPixelScale,
                  s.geometry_.size.height * s.geometry_.pointPixelScale, s.geometry_.pointPixelScale, refresh);
    s.displayDescription_ = description;
    s.displayName_ = resolved.display.name;
    s.stream_ = s.environment_.makeStream(s.source_);
    return session;
}

// The timer callbacks hold weak references, so pending timers do not keep the session alive and
// one that still fires finds nothing to do.
RemoteCaptureSession::~RemoteCaptureSession() {
    captureTimer_.cancel();
    healthTimer_.cancel();
    trailingUpdate_.cancel();
}

// A display scope has no target and counts as alive. A target is matched by process id and launch
// date together, since a process id alone can be reused.
bool RemoteCaptureSession::scopeAlive() const {
    if (!target_) return true;
    return target_->matches(target_->pid, target_->launchDate);
}

// The ladder can lower the rate but not raise it: with a target of 60, a ladder rate of 30 gives
// 30 and one of 90 gives 60.
int RemoteCaptureSession::effectiveFPS(const CaptureInputs& inputs) const {
    return inputs.ladderFPS ? static_cast<int>(std::min<std::int64_t>(*inputs.ladderFPS, targetFPS_)) : targetFPS_;
}

// Translates a planned region into what the stream takes. The whole-display size holds unless the
// region is a viewport, whose own output size then replaces it.
CaptureStreamConfiguration RemoteCaptureSession::streamConfiguration(const CaptureInputs& inputs,
                                                                     const CaptureRegion& region,
                                                                     const CapturePixelDimensions& whole) const {
    CaptureStreamConfiguration c;
    c.width = static_cast<int>(whole.width);
    c.height = static_cast<int>(whole.height);
    if (region.epoch != 0) {
        // Regions are in points and the crop is in pixels: at scale 2, a region at x 100 that is
        // 400 wide becomes a crop at 200 that is 800 wide.
        const double k = geometry_.pointPixelScale;
        c.crop = CaptureStreamConfiguration::Crop{region.x * k, region.y * k, region.width * k, region.height * k};
        c.width = static_cast<int>(region.outputWidth);
        c.height = static_cast<int>(region.outputHeight);
    }
    c.showsCursor = inputs.showsCursor;
    // A format set in the environment wins. Otherwise the peer is asked each time a configuration
    // is built, so a change of its colour mode reaches the stream only with the next update.
    if (environment_.pixelFormat) c.pixelFormat = *environment_.pixelFormat;
    else c.pixelFormat = peer_ && peer_->fullColorCaptureEnabled() ? PixelFormat::bgra : PixelFormat::nv12;
    return c;
}

// Runs on the capture queue and answers once on the main thread. The task holds the session
// strongly, so it lives until the answer is posted.
void RemoteCaptureSession::start(std::function<void(std::optional<CaptureError>)> done) {
    auto self = shared_from_this();
    environment_.captureQueue->post([self, done = std::move(done)]() mutable {
        std::optional<CaptureError> error;
        // A stop whose task ran first has already torn the session down, so the stream must not be
        // started any more.
        if (self->stopping_) {
            error = CaptureError(CaptureError::Kind::cancelled, "the session stopped while starting");
        } else {
            std::string reason;
            const auto configuration = self->streamConfiguration(self->applied_, self->appliedRegion_, self->initialOutput_);
            // The stream reports changes from a thread of its own; the next poll moves up to them.
            std::weak_ptr<RemoteCaptureSession> weak = self;
            // Held as a bare pointer, so the queue must outlive the stream that keeps this
            // callback. The callback only posts, because the cadence and timers may be touched on
            // the capture queue alone.
            Executor* queue = self->environment_.captureQueue;
            self->stream_->setChangeWake([weak, queue] {
                queue->post([weak] {
                    if (auto session = weak.lock()) session->changeSeen();
                });
            });
            if (!self->stream_->start(configuration, reason)) {
                error = CaptureError(CaptureError::Kind::streamFailed, reason);
            } else if (!self->excludedWindows_.empty() && !self->stream_->excludeWindows(self->excludedWindows_)) {
                // Windows that must stay out of the picture (the curtain's covers) would show.
                error = CaptureError(CaptureError::Kind::streamFailed, "the stream cannot leave the excluded windows out");
            } else {
                // Set only once the exclusions are in force too. Until then ticks and updates do
                // nothing, so no picture with an excluded window is delivered.
                self->started_ = true;
                self->cadence_.start(self->mediaNow(), self->captureInterval());
                // The owner hears that the capture started before it hears the first health
                // report: what it does on that report (leaving the curtain's covers out) needs a
                // started capture, and on a busy machine the main thread may otherwise run it
                // while this thread is still encoding the first frame.
                self->onMain([done = std::move(done)] { done(std::nullopt); });
                // The first poll happens at once and arms the timer for the next one; the health
                // report that follows can then already judge its status.
                self->captureTick();
                self->publishHealthAndIdleFrame();
                self->scheduleHealthTick();
                return;
            }
        }
        self->onMain([done = std::move(done), error] { done(error); });
    });
}

// The cadence picks the time of the next poll, told whether this one read a new picture.
void RemoteCaptureSession::scheduleCaptureTick(bool read) {
    if (stopping_ || !started_) return;
    armCaptureTimer(cadence_.polled(mediaNow(), read));
}

// Cancels the old timer first, so a single chain of polls exists however often the time is moved.
// The time is on the mediaNow clock.
void RemoteCaptureSession::armCaptureTimer(double at) {
    captureTimer_.cancel();
    std::weak_ptr<RemoteCaptureSession> weak = weak_from_this();
    captureTimer_ = environment_.captureQueue->postAfter(seconds(at - mediaNow()), [weak] {
        if (auto self = weak.lock()) self->captureTick();
    });
}

// Brings the next poll forward when the cadence names a time for it; otherwise the timer already
// armed stands. After a reported failure it must not revive polling.
void RemoteCaptureSession::changeSeen() {
    if (stopping_ || !started_ || failureReported_) return;
    if (const auto at = cadence_.changed(mediaNow())) armCaptureTimer(*at);
}

// A one-shot timer that rearms itself after each report. It goes on after a failure, so the owner
// keeps hearing "unhealthy" until the session stops.
void RemoteCaptureSession::scheduleHealthTick() {
    std::weak_ptr<RemoteCaptureSession> weak = weak_from_this();
    healthTimer_ = environment_.captureQueue->postAfter(seconds(kHealthInterval), [weak] {
        auto self = weak.lock();
        if (!self || self->stopping_) return;
        self->publishHealthAndIdleFrame();
        self->scheduleHealthTick();
    });
}

// Sends one picture, new or repeated, to the peer and then the guests. Both calls sit inside the
// lease's guard, so revoking the lease is what cuts off delivery to both.
void RemoteCaptureSession::deliver(const std::shared_ptr<PixelBuffer>& buffer, double at, double displayMs,
                                   const std::optional<ExactVideoTiming>& timing, bool resend) {
    if (!scopeAlive()) return;
    lease_->whileCurrent([&] {
        if (peer_) {
            if (resend) {
                if (auto* counters = peer_->counters())
                    counters->withLock([](StreamCounters::State& state) { ++state.snapshot.captureResends; });
            }
            peer_->pushFrame(buffer, static_cast<std::int64_t>(at * 1e9), displayMs, timing);
        }
        if (guestFrame_) guestFrame_(buffer, at);
    });
}

// One poll: checks the scope, reads the stream, arms the next poll, records the status and then
// either delivers a new picture or considers repeating the old one.
void RemoteCaptureSession::captureTick() {
    if (stopping_ || !started_) return;
    // Checked before the read, so a scope that has gone or a revoked lease ends the session
    // instead of yielding another picture.
    if (!scopeAlive() || !lease_->isCurrent()) {
        reportStopped(CaptureError(CaptureError::Kind::targetUnavailable, "the shared content is unavailable"));
        return;
    }
    if (failureReported_) return;
    CaptureSample sample = stream_->poll();
    const std::uint64_t entryTicks = hostTicksNow();  // the frame arrives now
    // Armed before the sample is handled, so the early returns below do not break the chain of
    // polls.
    scheduleCaptureTick(sample.status == CaptureFrameStatus::complete);
    if (stopping_) return;
    if (sample.status == CaptureFrameStatus::stopped) {
        reportStopped(target_ ? CaptureError(CaptureError::Kind::targetUnavailable, "the shared content is gone")
                              : CaptureError(CaptureError::Kind::serverGone, "the display stopped"));
        return;
    }
    const double now = mediaNow();
    const bool idle = sample.status == CaptureFrameStatus::idle;
    const bool complete = sample.status == CaptureFrameStatus::complete;
    // Recorded for unhealthy statuses as well, since the health report judges the latest status
    // whatever it was.
    health_.lastStatusAt = now;
    health_.statusIsHealthy = idle || complete;
    health_.lastStatusWasIdle = idle;
    if (!idle && !complete) return;
    // Zero stands for an unknown display time; an idle poll has no new picture to date.
    const std::uint64_t displayTime = complete ? sample.displayTicks : 0;
    if (peer_) {
        if (auto* counters = peer_->counters()) {
            counters->captured(idle, displayLatencyMs(displayTime, hostTicksNow()),
                               displayTime ? std::optional<double>(HostTimingClock::ticksToMs(displayTime)) : std::nullopt,
                               environment_.clock->uptimeSeconds());
        }
    }
    if (idle) {
        // The settle repeat runs once per deadline and takes precedence over the sink's own
        // spacing, so one idle poll sends at most one repeat.
        if (settleRepeatAt_ && now >= *settleRepeatAt_ && lastBuffer_ && peer_) {
            settleRepeatAt_.reset();
            repeatLastFrame(now);
        } else if (lastBuffer_ && peer_) {
            // A sink that needs a recent frame at all times gets the still picture at its own
            // spacing (to within a capture tick; the small allowance keeps a tick landing on the
            // spacing from waiting one more).
            const auto spacing = peer_->stillRepeatSeconds();
            if (spacing && now - lastSentAt_ >= *spacing - 1e-6) repeatLastFrame(now);
        }
        return;
    }
    // A complete sample without a picture, or without a peer, still counts for health, but nothing
    // is kept or delivered, to guests either.
    if (!sample.buffer || !peer_) return;
    if (auto* clarity = peer_->textClarity()) clarity->screenChanged();
    lastBuffer_ = sample.buffer;
    // Lets a configuration update tell whether a picture arrived after it began.
    ++bufferVersion_;
    lastBufferDisplayTime_ = displayTime;
    const auto timing = sourceTiming_.captured(displayTime, HostTimingClock::ticksToMs(entryTicks));
    const double displayMs = displayTime ? HostTimingClock::ticksToMs(displayTime) : 0;
    // With the last push at 10.00 s, a picture at 10.05 s is repeated from 10.15 s on if the
    // screen stays still. Another picture at 10.10 s moves that to 10.20 s, and one that comes 0.2
    // s or more after its predecessor clears it.
    if (now - lastSentAt_ < kSettleWindow) settleRepeatAt_ = now + kSettleDelay;
    else settleRepeatAt_.reset();
    // Must follow the comparison above, which needs the time of the previous push.
    lastSentAt_ = now;
    if (FrameTrace::enabled()) {
        FrameTrace::record(FrameTrace::Stage::pushed, static_cast<std::int64_t>(displayTime / 1000),
                           static_cast<std::int64_t>(now * 1e9) / 1000, FrameTrace::nowUs());
    }
    deliver(lastBuffer_, now, displayMs, timing, false);
}

// Works out health from the last status and the stream's own word, posts it to the owner, and
// repeats the picture when the screen has been still long enough.
void RemoteCaptureSession::publishHealthAndIdleFrame() {
    if (stopping_) return;
    if (!failureReported_ && (!scopeAlive() || !lease_->isCurrent())) {
        reportStopped(CaptureError(CaptureError::Kind::targetUnavailable, "the shared content is unavailable"));
        return;
    }
    // This stream can always say whether it captures (connection alive, last read worked, the
    // scope's window shows), so a still screen stays healthy for as long as it does.
    bool confirmed = false;
    if (!failureReported_) {
        if (stream_->isCapturing()) {
            notCapturingTicks_ = 0;
            confirmed = true;
        } else if (++notCapturingTicks_ >= 2) {
            reportStopped(CaptureError(CaptureError::Kind::notCapturing, "capture stopped"));
            return;
        }
    }
    const double t = mediaNow();
    bool healthy;
    // No status yet, or one dated later than now, counts as unhealthy, as does any state after a
    // failure.
    if (failureReported_ || !health_.statusIsHealthy || !health_.lastStatusAt || *health_.lastStatusAt > t) {
        // A still screen may leave the last status old, so the stream's confirmation from this
        // very tick stands in for it. A first missed check therefore already reports unhealthy
        // here.
        healthy = false;
    } else if (health_.lastStatusWasIdle && t - *health_.lastStatusAt > kFreshness) {
        healthy = confirmed;
    } else {
        // A recent idle status or a complete one is judged by age alone: 0.7 s after it is
        // healthy, 0.9 s after a complete one is not.
        healthy = t - *health_.lastStatusAt <= kFreshness;
    }
    std::weak_ptr<RemoteCaptureSession> weak = weak_from_this();
    // The callback is looked up when the task runs, so a report still queued when stop clears it
    // is dropped.
    onMain([weak, healthy] {
        auto self = weak.lock();
        if (self && self->onHealth) self->onHealth(healthy);
    });
    if (healthy && lastBuffer_ && t - lastSentAt_ >= kIdleRepeatSpacing) repeatLastFrame(t);
}

// Callers make sure that lastBuffer_ is set. The timing is copied before it is marked as a resend,
// so the stored one stays unmarked, and updating lastSentAt_ makes all the repeat rules count from
// this push.
void RemoteCaptureSession::repeatLastFrame(double at) {
    std::optional<ExactVideoTiming> timing = sourceTiming_.latest;
    if (timing) timing->resend = true;
    lastSentAt_ = at;
    deliver(lastBuffer_, at, 0, timing, true);
}

// Ends capture on the first error and ignores later ones. The owner is posted the unhealthy report
// first and the failure after it.
void RemoteCaptureSession::reportStopped(const CaptureError& error) {
    if (stopping_ || failureReported_) return;
    // Must be set before the health report below: the lease is revoked by then, and the report
    // would otherwise call back into this method.
    failureReported_ = true;
    fenceCapture();
    lastBuffer_.reset();
    health_ = CaptureHealthState{mediaNow(), false, false};
    publishHealthAndIdleFrame();
    std::weak_ptr<RemoteCaptureSession> weak = weak_from_this();
    onMain([weak, error] {
        auto self = weak.lock();
        if (self && self->onFailure) self->onFailure(error);
    });
}

// Revokes the lease at once on the calling thread, so delivery is cut without waiting for the
// queue. The kept picture and timing belong to the capture queue and are dropped there, directly
// if already on it.
void RemoteCaptureSession::fenceCapture() {
    lease_->revoke();
    auto drop = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->lastBuffer_.reset();
            self->sourceTiming_ = CaptureSourceTiming{};
        }
    };
    if (environment_.captureQueue->isCurrent()) drop();
    else environment_.captureQueue->post(drop);
}

// Fences delivery and clears the callbacks before the queued teardown. A repeated call skips the
// teardown but still gets its answer, after the stream has stopped.
void RemoteCaptureSession::stop(std::function<void()> done) {
    fenceCapture();
    onHealth = nullptr;
    onFailure = nullptr;
    onCaptureRegion = nullptr;
    auto self = shared_from_this();
    environment_.captureQueue->post([self, done = std::move(done)]() mutable {
        if (!self->stopping_) {
            self->stopping_ = true;
            self->captureTimer_.cancel();
            self->healthTimer_.cancel();
            self->trailingUpdate_.cancel();
            self->lastBuffer_.reset();
            self->peer_.reset();
            // Callers of both the running update and the next one are told false here, because a
            // finishing task that finds the session stopped returns without answering them.
            auto waiting = std::move(self->inFlightWaiters_);
            for (auto& w : self->waiters_) waiting.push_back(std::move(w));
            self->waiters_.clear();
            self->inFlightWaiters_.clear();
            for (auto& w : waiting) w(false);
            self->stream_->stop();
        }
        if (done) self->onMain(std::move(done));
    });
}

// Merges the new values into requested_ and queues the caller. Calls that arrive while an update
// is in flight share the next one and get the same result.
void RemoteCaptureSession::updateQuality(StreamQuality quality, bool showsCursor,
                                         std::optional<std::int64_t> clientLongEdge, std::function<void(bool)> done) {
    auto self = shared_from_this();
    auto answer = [self, done = std::move(done)](bool ok) {
        if (done) self->onMain([done, ok] { done(ok); });
    };
    environment_.captureQueue->post([self, quality, showsCursor, clientLongEdge, answer]() mutable {
        if (self->stopping_) return answer(false);
        // A held viewport region has an output size made for the old quality and long edge, so it
        // must be planned afresh. A change of cursor alone leaves it usable.
        if (quality != self->requested_.quality || clientLongEdge != self->requested_.clientLongEdge)
            self->heldOutputInvalid_ = true;
        self->requested_.quality = quality;
        self->requested_.showsCursor = showsCursor;
        self->requested_.clientLongEdge = clientLongEdge;
        self->waiters_.push_back(std::move(answer));
        self->request(false);
    });
}

// Applies to display captures only. An unchanged viewport is dropped, and a new one may wait for
// the gate's spacing, so a moving viewport does not reconfigure the stream at every step.
void RemoteCaptureSession::requestViewport(std::optional<ViewportRegion> viewport) {
    if (target_) return;
    std::weak_ptr<RemoteCaptureSession> weak = weak_from_this();
    environment_.captureQueue->post([weak, viewport] {
        auto self = weak.lock();
        if (!self || self->stopping_ || viewport == self->viewport_) return;
        self->viewport_ = viewport;
        self->request(true);
    });
}

// Answers false for a targeted scope, before the start and after a stop. The guests' source is
// fenced before the stream changes, so the change cannot precede the fence.
void RemoteCaptureSession::updateExcludedWindows(std::set<std::uint32_t> windows, std::function<void(bool)> done) {
    auto self = shared_from_this();
    environment_.captureQueue->post([self, windows = std::move(windows), done = std::move(done)]() mutable {
        bool excluded = false;
        if (!self->target_ && self->started_ && !self->stopping_) {
            // What the guests see changes with the next frame.
            if (self->guestSourceFence_) self->guestSourceFence_();
            excluded = self->stream_->excludeWindows(windows) && !self->stopping_;
        }
        if (done) self->onMain([done = std::move(done), excluded] { done(excluded); });
    });
}

// Computed on the capture queue, where lastBuffer_ may change; the answer is empty when no picture
// is kept.
void RemoteCaptureSession::lumaSignature(std::function<void(std::optional<CaptureLumaSignature>)> done) {
    auto self = shared_from_this();
    environment_.captureQueue->post([self, done = std::move(done)]() mutable {
        std::optional<CaptureLumaSignature> signature;
        if (self->lastBuffer_) signature = CaptureLumaSignature::make(*self->lastBuffer_);
        self->onMain([done = std::move(done), signature = std::move(signature)] { done(signature); });
    });
}

// Steps that limit nothing are stored as absent: with a target of 60, a ladder of 60 and size 1
// equals no ladder and causes no update, while 30 and 0.75 sets both.
void RemoteCaptureSession::requestLadder(std::optional<LadderState> ladder) {
    auto self = shared_from_this();
    environment_.captureQueue->post([self, ladder] {
        if (self->stopping_) return;
        CaptureInputs next = self->requested_;
        next.ladderFPS = ladder && ladder->fps < self->targetFPS_ ? std::optional<std::int64_t>(ladder->fps) : std::nullopt;
        next.sizeFraction =
            ladder && ladder->sizeFraction < 1 ? std::optional<double>(ladder->sizeFraction) : std::nullopt;
        if (next == self->requested_) return;
        // Only the size fraction changes the output size; a new rate leaves the held region valid.
        if (next.sizeFraction != self->requested_.sizeFraction) self->heldOutputInvalid_ = true;
        self->requested_ = next;
        self->request(false);
    });
}

// Starts an update, or leaves it pending. While one is in flight its completion picks the request
// up; a viewport request too soon after the last start waits for the trailing timer, unless a
// caller is waiting for an answer.
void RemoteCaptureSession::request(bool viewportRequest) {
    gate_.pending = true;
    if (gate_.inFlight) return;
    const double now = mediaNow();
    if (viewportRequest && waiters_.empty() && gate_.lastStart && now - *gate_.lastStart < ConfigurationUpdateGate::spacing) {
        armTrailingUpdate(*gate_.lastStart + ConfigurationUpdateGate::spacing);
        return;
    }
    startUpdate();
}

void RemoteCaptureSession::startUpdate() {
    gate_.inFlight = true;
    // This update takes everything requested so far; a later request sets the flag again.
    gate_.pending = false;
    gate_.lastStart = mediaNow();
    performConfigurationUpdate();
}

void RemoteCaptureSession::armTrailingUpdate(double deadline) {
    // The timer already armed is enough: it reads the newest viewport when it fires, so later
    // requests need none of their own.
    if (trailingUpdate_.isValid() && !trailingUpdate_.isCancelled()) return;
    std::weak_ptr<RemoteCaptureSession> weak = weak_from_this();
    trailingUpdate_ = environment_.captureQueue->postAfter(seconds(deadline - mediaNow()), [weak, deadline] {
        auto self = weak.lock();
        if (!self || self->stopping_) return;
        // Clears the handle first, since otherwise the wait branch below could find it still valid
        // and arm nothing.
        self->trailingUpdate_ = TimerHandle();
        // The timer fires at its deadline; clock rounding must not make it wait once more.
        const double now = std::max(self->mediaNow(), deadline + 1e-6);
        const auto action = self->gate_.deadlineReached(now, !self->waiters_.empty());
        if (std::holds_alternative<ConfigurationUpdateGate::Perform>(action)) self->performConfigurationUpdate();
        else if (const auto* wait = std::get_if<ConfigurationUpdateGate::Wait>(&action)) self->armTrailingUpdate(wait->until);
    });
}

// Plans from a snapshot of the requests, changes the stream if the plan differs, and settles the
// outcome in a later task of the same queue.
void RemoteCaptureSession::performConfigurationUpdate() {
    // This update covers whatever the trailing timer was armed for.
    trailingUpdate_.cancel();
    trailingUpdate_ = TimerHandle();
    const CaptureInputs attempted = requested_;
    // Moved aside so that callers who arrive during the update wait for the next one and are not
    // answered for inputs it did not carry.
    inFlightWaiters_ = std::move(waiters_);
    waiters_.clear();
    std::optional<CaptureRegion> held;
    // Only an applied viewport can be held, and only while its output size still fits the
    // requested quality and fraction.
    if (!heldOutputInvalid_ && appliedRegion_.epoch != 0) held = appliedRegion_;
    heldOutputInvalid_ = false;
    const auto plan = RemoteCaptureConfiguration::plan(attempted, geometry_, targetFPS_, environment_.tuning,
                                                       target_ ? std::nullopt : viewport_, held,
                                                       environment_.cropPhoneNative);
    if (!plan) {
        // Goes back to the last inputs that worked, so that the next request does not build on
        // ones without a valid size.
        requested_ = applied_;
        return completeConfigurationUpdate(false);
    }
    const CaptureRegion region = plan->region;
    // The stream already delivers this, but the region is still published because its epoch may be
    // new.
    if (attempted == applied_ && !RemoteCaptureConfiguration::regionChanged(appliedRegion_, region)) {
        publish(region);
        return completeConfigurationUpdate(true);
    }
    // Guests keep watching through a change of size, frame rate, cursor or sound: only another
    // part of the screen is a new source for them.
    if (guestSourceFence_ && RemoteCaptureConfiguration::sourceChanged(appliedRegion_, region)) guestSourceFence_();
    const CaptureRegion before = appliedRegion_;
    // Taken before the stream changes, so that the later task can tell pictures of the new
    // configuration from older ones.
    const std::uint64_t versionAtStart = bufferVersion_;
    const std::uint64_t startTicks = hostTicksNow();
    const bool ok = started_ && stream_->update(streamConfiguration(attempted, region, plan->whole));
    std::weak_ptr<RemoteCaptureSession> weak = weak_from_this();
    // Requests that run before this task find the gate in flight and only mark themselves pending.
    // Polls may also run in between, so lastBuffer_ can already be a picture of the new
    // configuration.
    environment_.captureQueue->post([weak, ok, attempted, before, region, versionAtStart, startTicks] {
        auto self = weak.lock();
        if (!self || self->stopping_) return;
        if (!ok) {
            // A newer request made meanwhile is left alone; only the inputs that failed are taken
            // back.
            if (self->requested_ == attempted) self->requested_ = self->applied_;
            return self->completeConfigurationUpdate(false);
        }
        // Must be computed before applied_ is overwritten.
        const bool rateChanged = self->effectiveFPS(attempted) != self->effectiveFPS(self->applied_);
        self->applied_ = attempted;
        const bool sameRect = before.x == region.x && before.y == region.y && before.width == region.width &&
                              before.height == region.height;
        const bool sameOutput = before.outputWidth == region.outputWidth && before.outputHeight == region.outputHeight;
        bool keep = (before.epoch == 0) == (region.epoch == 0) && sameRect && sameOutput;
        // When only the output size changed, a picture that came in since the start is kept if it
        // fits. Going from 2560x1440 to 1920x1080, a 1920x1080 picture displayed after the update
        // began stays, while a 2560x1440 one goes.
        if (!keep && sameRect && self->lastBuffer_ && self->bufferVersion_ != versionAtStart &&
            self->lastBuffer_->width() == region.outputWidth && self->lastBuffer_->height() == region.outputHeight &&
            self->lastBufferDisplayTime_ != 0 && self->lastBufferDisplayTime_ >= startTicks)
            keep = true;
        // Without a kept picture nothing is repeated until the next new one, so old content is not
        // sent again under the new region.
        if (!keep) self->lastBuffer_.reset();
        // The pending poll was timed for the old rate, so it is replaced by one from the restarted
        // cadence.
        if (rateChanged) {
            self->cadence_.restart(self->mediaNow(), self->captureInterval());
            self->armCaptureTimer(self->cadence_.due());
        }
        // Published before the callers are answered, so the owner is posted the new region ahead
        // of their results.
        self->publish(region);
        self->completeConfigurationUpdate(true);
    });
}

// Answers the callers of the finished update, reopens the gate and starts what came in meanwhile:
// at once if a caller waits or the spacing has passed, else by the trailing timer.
void RemoteCaptureSession::completeConfigurationUpdate(bool succeeded) {
    auto waiting = std::move(inFlightWaiters_);
    inFlightWaiters_.clear();
    for (auto& w : waiting) w(succeeded);
    gate_.inFlight = false;
    if (!gate_.pending) return;
    const double now = mediaNow();
    if (!waiters_.empty() || !gate_.lastStart || now - *gate_.lastStart >= ConfigurationUpdateGate::spacing) startUpdate();
    else armTrailingUpdate(*gate_.lastStart + ConfigurationUpdateGate::spacing);
}

// Updates the applied region at once on this queue, where the next plan compares against it, and
// tells the owner later on the main thread. An equal region is not announced again.
void RemoteCaptureSession::publish(const CaptureRegion& region) {
    if (region == appliedRegion_) return;
    appliedRegion_ = region;
    std::weak_ptr<RemoteCaptureSession> weak = weak_from_this();
    onMain([weak, region] {
        auto self = weak.lock();
        if (self && self->onCaptureRegion) self->onCaptureRegion(region);
    });
}

}  // namespace morlane
