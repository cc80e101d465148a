// The cost of one heartbeat: the run record encoded and written into its folder (a temporary file,
// then a rename), as the reporter's writer queue does it every 10 s (every 1 s under the curtain).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

namespace {

using morlane::watchdog::HostRunRecord;

void BM_HeartbeatWrite(benchmark::State& state) {
    char pattern[] = "/tmp/morlane-heartbeat-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path root = pattern;
    const auto file = root / "Watchdog" / "0123456789abcdef" / "host.json";
    HostRunRecord record;
    record.pid = ::getpid();
    record.launchID = "3216B3A0-AD6D-46C9-8AC3-AC1EC7F0C11F";
    record.bootSession = "e34ebcdc-64ef-439a-8b5a-04a21fb136b8";
    record.executablePath = "/opt/morlane/bin/morlane";
    record.startedAt = 1'765'000'000;
    record.heartbeatAt = record.startedAt;
    for (auto _ : state) {
        record.heartbeatAt += 10;
        record.heartbeatUptime += 10;
        if (!morlane::watchdog::store::write(record, file)) state.SkipWithError("write failed");
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_HeartbeatWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
