// Synthetic snapshots applied to the open Settings window (offscreen, shown, painted): 10,000 per
// run, cycling through values that keep every row (switches, subtitles, the status panel's texts),
// and the same snapshots each shown by a window built afresh. Targets for the open window: p50 ≤
// 2 ms, p99 ≤ 5 ms, and the counter "widgets" 0 (no widget is made while the rows are unchanged).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "RemoteHost/Views/HostSettingsWindow.hpp"

namespace {

using namespace morlane;

constexpr int kSnapshots = 10000;

// Sixteen snapshots with the same rows and different values.
std::vector<HostViewState> snapshots() {
    std::vector<HostViewState> out;
    for (int i = 0; i < 16; ++i) {
        HostViewState s;
        s.setupStep = HostSetupStep::done;
        s.status = i % 2 ? HostStatus::viewing : HostStatus::controlling;
        s.hasPairedPhone = true;
        s.phoneName = "Your iPhone";
        s.screenRecording = HostPermissionStatus::granted;
        s.accessibility = HostPermissionStatus::granted;
        s.keepAwake = i & 1;
        s.allowControl = i & 2;
        s.chimeOnConnect = i & 4;
        s.localOnly = i & 8;
        s.curtainStatus = "Cover status " + std::to_string(i);
        s.session = "1080p · " + std::to_string(30 + i) + " fps";
        s.displays = {{1, "Screen 0"}, {2, "Screen 1"}};
        s.selectedDisplayID = 1 + (i & 1);
        s.menuBarIconShown = true;
        out.push_back(s);
    }
    return out;
}

// This thread's processor time in ms: the part of a sample the machine's other work cannot add to.
double threadMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Arg 0: 0 the open window takes each snapshot, 1 a new window for each snapshot.
void BM_SettingsSnapshot(benchmark::State& state) {
    const bool rebuild = state.range(0) == 1;
    const auto states = snapshots();
    MemoryDefaults defaults;
    HostSettingsWindow::Options options;
    options.now = 800000000;
    auto window = std::make_unique<HostSettingsWindow>(states.front(), HostActions{}, defaults, options);
    window->show();
    QApplication::processEvents();
    const int madeBefore = window->widgetsMade();
    std::vector<double> samples, processor;
    std::size_t next = 1;
    for (auto _ : state) {
        for (int i = 0; i < kSnapshots / (rebuild ? 20 : 1); ++i) {
            const HostViewState& s = states[next++ % states.size()];
            const auto start = std::chrono::steady_clock::now();
            const double startProcessor = threadMilliseconds();
            if (rebuild) {
                window = std::make_unique<HostSettingsWindow>(s, HostActions{}, defaults, options);
                window->show();
            } else {
                window->apply(s);
            }
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
            samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            processor.push_back(threadMilliseconds() - startProcessor);
        }
    }
    state.counters["p50_ms"] = percentile(samples, 0.5);
    state.counters["p99_ms"] = percentile(samples, 0.99);
    state.counters["cpu_p50_ms"] = percentile(processor, 0.5);
    state.counters["cpu_p99_ms"] = percentile(processor, 0.99);
    state.counters["widgets"] = rebuild ? -1 : window->widgetsMade() - madeBefore;
}
BENCHMARK(BM_SettingsSnapshot)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
