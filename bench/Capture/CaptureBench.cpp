// Screen capture on X11 at 1080p60: one capture tick (shared-memory read, BT.709 NV12
// conversion, delivery bookkeeping), an idle tick, and the allocations of each. Needs an X
// display of 1920x1080 in $DISPLAY (bench/Capture/compare-ffmpeg.sh starts one); skips without.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <type_traits>
#include <vector>

#include <X11/Xlib.h>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Capture/X11CaptureStream.hpp"
#include "RemoteHost/Capture/RemoteCaptureSession.hpp"
#include "RemoteShared/Stats/StreamCounters.hpp"
#include "bench/Support/AllocationCounter.hpp"

namespace morlane {
namespace {

class NullSink final : public CaptureFrameSink {
public:
    NullSink() : counters_(false) {}
    void pushFrame(const std::shared_ptr<PixelBuffer>&, std::int64_t, double,
                   const std::optional<ExactVideoTiming>&) override {
        ++pushes;
    }
    StreamCounters* counters() override { return &counters_; }
    std::int64_t pushes = 0;
    StreamCounters counters_;
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A session on the display's first 1920x1080 rectangle, driven tick by tick on this thread.
struct Rig {
    ManualExecutor executor;
    std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
    std::shared_ptr<RemoteCaptureSession> session;
    Display* painter = nullptr;  // a second client that changes the screen between ticks
    unsigned long colour = 0;

