// The once-a-second adaptation work and the bulk-data admission on every file chunk: one tick of
// the host load monitor (ladder, governor in shadow, busy policy) and one uncontended budget
// answer.
#include <benchmark/benchmark.h>

#include <vector>

#include "RemoteHost/Media/HostLoadMonitor.hpp"
#include "RemoteShared/Media/MediaResourceBudget.hpp"

namespace {

using namespace morlane;

// A 20-second cycle of intervals that keeps every policy busy: slow encoding, a backlog, calm
// stretches that climb, sender queueing and heat.
std::vector<HostLoadSample> cycle() {
    HostLoadSample base;
    base.targetFPS = 60;
    base.captureFPS = 60;
    base.encodedFPS = 58;
    base.encoderSessionAgeS = 30;
    base.routeDetail = "relay";
    base.availableKbps = 8000;
    base.sentKbps = 3000;
    base.senderQueueMs = 5;
    base.networkQueueMs = 5;
    base.longEdge = 1920;
    base.phoneLoad = PhoneLoadFeedback{2, 6.0, 58.0, 0, false};
    std::vector<HostLoadSample> samples(20, base);
    samples[1].encodeLatencyP90Ms = 80;
    samples[2].encodeLatencyP90Ms = 80;
    samples[3].encodeInFlightMax = 3;
    samples[12].senderQueueMs = 150;
    samples[13].senderQueueMs = 150;
    samples[15].hostThermalState = "serious";
    samples[16].qualityLimitation = "bandwidth";
    return samples;
}

void BM_LoadMonitorTick(benchmark::State& state) {
    const auto samples = cycle();
    HostLoadMonitor monitor(60, true, false);
    double at = 1000;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(monitor.tick(samples[i], at));
        i = (i + 1) % samples.size();
        at += 1;
    }
}
BENCHMARK(BM_LoadMonitorTick);

// Asks `budget` for `bytes` once per iteration, 100 µs later each time, the observation
// repeated every second, as a pump asking before each message.
void askRepeatedly(benchmark::State& state, MediaResourceBudget& budget, MediaCapacityObservation observation,
                   std::size_t bytes) {
    double at = 0;
    budget.observe(observation);
    std::int64_t calls = 0;
    for (auto _ : state) {
        at += 1e-4;
        if (++calls % 10000 == 0) {
            observation.at = at;
            budget.observe(observation);
        }
        benchmark::DoNotOptimize(budget.permits(bytes, at, 0, 0));
    }
}

// One answer of the budget on the normal lane of a relayed route, with credit to spare: the
// refill, the buffer check and the charge, under its lock (nobody else holds it). 100 µs of
// credit per call is 18.75 bytes at 1500 kbit/s, so every 54th call admits.
void BM_BudgetPermits(benchmark::State& state) {
    MediaResourceBudget budget(true);
    MediaCapacityObservation observation;
    observation.route = "Relay";
    observation.routeDetail = "relay";
    observation.capacityKbps = 20000;
    observation.videoKbps = 3000;
    observation.rttMs = 40;
    askRepeatedly(state, budget, observation, 1000);
}
BENCHMARK(BM_BudgetPermits);

// The same in the fast lane of a quiet local network with 64 KiB messages, as the file pump
// asks before every chunk: the lane's qualification and the baseline round trip join the work.
// 100 µs of credit is 2500 bytes at 25 MB/s, so every 27th call admits.
void BM_BudgetPermitsFastLane(benchmark::State& state) {
    MediaResourceBudget budget(true);
    budget.remoteDescriptionApplied("v=0\r\na=max-message-size:262144\r\n");
    MediaCapacityObservation observation;
    observation.route = "Direct";
    observation.routeDetail = "lan";
    observation.rttMs = 1;
    observation.rttSampleMs = 1;
    askRepeatedly(state, budget, observation, 65536);
}
BENCHMARK(BM_BudgetPermitsFastLane);

}  // namespace

BENCHMARK_MAIN();
