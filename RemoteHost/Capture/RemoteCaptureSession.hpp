#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "Platform/Capture/CaptureStream.hpp"
#include "RemoteHost/Capture/CaptureCadence.hpp"
#include "RemoteHost/Capture/CaptureError.hpp"
#include "RemoteHost/Capture/CaptureFrameSink.hpp"
#include "RemoteHost/Capture/CaptureInputs.hpp"
#include "RemoteHost/Capture/CaptureScopeLease.hpp"
#include "RemoteHost/Capture/CurtainVerification.hpp"
#include "RemoteHost/Capture/HostCaptureScope.hpp"
#include "RemoteHost/Capture/RemoteCaptureConfiguration.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"
#include "RemoteShared/Records/CaptureRegion.hpp"
#include "RemoteShared/Records/ConfigurationUpdateGate.hpp"
#include "RemoteShared/Records/LadderState.hpp"
#include "RemoteShared/Records/ViewportRegion.hpp"
#include "RemoteShared/Video/ExactVideoTiming.hpp"

namespace morlane {

// Health bookkeeping of a session: when the last frame status came and what it was.
struct CaptureHealthState {
    std::optional<double> lastStatusAt;  // media seconds
    bool statusIsHealthy = false;
    bool lastStatusWasIdle = false;
};

// One capture stream for one peer: creates it for a display or a scope, applies the owner's
// requests one configuration update at a time, polls the stream at the frame rate and as soon as
// it reports a change (never reading faster than the frame rate), delivers frames to the sink while the scope
// lease is current, reports health every 0.4 s and repeats the last frame while the screen is
// still (about every 0.8 s, or at the sink's own still-repeat spacing). A frame that follows the previous push closely may be dropped by the sender (its
// frame-rate cap, a busy encoder); when the screen then stays still it is pushed once more after
// a short settle, so the newest picture never waits for the next idle repeat. All mutable state
// lives on the capture queue; public calls may come from any thread.
// Callbacks onHealth, onFailure and onCaptureRegion run on the main executor, onGuestFrame on
// the capture queue.
class RemoteCaptureSession : public std::enable_shared_from_this<RemoteCaptureSession> {
public:
    using GuestFrame = std::function<void(const std::shared_ptr<PixelBuffer>&, double)>;

    struct Environment {
        Executor* captureQueue = nullptr;
        Executor* main = nullptr;
        const Clock* clock = nullptr;  // media time = uptime seconds; host ticks = uptime ns
        std::function<std::unique_ptr<CaptureStream>(const CaptureSource&)> makeStream;
        StreamTuning tuning = RemoteCaptureConfiguration::defaultCaptureTuning();
        bool cropPhoneNative = true;
        std::optional<PixelFormat> pixelFormat;  // overrides the sink's choice (tools)
    };

    // Throws CaptureError(invalidSource) when the source has no valid output size.
    static std::shared_ptr<RemoteCaptureSession> make(const HostResolvedCaptureScope& resolved,
                                                      std::shared_ptr<CaptureScopeLease> lease,
                                                      std::shared_ptr<CaptureFrameSink> peer, StreamQuality quality,
                                                      std::optional<std::int64_t> clientLongEdge, GuestFrame guestFrame,
                                                      std::function<void()> guestSourceFence, Environment environment);
    ~RemoteCaptureSession();

    // Starts the stream and the timers; `done` runs on the main executor with the error, if any.
    void start(std::function<void(std::optional<CaptureError>)> done);
    // Stops for good; `done` (optional) runs on the main executor once the stream is closed.
    void stop(std::function<void()> done = {});
    // No frame of this session reaches the sink or a guest after this returns.
    void fenceCapture();

    void updateQuality(StreamQuality quality, bool showsCursor, std::optional<std::int64_t> clientLongEdge,
                       std::function<void(bool)> done);
    void requestViewport(std::optional<ViewportRegion> viewport);
    void requestLadder(std::optional<LadderState> ladder);
    // Leaves exactly these windows out of the picture from the next frame on; `done` runs on the
    // main executor with whether the running stream confirmed it (always false for an
    // application or window scope, before the start and once stopping). The windows a session
    // leaves out from its first frame come with its resolved scope; a start fails when the
    // stream cannot leave them out.
    void updateExcludedWindows(std::set<std::uint32_t> windows, std::function<void(bool)> done);
    // The luma signature of the newest captured frame, on the main executor; none before the
    // first frame or for a format it cannot sample.
    void lumaSignature(std::function<void(std::optional<CaptureLumaSignature>)> done);

