// One media session's signalling costs: creating the host's offer (from offer() to the offer
// signal on main) and applying the viewer's answer (from receive() to the description being
// ready), and the process's resident memory with one idle host session.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"

using namespace morlane;

namespace {

// Lends its executor and defaults to every peer by address, so it has to outlive them. The
// benchmarks ensure this by creating the peers inside the loop and the Bench outside it.
struct Bench {
    ManualExecutor main;
    MemoryDefaults defaults;

    PeerMedia::Environment environment() {
        PeerMedia::Environment e;
        e.main = &main;
        e.defaults = &defaults;
        e.allowLoopback = true;
        return e;
    }

    std::shared_ptr<PeerMedia> make(bool host) {
        PeerMedia::Options o;
        o.isHost = host;
        o.fileChannel = true;
        o.hevc = false;
        o.hevc444 = false;
        return PeerMedia::make(o, environment());
    }

    // Runs main's tasks on the calling thread until `done` holds or 20 s have passed, and does not
    // report which. The 50 µs sleep happens only when no task was waiting. It leaves other threads
    // time to post, and it also limits how finely the timed sections can resolve.
    void pump(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (main.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
};

// The file gives sizes in pages, total first and resident second. With 4,096-byte pages, 25,600
// resident pages make 100 MiB. If the file cannot be read, the result is 0.
double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_OfferCreation(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        auto host = bench.make(true);
        std::optional<MediaSignal> offer;
        // Installed before offer() so that the signal cannot be missed. Signals of other kinds are
        // ignored.
        host->onSignal = [&](const MediaSignal& s) {
            if (s.kind == "offer") offer = s;
        };
        // The clock starts after the host is built, so construction is not part of the figure.
        const auto start = std::chrono::steady_clock::now();
        host->offer();
        bench.pump([&] { return offer.has_value(); });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        host->close();
        // Tasks left over from closing run now, while `offer` and the host still exist, and do not
        // spill into the next pass.
        bench.main.runUntilIdle();
    }
}
BENCHMARK(BM_OfferCreation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AnswerApplication(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        auto host = bench.make(true);
        auto viewer = bench.make(false);
        std::optional<MediaSignal> answer;
        host->onSignal = [&](const MediaSignal& s) {
            if (s.kind == "offer") viewer->receive(s);
        };
        // The answer is kept instead of being forwarded, so that the host receives it only once
        // the clock is running. Only the offer and the answer ever pass between the two ends.
        viewer->onSignal = [&](const MediaSignal& s) {
            if (s.kind == "answer") answer = s;
        };
        host->offer();
        bench.pump([&] { return answer.has_value(); });
        const auto start = std::chrono::steady_clock::now();
        host->receive(*answer);
        bench.pump([&] { return host->remoteDescriptionReady(); });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        host->close();
        viewer->close();
        bench.main.runUntilIdle();
    }
}
BENCHMARK(BM_AnswerApplication)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Resident memory of the process before and with one connected, idle host session (the viewer
// end lives in the same process and is counted too; its share is reported separately).
void BM_IdleSessionResidentMemory(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        // Warm the process-wide parts (threads, SSL, field trials) outside the measurement.
        bench.make(true)->close();
        bench.main.runUntilIdle();
        const double before = residentMiB();
        auto host = bench.make(true);
        // Read straight after construction, before main has run any task for this host.
        const double hostOnly = residentMiB();
        auto viewer = bench.make(false);
        bool connected = false;
        // Here every kind of signal is passed on in both directions, because the two ends must
        // really connect.
        host->onSignal = [&](const MediaSignal& s) { viewer->receive(s); };
        viewer->onSignal = [&](const MediaSignal& s) { host->receive(s); };
        // Once set, the flag stays set, so a later change of state does not undo it.
        host->onState = [&](const std::string& w) { connected = connected || w == "connected"; };
        host->offer();
        bench.pump([&] { return connected; });
        // Gives the connection time to settle. Main runs nothing during the sleep, so tasks posted
        // meanwhile wait for the drain below, ahead of the reading.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        bench.main.runUntilIdle();
        const double with = residentMiB();
        state.counters["rss_before_MiB"] = before;
        state.counters["host_built_MiB"] = hostOnly - before;
        // With readings of 40, 46 and 70 MiB, the host alone shows 6 and the pair 30. The
        // remaining 24 cover the viewer and the connecting of both ends.
        state.counters["connected_pair_MiB"] = with - before;
        state.counters["rss_total_MiB"] = with;
        host->close();
        viewer->close();
        bench.main.runUntilIdle();
    }
}
// One pass only: the counters are assigned, not summed, and memory kept by the allocator after a
// first pass would raise the next `before`.
BENCHMARK(BM_IdleSessionResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
