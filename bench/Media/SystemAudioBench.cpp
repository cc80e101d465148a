// System audio: the device's submission and delivery, the PCM converter per 10 ms buffer with
// its allocations, and (with a PulseAudio server reachable) the capture-to-submit latency of the
// monitor source beside `parec --latency-msec=10 -v` on the same monitor.
//
//   scripts/with-services build/bench/Media/morlane_system_audio_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/InlineExecutor.hpp"
#include "RemoteHost/Capture/SystemAudioStream.hpp"
#include "RemoteShared/Media/SessionAudioDevice.hpp"
#include "RemoteShared/Media/SystemAudioPCMConverter.hpp"
#include "bench/Support/AllocationCounter.hpp"

namespace {

using namespace morlane;

// Measures system audio in three stages: submission into the device, conversion of sample buffers
// into packets, and the delay from capture to submission on a live server. The two device benches
// share readyDevice() and differ in the executor given to the device, which decides whether
// deliveries run inside the timed region. The transport accepts whatever it is handed and does
// nothing with it, so the device's own work dominates. The last bench puts a recording peer behind
// a real stream, and a mutex guards its list because the bench thread reads it too.
class NullTransport final : public webrtc::AudioTransport {
public:
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                    uint32_t&) override {
        return 0;
    }
    int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*, int64_t*) override {
        out = 0;
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

// Keeps the queued deliveries until the bench runs them.
class HeldExecutor final : public Executor {
public:
    void post(Task task) override { tasks.push_back(std::move(task)); }
    // The delay is ignored: the task joins the same queue and runs at the next run(). The returned
    // handle is a default one, not tied to the queued task.
    TimerHandle postAfter(std::chrono::nanoseconds, Task task) override {
        post(std::move(task));
        return {};
    }
    bool isCurrent() const override { return true; }
    // Runs the tasks in posting order and empties the list afterwards. A task must not post back
    // here while it runs, since growing the vector could invalidate the loop's iterators.
    void run() {
        for (auto& t : tasks) t();
        tasks.clear();
    }
    std::vector<Task> tasks;
};

// Brings a device to the state in which it takes submissions: callback registered, recording
// started, consent given, and only then a capture begun. The epoch returned through the parameter
// must go with each submitPCM call. Executor and transport are passed by address, so callers
// declare them before the device and they are destroyed after it.
rtc::scoped_refptr<SessionAudioDevice> readyDevice(Executor& executor, NullTransport& transport, std::uint64_t& epoch) {
    auto device = SessionAudioDevice::make({&executor, nullptr});
    device->RegisterAudioCallback(&transport);
    device->StartRecording();
    device->setConsent(true);
    epoch = device->beginCapture();
    return device;
}

// The capture queue's cost of one accepted 10 ms submission (delivery excluded).
void BM_SubmitPCM(benchmark::State& state) {
    HeldExecutor executor;
    NullTransport transport;
    std::uint64_t epoch = 0;
    auto device = readyDevice(executor, transport, epoch);
    // 10 ms of 48 kHz stereo 16-bit audio: 480 frames times 2 channels times 2 bytes is 1920.
    std::vector<std::uint8_t> pcm(1920, 1);
    std::uint64_t hostTime = 1'000'000'000;
    int inQueue = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->submitPCM(pcm, epoch, hostTime));
        // Host time is in nanoseconds, so this moves it on by the 10 ms that one buffer lasts.
        hostTime += 10'000'000;
        // Draining after ten submissions keeps the queue short, and pausing the timer keeps the
        // cost of delivery out of the result.
        if (++inQueue == 10) {
            state.PauseTiming();
            executor.run();
            inQueue = 0;
            state.ResumeTiming();
        }
    }
    // Runs what the last incomplete group of ten left behind, for example 5 deliveries after 25
    // iterations, while the device is still active.
    executor.run();
    device->Terminate();
}
BENCHMARK(BM_SubmitPCM);

// Submission and delivery to the engine's transport together, per 10 ms.
void BM_SubmitAndDeliver(benchmark::State& state) {
    InlineExecutor executor;
    NullTransport transport;
    std::uint64_t epoch = 0;
    auto device = readyDevice(executor, transport, epoch);
    std::vector<std::uint8_t> pcm(1920, 1);
    std::uint64_t hostTime = 1'000'000'000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->submitPCM(pcm, epoch, hostTime));
        hostTime += 10'000'000;
    }
    device->Terminate();
}
BENCHMARK(BM_SubmitAndDeliver);

