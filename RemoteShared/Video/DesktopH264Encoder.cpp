/*
 * Wraps another H.264 encoder to restart it when the policy asks, drop frames when too many are
 * pending, and measure what comes out. startEncode() resets the session state; encode() then
 * applies the gate and any restart, records the frame as pending and hands it to the inner
 * encoder. Coded images return through the wrapper made in setCallback(), which matches them to
 * pending frames by capture time, updates the counters and forwards them. Both directions share
 * Core, whose lock is released before the inner encoder, the stream counters or the caller's
 * callback is called.
 */
#include "RemoteShared/Video/DesktopH264Encoder.hpp"

#include <algorithm>
#include <cmath>

#include <modules/video_coding/codecs/h264/include/h264.h>

#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"
#include "RemoteShared/Video/WebRtcVideoEncoderAdapter.hpp"

namespace morlane {

// The state shared with the measuring wrapper, which holds it weakly.
struct DesktopH264Encoder::Core {
    std::mutex lock;  // guards everything below
    EncoderRestartPolicy policy;
    EncoderLatencyTrace latency;
    std::shared_ptr<RtcVideoEncoderSettings> settings;
    int cores = 1;
    std::uint32_t framerate = 60;
    // Kept so that encode() can register it again after restarting the inner encoder.
    RtcEncodedImageCallback callback;  // the measuring wrapper
    std::optional<int> maxInFlight;

    // These four are set in the constructor and only read afterwards, so the methods use them
    // without the lock.
    std::weak_ptr<StreamCounters> counters;
    std::weak_ptr<HostFrameTimingLog> frameTiming;
    std::function<DesktopEncoderTuning()> tuning;
    const Clock* clock = nullptr;

