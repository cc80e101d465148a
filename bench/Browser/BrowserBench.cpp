// The browser viewer's per-frame and per-packet work: marking a 1080p frame (BGRA; NV12 through
// the converter), beside a plain copy of the frame; the input gate's record and accept, beside
// the JSON library's parse of the same packet. "allocs" is heap allocations per iteration.

#include <benchmark/benchmark.h>

#include <cstring>

#include "Foundation/Json.hpp"
#include "Platform/Video/PixelConverter.hpp"
#include "RemoteHost/Browser/BrowserFrameMarker.hpp"
#include "RemoteHost/Browser/BrowserInputGate.hpp"
#include "bench/Support/AllocationCounter.hpp"

namespace morlane {
namespace {

std::shared_ptr<PixelBuffer> frame(PixelFormat format) {
    auto bgra = PixelBuffer::make(1920, 1080, PixelFormat::bgra);
    for (int y = 0; y < 1080; ++y) std::memset(bgra->plane(0) + static_cast<std::ptrdiff_t>(y) * bgra->stride(0), y & 0xFF, 1920 * 4);
    if (format == PixelFormat::bgra) return bgra;
    PixelConverter converter;
    return converter.transfer(*bgra, 1920, 1080, format);
}

void reportAllocations(benchmark::State& state, std::int64_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocationCount() - before),
                                                  benchmark::Counter::kAvgIterations);
}

void markFrame(benchmark::State& state, PixelFormat format) {
    auto source = frame(format);
    BrowserFrameMarker marker;
    marker.mark(*source);  // warm the pool and the converter
    const auto before = bench::allocationCount();
    for (auto _ : state) {
        auto marked = marker.mark(*source);
        benchmark::DoNotOptimize(marked.buffer->plane(0));
    }
    reportAllocations(state, before);
}

void BM_MarkBgra1080p(benchmark::State& state) { markFrame(state, PixelFormat::bgra); }
void BM_MarkNv12To1080p(benchmark::State& state) { markFrame(state, PixelFormat::nv12); }

void BM_MemcpyFrame1080p(benchmark::State& state) {
    std::vector<std::uint8_t> a(1920 * 1080 * 4, 1), b(1920 * 1128 * 4);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
}

std::string packet(const BrowserFrameToken& token, std::uint64_t sequence) {
    RemoteAction action;
    action.action = "move";
    action.epoch = 1;
    action.x = 100;
    action.y = 200;
    Json json = Json::object();
    json["type"] = "input";
    json["session"] = "0123456789abcdef0123456789abcdef";
    json["sequence"] = std::to_string(sequence);
    json["revision"] = "1";
    json["frameToken"] = token.text();
    json["action"] = action.toJson();
    return writeJson(json);
}

void BM_GateRecord(benchmark::State& state) {
    BrowserInputGate gate;
    gate.begin("0123456789abcdef0123456789abcdef", 1);
    BrowserFrameToken token;
    double at = 100;
    const auto before = bench::allocationCount();
    for (auto _ : state) {
        token.bytes[0]++;
        gate.record(token, at);
        at += 0.001;
    }
    reportAllocations(state, before);
}

void BM_GateAccept(benchmark::State& state) {
    BrowserInputGate gate(1e9);
    gate.begin("0123456789abcdef0123456789abcdef", 1);
    BrowserFrameToken token;
    for (int i = 0; i < 128; ++i) {
        token.bytes[0] = static_cast<std::uint8_t>(i);
        gate.record(token, 100);
    }
    // Packets made up front: the newest frame, new sequence numbers.
    std::vector<std::string> packets;
    for (std::uint64_t i = 1; i <= 4096; ++i) packets.push_back(packet(token, i));
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == packets.size()) {
            state.PauseTiming();
            gate.begin("0123456789abcdef0123456789abcdef", 1);
            gate.record(token, 100);
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(gate.accept(packets[next++], 100.1, true, true));
    }
}

void BM_JsonParsePacket(benchmark::State& state) {
    const std::string text = packet(BrowserFrameToken{}, 1);
    for (auto _ : state) benchmark::DoNotOptimize(parseJson(text));
}

BENCHMARK(BM_MarkBgra1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkNv12To1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFrame1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GateRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateAccept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonParsePacket)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morlane

BENCHMARK_MAIN();
