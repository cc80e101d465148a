// A new snapshot applied to the open setup window (offscreen, shown, painted): one that changes
// nothing on the page (the permission poll's usual result) and one that changes a row (Screen
// Recording granted, then withdrawn), on the permissions and ready pages. Targets: p50 ≤ 2 ms,
// p99 ≤ 5 ms; the counter "pages" must stay 0 (no page view is made while the page is unchanged).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"

namespace {

using namespace morlane;

HostViewState snapshot(HostSetupStep step, bool granted) {
    HostViewState s;
    s.setupStep = step;
    s.status = HostStatus::ready;
    s.screenRecording = granted ? HostPermissionStatus::granted : HostPermissionStatus::denied;
    s.accessibility = HostPermissionStatus::granted;
    s.hasPairedPhone = step == HostSetupStep::done;
    s.displays = {{1, "Screen 0"}};
    s.selectedDisplayID = 1;
    s.screenRecordingSettingsOpened = true;
    return s;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Arg 0: 0 permissions page, 1 ready page. Arg 1: 0 unchanged snapshot, 1 a row changes.
void BM_SetupSnapshot(benchmark::State& state) {
    const bool ready = state.range(0) == 1;
    const bool changes = state.range(1) == 1;
    ManualExecutor executor;
    // On the ready page the screen-recording row flips between pass and fail while the step stays
    // done, so the page does not move; on permissions the step stays at screenRecording.
    const HostSetupStep step = ready ? HostSetupStep::done : HostSetupStep::screenRecording;
    const HostSetupPage page = ready ? HostSetupPage::ready : HostSetupPage::permissions;
    HostViewState a = snapshot(step, false);
    HostViewState b = changes ? snapshot(step, true) : a;
    if (changes && !ready) b.setupStep = HostSetupStep::screenRecording;
    HostSetupWindow window(a, page, HostActions{}, executor, true);
    window.show();
    QApplication::processEvents();
    const int pagesBefore = window.pageViewsMade();
    std::vector<double> samples;
    bool flip = false;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        window.apply(flip ? a : b);
        // The page's old widgets go, and what changed is laid out and painted.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        flip = !flip;
    }
    state.counters["p50_ms"] = percentile(samples, 0.5);
    state.counters["p99_ms"] = percentile(samples, 0.99);
    state.counters["pages"] = window.pageViewsMade() - pagesBefore;
}
BENCHMARK(BM_SetupSnapshot)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
