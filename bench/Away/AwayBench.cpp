// Away mode's per-event and per-tick costs: the local-input filter's ledger check for an event of
// the XTEST devices while the phone moves the pointer at 1 kHz (target: at most 2 µs per event),
// and one ticker fire of the controller while armed (target: at most 0.5 ms).

#include <benchmark/benchmark.h>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Input/OwnPostLedger.hpp"
#include "RemoteHost/Away/AwayModeController.hpp"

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

struct Locker final : HostScreenLocking {
    bool requestLock() override { return true; }
    bool isLocked() override { return false; }
};
struct Monitor final : AwayInputMonitoring {
    bool running = false;
    bool isRunning() const override { return running; }
    void start(std::function<void()>) override { running = true; }
    void stop() override { running = false; }
};
struct Host final : AwayModeHost {
    AwayConditions awayConditions() override {
        AwayConditions c;
        c.enabled = c.sharingWanted = c.sharingActive = c.accessibility = c.phoneConnected = c.recoveryRunning = true;
        return c;
    }
    void awayStateChanged() override {}
    void awayWillRequestLock() override {}
    void awayLog(const std::string&) override {}
};

void BM_ControllerTickWhileArmed(benchmark::State& state) {
    ManualExecutor main;
    AwayModeController::Dependencies d;
    d.locker = std::make_shared<Locker>();
    d.power = [] { return HostPowerSnapshot{}; };
    d.isManaged = [] { return false; };
    d.inputMonitor = std::make_shared<Monitor>();
    d.ticker = std::make_shared<ExecutorAwayTicker>(main);
    d.now = [&main] { return std::chrono::duration<double>(main.now()).count(); };
    d.wallClock = [] { return std::chrono::system_clock::now(); };
    auto controller = AwayModeController::create(d);
    auto host = std::make_shared<Host>();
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
