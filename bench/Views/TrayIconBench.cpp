// One frame of the tray mark: the live state with its halo, a wave and a flash, drawn into a
// square pixmap of a tray slot (22 px at one pixel per point, 44 px at two). Target: 0.1 ms.

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include "RemoteHost/Views/HostMark.hpp"

namespace {

void BM_TrayIconFrame(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    morlane::HostMarkFrame frame;
    frame.halo = 0.4375;
    frame.wave = 0.5;
    frame.flash = 0.5;
    for (auto _ : state) {
        QImage image = morlane::HostTrayIcon::image(morlane::HostMarkState::live, frame, side);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_TrayIconFrame)->Arg(22)->Arg(44)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
