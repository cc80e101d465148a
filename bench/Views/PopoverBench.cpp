// The menu-bar popover: building the view from a snapshot and painting its first frame at one
// pixel per point (target 30 ms), and an equal snapshot handed to an open popover (target: no
// rebuild, no repaint; the "rebuilds" counter stays 0).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostTheme.hpp"

namespace {

using namespace morlane;

// Both the view's clock and the snapshot's times derive from this constant, so elapsed and
// remaining times are the same on every run.
constexpr double kNow = 800000000;

// 0 gives a controlling session 100 s old; any other value gives a pairing code with 61 s left.
HostViewState snapshot(int which) {
    HostViewState s;
    s.setupStep = HostSetupStep::done;
    s.hasPairedPhone = true;
    s.phoneName = "Your iPhone";
    if (which == 0) {
        s.status = HostStatus::controlling;
        s.allowControl = true;
        s.session = "Direct · 60 fps · 23 ms network RTT";
        s.sessionStartedAt = kNow - 100;
    } else {
        s.status = HostStatus::pairing;
        s.pairing = HostPairingState::showingCode(std::string(600, 'x'), kNow + 61);
    }
    return s;
}

void BM_PopoverBuildAndFirstPaint(benchmark::State& state) {
    const HostViewState s = snapshot(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Built and destroyed inside the loop, so each iteration pays for a whole view, its
        // destruction included.
        HostPopoverView view(s, HostActions{}, kNow);
        const QSize size(360, view.heightForWidth(360));
        view.resize(size);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        // QImage starts with uninitialised pixels, and DrawChildren alone leaves out the widget's
        // own background, so the fill supplies it.
        image.fill(HostTheme::popoverBackground);
        view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_PopoverBuildAndFirstPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PopoverEqualSnapshot(benchmark::State& state) {
    const HostViewState s = snapshot(0);
    HostPopoverView view(s, HostActions{}, kNow);
    // Read after construction, so the first build is not counted.
    const int before = view.rebuilds();
    for (auto _ : state) view.setState(s);
    // A total over the whole run, not a mean: a single rebuild shows as 1.
    state.counters["rebuilds"] = view.rebuilds() - before;
}
BENCHMARK(BM_PopoverEqualSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Must precede QApplication, whose constructor picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    HostFonts::registered();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
