// Away mode's per-event and per-tick costs: the local-input filter's ledger check for an event of
// the XTEST devices while the phone moves the pointer at 1 kHz (target: at most 2 µs per event),
// and one ticker fire of the controller while armed (target: at most 0.5 ms).

#include <benchmark/benchmark.h>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Input/OwnPostLedger.hpp"
#include "RemoteHost/Away/AwayModeController.hpp"
#include "tests/RemoteHost/Away/ArmedAwayFixture.hpp"

namespace morlane {
namespace {

void BM_LedgerClaimAtOneKilohertz(benchmark::State& state) {
    OwnPostLedger ledger;
    const auto curtain = ledger.watcher();
    const auto away = ledger.watcher();
    double now = 1000;
    for (auto _ : state) {
        // One posted move per millisecond, seen by both watchers, and a local key press that
        // matches nothing (the worst case: the whole window is searched).
        now += 0.001;
        ledger.record(OwnPostLedger::Kind::motion, 0, true, now);
        benchmark::DoNotOptimize(ledger.claim(curtain, OwnPostLedger::Kind::motion, 0, true, now));
        benchmark::DoNotOptimize(ledger.claim(away, OwnPostLedger::Kind::motion, 0, true, now));
        benchmark::DoNotOptimize(ledger.claim(away, OwnPostLedger::Kind::key, 38, true, now));
    }
}
BENCHMARK(BM_LedgerClaimAtOneKilohertz);

void BM_ControllerTickWhileArmed(benchmark::State& state) {
    ManualExecutor main;
    auto controller = AwayModeController::create(awaytesting::armedDependencies(main));
    auto host = std::make_shared<awaytesting::ArmingHost>();
    controller->setHost(host);
    controller->refresh();
    for (auto _ : state) {
        // The phone stays connected, so the machine stays armed: each step is one fire.
        main.advance(AwayModeController::tickInterval);
    }
    if (controller->phase().kind != AwayPhase::Case::armedPresent && controller->phase().kind != AwayPhase::Case::armedCovered)
        state.SkipWithError("the machine left the armed phases");
}
BENCHMARK(BM_ControllerTickWhileArmed);

}  // namespace
}  // namespace morlane

BENCHMARK_MAIN();
