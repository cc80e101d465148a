/*
 * Runs at most one current capture session and guards the asynchronous answers against having been
 * overtaken. A start or stop advances the owner token, clears the old capture's state and fences
 * its session; a start that replaces a session builds the next one from the old one's stop
 * completion. Quality, cursor and client edge are held as requested and applied values, which a
 * single update loop brings together once the session has started, while viewport and ladder are
 * remembered and passed on. Window exclusions form a queue of their own with a separate generation
 * counter. Callbacks test a weak copy of alive_ before touching the object, since they may run
 * after it is gone.
 */
#include "RemoteHost/Capture/RemoteCapture.hpp"

#include <chrono>
#include <cmath>

#include "RemoteShared/Records/ViewportCapturePolicy.hpp"

namespace morlane {

namespace {
// A vanished target is noticed at the next check, so up to about this long after it went.
constexpr auto kScopeMonitorInterval = std::chrono::milliseconds(300);
// Also the answer when beforeStart refuses a session, so the error alone does not tell a refusal
// from an overtaken start.
CaptureError cancelled() { return CaptureError(CaptureError::Kind::cancelled, "capture start superseded"); }
}  // namespace

RemoteCapture::RemoteCapture(RemoteCaptureSession::Environment environment, ShareableContentSource content)
    : environment_(std::move(environment)), content_(std::move(content)) {}

RemoteCapture::~RemoteCapture() {
    *alive_ = false;
    scopeMonitor_.cancel();
    // The fence comes before stop because closing the stream may finish later.
    if (session_) {
        session_->fenceCapture();
        session_->stop();
    }
}

// Callers read cursorVisible() before changing either cursor flag and pass it here, so a change
// that leaves the combined result the same is not reported.
void RemoteCapture::notifyCursor(bool before) {
    const bool now = cursorVisible();
    if (now != before && onCursorVisibility) onCursorVisibility(now);
}

void RemoteCapture::start(const HostDisplay& display, std::shared_ptr<CaptureFrameSink> peer, bool keepingExclusions,
                          std::optional<HostCaptureTarget> target,
                          std::function<bool(const DisplayGeometry&)> beforeStart, StartCompletion done) {
    const std::uint64_t token = ownership_.advance();
    // A viewport is in the points of one display, so it survives a restart on that display only.
    // After stop the remembered id is empty too, so a viewport set between stop and the next start
    // is dropped here.
    if (!viewportDisplayID_ || *viewportDisplayID_ != display.id) requestedViewport_.reset();
    viewportDisplayID_ = display.id;
    appliedCaptureRegion_.reset();
    if (keepingExclusions) {
        // Exclusion requests still waiting now answer false, while the set in force stays for
        // continueStart to check. With the task forgotten, a later request does not queue behind
        // the old ones.
        ++exclusionGeneration_;
        exclusionTask_.reset();
    } else {
        dropExclusions();
    }
    // An update still in flight will find its generation outdated and return without clearing the
    // running flag. The flag is therefore cleared here; left set, it would block every later
    // update.
    ++qualityGeneration_;
    qualityUpdateRunning_ = false;
    captureStarted_ = false;
    appliedQuality_.reset();
    const bool before = cursorVisible();
    // Each capture begins with the cursor shown, so a request to hide it does not carry over a
    // start.
    requestedShowsCursor_ = appliedShowsCursor_ = true;
    notifyCursor(before);
    streamPeer_.reset();
    scopeMonitor_.cancel();
    if (session_) {
        auto old = std::move(session_);
        session_.reset();
        old->fenceCapture();
        std::weak_ptr<bool> alive = alive_;
        // The token is tested again in continueStart, as another start or stop may come while the
        // old stream closes. The caller gets an answer even when this object no longer exists.
        old->stop([this, alive, token, display, peer, keepingExclusions, target, beforeStart, done]() mutable {
            if (alive.expired()) return done(cancelled(), 0);
            continueStart(token, display, std::move(peer), keepingExclusions, std::move(target), std::move(beforeStart),
                          std::move(done));
        });
        return;
    }
    continueStart(token, display, std::move(peer), keepingExclusions, std::move(target), std::move(beforeStart),
                  std::move(done));
}

void RemoteCapture::continueStart(std::uint64_t token, HostDisplay display, std::shared_ptr<CaptureFrameSink> peer,
                                  bool keepingExclusions, std::optional<HostCaptureTarget> target,
                                  std::function<bool(const DisplayGeometry&)> beforeStart, StartCompletion done) {
    // If start 5 waits for the old stream and start 6 arrives, the current token is 6 and start 5
    // ends here as cancelled.
    if (ownership_.current != token) return done(cancelled(), 0);
    std::set<std::uint32_t> kept;
    if (keepingExclusions) {
        kept = keptExclusionWindows();
        // An empty set means nothing was excluded or a window has gone. In the second case
        // dropExclusions calls onExclusionLost, and that callback may itself start or stop, hence
        // the token check that follows.
        if (kept.empty()) dropExclusions();
        if (ownership_.current != token) return done(cancelled(), 0);
    }
    HostResolvedCaptureScope resolved;
    try {
        if (target) {
            // A target has a geometry of its own, so a viewport given for the display is not
            // applied to it.
            requestedViewport_.reset();
            resolved = HostCaptureScope::resolve(*target, content_);
        } else {
            resolved = HostCaptureScope::wholeDisplay(display);
            resolved.excludedWindows = kept;
        }
    } catch (const CaptureError& error) {
        return done(error, 0);
    }
    if (ownership_.current != token) return done(cancelled(), 0);
    const Clock* clock = environment_.clock;
    // The lease is told whether a target is captured, because only monitorScope renews it and that
    // runs for targets alone.
    auto lease = std::make_shared<CaptureScopeLease>(target.has_value(), [clock] { return clock->uptimeSeconds(); });
    // These copies are what the session is built with. Requests arriving before it has started
    // change only the requested members and are caught up by scheduleQualityUpdate in the
    // completion.
    const StreamQuality quality = requestedQuality_;
    const auto longEdge = requestedClientLongEdge_;
    std::weak_ptr<bool> alive = alive_;
    Executor* main = environment_.main;
    // Called where the session changes what it delivers: tells the guests at once, then the main thread.
    auto guestFence = [lease, fence = onGuestSourceFence, alive, main, this, token] {
        // The fence was copied when this start ran, so one assigned later does not reach this
        // session. onGuestSourceChanged is read on main when the posted call runs, and only while
        // the token still holds.
        lease->whileCurrent([&] {
            if (fence) fence();
            main->post([alive, this, token] {
                if (!alive.expired() && ownership_.current == token && onGuestSourceChanged) onGuestSourceChanged();
            });
        });
    };
    std::shared_ptr<RemoteCaptureSession> session;
    try {
        session = RemoteCaptureSession::make(resolved, lease, peer, quality, longEdge, onGuestFrame, guestFence,
                                             environment_);
    } catch (const CaptureError& error) {
        return done(error, 0);
    }
    // The session stores the callbacks below, so a shared pointer in them would make it keep
    // itself alive.
    std::weak_ptr<RemoteCaptureSession> weakSession = session;
    session->onHealth = [this, alive, token, weakSession](bool healthy) {
        if (!alive.expired() && isCurrent(token, weakSession.lock()) && onHealth) onHealth(healthy);
    };
    session->onFailure = [this, alive, token, weakSession](const CaptureError& error) {
        if (!alive.expired() && isCurrent(token, weakSession.lock()) && onFailure) onFailure(error);
    };
    session->onCaptureRegion = [this, alive, token, weakSession](const CaptureRegion& region) {
        if (!alive.expired() && isCurrent(token, weakSession.lock())) publishCaptureRegion(region);
    };
    // The geometry is offered before session_ is set, so a refused session never becomes the
    // current one.
    if (beforeStart && !beforeStart(session->geometry())) {
        session->fenceCapture();
        session->stop();
        return done(cancelled(), 0);
    }
    // The session must be current before start is called, because its completion and the scope
    // monitor both test isCurrent. Monitoring begins now so that a target vanishing during the
    // start is noticed as well.
    session_ = session;
    if (target) monitorScope(token, session, lease, *target);
    session->start([this, alive, token, session, peer, quality, longEdge, display, done](std::optional<CaptureError> error) {
        if (alive.expired()) return done(cancelled(), 0);
        if (error || !isCurrent(token, session)) {
            // Only a session that is still current may clear these members; after an overtaking
            // start they belong to the newer capture.
            if (isCurrent(token, session)) {
                scopeMonitor_.cancel();
                session_.reset();
            }
            session->stop();
            return done(error ? *error : cancelled(), 0);
        }
        captureStarted_ = true;
        // Records the values the session was made with, not the requests of this moment. Any
        // difference keeps an update pending for the call further down.
        appliedQuality_ = quality;
        appliedClientLongEdge_ = longEdge;
        streamPeer_ = peer;
        if (peer) {
            peer->setStreamQuality(quality);
            peer->applyCaptureRate(session->targetFPS(), session->displayRefreshHz(), session->displayDescription());
        }
        if (onQuality) onQuality(quality);
        publishCaptureRegion(session->initialRegion());
        // setViewport only remembers its value until captureStarted_ is set, so it is passed on
        // here.
        if (requestedViewport_) {
            bool usable = true;
            try {
                requestedViewport_->validate();
            } catch (...) {
                usable = false;
            }
            const auto& g = session->geometry();
            const auto& v = *requestedViewport_;
            // One point of slack allows for rounding at the edges. With a width of 1920 points, x
            // + width may reach 1921, while 1921.5 makes the viewport unusable and it is
            // forgotten.
            usable = usable && g.isValid() && v.x >= -1 && v.y >= -1 && v.x + v.width <= g.size.width + 1 &&
                     v.y + v.height <= g.size.height + 1;
            if (usable) session->requestViewport(requestedViewport_);
            else requestedViewport_.reset();
        }
        // A ladder asked for before this start applies to the new stream too.
        if (requestedLadder_) session->requestLadder(requestedLadder_);
        scheduleQualityUpdate();
        done(std::nullopt, token);
    });
}

// Each timer fires once and a successful check arms the next, so the chain ends by itself when the
// session is no longer current. The weak pointer keeps a waiting timer from holding the session.
void RemoteCapture::monitorScope(std::uint64_t token, std::weak_ptr<RemoteCaptureSession> weakSession,
                                 std::shared_ptr<CaptureScopeLease> lease, HostCaptureTarget target) {
    std::weak_ptr<bool> alive = alive_;
    scopeMonitor_ = environment_.main->postAfter(kScopeMonitorInterval, [this, alive, token, weakSession, lease, target] {
        if (alive.expired()) return;
        auto session = weakSession.lock();
        if (!session || !isCurrent(token, session)) return;
        bool resolved = true;
        try {
            // Only whether this throws matters, the result is discarded. A source that cannot list
            // its content counts as a lost target too.
            HostCaptureScope::resolve(target, content_);
        } catch (...) {
            resolved = false;
        }
        if (!resolved) {
            // No further timer is armed after this, and session_ stays set until a later start or
            // stop clears it.
            session->fenceCapture();
            if (onFailure) onFailure(CaptureError(CaptureError::Kind::targetUnavailable, "the shared content is gone"));
            return;
        }
        lease->renew();
        monitorScope(token, weakSession, lease, target);
    });
}

// Goes further than start in what it forgets: requested quality, client edge, ladder and viewport
// return to their defaults here, while a start carries the quality, edge and ladder over.
void RemoteCapture::stop(bool keepingExclusions, std::function<void()> stopped) {
    ownership_.advance();
    if (keepingExclusions) {
        ++exclusionGeneration_;
        exclusionTask_.reset();
    } else {
        dropExclusions();
    }
    ++qualityGeneration_;
    qualityUpdateRunning_ = false;
    requestedQuality_ = StreamQuality::balanced;
    appliedQuality_.reset();
    requestedClientLongEdge_.reset();
    appliedClientLongEdge_.reset();
    requestedViewport_.reset();
    viewportDisplayID_.reset();
    requestedLadder_.reset();
    appliedCaptureRegion_.reset();
    const bool before = cursorVisible();
    requestedShowsCursor_ = appliedShowsCursor_ = true;
    notifyCursor(before);
    captureStarted_ = false;
    streamPeer_.reset();
    scopeMonitor_.cancel();
    if (!session_) {
        // Posted, not called directly, so that stopped runs on main after this call, as it may
        // when a stream has to close.
        if (stopped) environment_.main->post(std::move(stopped));
        return;
    }
    auto old = std::move(session_);
    session_.reset();
    old->fenceCapture();
    old->stop(std::move(stopped));
}

void RemoteCapture::setViewport(std::optional<ViewportRegion> viewport) {
    if (viewport == requestedViewport_) return;
    requestedViewport_ = viewport;
    if (captureStarted_ && session_) session_->requestViewport(viewport);
}

void RemoteCapture::setLadder(std::optional<LadderState> ladder) {
    if (ladder == requestedLadder_) return;
    requestedLadder_ = ladder;
    if (captureStarted_ && session_) session_->requestLadder(ladder);
}

void RemoteCapture::setRequestedQuality(StreamQuality quality) {
    if (quality == requestedQuality_) return;
    requestedQuality_ = quality;
    scheduleQualityUpdate();
}

// Hiding counts at once and showing waits for the stream, since cursorVisible() needs both flags.
// From shown, a request for false reports hidden immediately; a later request for true reports
// shown only when the update has been applied.
void RemoteCapture::setRequestedShowsCursor(bool shows) {
    if (shows == requestedShowsCursor_) return;
    const bool before = cursorVisible();
    requestedShowsCursor_ = shows;
    notifyCursor(before);
    scheduleQualityUpdate();
}

void RemoteCapture::setRequestedClientLongEdge(std::optional<std::int64_t> longEdge) {
    if (longEdge == requestedClientLongEdge_) return;
    requestedClientLongEdge_ = longEdge;
    scheduleQualityUpdate();
}

bool RemoteCapture::qualityUpdatePending() const {
    return !appliedQuality_ || *appliedQuality_ != requestedQuality_ || requestedShowsCursor_ != appliedShowsCursor_ ||
           requestedClientLongEdge_ != appliedClientLongEdge_;
}

// One update runs at a time. If sharp is in flight when balanced is asked for, this returns, and
// the loop in applyRequestedQuality applies balanced after sharp has answered.
void RemoteCapture::scheduleQualityUpdate() {
    if (qualityUpdateRunning_ || !captureStarted_ || !session_ || !qualityUpdatePending()) return;
    qualityUpdateRunning_ = true;
    applyRequestedQuality(ownership_.current, session_);
}

void RemoteCapture::applyRequestedQuality(std::uint64_t token, std::shared_ptr<RemoteCaptureSession> session) {
    const std::uint64_t generation = qualityGeneration_;
    if (!isCurrent(token, session) || !appliedQuality_ || !qualityUpdatePending()) {
        // When the session is no longer current the flag may belong to a newer capture's update,
        // so it is left alone.
        if (isCurrent(token, session)) qualityUpdateRunning_ = false;
        return;
    }
    const StreamQuality quality = requestedQuality_;
    const bool shows = requestedShowsCursor_;
    const auto longEdge = requestedClientLongEdge_;
    // Kept to tell whether this update changed the quality; one that changes only the cursor or
    // the client edge does not call onQuality.
    const auto appliedBefore = appliedQuality_;
    std::weak_ptr<bool> alive = alive_;
    session->updateQuality(quality, shows, longEdge, [=, this](bool ok) {
        if (alive.expired() || generation != qualityGeneration_ || !isCurrent(token, session)) return;
        if (ok) {
            if (quality != appliedBefore) {
                appliedQuality_ = quality;
                if (auto peer = streamPeer_.lock()) peer->setStreamQuality(quality);
                if (onQuality) onQuality(quality);
            }
            appliedClientLongEdge_ = longEdge;
            const bool before = cursorVisible();
            appliedShowsCursor_ = shows;
            if (cursorVisible() != before && onCursorVisibility) onCursorVisibility(cursorVisible());
        } else if (requestedQuality_ == quality && requestedShowsCursor_ == shows && requestedClientLongEdge_ == longEdge) {
            // The refused values are still the ones wanted, so going round again would repeat the
            // failure without end. Client edge and cursor fall back to what is applied. The
            // requested quality is kept and stays pending, so the next scheduled update tries it
            // again.
            requestedClientLongEdge_ = appliedClientLongEdge_;
            if (requestedShowsCursor_ != appliedShowsCursor_) {
                const bool before = cursorVisible();
                requestedShowsCursor_ = appliedShowsCursor_;
                notifyCursor(before);
            }
            qualityUpdateRunning_ = false;
            return;
        }
        // Picks up whatever was requested during the update, also after a failure whose values
        // have since been replaced. The loop ends at the first test once nothing is pending.
        applyRequestedQuality(token, session);
    });
}

void RemoteCapture::publishCaptureRegion(const CaptureRegion& region) {
    // start and stop clear the stored region, so a new capture publishes its first region even
    // when it equals the last one.
    if (appliedCaptureRegion_ && *appliedCaptureRegion_ == region) return;
    appliedCaptureRegion_ = region;
    if (onCaptureRegion) onCaptureRegion(region);
}

std::optional<double> RemoteCapture::deliveredSharpness() const {
    if (!appliedCaptureRegion_ || !session_) return std::nullopt;
    const auto value =
        ViewportCapturePolicy::deliveredSharpness(*appliedCaptureRegion_, requestedViewport_, session_->geometry());
    if (!value) return std::nullopt;
    // For example 1.23456 becomes 1235 / 1000, that is 1.235.
    return std::round(*value * 1000) / 1000;
}

}  // namespace morlane

