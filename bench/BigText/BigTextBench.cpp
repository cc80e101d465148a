// The screen snapshot big text takes on every poll of a mode change, beside the RandR call it
// must never use (the probing XRRGetScreenResources). Needs $DISPLAY; skips without one.

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

#include "Platform/Capture/X11Connection.hpp"
#include "RemoteHost/BigText/LiveDisplayModeSwitcher.hpp"

namespace {

std::shared_ptr<morlane::X11Connection> connection() {
    static std::shared_ptr<morlane::X11Connection> shared = morlane::X11Connection::open("");
    return shared;
}

void BM_BigTextScreenSnapshot(benchmark::State& state) {
    auto x = connection();
    if (!x) return state.SkipWithError("no $DISPLAY");
    morlane::LiveDisplayModeSwitcher switcher(x, 2);
    for (auto _ : state) benchmark::DoNotOptimize(switcher.snapshot());
}
BENCHMARK(BM_BigTextScreenSnapshot)->Unit(benchmark::kMicrosecond);

void BM_RandrResourcesCurrent(benchmark::State& state) {
    auto x = connection();
    if (!x) return state.SkipWithError("no $DISPLAY");
    for (auto _ : state) XRRFreeScreenResources(XRRGetScreenResourcesCurrent(x->display(), x->root()));
}
BENCHMARK(BM_RandrResourcesCurrent)->Unit(benchmark::kMicrosecond);

void BM_RandrResourcesProbing(benchmark::State& state) {
    auto x = connection();
    if (!x) return state.SkipWithError("no $DISPLAY");
    for (auto _ : state) XRRFreeScreenResources(XRRGetScreenResources(x->display(), x->root()));
}
BENCHMARK(BM_RandrResourcesProbing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
