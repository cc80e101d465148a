// The watchdog helper as a process: its cost at rest while it watches a live host, and the delay
// from a host's kill to the start of its relaunch, beside a shell loop that restarts the same
// host after the same 1 s. The host is the tests' stand-in (tests/RemoteWatchdog), which keeps
// the run record as the host does.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"
#include "tests/RemoteWatchdog/WatchdogTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morlane::watchdog;
using namespace morlane::watchdog::testing;

const fs::path kBin = fs::path(MORLANE_BINARY_DIR) / "bin";

// Seconds on a processor, to the nanosecond: the first field of /proc/PID/schedstat.
double processorSeconds(pid_t pid) {
    double ns = 0;
    std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> ns;
    return ns / 1e9;
}

double residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    return 0;
}

// A temporary install with the helper and the stand-in host; ends what it started on destruction.
class Install {
public:
    Install() {
        fs::create_directories(tmp_.path() / "Example" / "bin");
        fs::create_directories(tmp_.path() / "Example" / "share" / "morlane");
        std::ofstream(tmp_.path() / "Example" / "share" / "morlane" / "Info.json")
            << R"({"identifier":"com.example.Bench"})";
        fs::copy_file(kBin / "morlane-watchdog", helper());
        fs::copy_file(kBin / "morlane-watchdog-standin", host());
        files_ = WatchdogFiles::forBundle(tmp_.path() / "data", "com.example.Bench", (tmp_.path() / "Example").string());
    }
    ~Install() {
        started_.clear();
        // Relaunched hosts are the helper's children.
        DIR* proc = ::opendir("/proc");
        while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0 && process::executablePath(pid) == host().string()) ::kill(pid, SIGKILL);
        }
        if (proc) ::closedir(proc);
    }
    fs::path host() const { return tmp_.path() / "Example" / "bin" / "morlane"; }
    fs::path helper() const { return tmp_.path() / "Example" / "bin" / "morlane-watchdog"; }

    pid_t start(const std::vector<std::string>& args) {
        started_.push_back(std::make_unique<Child>(args, std::vector<std::string>{
                                                             "XDG_DATA_HOME=" + (tmp_.path() / "data").string()}));
        return started_.back()->pid();
    }
    // The pid of the host's run record, once it is another than `old` and alive.
    pid_t waitForHost(pid_t old) const {
        pid_t found = 0;
        waitFor([&] {
            const auto r = store::readRunRecord(files_.hostFile());
            if (r && r->pid != old && process::executablePath(r->pid) == host().string()) found = r->pid;
            return found != 0;
        });
        return found;
    }
    bool ledgerWritten() const { return fs::exists(files_.ledgerFile()); }

private:
    TempFolder tmp_;
    WatchdogFiles files_;
    std::vector<std::unique_ptr<Child>> started_;
};

// The helper watching a live host for state.range(0) seconds: its processor share and memory.
void BM_HelperAtRest(benchmark::State& state) {
    for (auto _ : state) {
        Install install;
        const pid_t host = install.start({install.host().string()});
        install.waitForHost(0);
        const pid_t helper = install.start({install.helper().string()});
        if (host <= 0 || helper <= 0 || !waitFor([&] { return install.ledgerWritten(); })) {
            state.SkipWithError("the helper or the host did not start");
            return;
        }
        const double before = processorSeconds(helper);
        const double from = bootSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        const double after = processorSeconds(helper);
        const double wall = bootSeconds() - from;
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = (after - before) / wall * 100;
        state.counters["VmRSS_KiB"] = residentKiB(helper);
    }
}
BENCHMARK(BM_HelperAtRest)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// From a host's kill to its relaunch's start: `supervisor` starts the supervising process.
template <class Supervisor>
void relaunchDelay(benchmark::State& state, Supervisor supervisor) {
    for (auto _ : state) {
        Install install;
        const pid_t first = supervisor(install);
        const pid_t host = install.waitForHost(0);
        if (first <= 0 || host <= 0) {
            state.SkipWithError("the supervisor or the host did not start");
            return;
        }
        const double killedAt = bootSeconds();
        ::kill(host, SIGKILL);
        const pid_t next = install.waitForHost(host);
        if (next <= 0) {
            state.SkipWithError("no relaunch");
            return;
        }
        state.SetIterationTime(startedAt(next) - killedAt);
    }
}

void BM_RelaunchByHelper(benchmark::State& state) {
    relaunchDelay(state, [](Install& install) {
        install.start({install.host().string()});
        install.waitForHost(0);
        const pid_t helper = install.start({install.helper().string()});
        // The helper watches the host once it has judged it.
        waitFor([&] { return install.ledgerWritten(); });
        return helper;
    });
}
BENCHMARK(BM_RelaunchByHelper)->Iterations(1)->Repetitions(11)->ReportAggregatesOnly(true)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RelaunchByShellLoop(benchmark::State& state) {
    relaunchDelay(state, [](Install& install) {
        return install.start({"/bin/sh", "-c", "while :; do \"$0\"; sleep 1; done", install.host().string()});
    });
}
BENCHMARK(BM_RelaunchByShellLoop)->Iterations(1)->Repetitions(11)->ReportAggregatesOnly(true)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