    // Fixed at creation.
    const DisplayGeometry& geometry() const { return geometry_; }
    int targetFPS() const { return targetFPS_; }
    std::optional<double> displayRefreshHz() const { return displayRefreshHz_; }
    const std::string& displayDescription() const { return displayDescription_; }
    const CaptureRegion& initialRegion() const { return initialRegion_; }
    bool scoped() const { return target_.has_value(); }

    // Set by the controller before start; cleared by stop.
    std::function<void(bool)> onHealth;
    std::function<void(const CaptureError&)> onFailure;
    std::function<void(const CaptureRegion&)> onCaptureRegion;

    // The capture queue's steps, public for the tests that drive them directly.
    void captureTick();
    void publishHealthAndIdleFrame();
    void reportStopped(const CaptureError& error);
    // The stream reported a change: poll as soon as the frame rate allows.
    void changeSeen();

private:
    RemoteCaptureSession() = default;
    double mediaNow() const { return environment_.clock->uptimeSeconds(); }
    std::uint64_t hostTicksNow() const { return static_cast<std::uint64_t>(environment_.clock->uptime().count()); }
    bool scopeAlive() const;
    void deliver(const std::shared_ptr<PixelBuffer>& buffer, double at, double displayMs,
                 const std::optional<ExactVideoTiming>& timing, bool resend);
    // Pushes the last frame again, marked as a resend.
    void repeatLastFrame(double at);
    void request(bool viewportRequest);
    void startUpdate();
    void performConfigurationUpdate();
    void completeConfigurationUpdate(bool succeeded);
    void armTrailingUpdate(double deadline);
    void publish(const CaptureRegion& region);
    CaptureStreamConfiguration streamConfiguration(const CaptureInputs& inputs, const CaptureRegion& region,
                                                   const CapturePixelDimensions& whole) const;
    int effectiveFPS(const CaptureInputs& inputs) const;
    // After a poll (`read` when it read a new picture): the next poll at the cadence's time.
    void scheduleCaptureTick(bool read);
    void armCaptureTimer(double at);
    double captureInterval() const { return 1.0 / std::max(1, effectiveFPS(applied_)); }
    void scheduleHealthTick();
    template <class F>
    void onMain(F&& f) {
        environment_.main->post(std::forward<F>(f));
    }

    Environment environment_;
    std::unique_ptr<CaptureStream> stream_;
    std::shared_ptr<CaptureScopeLease> lease_;
    std::optional<HostCaptureTarget> target_;
    CaptureSource source_;
    GuestFrame guestFrame_;
    std::function<void()> guestSourceFence_;
    std::string displayName_;

    // Capture queue state.
    std::shared_ptr<CaptureFrameSink> peer_;
    CaptureHealthState health_;
    std::shared_ptr<PixelBuffer> lastBuffer_;
    std::uint64_t bufferVersion_ = 0;
    std::uint64_t lastBufferDisplayTime_ = 0;
    CaptureSourceTiming sourceTiming_;
    double lastSentAt_ = -std::numeric_limits<double>::infinity();  // none yet
    std::optional<double> settleRepeatAt_;  // media time of the settle repeat, while one is owed
    bool stopping_ = false;
    bool started_ = false;
    bool failureReported_ = false;
    int notCapturingTicks_ = 0;
    CaptureInputs requested_;
    std::set<std::uint32_t> excludedWindows_;
    CaptureInputs applied_;
    std::optional<ViewportRegion> viewport_;
    CaptureRegion appliedRegion_;
    bool heldOutputInvalid_ = false;
    ConfigurationUpdateGate gate_;
    TimerHandle trailingUpdate_;
    TimerHandle captureTimer_;
    TimerHandle healthTimer_;
    CaptureCadence cadence_{1.0 / 60};
    std::vector<std::function<void(bool)>> waiters_;
    std::vector<std::function<void(bool)>> inFlightWaiters_;

    // Fixed at creation.
    DisplayGeometry geometry_;
    int targetFPS_ = 60;
    std::optional<double> displayRefreshHz_;
    std::string displayDescription_;
    CaptureRegion initialRegion_;
    CapturePixelDimensions initialOutput_;
};

}  // namespace morlane
