/*
 * Lets a capture session run in tests without a screen, real time or an encoder. The session owns
 * the fake stream, so the test steers and inspects it through a shared FakeStreamLog: it sets
 * statuses and failures there and reads back what was asked. Frames the session pushes end up in
 * RecordingSink. The environment ties these together on one ManualExecutor, whose clock also
 * stamps the log, so media times are exact and repeatable.
 */
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Capture/CaptureStream.hpp"
#include "RemoteHost/Capture/CaptureFrameSink.hpp"
#include "RemoteHost/Capture/RemoteCaptureSession.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"

namespace morlane::testing {

// What the fake stream saw, shared with the test (the stream itself belongs to the session).
struct FakeStreamLog {
    std::vector<std::pair<double, CaptureStreamConfiguration>> updates;  // media time, configuration
    std::optional<CaptureStreamConfiguration> started;
    int polls = 0;
    bool stopped = false;
    // Scripted statuses, one per poll; `steady` once they run out.
    std::deque<CaptureFrameStatus> script;
    CaptureFrameStatus steady = CaptureFrameStatus::idle;
    // Set by the test alone; stop() records itself in `stopped` and leaves this flag as it is.
    bool capturing = true;
    bool failStart = false;
    bool failUpdates = false;
    // Window sets the stream was asked to leave out, in order; refused ones too.
    std::vector<std::set<std::uint32_t>> exclusions;
    bool refuseExclusions = false;
    // The session's change wake, and a change waiting for the next poll (read once the script
    // has run out); `reads` holds the media time of every poll that read a picture.
    std::function<void()> wake;
    bool changePending = false;
    std::vector<double> reads;
};

class FakeCaptureStream final : public CaptureStream {
public:
    // The clock is kept by reference and must outlive the stream.
    FakeCaptureStream(std::shared_ptr<FakeStreamLog> log, const Clock& clock) : log_(std::move(log)), clock_(clock) {}
    bool start(const CaptureStreamConfiguration& c, std::string& error) override {
        if (log_->failStart) {
            error = "refused";
            return false;
        }
        log_->started = c;
        configuration_ = c;
        return true;
    }
    // A refused update is not logged and keeps the old configuration, so later pictures still have
    // the old size and format.
    bool update(const CaptureStreamConfiguration& c) override {
        if (log_->failUpdates) return false;
        log_->updates.emplace_back(clock_.uptimeSeconds(), c);
        configuration_ = c;
        return true;
    }
    // A scripted status comes first, then a pending change, then `steady`. Only a complete status
    // yields a buffer, counts as a read and gets a display time.
    CaptureSample poll() override {
        ++log_->polls;
        CaptureSample sample;
        sample.status = log_->steady;
        if (!log_->script.empty()) {
            sample.status = log_->script.front();
            log_->script.pop_front();
        } else if (log_->changePending) {
            sample.status = CaptureFrameStatus::complete;
        }
        // Each poll uses up the pending change, even one answered from the script. With script
        // {idle} and a change pending, the first poll returns idle and the second returns
        // `steady`, not complete.
        log_->changePending = false;
        if (sample.status == CaptureFrameStatus::complete) {
            log_->reads.push_back(clock_.uptimeSeconds());
            // The buffer has the size and format last accepted by start or update; its pixels are
            // not painted here, so tests should not rely on their content.
            sample.buffer = pool_.take(configuration_.width, configuration_.height, configuration_.pixelFormat);
            sample.displayTicks = static_cast<std::uint64_t>(clock_.uptime().count());
        }
        return sample;
    }
    bool isCapturing() const override { return log_->capturing; }
    void setChangeWake(std::function<void()> wake) override { log_->wake = std::move(wake); }
    void stop() override { log_->stopped = true; }
    bool excludeWindows(const std::set<std::uint32_t>& windows) override {
        log_->exclusions.push_back(windows);
        return !log_->refuseExclusions;
    }

private:
    std::shared_ptr<FakeStreamLog> log_;
    const Clock& clock_;
    CaptureStreamConfiguration configuration_;
    PixelBufferPool pool_;
};

// Records every pushed frame.
class RecordingSink final : public CaptureFrameSink {
public:
    struct Push {
        // Serves to compare identity only. The pointer does not keep the buffer alive, so it must
        // not be read through once the frame may have been released.
        const PixelBuffer* buffer;
        std::int64_t timeStampNs;
        double displayMs;
        std::optional<ExactVideoTiming> timing;
    };
    explicit RecordingSink(const Clock& clock) : counters_(false, clock) {}
    void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, std::int64_t ns, double displayMs,
                   const std::optional<ExactVideoTiming>& timing) override {
        pushes.push_back({buffer.get(), ns, displayMs, timing});
    }
    StreamCounters* counters() override { return &counters_; }
    void applyCaptureRate(int fps, std::optional<double>, const std::string& display) override {
        rates.push_back(fps);
        lastDisplay = display;
    }
    void setStreamQuality(StreamQuality q) override { qualities.push_back(q); }
    std::optional<double> stillRepeatSeconds() const override { return stillRepeat; }

    // What the sink reports to the session as its still-repeat interval; empty until a test sets
    // it.
    std::optional<double> stillRepeat;
    std::vector<Push> pushes;
    std::vector<int> rates;
    std::vector<StreamQuality> qualities;
    std::string lastDisplay;
    StreamCounters counters_;
};

inline HostDisplay testDisplay(int width = 1920, int height = 1080) {
    HostDisplay d;
    d.id = 7;
    d.name = "Test";
    d.pixelWidth = width;
    d.pixelHeight = height;
    d.main = true;
    return d;
}

// A capture environment on one manual executor (main thread and capture queue alike).
inline RemoteCaptureSession::Environment fakeEnvironment(ManualExecutor& executor, std::shared_ptr<FakeStreamLog> log) {
    RemoteCaptureSession::Environment e;
    e.captureQueue = &executor;
    e.main = &executor;
    e.clock = &executor.clock();
    // The factory copies this pointer and the shared log, so it can be called after this function
    // has returned, as long as the executor still exists. Streams made by one environment all
    // write to the same log, and the capture source is ignored.
    const Clock* clock = &executor.clock();
    e.makeStream = [log, clock](const CaptureSource&) { return std::make_unique<FakeCaptureStream>(log, *clock); };
    return e;
}

}  // namespace morlane::testing
