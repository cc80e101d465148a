#include "RemoteHost/Capture/RemoteCapture.hpp"

#include <chrono>
#include <cmath>

#include "RemoteShared/Records/ViewportCapturePolicy.hpp"

namespace morlane {

namespace {
constexpr auto kScopeMonitorInterval = std::chrono::milliseconds(300);
CaptureError cancelled() { return CaptureError(CaptureError::Kind::cancelled, "capture start superseded"); }
}  // namespace

RemoteCapture::RemoteCapture(RemoteCaptureSession::Environment environment, ShareableContentSource content)
    : environment_(std::move(environment)), content_(std::move(content)) {}

RemoteCapture::~RemoteCapture() {
    *alive_ = false;
    scopeMonitor_.cancel();
    if (session_) {
        session_->fenceCapture();
        session_->stop();
    }
}

void RemoteCapture::notifyCursor(bool before) {
    const bool now = cursorVisible();
    if (now != before && onCursorVisibility) onCursorVisibility(now);
}

void RemoteCapture::start(const HostDisplay& display, std::shared_ptr<CaptureFrameSink> peer,
                          std::optional<HostCaptureTarget> target,
                          std::function<bool(const DisplayGeometry&)> beforeStart, StartCompletion done) {
    const std::uint64_t token = ownership_.advance();
    if (!viewportDisplayID_ || *viewportDisplayID_ != display.id) requestedViewport_.reset();
    viewportDisplayID_ = display.id;
    appliedCaptureRegion_.reset();
    ++qualityGeneration_;
    qualityUpdateRunning_ = false;
    captureStarted_ = false;
    appliedQuality_.reset();
    const bool before = cursorVisible();
    requestedShowsCursor_ = appliedShowsCursor_ = true;
    notifyCursor(before);
    streamPeer_.reset();
    scopeMonitor_.cancel();
    if (session_) {
        auto old = std::move(session_);
        session_.reset();
        old->fenceCapture();
        std::weak_ptr<bool> alive = alive_;
        old->stop([this, alive, token, display, peer, target, beforeStart, done]() mutable {
            if (alive.expired()) return done(cancelled(), 0);
            continueStart(token, display, std::move(peer), std::move(target), std::move(beforeStart), std::move(done));
        });
        return;
    }
    continueStart(token, display, std::move(peer), std::move(target), std::move(beforeStart), std::move(done));
}

void RemoteCapture::continueStart(std::uint64_t token, HostDisplay display, std::shared_ptr<CaptureFrameSink> peer,
                                  std::optional<HostCaptureTarget> target,
                                  std::function<bool(const DisplayGeometry&)> beforeStart, StartCompletion done) {
    if (ownership_.current != token) return done(cancelled(), 0);
    HostResolvedCaptureScope resolved;
    try {
        if (target) {
            requestedViewport_.reset();
            resolved = HostCaptureScope::resolve(*target, content_);
        } else {
            resolved = HostCaptureScope::wholeDisplay(display);
        }
    } catch (const CaptureError& error) {
        return done(error, 0);
    }
    if (ownership_.current != token) return done(cancelled(), 0);
    const Clock* clock = environment_.clock;
    auto lease = std::make_shared<CaptureScopeLease>(target.has_value(), [clock] { return clock->uptimeSeconds(); });
    const StreamQuality quality = requestedQuality_;
    const auto longEdge = requestedClientLongEdge_;
    std::weak_ptr<bool> alive = alive_;
    Executor* main = environment_.main;
    // Called where the session changes what it delivers: tells the guests at once, then the main thread.
    auto guestFence = [lease, fence = onGuestSourceFence, alive, main, this, token] {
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
    if (beforeStart && !beforeStart(session->geometry())) {
        session->fenceCapture();
        session->stop();
        return done(cancelled(), 0);
    }
    session_ = session;
    if (!excludedWindows_.empty()) session->excludeWindows(excludedWindows_, {});
    if (target) monitorScope(token, session, lease, *target);
    session->start([this, alive, token, session, peer, quality, longEdge, display, done](std::optional<CaptureError> error) {
        if (alive.expired()) return done(cancelled(), 0);
        if (error || !isCurrent(token, session)) {
            if (isCurrent(token, session)) {
                scopeMonitor_.cancel();
                session_.reset();
            }
            session->stop();
            return done(error ? *error : cancelled(), 0);
        }
        captureStarted_ = true;
        appliedQuality_ = quality;
        appliedClientLongEdge_ = longEdge;
        streamPeer_ = peer;
        if (peer) {
            peer->setStreamQuality(quality);
            peer->applyCaptureRate(session->targetFPS(), session->displayRefreshHz(), session->displayDescription());
        }
        if (onQuality) onQuality(quality);
        publishCaptureRegion(session->initialRegion());
        if (requestedViewport_) {
            bool usable = true;
            try {
                requestedViewport_->validate();
            } catch (...) {
                usable = false;
            }
            const auto& g = session->geometry();
            const auto& v = *requestedViewport_;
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

void RemoteCapture::monitorScope(std::uint64_t token, std::weak_ptr<RemoteCaptureSession> weakSession,
                                 std::shared_ptr<CaptureScopeLease> lease, HostCaptureTarget target) {
    std::weak_ptr<bool> alive = alive_;
    scopeMonitor_ = environment_.main->postAfter(kScopeMonitorInterval, [this, alive, token, weakSession, lease, target] {
        if (alive.expired()) return;
        auto session = weakSession.lock();
        if (!session || !isCurrent(token, session)) return;
        bool resolved = true;
        try {
            HostCaptureScope::resolve(target, content_);
        } catch (...) {
            resolved = false;
        }
        if (!resolved) {
            session->fenceCapture();
            if (onFailure) onFailure(CaptureError(CaptureError::Kind::targetUnavailable, "the shared content is gone"));
            return;
        }
        lease->renew();
        monitorScope(token, weakSession, lease, target);
    });
}

void RemoteCapture::stop(std::function<void()> stopped) {
    ownership_.advance();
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

void RemoteCapture::scheduleQualityUpdate() {
    if (qualityUpdateRunning_ || !captureStarted_ || !session_ || !qualityUpdatePending()) return;
    qualityUpdateRunning_ = true;
    applyRequestedQuality(ownership_.current, session_);
}

void RemoteCapture::applyRequestedQuality(std::uint64_t token, std::shared_ptr<RemoteCaptureSession> session) {
    const std::uint64_t generation = qualityGeneration_;
    if (!isCurrent(token, session) || !appliedQuality_ || !qualityUpdatePending()) {
        if (isCurrent(token, session)) qualityUpdateRunning_ = false;
        return;
    }
    const StreamQuality quality = requestedQuality_;
    const bool shows = requestedShowsCursor_;
    const auto longEdge = requestedClientLongEdge_;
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
            requestedClientLongEdge_ = appliedClientLongEdge_;
            if (requestedShowsCursor_ != appliedShowsCursor_) {
                const bool before = cursorVisible();
                requestedShowsCursor_ = appliedShowsCursor_;
                notifyCursor(before);
            }
            qualityUpdateRunning_ = false;
            return;
        }
        applyRequestedQuality(token, session);
    });
}

void RemoteCapture::publishCaptureRegion(const CaptureRegion& region) {
    if (appliedCaptureRegion_ && *appliedCaptureRegion_ == region) return;
    appliedCaptureRegion_ = region;
    if (onCaptureRegion) onCaptureRegion(region);
}

std::optional<double> RemoteCapture::deliveredSharpness() const {
    if (!appliedCaptureRegion_ || !session_) return std::nullopt;
    const auto value =
        ViewportCapturePolicy::deliveredSharpness(*appliedCaptureRegion_, requestedViewport_, session_->geometry());
    if (!value) return std::nullopt;
    return std::round(*value * 1000) / 1000;
}

}  // namespace morlane

namespace morlane {

void RemoteCapture::excludeWindows(std::set<std::uint32_t> windows, std::function<void(bool)> done) {
    excludedWindows_ = windows;
    if (!session_) {
        if (done) done(windows.empty());
        return;
    }
    session_->excludeWindows(std::move(windows), std::move(done));
}

void RemoteCapture::lumaSignature(std::function<void(std::optional<CaptureLumaSignature>)> done) {
    if (!session_) {
        done(std::nullopt);
        return;
    }
    session_->lumaSignature(std::move(done));
}

}  // namespace morlane