    double nowMs() const { return std::chrono::duration<double, std::milli>(clock->uptime()).count(); }
    double uptimeSeconds() const { return clock->uptimeSeconds(); }
};

// Returns null when the media library cannot create an encoder for the codec.
std::unique_ptr<DesktopH264Encoder> DesktopH264Encoder::make(const cricket::VideoCodec& codec,
                                                             std::weak_ptr<StreamCounters> counters,
                                                             std::weak_ptr<HostFrameTimingLog> frameTiming,
                                                             std::function<DesktopEncoderTuning()> tuning,
                                                             const Clock& clock) {
    auto inner = webrtc::H264Encoder::Create(codec);
    if (!inner) return nullptr;
    return std::make_unique<DesktopH264Encoder>(
        std::make_unique<NativeRtcVideoEncoder>(std::move(inner), webrtc::kVideoCodecH264), std::move(counters),
        std::move(frameTiming), std::move(tuning), clock);
}

DesktopH264Encoder::DesktopH264Encoder(std::unique_ptr<RtcVideoEncoder> inner, std::weak_ptr<StreamCounters> counters,
                                       std::weak_ptr<HostFrameTimingLog> frameTiming,
                                       std::function<DesktopEncoderTuning()> tuning, const Clock& clock)
    : inner_(std::move(inner)), core_(std::make_shared<Core>()) {
    core_->counters = std::move(counters);
    core_->frameTiming = std::move(frameTiming);
    core_->tuning = std::move(tuning);
    core_->clock = &clock;
    // No key-frame budget applies until startEncode() installs a policy built from the tuning.
    core_->policy.keyFrameBudgetMs.reset();
}

DesktopH264Encoder::~DesktopH264Encoder() = default;

void DesktopH264Encoder::setCallback(RtcEncodedImageCallback callback) {
    if (!callback) {
        {
            std::lock_guard guard(core_->lock);
            core_->callback = nullptr;
        }
        inner_->setCallback(nullptr);
        return;
    }
    // Core stores this wrapper, so a strong capture would form a cycle and keep Core alive
    // forever. The wrapper may also outlive the encoder; it then skips the measuring and still
    // forwards the image.
    std::weak_ptr<Core> weak = core_;
    RtcEncodedImageCallback wrapper = [weak, callback](const webrtc::EncodedImage& image,
                                                       const webrtc::CodecSpecificInfo& info) {
        auto core = weak.lock();
        if (core) {
            const double now = core->nowMs();
            const bool key = isKeyFrame(image);
            const auto bytes = static_cast<std::int64_t>(image.size());
            std::optional<EncoderLatencyTrace::Sample> sample;
            int drops;
            {
                std::lock_guard guard(core->lock);
                sample = core->latency.completed(image.capture_time_ms_, now);
                // Read and zeroed under one lock, so the same silent drops are not reported twice.
                drops = core->latency.silentDrops;
                core->latency.silentDrops = 0;
                if (key) core->policy.lastKeyFrameBytes = bytes;
            }
            if (auto counters = core->counters.lock()) {
                counters->withLock([&](StreamCounters::State& s) {
                    if (drops > 0) s.encoderSilentDrops += drops;
                    // Drops count even when the image matched no pending frame; the size, latency
                    // and in-flight figures need a match.
                    if (!sample) return;
                    if (std::isfinite(sample->latencyMs) && sample->latencyMs >= 0) s.encodeLatency.record(sample->latencyMs);
                    s.encodeBytes.record(static_cast<double>(bytes));
                    s.snapshot.encodedBytes += bytes;
                    s.encodeInFlightMax = std::max<std::int64_t>(s.encodeInFlightMax, sample->inFlight);
                    if (key) s.keyFrameBytesMax = std::max(s.keyFrameBytesMax, bytes);
                });
            }
            if (auto timing = core->frameTiming.lock()) {
                timing->encoded(image.capture_time_ms_, image.Timestamp(), bytes, now);
            }
        }
        // Called without Core's lock, so the receiver may call back into this encoder. The frame
        // total grows only if the receiver accepts the image, and stops at kTotalLimit.
        const bool ok = callback(image, info);
        if (ok && core) {
            if (auto counters = core->counters.lock()) {
                counters->withLock([](StreamCounters::State& s) {
                    s.encodedFramesTotal = std::min(s.encodedFramesTotal + 1, StreamCounters::kTotalLimit);
                });
            }
        }
        return ok;
    };
    {
        std::lock_guard guard(core_->lock);
        core_->callback = wrapper;
    }
    inner_->setCallback(wrapper);
}

int DesktopH264Encoder::startEncode(std::shared_ptr<RtcVideoEncoderSettings> settings, int numberOfCores) {
    if (!settings) return kVideoCodecError;
    const DesktopEncoderTuning tuning = core_->tuning ? core_->tuning() : DesktopEncoderTuning{};
    {
        std::lock_guard guard(core_->lock);
        core_->settings = settings;
        core_->cores = numberOfCores;
        // Zero means no rate was given: the previous one stays, which is 60 at first.
        if (settings->maxFramerate != 0) core_->framerate = settings->maxFramerate;
        EncoderRestartPolicy policy;
        policy.minimumKbps = tuning.restartFloorKbps;
        policy.keyFrameBudgetMs = tuning.restartKeyFrameBudgetMs;
        // Target and baseline start out equal: a start rate of 2000 kbps sets both to 2000, and
        // later setBitrate() calls move them apart.
        policy.targetKbps = policy.baselineKbps = settings->startBitrate;
        core_->policy = policy;
        core_->maxInFlight = tuning.encoderMaxInFlight;
        // Frames from an earlier session must not be matched with images of this one or fill the
        // gate.
        core_->latency.pending.clear();
    }
    const int result = inner_->startEncode(settings, numberOfCores);
    if (auto counters = core_->counters.lock()) {
        const double now = core_->nowMs();
        counters->withLock([&](StreamCounters::State& s) {
            if (result == kVideoCodecOk) {
                // A successful start begins with fresh evidence; a failed one leaves none, so old
                // evidence cannot pass for this session's.
                s.encoderEvidence = VideoEncoderEvidence{};  // the compatibility evidence
                s.encoderSessionStartedMs = now;
            } else {
                s.encoderEvidence.reset();
            }
        });
    }
    return result;
}

int DesktopH264Encoder::encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& frameTypes) {
    const bool newestFrameWins = NewestFrameWinsSwitch::stored();
    bool restart = false;
    std::shared_ptr<RtcVideoEncoderSettings> settings;
    int cores;
    std::uint32_t framerate;
    RtcEncodedImageCallback callback;
    double target;
    {
        std::unique_lock guard(core_->lock);
        // After releaseEncoder() the settings are null, so the policy is not asked and no restart
        // happens.
        restart = core_->settings && core_->policy.shouldRestart(core_->uptimeSeconds());
        settings = core_->settings;
        cores = core_->cores;
        framerate = core_->framerate;
        callback = core_->callback;
        target = core_->policy.targetKbps;
        // The inner encoder is about to be released, so these frames are no longer waited for.
        if (restart) core_->latency.pending.clear();
        if (newestFrameWins && core_->maxInFlight) {
            const double now = core_->nowMs();
            int recent = 0;
            for (const auto& e : core_->latency.pending) {
                // Only frames at most 100 ms old count, so frames that never come back cannot
                // close the gate for good. With a limit of 2 and pending ages of 20, 60 and 140
                // ms, `recent` is 2 and a plain frame is dropped, while a key-frame request still
                // passes.
                if (now - e.atMs <= 100) ++recent;
            }
            const int limit = *core_->maxInFlight;
            guard.unlock();
            if (recent >= limit && !requestsKeyFrame(frameTypes)) {
                if (auto counters = core_->counters.lock()) {
                    counters->withLock([](StreamCounters::State& s) { ++s.encoderDropped; });
                }
                // A deliberate drop is reported as success, so the caller does not take it for an
                // encoder failure.
                return kVideoCodecOk;
            }
        }
    }
    if (restart && settings) {
        // The rate is rounded to whole kbps, so 7999.6 becomes 8000. The settings object is the
        // one passed to startEncode(), so its other holders see the new value too.
        settings->startBitrate = static_cast<std::uint32_t>(std::lround(target));
        inner_->releaseEncoder();
        if (inner_->startEncode(settings, cores) == kVideoCodecOk) {
            // The callback goes back in before the frame is encoded below, so the first image of
            // the new session is measured as well.
            inner_->setCallback(callback);
            inner_->setBitrate(settings->startBitrate, framerate);
            if (auto counters = core_->counters.lock()) {
                const double now = core_->nowMs();
                counters->withLock([now](StreamCounters::State& s) { s.encoderSessionStartedMs = now; });
            }
        }
    }
    // Microseconds become whole milliseconds, the unit of the capture time the wrapper looks up:
    // 1,234,567 gives 1234.
    const std::int64_t key = frame.timestamp_us() / 1000;
    {
        std::lock_guard guard(core_->lock);
        const double now = core_->nowMs();
        core_->latency.prune(now);
        // Recorded before the inner encode() call, because the image may arrive during that call
        // and must find its entry. The last field counts this frame too: with two already pending
        // it is 3.
        core_->latency.pending.push_back({key, now, static_cast<int>(core_->latency.pending.size()) + 1});
    }
    if (auto timing = core_->frameTiming.lock()) {
        const auto buffer = frame.video_frame_buffer();
        const void* identity = nullptr;
        if (buffer && buffer->type() == webrtc::VideoFrameBuffer::Type::kNative) {
            // The identity ties this submission to a captured native buffer; frames of other
            // buffer types are logged with null.
            identity = static_cast<const NativePixelFrameBuffer*>(buffer.get())->identity();
        }
        timing->submitted(identity, key);
    }
    const int result = inner_->encode(frame, frameTypes);
    if (result != kVideoCodecOk) {
        std::lock_guard guard(core_->lock);
        auto& pending = core_->latency.pending;
        // A refused frame yields no image, so its entry is taken back. The search runs from the
        // newest end, since that is where this call added it. base() of a reverse iterator points
        // one element further on, so std::next(it).base() is the match itself.
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            if (it->key == key) {
                pending.erase(std::next(it).base());
                break;
            }
        }
    }
    return result;
}

