#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Foundation/Executor.hpp"
#include "RemoteHost/Capture/RemoteCaptureSession.hpp"

namespace morlane {

// The owner token of captures: advanced by every start and stop, never 0.
struct ScopedCaptureOwner {
    std::uint64_t current = 0;
    std::uint64_t advance() {
        current = (current == 0 || current == UINT64_MAX) ? 1 : current + 1;
        return current;
    }
};

// Owns screen capture for one peer: starts and stops one session at a time, carries the owner's
// requests (quality, cursor, phone size, viewport, ladder) into it, and relays its health,
// failures and captured regions while they belong to the current capture. Main thread only;
// every callback runs there (onGuestFrame on the capture queue).
class RemoteCapture {
public:
    using StartCompletion = std::function<void(std::optional<CaptureError>, std::uint64_t token)>;

    explicit RemoteCapture(RemoteCaptureSession::Environment environment, ShareableContentSource content);
    ~RemoteCapture();

    std::function<void(const CaptureError&)> onFailure;
    std::function<void(bool)> onHealth;
    std::function<void(StreamQuality)> onQuality;
    std::function<void(bool)> onCursorVisibility;
    std::function<void(const std::shared_ptr<PixelBuffer>&, double)> onGuestFrame;
    std::function<void()> onGuestSourceFence;
    std::function<void()> onGuestSourceChanged;
    std::function<void(const CaptureRegion&)> onCaptureRegion;
    // Window exclusions that were in force were dropped (by a stop or start that did not keep
    // them, or because an excluded window could no longer be found for a new capture).
    std::function<void()> onExclusionLost;

    // Starts capturing the display (or a target on it) into `peer`. With `keepingExclusions` a
    // whole-display capture starts with the windows excluded now still left out, provided every
    // one of them is still there (otherwise all exclusions are dropped). `beforeStart` sees the
    // new session's geometry and may refuse it. `done` gets the error or the capture's owner token.
    void start(const HostDisplay& display, std::shared_ptr<CaptureFrameSink> peer, bool keepingExclusions,
               std::optional<HostCaptureTarget> target, std::function<bool(const DisplayGeometry&)> beforeStart,
               StartCompletion done);
    // Ends the capture at once, dropping the window exclusions unless `keepingExclusions`;
    // `stopped` (optional) runs once the old stream has closed.
    void stop(bool keepingExclusions, std::function<void()> stopped = {});

    void setViewport(std::optional<ViewportRegion> viewport);
    void setLadder(std::optional<LadderState> ladder);
    // Leaves exactly these windows (the privacy curtain's covers) out of the running capture;
    // `done` on main with whether the stream confirmed it. Requests run one after another; one
    // overtaken by a newer request before its turn answers false without touching the stream.
    // False, with the exclusions in force unchanged, for an empty set, without a started
    // capture, or when a window is not found. Exclusions end only by a stop or start.
    void excludeWindows(std::set<std::uint32_t> windows, std::function<void(bool)> done);
    // The luma signature of the running capture's newest frame, on main; none without one.
    void lumaSignature(std::function<void(std::optional<CaptureLumaSignature>)> done);
    void setRequestedQuality(StreamQuality quality);
    void setRequestedShowsCursor(bool shows);
    void setRequestedClientLongEdge(std::optional<std::int64_t> longEdge);

    StreamQuality requestedQuality() const { return requestedQuality_; }
    bool requestedShowsCursor() const { return requestedShowsCursor_; }
    std::optional<StreamQuality> appliedQuality() const { return appliedQuality_; }
    bool appliedShowsCursor() const { return appliedShowsCursor_; }
    bool cursorVisible() const { return appliedShowsCursor_ && requestedShowsCursor_; }
    std::optional<CaptureRegion> appliedCaptureRegion() const { return appliedCaptureRegion_; }
    std::optional<ViewportRegion> requestedViewport() const { return requestedViewport_; }
    std::optional<LadderState> requestedLadder() const { return requestedLadder_; }
    bool captureStarted() const { return captureStarted_; }
    // The windows the running stream confirmed it leaves out.
    const std::set<std::uint32_t>& excludedWindowIDs() const { return excludedWindowIDs_; }
    const ScopedCaptureOwner& ownership() const { return ownership_; }
    std::shared_ptr<RemoteCaptureSession> session() const { return session_; }
    // Delivered pixels per point of the phone's viewport, rounded to three decimals.
    std::optional<double> deliveredSharpness() const;

private:
    // One exclusion request; the next one waits until it has answered.
    struct ExclusionTask {
        bool finished = false;
        std::vector<std::function<void()>> then;
    };

    void continueStart(std::uint64_t token, HostDisplay display, std::shared_ptr<CaptureFrameSink> peer,
                       bool keepingExclusions, std::optional<HostCaptureTarget> target,
                       std::function<bool(const DisplayGeometry&)> beforeStart, StartCompletion done);
    void applyExclusion(const std::set<std::uint32_t>& windows, std::function<void(bool)> done);
    // The excluded windows when every one of them is still listed, else none.
    std::set<std::uint32_t> keptExclusionWindows();
    void dropExclusions();
    bool isCurrent(std::uint64_t token, const std::shared_ptr<RemoteCaptureSession>& session) const {
        return ownership_.current == token && session_ == session;
    }
    void notifyCursor(bool before);
    bool qualityUpdatePending() const;
    void scheduleQualityUpdate();
    void applyRequestedQuality(std::uint64_t token, std::shared_ptr<RemoteCaptureSession> session);
    void publishCaptureRegion(const CaptureRegion& region);
    void monitorScope(std::uint64_t token, std::weak_ptr<RemoteCaptureSession> session,
                      std::shared_ptr<CaptureScopeLease> lease, HostCaptureTarget target);

    RemoteCaptureSession::Environment environment_;
    ShareableContentSource content_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<StreamQuality> appliedQuality_;
    bool appliedShowsCursor_ = true;
    std::optional<CaptureRegion> appliedCaptureRegion_;
    ScopedCaptureOwner ownership_;
    std::shared_ptr<RemoteCaptureSession> session_;
    std::weak_ptr<CaptureFrameSink> streamPeer_;
    StreamQuality requestedQuality_ = StreamQuality::balanced;
    bool requestedShowsCursor_ = true;
    std::optional<std::int64_t> requestedClientLongEdge_;
    std::optional<std::int64_t> appliedClientLongEdge_;
    std::optional<ViewportRegion> requestedViewport_;
    std::optional<std::uint32_t> viewportDisplayID_;
    std::optional<LadderState> requestedLadder_;
    bool captureStarted_ = false;
    std::set<std::uint32_t> excludedWindowIDs_;
    std::uint64_t exclusionGeneration_ = 0;
    std::shared_ptr<ExclusionTask> exclusionTask_;
    bool qualityUpdateRunning_ = false;
    std::uint64_t qualityGeneration_ = 0;
    TimerHandle scopeMonitor_;
};

}  // namespace morlane
