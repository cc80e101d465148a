// The frame path: PeerMedia::pushFrame for a 1080p picture on a host peer (try-lock, gate,
// output-format decision, timing hooks, the source's adapter and hand-over) beside the bare
// minimum the media library needs, an AdaptedVideoTrackSource that adapts and forwards a
// prebuilt frame. Heap allocations per frame are counted by the binary's counting operator new
// (they include the library's own allocations on the path). Each frame is also
// timed on its own, for the median and the 99th percentile.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <api/video/video_frame.h>
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/ref_counted_object.h>

#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"
#include "bench/Support/AllocationCounter.hpp"

using namespace morlane;

namespace {

constexpr std::int64_t kFrameNs = 16'666'667;

// The peer: adapt, then forward a frame whose buffer was built once.
class BareSource : public rtc::AdaptedVideoTrackSource {
public:
    void push(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, std::int64_t timeUs) {
        int w = 0, h = 0, cw = 0, ch = 0, cx = 0, cy = 0;
        if (!AdaptFrame(buffer->width(), buffer->height(), timeUs, &w, &h, &cw, &ch, &cx, &cy)) return;
        OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(timeUs).build());
    }
    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }
    webrtc::MediaSourceInterface::SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
};

// A sink that takes every frame, so that the sources deliver (a source without sinks drops).
class NullSink final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& frame) override { benchmark::DoNotOptimize(frame.width()); }
};

void reportAllocations(benchmark::State& state, std::int64_t before) {
    state.counters["allocs/frame"] =
        benchmark::Counter(static_cast<double>(bench::allocationCount() - before) / static_cast<double>(state.iterations()));
}

// Runs `push` once per iteration, timing each call, and reports allocations per frame and the
// median and 99th percentile of a frame in microseconds (the samples' storage is made first, so
// it is not counted).
template <class Push>
void timedFrames(benchmark::State& state, Push&& push) {
    constexpr std::size_t kSamples = 1 << 22;
    std::vector<std::int64_t> samples(kSamples);
    std::size_t count = 0;
    const auto before = bench::allocationCount();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        push();
        const auto end = std::chrono::steady_clock::now();
        if (count < kSamples) samples[count++] = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    }
    reportAllocations(state, before);
    if (count == 0) return;
    auto percentile = [&](double p) {
        const auto at = samples.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(count - 1));
        std::nth_element(samples.begin(), at, samples.begin() + static_cast<std::ptrdiff_t>(count));
        return static_cast<double>(*at) / 1000.0;
    };
    state.counters["p50_us"] = percentile(0.5);
    state.counters["p99_us"] = percentile(0.99);
}

void BM_PushFrame1080p(benchmark::State& state) {
    ManualExecutor main;
    MemoryDefaults defaults;
    PeerMedia::Environment environment;
    environment.main = &main;
    environment.defaults = &defaults;
    PeerMedia::Options options;
    options.hevc = false;
    options.hevc444 = false;
    auto peer = PeerMedia::make(options, environment);
    NullSink sink;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
    for (const auto& sender : peer->connection()->GetSenders()) {
        if (sender->track() && sender->track()->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
            track = rtc::scoped_refptr<webrtc::VideoTrackInterface>(static_cast<webrtc::VideoTrackInterface*>(sender->track().get()));
        }
    }
    if (!track) {
        state.SkipWithError("no video track");
        return;
    }
    track->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    std::shared_ptr<const PixelBuffer> frame = SyntheticScreen(1920, 1080).frame(0);
    std::int64_t time = 0;
    timedFrames(state, [&] { peer->pushFrame(frame, time += kFrameNs, 0); });
    track->RemoveSink(&sink);
    peer->close();
    main.runUntilIdle();
}
BENCHMARK(BM_PushFrame1080p)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareSourceOnFrame1080p(benchmark::State& state) {
    auto source = rtc::scoped_refptr<BareSource>(new rtc::RefCountedObject<BareSource>());
    NullSink sink;
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>&>(*source).AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = NativePixelFrameBuffer::make(SyntheticScreen(1920, 1080).frame(0));
    std::int64_t time = 0;
    timedFrames(state, [&] { source->push(buffer, (time += kFrameNs) / 1000); });
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>&>(*source).RemoveSink(&sink);
}
BENCHMARK(BM_BareSourceOnFrame1080p)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