int DesktopH264Encoder::setBitrate(std::uint32_t kbps, std::uint32_t framerate) {
    {
        std::lock_guard guard(core_->lock);
        core_->policy.targetKbps = kbps;
        // The baseline can fall here but not rise. After a start at 8000, setting 3000 and then
        // 9000 leaves the target at 9000 and the baseline at 3000, so the policy sees the climb
        // from the lowest rate.
        core_->policy.baselineKbps = std::min(core_->policy.baselineKbps, static_cast<double>(kbps));
        if (framerate != 0) core_->framerate = framerate;
    }
    if (auto counters = core_->counters.lock()) {
        counters->withLock([](StreamCounters::State& s) { ++s.rateUpdates; });
    }
    return inner_->setBitrate(kbps, framerate);
}

int DesktopH264Encoder::releaseEncoder() {
    {
        std::lock_guard guard(core_->lock);
        // Dropping the settings is what stops encode() from restarting a released encoder. The
        // callback stays stored.
        core_->settings.reset();
        core_->latency.pending.clear();
    }
    const int result = inner_->releaseEncoder();
    if (auto counters = core_->counters.lock()) {
        counters->withLock([](StreamCounters::State& s) { s.encoderEvidence.reset(); });
    }
    return result;
}

std::string DesktopH264Encoder::implementationName() const { return inner_->implementationName(); }

std::optional<webrtc::VideoEncoder::QpThresholds> DesktopH264Encoder::scalingSettings() const {
    return inner_->scalingSettings();
}

int DesktopH264Encoder::resolutionAlignment() const { return inner_->resolutionAlignment(); }

bool DesktopH264Encoder::applyAlignmentToAllSimulcastLayers() const {
    return inner_->applyAlignmentToAllSimulcastLayers();
}

bool DesktopH264Encoder::supportsNativeHandle() const { return inner_->supportsNativeHandle(); }

// Returns a copy taken under the lock; later rate changes or restarts do not show in it.
EncoderRestartPolicy DesktopH264Encoder::policy() const {
    std::lock_guard guard(core_->lock);
    return core_->policy;
}

}  // namespace morlane
