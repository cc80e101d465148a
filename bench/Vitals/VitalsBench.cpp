// The vitals record per capture-health message, and one wake decision.
#include <benchmark/benchmark.h>

#include <memory>

#include "RemoteHost/Vitals/MacVitalsMonitor.hpp"
#include "RemoteHost/Wake/HostLANWakeService.hpp"

namespace morlane {
namespace {

// Most calls read cached state only (no processor sample, no power read).
void BM_CurrentCached(benchmark::State& state) {
    auto sources = std::make_shared<LinuxVitalsSources>();
    MacVitalsMonitor monitor(sources);
    monitor.start(1000);
    double now = 1000;
    for (auto _ : state) {
        now += 1e-9;
        benchmark::DoNotOptimize(monitor.current(now));
    }
}
BENCHMARK(BM_CurrentCached);

// Every call takes a /proc/stat sample (2 s apart on the caller's clock).
void BM_CurrentWithSample(benchmark::State& state) {
    auto sources = std::make_shared<LinuxVitalsSources>();
    MacVitalsMonitor monitor(sources);
    double now = 1000;
    monitor.start(now);
    for (auto _ : state) {
        now += 2;
        benchmark::DoNotOptimize(monitor.current(now));
    }
}
BENCHMARK(BM_CurrentWithSample);

// One decision with a registered target and a send step that does nothing.
void BM_WakeDecision(benchmark::State& state) {
    const HostWakeTarget target{Uuid::random(), std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
                                WakeHardwareAddress({2, 0, 0, 0, 0, 1}), "eth0"};
    double now = 1000;
    HostLANWakeService service([&](const Uuid&) { return std::optional(target); },
                               [](const HostWakeTarget&) { return WakeReply::Status::sent; }, [&] { return now; });
    std::uint64_t epoch = 1;
    for (auto _ : state) {
        now += 61;
        HostWakeAuthority authority{target.helperHostID, target.ownerPairID, "s", epoch++, now + 2};
        benchmark::DoNotOptimize(service.request(WakeRequest{target.id, std::string(32, 'f')}, now, authority,
                                                 [](const auto& decide) { return decide(); }));
    }
}
BENCHMARK(BM_WakeDecision);

}  // namespace
}  // namespace morlane

BENCHMARK_MAIN();
