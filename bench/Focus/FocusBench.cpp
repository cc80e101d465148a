// Focus and pointer telemetry: the telemetry tick when nothing changed (with its allocations),
// the cursor shape classification on a new cursor, the accessibility facade's calls, and the
// broker's deadline against a frozen application. The X and accessibility parts need $DISPLAY
// and an accessibility bus with the focus fixture (bench/Focus/run.sh sets them up); they skip
// without.

#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "Foundation/Clock.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Accessibility/AtspiAccessibility.hpp"
#include "Platform/Pointer/X11Pointer.hpp"
#include "RemoteHost/Focus/HostAXBroker.hpp"
#include "RemoteHost/Focus/HostPointerTelemetry.hpp"
#include "bench/Support/AllocationCounter.hpp"

namespace morlane {
namespace {

double uptime() { return Clock::system().uptimeSeconds(); }

// One telemetry tick with a resting cursor: position read, no shape sample due, no sample due.
// With $DISPLAY the position is the live XQueryPointer round trip.
void BM_TelemetryTickUnchanged(benchmark::State& state) {
    ManualExecutor main;
    std::unique_ptr<X11Pointer> pointer = std::getenv("DISPLAY") ? X11Pointer::open("") : nullptr;
    if (state.range(0) == 1 && !pointer) {
        state.SkipWithError("no X display");
        return;
    }
    MemoryDefaults defaults;
    double now = 100;
    std::function<std::optional<Point>()> position = [] { return std::optional<Point>(Point{10, 20}); };
    if (state.range(0) == 1) {
        position = [&]() -> std::optional<Point> {
            auto p = pointer->position();
            if (!p) return std::nullopt;
            return Point{p->first, p->second};
        };
    }
    auto telemetry = std::make_shared<HostPointerTelemetry>(
        main, HostPointerTelemetry::Sources{position, nullptr, [&] { return now; }}, defaults);
    std::int64_t sent = 0;
    telemetry->send = [&](const RemoteAction&) { return ++sent > 0; };
    telemetry->begin(Rect(0, 0, 1920, 1080), 1);
    telemetry->phoneHeartbeat(PointerSync{}, 1, now);
    telemetry->tick();  // the first sample
    const auto before = bench::allocationCount();
    std::int64_t ticks = 0;
    for (auto _ : state) {
        now += 0.0001;  // well inside the 0.25 s repeat
        if (now > 100.2) {
            state.PauseTiming();
            now = 100.0001;
            telemetry->phoneHeartbeat(PointerSync{}, 1, now);
            telemetry->tick();
            state.ResumeTiming();
        }
        telemetry->tick();
        ++ticks;
    }
    state.counters["allocs/tick"] = double(bench::allocationCount() - before) / double(std::max<std::int64_t>(ticks, 1));
}
BENCHMARK(BM_TelemetryTickUnchanged)->Arg(0)->Arg(1)->ArgName("liveX");

// Classifying a new cursor (a new serial): fingerprint and comparison with the theme's references.
void BM_ShapeClassificationOnNewSerial(benchmark::State& state) {
    auto pointer = std::getenv("DISPLAY") ? X11Pointer::open("") : nullptr;
    if (!pointer) {
        state.SkipWithError("no X display");
        return;
    }
    auto image = pointer->themeCursor("xterm");
    if (!image) {
        state.SkipWithError("no cursor theme");
        return;
    }
    const auto references =
        CursorShapeClassifier::standardReferences([&](const std::string& name) { return pointer->themeCursor(name); });
    for (auto _ : state) {
        auto f = CursorFingerprint::make(*image);
        benchmark::DoNotOptimize(CursorShapeClassifier::classify(*f, references));
    }
    state.counters["references"] = double(references.size());
}
BENCHMARK(BM_ShapeClassificationOnNewSerial)->Unit(benchmark::kMicrosecond);

// The facade's calls against the fixture's focused entry (compare: run.sh times pyatspi).
std::unique_ptr<AtspiAccessibility>& facade() {
    static std::unique_ptr<AtspiAccessibility> ax =
        std::getenv("AT_SPI_BUS_ADDRESS") ? AtspiAccessibility::connect(1.0) : nullptr;
    return ax;
}
const AXTimeoutSource kTimeout = [] { return std::optional<float>(0.12f); };

void BM_FacadeCall(benchmark::State& state) {
    auto& ax = facade();
    const auto focused = ax ? ax->focusedElement(std::nullopt, kTimeout).value : std::nullopt;
    if (!focused) {
        state.SkipWithError("no accessibility bus with a focused fixture");
        return;
    }
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0: benchmark::DoNotOptimize(ax->atspiRole(*focused, kTimeout)); break;
        case 1: benchmark::DoNotOptimize(ax->states(*focused, kTimeout)); break;
        case 2: benchmark::DoNotOptimize(ax->frame(*focused, kTimeout)); break;
        case 3: benchmark::DoNotOptimize(ax->focusedElement(std::nullopt, kTimeout)); break;
        }
    }
}
BENCHMARK(BM_FacadeCall)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("role|states|extents|focused")->Unit(benchmark::kMicrosecond);

// The broker against a frozen application ($MORLANE_FROZEN_PID is stopped for the run): every
// job's reply must come by its deadline + 10 ms; a second job is refused while the lane is held.
void BM_BrokerDeadlineFrozen(benchmark::State& state) {
    auto& ax = facade();
    const char* frozen = std::getenv("MORLANE_FROZEN_PID");
    const auto focused = ax ? ax->focusedElement(std::nullopt, kTimeout).value : std::nullopt;
    if (!focused || !frozen) {
        state.SkipWithError("no frozen fixture");
        return;
    }
    const pid_t pid = std::atoi(frozen);
    SerialQueue jobs("morlane.ax-bench");
    SerialQueue timers("morlane.ax-bench.timers");
    HostAXBroker broker(jobs, timers, uptime);
    kill(pid, SIGSTOP);
    const double budget = 0.02;
    std::int64_t trials = 0, late = 0, refusedWhileHeld = 0, admittedWhileHeld = 0;
    double worst = 0;
    for (auto _ : state) {
        const double start = uptime();
        HostAXWaiter waiter;
        std::optional<int> reply;
        double repliedAt = 0;
        broker.run<int>(
            budget, 0,
            [&](HostAXBudget& b) -> std::optional<int> {
                const AXTimeoutSource t = [&b] { return b.nextCallTimeout(); };
                return ax->frame(*focused, t).value ? 1 : 0;
            },
            [&](std::optional<int> v) {
                repliedAt = uptime();
                reply = v;
                waiter.signal();
            });
        // The first job is in its call to the frozen application: a second one is refused.
        auto second = broker.runAndWait<int>(0.02, 0, [](HostAXBudget&) -> std::optional<int> { return 1; });
        second ? ++admittedWhileHeld : ++refusedWhileHeld;
        waiter.wait();
        const double over = repliedAt - start - budget;
        worst = std::max(worst, over);
        if (over > 0.010 || reply) ++late;
        while (broker.laneTaken()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++trials;
    }
    kill(pid, SIGCONT);
    state.counters["trials"] = double(trials);
    state.counters["late"] = double(late);
    state.counters["worst_over_ms"] = worst * 1000;
    state.counters["refused_while_held"] = double(refusedWhileHeld);
    state.counters["admitted_while_held"] = double(admittedWhileHeld);
}
BENCHMARK(BM_BrokerDeadlineFrozen)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morlane

BENCHMARK_MAIN();
