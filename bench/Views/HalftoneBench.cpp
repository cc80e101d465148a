// The halftone art: one frame of the popover strip (scene, dots and fill; 360 × 96 points at
// cell 2, about 8,640 cells, a live mood with two tap rings) at one and two pixels per point,
// the 250,000-cell worst case, and the dot fill alone against two peers: one path per colour
// (three fills) and one ellipse per dot. Targets: 2 ms at scale 1, 5 ms at scale 2, 40 ms for
// the worst case; p95 over repetitions, on one core (run under `taskset -c N`). Heap
// allocations per frame after the first (target: none) are counted by the binary's counting C
// allocator, which sees Qt's own allocations as well as operator new.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <vector>

#include "RemoteShared/Views/Halftone.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"
#include "bench/Support/MallocCounter.hpp"

namespace {

using namespace morlane;

HalftoneStyle stripStyle() {
    return {.cell = 2, .dotScale = 1.1, .dust = 0, .bone = QColor(237, 232, 223), .ember = QColor(255, 91, 31),
            .emberMid = QColor(247, 166, 128)};
}

std::vector<HalftoneRipple> taps() {
    auto tap = [](QPointF c, double date) {
        return HalftoneRipple{.center = c, .date = date, .strength = 1.1, .speed = 220, .width = 16, .life = 0.9, .ember = 0.9, .push = 4};
    };
    return {tap({120, 40}, -0.2), tap({260, 50}, -0.6)};
}

double p95(const std::vector<double>& v) {
    std::vector<double> s(v);
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(s.size())))];
}

void withAllocations(benchmark::State& state, std::int64_t before) {
    const auto after = bench::mallocCount();
    state.counters["allocs/frame"] = benchmark::Counter(
        after < 0 ? -1.0 : static_cast<double>(after - before) / static_cast<double>(state.iterations()));
}

// Whole frames through draw() onto the painter of a widget-like canvas (the painter itself is
// the caller's and made once): the scene paints, the dots are found and filled, the frame is
// drawn. The first frame, which sizes the buffers, comes before the count.
void frames(benchmark::State& state, const QSizeF size, const HalftoneScene& scene, const std::vector<HalftoneRipple>& ripples) {
    const int scale = static_cast<int>(state.range(0));
    QImage canvas(static_cast<int>(size.width()) * scale, static_cast<int>(size.height()) * scale, QImage::Format_ARGB32_Premultiplied);
    canvas.setDevicePixelRatio(scale);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    HalftoneRenderer renderer;
    double time = 0;
    renderer.draw(painter, size, time, 0, stripStyle(), ripples, scene);
    const auto before = bench::mallocCount();
    for (auto _ : state) {
        time += 1.0 / 30;
        renderer.draw(painter, size, time, 0, stripStyle(), ripples, scene);
    }
    withAllocations(state, before);
}

void BM_StripFrame(benchmark::State& state) {
    frames(state, {360, 96}, HostArtScene::popoverStrip(HostArtMood::live).draw(), taps());
}
BENCHMARK(BM_StripFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(10)->ComputeStatistics("p95", p95);

// The setup rail at its window's size, the hand touching the pointer (every kind of stroke,
// fill, shading and spot the canvas has).
void BM_RailFrame(benchmark::State& state) {
    frames(state, {280, 200}, HostArtScene::setupRail(3, true).draw(), {});
}
BENCHMARK(BM_RailFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("p95", p95);

// The renderer's own share of a frame, after the scene: dots and the coverage fill.
void BM_DotsAndFill(benchmark::State& state) {
    const int scale = static_cast<int>(state.range(0));
    QImage canvas(360 * scale, 96 * scale, QImage::Format_ARGB32_Premultiplied);
    HalftoneRenderer renderer;
    renderer.layers({360, 96}, stripStyle(), 0.3, HostArtScene::popoverStrip(HostArtMood::live).draw());
    const auto ripples = taps();
    renderer.fill(canvas, scale, renderer.dots(0.3, 0, stripStyle(), ripples), stripStyle());
    const auto before = bench::mallocCount();
    for (auto _ : state) {
        canvas.fill(Qt::transparent);
        renderer.fill(canvas, scale, renderer.dots(0.3, 0, stripStyle(), ripples), stripStyle());
        benchmark::DoNotOptimize(canvas.constBits());
    }
    withAllocations(state, before);
}
BENCHMARK(BM_DotsAndFill)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// 1000 × 1000 points at cell 2: the largest grid that draws, its every cell lit.
void BM_WorstCase(benchmark::State& state) {
    QImage canvas(1000, 1000, QImage::Format_ARGB32_Premultiplied);
    HalftoneRenderer renderer;
    const HalftoneScene scene = [](HalftoneLayers& layers, double time) {
        HostArtScenes::strip(layers, time, HostArtMood::live);
        layers.boneImage.fill(180);
    };
    const auto ripples = taps();
    QPainter painter(&canvas);
    renderer.draw(painter, {1000, 1000}, 0, 0, stripStyle(), ripples, scene);
    const auto before = bench::mallocCount();
    for (auto _ : state) renderer.draw(painter, {1000, 1000}, 0.3, 0, stripStyle(), ripples, scene);
    withAllocations(state, before);
    painter.end();
    state.counters["dots"] = static_cast<double>(renderer.dots(0.3, 0, stripStyle(), ripples).size());
}
BENCHMARK(BM_WorstCase)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("p95", p95);

// The peers: the same dots filled with one path per colour, and with one ellipse per dot.
void BM_PathPeer(benchmark::State& state) {
    const int scale = static_cast<int>(state.range(0));
    QImage canvas(360 * scale, 96 * scale, QImage::Format_ARGB32_Premultiplied);
    HalftoneRenderer renderer;
    renderer.layers({360, 96}, stripStyle(), 0.3, HostArtScene::popoverStrip(HostArtMood::live).draw());
    const auto dots = renderer.dots(0.3, 0, stripStyle(), taps());
    const auto before = bench::mallocCount();
    for (auto _ : state) {
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        painter.scale(scale, scale);
        HalftoneRenderer::fillWithPaths(painter, dots, stripStyle());
    }
    withAllocations(state, before);
}
BENCHMARK(BM_PathPeer)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_EllipsePeer(benchmark::State& state) {
    const int scale = static_cast<int>(state.range(0));
    QImage canvas(360 * scale, 96 * scale, QImage::Format_ARGB32_Premultiplied);
    HalftoneRenderer renderer;
    renderer.layers({360, 96}, stripStyle(), 0.3, HostArtScene::popoverStrip(HostArtMood::live).draw());
    const auto dots = renderer.dots(0.3, 0, stripStyle(), taps());
    const auto style = stripStyle();
    const QColor* colours[3] = {&style.bone, &style.emberMid, &style.ember};
    for (auto _ : state) {
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(scale, scale);
        painter.setPen(Qt::NoPen);
        for (int g = 0; g < 3; ++g) {
            painter.setBrush(*colours[g]);
            for (const auto& d : dots)
                if (d.group == g) painter.drawEllipse(QPointF(d.x, d.y), d.r, d.r);
        }
    }
}
BENCHMARK(BM_EllipsePeer)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