namespace morlane {

void RemoteCapture::excludeWindows(std::set<std::uint32_t> windows, std::function<void(bool)> done) {
    auto previous = exclusionTask_;
    const std::uint64_t generation = ++exclusionGeneration_;
    auto task = std::make_shared<ExclusionTask>();
    exclusionTask_ = task;
    auto finish = [task, done = std::move(done)](bool excluded) {
        // Marked finished, with the waiting calls moved out, before done runs. A request made from
        // inside done then posts itself; otherwise it would join a list that nobody runs any more.
        task->finished = true;
        auto then = std::move(task->then);
        if (done) done(excluded);
        for (auto& next : then) next();
    };
    std::weak_ptr<bool> alive = alive_;
    auto run = [this, alive, generation, windows = std::move(windows), finish]() {
        // An overtaken request still goes through finish, because that is what releases the next
        // one in the queue.
        if (alive.expired() || exclusionGeneration_ != generation) return finish(false);
        applyExclusion(windows, finish);
    };
    // Each request takes its turn after the one before has answered, on a later pass of main.
    Executor* main = environment_.main;
    if (previous && !previous->finished) previous->then.push_back([main, run] { main->post(run); });
    else main->post(run);
}

void RemoteCapture::applyExclusion(const std::set<std::uint32_t>& windows, std::function<void(bool)> done) {
    if (windows.empty() || !captureStarted_ || !session_) return done(false);
    const std::uint64_t token = ownership_.current;
    auto session = session_;
    ShareableContent content;
    try {
        content = content_();
    } catch (...) {
        return done(false);
    }
    if (!isCurrent(token, session)) return done(false);
    std::set<std::uint32_t> found;
    for (const auto& window : content.windows)
        if (windows.contains(window.id)) found.insert(window.id);
    // All or nothing: with windows 7 and 9 asked for and only 7 listed, the stream is left as it
    // is.
    if (found != windows) return done(false);
    std::weak_ptr<bool> alive = alive_;
    session->updateExcludedWindows(windows, [this, alive, token, session, windows, done](bool excluded) {
        if (alive.expired() || !excluded || !isCurrent(token, session)) return done(false);
        // Recorded only once the stream has confirmed, so the set describes what is really left
        // out.
        excludedWindowIDs_ = windows;
        done(true);
    });
}

std::set<std::uint32_t> RemoteCapture::keptExclusionWindows() {
    const auto wanted = excludedWindowIDs_;
    if (wanted.empty()) return {};
    ShareableContent content;
    try {
        content = content_();
    } catch (...) {
        // A listing that fails counts as windows lost, which makes continueStart drop the
        // exclusions.
        return {};
    }
    // Reading the content may have let the set change, and the answer would then be about an
    // outdated one.
    if (excludedWindowIDs_ != wanted) return {};
    std::set<std::uint32_t> found;
    for (const auto& window : content.windows)
        if (wanted.contains(window.id)) found.insert(window.id);
    return found == wanted ? found : std::set<std::uint32_t>{};
}

void RemoteCapture::dropExclusions() {
    ++exclusionGeneration_;
    exclusionTask_.reset();
    if (excludedWindowIDs_.empty()) return;
    // Cleared before the callback, which therefore sees no exclusions in force. It is not called
    // when there were none.
    excludedWindowIDs_.clear();
    if (onExclusionLost) onExclusionLost();
}

void RemoteCapture::lumaSignature(std::function<void(std::optional<CaptureLumaSignature>)> done) {
    if (!session_) {
        // Without a session the answer comes inside this call, not on a later pass.
        done(std::nullopt);
        return;
    }
    session_->lumaSignature(std::move(done));
}

}  // namespace morlane
