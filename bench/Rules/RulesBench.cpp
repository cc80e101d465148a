// The popover's rules for one live snapshot (presentation, each action's emphasis and the Return
// key's action; target 5 µs) and reading one session diagnostic line (target 1 µs).

#include <benchmark/benchmark.h>

#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"
#include "RemoteHost/Model/HostSessionReadout.hpp"

namespace {

using namespace morlane;

const std::string kLine = "Direct \u00B7 video/H264 \u00B7 60 fps \u00B7 24 ms network RTT \u00B7 x264";

void PopoverRules(benchmark::State& state) {
    HostViewState snapshot;
    snapshot.status = HostStatus::controlling;
    snapshot.phoneName = "Ada’s phone";
    snapshot.session = kLine;
    const auto time = [](double) { return std::string("10:30"); };
    for (auto _ : state) {
        const auto p = HostPopoverPresentation::make(snapshot, 1000, time);
        for (auto action : p.actions) benchmark::DoNotOptimize(p.emphasis(action));
        benchmark::DoNotOptimize(p.defaultAction());
    }
}
BENCHMARK(PopoverRules);

void ReadoutParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HostSessionReadout::parse(kLine));
}
BENCHMARK(ReadoutParse);

}  // namespace

BENCHMARK_MAIN();
