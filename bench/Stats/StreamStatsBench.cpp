// The per-interval cost of the statistics: a full interval of samples drained from the
// counters, the report built from two samples and its log line written.
#include <benchmark/benchmark.h>

#include "RemoteShared/Stats/StreamCounters.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"

namespace {

using namespace morlane;

// 60 frames a second with full encode and capture windows, then one drain.
void BM_CountersInterval(benchmark::State& state) {
    StreamCounters counters(true);
    double at = 1000;
    for (auto _ : state) {
        for (int i = 0; i < 60; ++i) {
            at += 1.0 / 60;
            counters.captured(false, 4.0 + i % 7, at * 1000, at);
            counters.withLock([i](StreamCounters::State& s) {
                s.encodeLatency.record(3.0 + i % 5);
                s.encodeBytes.record(20'000 + i);
                s.snapshot.encodedBytes += 20'000;
            });
        }
        benchmark::DoNotOptimize(counters.drain(std::nullopt, at));
    }
}
BENCHMARK(BM_CountersInterval);

// The largest sort a drain does: a window at its 2048-sample cap.
void BM_FullWindowDrain(benchmark::State& state) {
    LatencyWindow window;
    for (auto _ : state) {
        for (int i = 0; i < 2048; ++i) window.record(static_cast<double>((i * 7919) % 2048));
        benchmark::DoNotOptimize(window.drainPercentiles());
    }
}
BENCHMARK(BM_FullWindowDrain);

StreamStatsSample sample(double t, double frames) {
    StreamStatsSample s;
    s.timestamp = t;
    s.route = "Direct";
    StreamStatsEntry out;
    out.id = "o";
    out.type = "outbound-rtp";
    for (const char* key : {"framesEncoded", "framesSent", "bytesSent", "totalEncodeTime", "qpSum", "packetsSent",
                            "totalPacketSendDelay", "keyFramesEncoded", "nackCount", "pliCount"}) {
        out.values.emplace(key, frames * 10);
    }
    s.outbound = out;
    return s;
}

void BM_ReportAndLogLine(benchmark::State& state) {
    const auto previous = sample(10, 600);
    const auto current = sample(11, 660);
    StreamCounterSnapshot counters;
    counters.interval = 1;
    counters.captureFrames = 60;
    for (auto _ : state) {
        StreamStatsReport report("host", previous, current, counters);
        benchmark::DoNotOptimize(report.logLine());
        benchmark::DoNotOptimize(report.hostSummary());
    }
}
BENCHMARK(BM_ReportAndLogLine);

}  // namespace

BENCHMARK_MAIN();
