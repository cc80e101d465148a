// Colour conversion and encode latency at 1920x1080 on screen-like content.
// Targets: BGRA -> NV12 <= 1.5 ms, BGRA -> yuv444p <= 3 ms, owned H.264 encode p50 <= 8 ms and
// p95 <= 16 ms per frame. bench/Video/compare-ffmpeg.sh runs ffmpeg on the same frames.
//
// With MORLANE_VIDEO_BENCH_FRAMES=<file> set, the program first writes the frames it encodes
// (raw BGRA, 1920x1080, 120 frames) to that file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

#include "Platform/Video/Bt709Converter.hpp"
#include "Platform/Video/PixelConverter.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/OwnedEncoder.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"

#include <api/video/video_frame.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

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

// 1920x1080 BGRA to NV12 at the busy ladder's 1440x800 and at 960x528 (halved, then shrunk in
// height only), on one thread: the converter beside libswscale converting and scaling in one pass.
void BM_BgraToNv12Scaled_1080p(benchmark::State& state) {
    const auto& source = frames();
    PixelConverter converter(1);
    auto destination =
        PixelBuffer::make(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), PixelFormat::nv12);
    std::size_t n = 0;
    for (auto _ : state) {
        if (!converter.convert(*source[n++ % source.size()], *destination)) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(destination->plane(0));
    }
}

void BM_LibswscaleBgraToNv12Scaled_1080p(benchmark::State& state) {
    const auto& source = frames();
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    auto destination = PixelBuffer::make(width, height, PixelFormat::nv12);
    SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_NV12,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    std::uint8_t* out[4] = {destination->plane(0), destination->plane(1), nullptr, nullptr};
    const int outStride[4] = {destination->stride(0), destination->stride(1), 0, 0};
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& frame = *source[n++ % source.size()];
        const std::uint8_t* in[4] = {frame.plane(0), nullptr, nullptr, nullptr};
        const int inStride[4] = {frame.stride(0), 0, 0, 0};
        sws_scale(context, in, inStride, 0, kHeight, out, outStride);
        benchmark::DoNotOptimize(destination->plane(0));
    }
    sws_freeContext(context);
}

// A 3840x2160 screen sent at 1280x720 (a peer limited to H.264 level 3.1), one thread, NV12 or
// the I420 the media library's own encoder takes, through the converter; beside libswscale's one
// pass of the same pair. Eight distinct 33 MB frames, so
// every call reads its source from memory.
const std::vector<std::shared_ptr<PixelBuffer>>& uhdFrames() {
    static const auto all = [] {
        std::vector<std::shared_ptr<PixelBuffer>> v;
        SyntheticScreen screen(3840, 2160);
        for (int n = 0; n < 8; ++n) v.push_back(screen.frame(n * 10));
        return v;
    }();
    return all;
}

void BM_BgraScaled_2160pTo720p(benchmark::State& state) {
    const auto& source = uhdFrames();
    const auto format = state.range(0) ? PixelFormat::i420 : PixelFormat::nv12;
    PixelConverter converter(1);
    auto destination = PixelBuffer::make(1280, 720, format);
    std::size_t n = 0;
    for (auto _ : state) {
        if (!converter.convert(*source[n++ % source.size()], *destination)) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(destination->plane(0));
    }
}

void BM_LibswscaleBgraScaled_2160pTo720p(benchmark::State& state) {
    const auto& source = uhdFrames();
    const auto format = state.range(0) ? PixelFormat::i420 : PixelFormat::nv12;
    auto destination = PixelBuffer::make(1280, 720, format);
    SwsContext* context = sws_getContext(3840, 2160, AV_PIX_FMT_BGRA, 1280, 720,
                                         state.range(0) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    std::uint8_t* out[4] = {};
    int outStride[4] = {};
    for (int i = 0; i < destination->planeCount(); ++i) {
        out[i] = destination->plane(i);
        outStride[i] = destination->stride(i);
    }
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& frame = *source[n++ % source.size()];
        const std::uint8_t* in[4] = {frame.plane(0), nullptr, nullptr, nullptr};
        const int inStride[4] = {frame.stride(0), 0, 0, 0};
        sws_scale(context, in, inStride, 0, 2160, out, outStride);
        benchmark::DoNotOptimize(destination->plane(0));
    }
    sws_freeContext(context);
}

