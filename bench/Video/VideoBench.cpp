// Colour conversion and encode latency at 1920x1080 on screen-like content.
// Targets: BGRA -> NV12 <= 1.5 ms, BGRA -> yuv444p <= 3 ms, x264 encode p50 <= 8 ms and
// p95 <= 16 ms per frame. bench/Video/compare-ffmpeg.sh runs ffmpeg on the same frames.
//
// With MORLANE_VIDEO_BENCH_FRAMES=<file> set, the program first writes the frames it encodes
// (raw BGRA, 1920x1080, 120 frames) to that file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "Platform/Video/PixelConverter.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "Platform/Video/X264CompressionSession.hpp"

using namespace morlane;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 120;

const std::vector<std::shared_ptr<PixelBuffer>>& frames() {
    static const auto all = [] {
        std::vector<std::shared_ptr<PixelBuffer>> v;
        SyntheticScreen screen(kWidth, kHeight);
        for (int n = 0; n < kFrames; ++n) v.push_back(screen.frame(n));
        if (const char* path = std::getenv("MORLANE_VIDEO_BENCH_FRAMES")) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (const auto& f : v) {
                for (int y = 0; y < kHeight; ++y) {
                    out.write(reinterpret_cast<const char*>(f->plane(0) + y * f->stride(0)), kWidth * 4);
                }
            }
        }
        return v;
    }();
    return all;
}

void convert(benchmark::State& state, PixelFormat target) {
    const auto& source = frames();
    PixelConverter converter(static_cast<int>(state.range(0)));
    auto destination = PixelBuffer::make(kWidth, kHeight, target);
    std::size_t n = 0;
    for (auto _ : state) {
        if (!converter.convert(*source[n++ % source.size()], *destination)) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(destination->plane(0));
    }
}

void BM_BgraToNv12_1080p(benchmark::State& state) { convert(state, PixelFormat::nv12); }
void BM_BgraToYuv444p_1080p(benchmark::State& state) { convert(state, PixelFormat::i444); }

// Time from handing a BGRA frame to the x264 session until its coded sample comes back
// (conversion included), one frame at a time, at 60 fps and 8 Mbit/s.
void BM_X264EncodeLatency_1080p(benchmark::State& state) {
    const auto& source = frames();
    auto session = X264CompressionSession::make(kWidth, kHeight);
    session->setProperty(CompressionProperty::realTime, true);
    session->setProperty(CompressionProperty::allowFrameReordering, false);
    session->setProperty(CompressionProperty::profileLevel, std::string(ProfileLevel::h264ConstrainedHighAuto));
    session->setProperty(CompressionProperty::prioritizeEncodingSpeedOverQuality, true);
    session->setProperty(CompressionProperty::averageBitRate, std::int64_t{8'000'000});
    session->setProperty(CompressionProperty::dataRateLimits, std::vector<double>{2'000'000, 1.0, 5'000'000, 5.0});
    session->setProperty(CompressionProperty::expectedFrameRate, std::int64_t{60});
    session->setProperty(CompressionProperty::maxKeyFrameInterval, std::int64_t{1'000'000});
    if (session->prepareToEncodeFrames() != 0) {
        state.SkipWithError("x264 did not open");
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<double> latencies;
    std::int64_t n = 0;
    for (auto _ : state) {
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        session->encodeFrame(source[static_cast<std::size_t>(n) % source.size()], n * 16'667, 16'667, {},
                             [&](OSStatus, std::uint32_t, std::optional<CodedSample> sample) {
                                 benchmark::DoNotOptimize(sample);
                                 std::lock_guard lock(mutex);
                                 done = true;
                                 cv.notify_all();
                             });
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done; });
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1000);
        ++n;
    }
    session->invalidate();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
        state.counters["p50_ms"] = at(0.50);
        state.counters["p95_ms"] = at(0.95);
    }
}

}  // namespace

// The argument is the number of bands converted in parallel.
BENCHMARK(BM_BgraToNv12_1080p)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToYuv444p_1080p)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X264EncodeLatency_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

BENCHMARK_MAIN();