// One 10 ms buffer through the converter, in steady state; allocations per buffer as a counter.
void convert(benchmark::State& state, double rate, int channels, AudioSampleFormat format) {
    // A hundredth of a second: 480 frames at 48000 Hz, 441 at 44100 Hz.
    const auto frames = static_cast<std::size_t>(rate / 100);
    std::vector<std::uint8_t> bytes(frames * static_cast<std::size_t>(channels) * AudioSampleBuffer::bytesPerSample(format));
    // The multiplier is odd, so the bytes pass through all 256 values before the pattern repeats.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    // Arbitrary bytes read as floats could be NaN or huge, so the float case gets a half-amplitude
    // sine instead. The memcpy writes each float into the byte vector without an aliasing cast.
    if (format == AudioSampleFormat::f32) {
        for (std::size_t i = 0; i < bytes.size() / 4; ++i) {
            const float v = 0.5f * std::sin(static_cast<float>(i) * 0.13f);
            std::memcpy(bytes.data() + i * 4, &v, 4);
        }
    }
    SystemAudioPCMConverter converter;
    AudioSampleBuffer buffer;
    buffer.sampleRate = rate;
    buffer.channels = channels;
    buffer.format = format;
    buffer.frames = frames;
    buffer.data = bytes;
    // Seconds, moved on by 0.01 per buffer. The measured loop continues where the warm-up stops,
    // at about 100.2, so the converter sees one unbroken timeline.
    double pts = 100.0;
    for (int i = 0; i < 20; ++i, pts += 0.01) {  // warm-up: the converter and its buffers are made
        buffer.presentationTime = pts;
        converter.packets(buffer);
    }
    // Read after the warm-up, so one-time setup allocations do not raise the per-buffer average.
    const auto before = bench::allocationCount();
    std::int64_t packets = 0;
    for (auto _ : state) {
        buffer.presentationTime = pts;
        pts += 0.01;
        packets += static_cast<std::int64_t>(converter.packets(buffer).size());
    }
    state.counters["allocs_per_buffer"] =
        static_cast<double>(bench::allocationCount() - before) / static_cast<double>(state.iterations());
    state.counters["packets_per_buffer"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}
void BM_Convert48kStereoS16(benchmark::State& state) { convert(state, 48000, 2, AudioSampleFormat::s16); }
void BM_Convert44kMonoFloat(benchmark::State& state) { convert(state, 44100, 1, AudioSampleFormat::f32); }
BENCHMARK(BM_Convert48kStereoS16);
BENCHMARK(BM_Convert44kMonoFloat);

// Records when each packet was submitted against its capture time.
class LatencyPeer final : public SystemAudioPeer {
public:
    bool systemAudioConsent() const override { return true; }
    // A constant epoch is enough, because submitSystemAudio() ignores the one it is passed.
    std::uint64_t beginSystemAudioCapture() override { return 1; }
    void endSystemAudioCapture(std::uint64_t) override {}
    bool submitSystemAudio(const SystemAudioPacket& packet, std::uint64_t) override {
        // The clock is read before the lock is taken, so waiting for the mutex does not count as
        // latency. Both times are nanoseconds, and dividing by 1e6 gives milliseconds.
        const auto now = static_cast<double>(Clock::system().uptime().count());
        std::lock_guard hold(lock);
        latenciesMs.push_back((now - static_cast<double>(packet.hostTime)) / 1e6);
        return true;
    }
    std::mutex lock;
    std::vector<double> latenciesMs;
};

// Works on a copy, so the caller's list keeps its order. The rank is rounded down: for ten values
// and p = 0.95, 0.95 * 9 = 8.55 picks index 8. An empty list gives NaN, which cannot be mistaken
// for a zero latency.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Capture-to-submit over 6 s of a tone on the default sink; beside it parec's own latency reports
// on the same monitor. The first 2 s (the server settling its latency) are left out of both.
void BM_CaptureToSubmit(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("needs a PulseAudio server (scripts/with-services)");
        return;
    }
    for (auto _ : state) {
        const std::string tone = "/tmp/morlane-bench-tone.wav";
        // Ten seconds of tone outlast the 2 s of settling and the 6 s of measuring. The player's
        // process id is saved so that the remainder can be cut off.
        std::system(("sox -n -r 48000 -c 2 -b 16 " + tone + " synth 10 sine 1000 vol 0.5").c_str());
        std::system(("paplay --latency-msec=20 " + tone + " & echo $! > /tmp/morlane-bench-paplay.pid").c_str());
        // The verbose reports go to stderr, which is kept in a file, while the recorded audio is
        // discarded. The background subshell lets std::system return at once.
        std::system("(timeout 8 parec -v --latency-msec=10 -d @DEFAULT_MONITOR@ >/dev/null 2>/tmp/morlane-bench-parec.txt &)");
        auto peer = std::make_shared<LatencyPeer>();
        SystemAudioStream stream(peer);
        // A true result from start() means failure.
        if (stream.start()) {
            state.SkipWithError("no PulseAudio");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        {
            // The stream may be submitting from another thread at this moment, so the list is
            // cleared under its lock.
            std::lock_guard hold(peer->lock);
            peer->latenciesMs.clear();
        }
        std::this_thread::sleep_for(std::chrono::seconds(6));
        stream.stop();
        std::system("kill $(cat /tmp/morlane-bench-paplay.pid) 2>/dev/null; sleep 0.2");
        std::vector<double> parec;
        if (FILE* f = std::fopen("/tmp/morlane-bench-parec.txt", "r")) {
            std::string text;
            char chunk[4096];
            while (std::size_t n = std::fread(chunk, 1, sizeof chunk, f)) text.append(chunk, n);
            std::fclose(f);
            // Looks for the marker anywhere in the text, so reports need not start on a new line.
            // "Time: 2.500 sec; Latency: 12000 usec." yields 12 ms, while a report at 1.9 sec is
            // dropped as settling time.
            for (std::size_t at = 0; (at = text.find("Time: ", at)) != std::string::npos; ++at) {
                double seconds = 0;
                double usec = 0;
                if (std::sscanf(text.c_str() + at, "Time: %lf sec; Latency: %lf usec.", &seconds, &usec) == 2 &&
                    seconds >= 2.0) {
                    parec.push_back(usec / 1000);
                }
            }
        }
        std::lock_guard hold(peer->lock);
        state.counters["packets"] = static_cast<double>(peer->latenciesMs.size());
        state.counters["p50_ms"] = percentile(peer->latenciesMs, 0.5);
        state.counters["p95_ms"] = percentile(peer->latenciesMs, 0.95);
        state.counters["parec_p50_ms"] = percentile(parec, 0.5);
        state.counters["parec_p95_ms"] = percentile(parec, 0.95);
        std::remove(tone.c_str());
    }
}
// One iteration already takes over 8 s, and a further one would overwrite the counters of the
// first.
BENCHMARK(BM_CaptureToSubmit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