// One thread converting only a damaged rectangle (width x height from the arguments, at an odd
// place) into a persistent NV12 frame; the full-frame case is the whole-conversion cost on the
// same thread for the ratio.
void BM_BgraToNv12Damaged_1080p(benchmark::State& state) {
    const auto& source = frames();
    auto destination = PixelBuffer::make(kWidth, kHeight, PixelFormat::nv12);
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int left = (kWidth - w) / 2 | 1, top = (kHeight - h) / 2 | 1;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& frame = *source[n++ % source.size()];
        Bt709Converter::bgraToNv12Region(frame.plane(0), frame.stride(0), kWidth, kHeight, left, top, left + w,
                                         top + h, destination->plane(0), destination->stride(0),
                                         destination->plane(1), destination->stride(1));
        benchmark::DoNotOptimize(destination->plane(0));
    }
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Time from handing a BGRA frame to the owned encoder until its tagged access unit comes back
// (conversion, encode and tagging included), one frame at a time, at `fps` and 8 Mbit/s: the very
// session a live stream runs, the same one `morlane-devtool encode --encoder owned` writes.
// Besides the wall-clock p50/p95, `cpu_ms` is the process's CPU time per frame (every encoder
// thread included), which a loaded machine changes far less than the wall time.
void encodeLatency(benchmark::State& state, std::shared_ptr<OwnedVideoConfiguration> configuration, int fps) {
    const auto& source = frames();
    OwnedEncoder encoder(std::move(configuration), std::weak_ptr<StreamCounters>{}, std::weak_ptr<HostFrameTimingLog>{},
                         nullptr, nullptr, {});
    std::mutex mutex;
    std::condition_variable cv;
    int delivered = 0;
    encoder.setCallback([&](const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo&) {
        benchmark::DoNotOptimize(image.data());
        std::lock_guard lock(mutex);
        ++delivered;
        cv.notify_all();
        return true;
    });
    auto settings = std::make_shared<RtcVideoEncoderSettings>();
    settings->width = kWidth;
    settings->height = kHeight;
    settings->startBitrate = 8000;
    settings->maxBitrate = 8000;
    settings->maxFramerate = static_cast<std::uint32_t>(fps);
    if (encoder.startEncode(settings, 1) != 0) {
        state.SkipWithError("the owned encoder did not start");
        return;
    }
    std::vector<double> latencies;
    std::int64_t n = 0;
    const std::int64_t frameMicros = 1'000'000 / fps;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const auto frame = webrtc::VideoFrame::Builder()
                               .set_video_frame_buffer(NativePixelFrameBuffer::make(source[static_cast<std::size_t>(n) % source.size()]))
                               .set_timestamp_us(n * frameMicros)
                               .set_timestamp_rtp(static_cast<std::uint32_t>(n * 90'000 / fps))
                               .build();
        const std::vector<webrtc::VideoFrameType> types{n == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                               : webrtc::VideoFrameType::kVideoFrameDelta};
        int before = 0;
        {
            std::lock_guard lock(mutex);
            before = delivered;
        }
        const auto start = std::chrono::steady_clock::now();
        if (encoder.encode(frame, types) != 0) {
            state.SkipWithError("a frame was refused");
            break;
        }
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return delivered > before; });
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1000);
        ++n;
    }
    const double cpuSeconds = processCpuSeconds() - cpuStart;
    encoder.releaseEncoder();
    if (!latencies.empty()) {
        state.counters["cpu_ms"] = cpuSeconds * 1000 / static_cast<double>(latencies.size());
        std::sort(latencies.begin(), latencies.end());
        const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
        state.counters["p50_ms"] = at(0.50);
        state.counters["p95_ms"] = at(0.95);
    }
}

// Constrained High at level 5.2, the standard tuning, 1080p60.
void BM_OwnedH264EncodeLatency_1080p(benchmark::State& state) {
    encodeLatency(state, std::make_shared<OwnedEncoderConfiguration>(OwnedEncoderConfiguration::Profile::constrainedHigh, 52),
                  60);
}

// HEVC Main at level 5.1 (x265), 1080p30: the in-flight gate retires a frame pending over
// 100 ms, and every retirement forces a key frame.
void BM_OwnedHevcEncodeLatency_1080p(benchmark::State& state) {
    encodeLatency(state,
                  std::make_shared<OwnedHEVCConfiguration>(*OwnedHEVCConfiguration::fromParameters(
                      {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "153"}, {"tx-mode", "SRST"}})),
                  30);
}

}  // namespace

// The argument is the number of bands converted in parallel.
BENCHMARK(BM_BgraToNv12_1080p)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToYuv444p_1080p)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToNv12Scaled_1080p)->Args({1440, 800})->Args({960, 528})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibswscaleBgraToNv12Scaled_1080p)->Args({1440, 800})->Args({960, 528})->Unit(benchmark::kMillisecond);
// 0: NV12, 1: I420.
BENCHMARK(BM_BgraScaled_2160pTo720p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibswscaleBgraScaled_2160pTo720p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// A terminal's new line, a text caret, a 640x360 video, the whole screen.
BENCHMARK(BM_BgraToNv12Damaged_1080p)
    ->Args({1920, 40})
    ->Args({16, 20})
    ->Args({640, 360})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnedH264EncodeLatency_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_OwnedHevcEncodeLatency_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(150);

BENCHMARK_MAIN();