    bool open() {
        const char* name = std::getenv("DISPLAY");
        if (!name) return false;
        painter = XOpenDisplay(name);
        if (!painter) return false;
        HostDisplay display;
        display.id = 1;
        display.name = "bench";
        display.pixelWidth = 1920;
        display.pixelHeight = 1080;
        // The real clock, so that frame timing records are made as in the host; the executor only
        // collects the timers, which never run here (the benchmark drives the ticks).
        const Clock* clock = &Clock::system();
        auto lease = std::make_shared<CaptureScopeLease>(false, [clock] { return clock->uptimeSeconds(); });
        RemoteCaptureSession::Environment e;
        e.captureQueue = &executor;
        e.main = &executor;
        e.clock = clock;
        const std::string displayName = name;
        e.makeStream = [displayName](const CaptureSource& s) { return std::make_unique<X11CaptureStream>(displayName, s); };
        session = RemoteCaptureSession::make(HostCaptureScope::wholeDisplay(display), lease, sink, StreamQuality::balanced,
                                             std::nullopt, nullptr, nullptr, e);
        bool ok = false;
        session->start([&](std::optional<CaptureError> error) { ok = !error; });
        executor.runUntilIdle();
        return ok;
    }
    ~Rig() {
        if (session) {
            session->stop();
            executor.runUntilIdle();
        }
        if (painter) XCloseDisplay(painter);
    }
    // Repaints a band across the screen and waits until the server has done it.
    void paint() {
        colour = (colour + 0x010203) & 0xffffff;
        GC gc = DefaultGC(painter, DefaultScreen(painter));
        XSetForeground(painter, gc, colour);
        XFillRectangle(painter, DefaultRootWindow(painter), gc, 0, 500, 1920, 8);
        XSync(painter, False);
    }
    std::int64_t completeFrames() {
        return sink->counters_.withLock([](StreamCounters::State& s) { return s.snapshot.captureFrames; });
    }
};

// Runs `body` once per iteration, after `prepare` (untimed; nullptr for none), and reports the
// body's wall time (p50, p95), its mean CPU time and its allocations per iteration.
template <class Prepare, class Body>
void measureEach(benchmark::State& state, Prepare prepare, Body body) {
    std::vector<double> wall, cpu;
    std::int64_t allocs = 0;
    for (auto _ : state) {
        if constexpr (!std::is_same_v<Prepare, std::nullptr_t>) {
            state.PauseTiming();
            prepare();
            state.ResumeTiming();
        }
        const auto a0 = bench::allocationCount();
        const double c0 = threadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        body();
        wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpu.push_back(threadCpuSeconds() - c0);
        allocs += bench::allocationCount() - a0;
    }
    if (wall.empty()) return;
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    auto pct = [](const std::vector<double>& v, double p) { return v[static_cast<std::size_t>(p * (v.size() - 1))]; };
    state.counters["p50_ms"] = pct(wall, 0.5) * 1e3;
    state.counters["p95_ms"] = pct(wall, 0.95) * 1e3;
    double total = 0;
    for (double c : cpu) total += c;
    state.counters["cpu_ms_per_tick"] = total / static_cast<double>(cpu.size()) * 1e3;
    state.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(wall.size());
}

// Reads of the stream, each after `paint` changed the screen (outside the timing): wall and
// CPU time and allocations per read, and how many reads gave a complete frame.
template <typename Paint>
void measureReads(benchmark::State& state, X11CaptureStream& stream, Paint paint) {
    for (int i = 0; i < 20; ++i) {
        paint();
        stream.poll();
    }
    std::int64_t complete = 0;
    measureEach(state, paint, [&] { complete += stream.poll().status == CaptureFrameStatus::complete; });
    state.counters["complete_frames"] = static_cast<double>(complete);
    stream.stop();
}

void BM_CaptureTick1080p(benchmark::State& state) {
    Rig rig;
    if (!rig.open()) {
        state.SkipWithError("no 1920x1080 X display in $DISPLAY");
        return;
    }
    for (int i = 0; i < 20; ++i) {  // warm the pool, the converter and the scaler
        rig.paint();
        rig.session->captureTick();
    }
    const auto framesBefore = rig.completeFrames();
    measureEach(state, [&] { rig.paint(); }, [&] { rig.session->captureTick(); });
    state.counters["complete_frames"] = static_cast<double>(rig.completeFrames() - framesBefore);
}
BENCHMARK(BM_CaptureTick1080p)->Iterations(300)->Unit(benchmark::kMillisecond);

// The stream alone (read and convert, no session bookkeeping): where allocations would hurt most.
void BM_StreamRead1080p(benchmark::State& state) {
    const char* name = std::getenv("DISPLAY");
    Display* painter = name ? XOpenDisplay(name) : nullptr;
    if (!painter) {
        state.SkipWithError("no X display in $DISPLAY");
        return;
    }
    X11CaptureStream stream(name, CaptureSource{CaptureSource::Kind::display, 0, 0, 1920, 1080, 0, 0});
    std::string error;
    CaptureStreamConfiguration c;
    c.width = 1920;
    c.height = 1080;
    if (!stream.start(c, error)) {
        state.SkipWithError(error.c_str());
        XCloseDisplay(painter);
        return;
    }
    unsigned long colour = 0;
    auto paint = [&] {
        colour = (colour + 0x030201) & 0xffffff;
        GC gc = DefaultGC(painter, DefaultScreen(painter));
        XSetForeground(painter, gc, colour);
        XFillRectangle(painter, DefaultRootWindow(painter), gc, 0, 520, 1920, 8);
        XSync(painter, False);
    };
    measureReads(state, stream, paint);
    XCloseDisplay(painter);
}
BENCHMARK(BM_StreamRead1080p)->Iterations(300)->Unit(benchmark::kMillisecond);

// A desktop of 20 overlapping top-level windows under a full-screen cover, as the privacy
// curtain leaves it. Argument 1: the cover is excluded, so every frame rebuilds the covered
// screen from the windows' own pixmaps; 0: the plain read of the same screen, for comparison.
void BM_ExclusionRead1080p(benchmark::State& state) {
    const bool exclude = state.range(0) != 0;
    const char* name = std::getenv("DISPLAY");
    Display* desktop = name ? XOpenDisplay(name) : nullptr;
    if (!desktop) {
        state.SkipWithError("no X display in $DISPLAY");
        return;
    }
    const Window root = DefaultRootWindow(desktop);
    std::vector<Window> windows;
    for (int i = 0; i < 20; ++i) {
        const int column = i % 5, row = i / 5;
        XSetWindowAttributes a{};
        a.background_pixel = 0x203040ul + static_cast<unsigned long>(i) * 0x0a0806ul;
        a.override_redirect = True;
        windows.push_back(XCreateWindow(desktop, root, column * 360, row * 250, 560, 400, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a));
    }
    XSetWindowAttributes a{};
    a.background_pixel = 0x050505;
    a.override_redirect = True;
    const Window cover = XCreateWindow(desktop, root, 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWBackPixel | CWOverrideRedirect, &a);
    for (const Window w : windows) XMapWindow(desktop, w);
    XMapRaised(desktop, cover);
    XSync(desktop, False);

    X11CaptureStream stream(name, CaptureSource{CaptureSource::Kind::display, 0, 0, 1920, 1080, 0, 0});
    std::string error;
    CaptureStreamConfiguration c;
    c.width = 1920;
    c.height = 1080;
    c.showsCursor = false;
    if (!stream.start(c, error) || (exclude && !stream.excludeWindows({static_cast<std::uint32_t>(cover)}))) {
        state.SkipWithError(error.empty() ? "the display cannot leave windows out" : error.c_str());
        XCloseDisplay(desktop);
        return;
    }
    // Each frame follows a change: a band drawn into one of the windows beneath the cover when
    // it is left out, into the cover itself when it is not (else the screen would not change).
    unsigned long colour = 0;
    std::size_t target = 0;
    auto paint = [&] {
        colour = (colour + 0x030201) & 0xffffff;
        target = (target + 7) % windows.size();
        GC gc = DefaultGC(desktop, DefaultScreen(desktop));
        XSetForeground(desktop, gc, colour);
        XFillRectangle(desktop, exclude ? windows[target] : cover, gc, 0, 100, 560, 8);
        XSync(desktop, False);
    };
    measureReads(state, stream, paint);
    XCloseDisplay(desktop);  // its windows go with it
}
BENCHMARK(BM_ExclusionRead1080p)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_IdleTick(benchmark::State& state) {
    Rig rig;
    if (!rig.open()) {
        state.SkipWithError("no 1920x1080 X display in $DISPLAY");
        return;
    }
    rig.session->captureTick();
    const auto framesBefore = rig.completeFrames();
    measureEach(state, nullptr, [&] { rig.session->captureTick(); });
    // A still screen reads nothing: no complete frame may appear during the idle ticks.
    state.counters["shm_reads"] = static_cast<double>(rig.completeFrames() - framesBefore);
}
BENCHMARK(BM_IdleTick)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morlane

BENCHMARK_MAIN();
