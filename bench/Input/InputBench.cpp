// Remote input: admission-to-post latency and throughput of the host input executor on a
// recording sink (no X server), and typing 1,024 mixed-script characters on an X display
// ($DISPLAY) beside `xdotool type --delay 0` of the same text.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Foundation/Text.hpp"
#include "Platform/Input/TextKeysyms.hpp"
#include "Platform/Input/XTestPoster.hpp"
#include "RemoteHost/Input/HostInputExecutor.hpp"
#include "RemoteHost/Input/RecordingEventSink.hpp"

namespace morlane {
namespace {

using SteadyClock = std::chrono::steady_clock;

RemoteAction moveBy(double dx) {
    RemoteAction a;
    a.action = "move";
    a.x = dx;
    a.epoch = 1;
    return a;
}

// An executor on a real posting queue whose sink notes when each event was posted.
struct Rig {
    // Holds steady_clock ticks. The sink stores it before raising `posted`, so a thread that sees
    // the new count also sees the matching time.
    std::atomic<std::int64_t> postedAt{0};
    std::atomic<std::int64_t> posted{0};
    RecordingEventSink recorder;
    SerialQueue queue{"morlane.input.post"};
    ManualExecutor main;
    // Declared last so that it is destroyed first, while the queue, the main executor and the
    // recorder it works with still exist.
    std::shared_ptr<HostInputExecutor> executor;

    Rig() {
        recorder.setCountOnly(true);
        auto sink = recorder.sink();
        // The original handler is copied before the field is replaced, because the wrapper has to
        // call it. The time is taken after it returns, so the recorder's own work is part of the
        // latency.
        auto record = sink.mouseSequence;
        sink.mouseSequence = [this, record](const std::vector<RemoteInputEventSink::MouseEvent>& events) {
            const bool ok = record(events);
            postedAt.store(SteadyClock::now().time_since_epoch().count());
            // Counts calls, not events: a sequence of several mouse events adds one. The
            // benchmarks below wait for one call per submitted action.
            posted.fetch_add(1);
            return ok;
        };
        auto driver = std::make_unique<RemoteInputDriver>(sink, [] { return true; }, RemoteInputDriver::Environment{});
        executor = HostInputExecutor::create(std::move(driver), queue, main,
                                             [] { return Clock::system().uptimeSeconds(); }, Clock::system(),
                                             [] { return true; });
        executor->configure(InputCaptureTarget{InputCaptureTarget::Style::display, Rect(0, 0, 1e9, 100), {}});
        executor->setEnabled(true);
    }
    // Returns false when the executor does not take the action, and the throughput benchmark
    // relies on that to retry. The generation is read afresh for each action, so it is the one in
    // force at that moment.
    bool submit(double dx) {
        return executor->submit(moveBy(dx), false, std::numeric_limits<double>::infinity(),
                                executor->currentGeneration(), nullptr, nullptr, nullptr);
    }
};

// Admission to posted event, one action at a time (the queue idle when each arrives).
void BM_AdmissionToPosted(benchmark::State& state) {
    Rig rig;
    std::vector<double> micros;
    for (auto _ : state) {
        // The count must be read before submitting. Read afterwards, it could already include this
        // action, and the wait below would not end.
        const auto before = rig.posted.load();
        const auto start = SteadyClock::now();
        rig.submit(1);
        while (rig.posted.load() == before) std::this_thread::yield();
        // The end is the sink's own timestamp, so the delay until this thread notices the new
        // count is left out.
        const auto end = SteadyClock::time_point(SteadyClock::duration(rig.postedAt.load()));
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        rig.main.runUntilIdle();
    }
    std::sort(micros.begin(), micros.end());
    // The rank is cut down to a whole index: of 5,000 sorted samples, 0.99 * 4,999 = 4,949.01
    // picks index 4,949. The fixed iteration count keeps the list from being empty.
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_AdmissionToPosted)->Iterations(5000)->UseRealTime();

// Actions per second through a full backlog.
void BM_ExecutorThroughput(benchmark::State& state) {
    Rig rig;
    constexpr int kBatch = 10000;
    for (auto _ : state) {
        const auto start = rig.posted.load();
        // Only an accepted action advances i. A refusal yields the processor and tries again, so
        // exactly 10,000 actions go in per pass however often the backlog is full.
        for (int i = 0; i < kBatch;) {
            if (rig.submit(1)) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
        while (rig.posted.load() - start < kBatch) std::this_thread::yield();
        rig.main.runUntilIdle();
    }
    // The rate divides all accepted actions by elapsed real time: 10 passes in 2 s would show
    // 50,000.
    state.counters["actions_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExecutorThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,024 characters from Latin, Greek, Cyrillic, CJK, Hebrew, Arabic and emoji.
std::string mixedScriptText() {
    const char* pieces[] = {"Hello ", "héllo ", "καλημέρα ", "привет ", "你好世界 ", "こんにちは ", "שלום ",
                            "مرحبا ", "✓ ", "\xF0\x9F\x98\x80 "};
    std::string text;
    // One round of the ten pieces is 54 code points. Eighteen rounds give 972 and the next nine
    // pieces add 52, so the text lands on 1,024 exactly. Changing a piece changes this sum.
    std::size_t i = 0;
    while (text::codePointCount(text) < 1024) text += pieces[i++ % std::size(pieces)];
    while (text::codePointCount(text) > 1024) {
        do text.pop_back();
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80);
        text.pop_back();
    }
    return text;
}

void BM_TypeMixedScriptOnX(benchmark::State& state) {
    std::string error;
    auto poster = XTestPoster::open("", error);
    if (!poster) {
        // SkipWithError does not leave the function, so the return is what keeps the null poster
        // from being used.
        state.SkipWithError(("needs an X display: " + error).c_str());
        return;
    }
    const auto keysyms = keysymsForText(text::toUtf16(mixedScriptText()));
    for (auto _ : state) {
        poster->type(keysyms);
        poster->flush();
        poster->restoreKeyboardMapping(0);  // a round trip: the server has taken every event
    }
    // Reports the number of keysyms typed, which need not equal the number of characters if the
    // conversion maps them differently.
    state.counters["chars"] = static_cast<double>(keysyms.size());
}
BENCHMARK(BM_TypeMixedScriptOnX)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_XdotoolTypeMixedScript(benchmark::State& state) {
    // DISPLAY is tested first, so without it no shell is started.
    if (!std::getenv("DISPLAY") || std::system("command -v xdotool >/dev/null 2>&1") != 0) {
        state.SkipWithError("needs an X display and xdotool");
        return;
    }
    // The text sits between single quotes in a shell command, so no piece may contain an
    // apostrophe. The `--` keeps xdotool from reading the text as options.
    const std::string command = "xdotool type --delay 0 -- '" + mixedScriptText() + "'";
    for (auto _ : state) {
        // Each pass starts a shell and an xdotool process, and that start-up is timed. The XTest
        // benchmark opens its connection before its loop.
        if (std::system(command.c_str()) != 0) state.SkipWithError("xdotool failed");
    }
}
BENCHMARK(BM_XdotoolTypeMixedScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace morlane

BENCHMARK_MAIN();
