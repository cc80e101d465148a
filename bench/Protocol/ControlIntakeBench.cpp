// Control intake on one core: size check, parse, envelope checks, decode and validate() of a
// typical "moveTo" input packet (about 300 bytes, with send timing) and of a "capture" report carrying a full
// host stream summary, each beside nlohmann's parse alone of the same bytes.
// Targets for "moveTo": p99 at most 25 us and at least 40,000 packets/s. The per-packet
// percentiles are reported as the counters p50_us and p99_us.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Protocol/ControlIntake.hpp"

namespace {

// Measures the path from a control packet's raw text to an accepted message, for a small input
// packet and a large capture report. Both packets embed the session string that the intake is
// created and reset with, so they belong to its session. One runner times the full intake and the
// other a bare JSON parse of the same text, so the gap between them shows what checking and
// decoding add. The packet and its sequence number stay the same on each pass, so the intake is
// reset first and starts from the same state.
const std::string kSession = "3f2a9c41d07e4b18a6c5e2f90b7d3146a8e1c05b92f64d7e3a0b8c1d5e6f7a29";

// The raw strings are split inside the session value: the first ends with its opening quote and
// the second begins with its closing one. Both quotes must survive an edit, or the packet is no
// longer valid JSON.
std::string moveToPacket() {
    return R"({"version":1,"session":")" + kSession +
           R"(","sequence":48213,"action":{"action":"moveTo","x":812.5,"y":403.25,"text":"","key":"","modifiers":[],"epoch":17},"inputTiming":{"sendHostMs":81234567.125,"uncertaintyMs":1.5}})";
}

// The line breaks and indentation lie between JSON tokens, so they are legal, but they count
// towards the packet's size and are scanned by both parsers. captureRegion, ladder and busy appear
// twice with equal values, once in hostStream and once in the action. The five arrays in
// frameRecords have four entries each.
std::string capturePacket() {
    return R"({"version":1,"session":")" + kSession + R"(","sequence":48214,"action":{"action":"capture","liveViewOnly":false,"x":0,"y":0,"text":"","key":"","modifiers":[],"epoch":17,"streamQuality":"sharp","pointerLocatorSupported":true,"features":["audio.listen.1","clipboard.sync.1","input.causal.1","ladder.1","vitals.1"],"hostState":"Sharing","hostStream":{
        "captureFPS":59.8,"captureLatencyMs":4.2,"captureGapP90Ms":17.1,"captureGapMaxMs":33.9,"pushSkipped":0,
        "droppedBeforeEncode":1,"encodedFPS":59.7,"encodeMs":3.1,"pacerDelayMs":1.2,"sentFPS":59.6,"sentKbps":8123.4,
        "targetKbps":9000,"maxKbps":20000,"qpAverage":23.5,"sentWidth":2880,"sentHeight":1800,"encoder":"x264",
        "hardwareEncoder":false,"qualityLimitation":"none","encodeLatencyMs":5.5,"encodeLatencyP90Ms":8.25,
        "encodeInFlightMax":2,"encodeBytesP50":17000,"keyFrameBytesMax":210000,"rateUpdates":3,"encoderSessionAgeS":812.5,
        "encoderDropped":0,"encoderDeliveryDrops":0,"encoderSilentDrops":0,
        "encoderEvidence":{"path":"compatibility","lowLatencyRequested":false,"hardwareRequired":false},
        "encoderSubmitted":3584,"encoderSuperseded":2,"encoderRetired":0,"encoderOutputs":3582,"inputMainDelayP50Ms":0.4,
        "inputMainDelayP95Ms":1.9,"inputMainDelayMaxMs":6.5,"inputPostP95Ms":0.8,"inputEvents":120,
        "phoneSendToArrivalP50Ms":12.5,"phoneSendToArrivalP95Ms":24.75,"phoneSendToArrivalMaxMs":61.0,
        "phoneSendToArrivalUncertaintyMs":2.5,"phoneSendToArrivalSamples":118,"targetFPS":60,"displayRefreshHz":60,
        "captureDisplay":"Built-in Display","captureGapMedianMs":16.7,"thermalState":0,"lowPowerMode":false,
        "ladder":{"rung":0,"fps":60,"sizeFraction":1},"busy":{"level":"ok","fps":60,"longEdge":2880,"reason":""},
        "captureRegion":{"epoch":0,"x":0,"y":0,"width":1440,"height":900,"outputWidth":2880,"outputHeight":1800},
        "sharpness":0.93,"frameHostP50Ms":9.5,"frameHostP95Ms":14.25,"frameHostMaxMs":22.5,
        "frameRecords":{"baseMs":81234000.5,"rtp":[90000,91500,93000,94500],"bytes":[17000,16500,18020,210000],"encoded":[0,167,333,500],"display":[95,101,99,140],"push":[40,42,39,80]},
        "framesEncodedTotal":48200,"macLink":"wifi","uniqueSourceFPS":31.2,"resendFPS":28.5,"transportPriorityRequested":"high",
        "bweCeilingKbps":25000,"lanCeilingApplied":true,"senderQueueMs":2.5,"networkQueueMs":4.5,"backlogDrainMs":0,
        "senderQueueGovernor":"steady"},"away":"off","display":1,"captureRegion":{"epoch":0,"x":0,"y":0,"width":1440,"height":900,"outputWidth":2880,"outputHeight":1800},"ladder":{"rung":0,"fps":60,"sizeFraction":1},"busy":{"level":"ok","fps":60,"longEdge":2880,"reason":""},"macVitals":{"power":"battery","batteryPercent":76,"charging":false,"thermal":0,"lowPowerMode":false},"mode":"picture","captureScope":{"version":1,"epoch":4,"kind":"display","label":"Built-in Display","viewOnly":false}}})";
}

// nth_element places just the wanted rank, which is cheaper than a full sort. It reorders the
// caller's samples, but a later call still gets the right value, since the result does not depend
// on their order. With 1000 samples, p = 0.99 gives 0.99 * 999 = 989.01, so index 989. The rank
// stays in range only for p from 0 to 1, and an empty list gives 0.
double percentile(std::vector<double>& samples, double p) {
    if (samples.empty()) return 0;
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
    return samples[rank];
}

void runIntake(benchmark::State& state, const std::string& packet) {
    morlane::ControlIntake intake(kSession);
    // A trial run before timing: a refused packet marks the bench as failed, so the cost of a
    // rejection is not reported as intake. The loop is then skipped, and the percentiles fall back
    // to 0.
    if (!intake.receiveControl(packet)) state.SkipWithError("packet refused");
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
        // The reset lies outside the interval timed here but inside the library's iteration. The
        // library's time and packets per second therefore include the reset and the clock reads,
        // while p50_us and p99_us do not.
        intake.reset(kSession);
        const auto start = std::chrono::steady_clock::now();
        auto accepted = intake.receiveControl(packet);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(accepted);
        // Stops storing once the reserved room is full, so the vector does not reallocate during
        // the run. In a run longer than about a million packets, the percentiles describe the
        // first ones only.
        if (micros.size() < micros.capacity()) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
    state.counters["bytes"] = static_cast<double>(packet.size());
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}

// Has no per-call timing, so compare it with the library's average for the intake, not with the
// percentiles. The parsed document is destroyed within each iteration, so its teardown is counted.
void runParse(benchmark::State& state, const std::string& packet) {
    for (auto _ : state) {
        auto json = morlane::Json::parse(packet);
        benchmark::DoNotOptimize(json);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
    state.counters["bytes"] = static_cast<double>(packet.size());
}

void BM_ControlIntake_MoveTo(benchmark::State& state) { runIntake(state, moveToPacket()); }
void BM_NlohmannParse_MoveTo(benchmark::State& state) { runParse(state, moveToPacket()); }
void BM_ControlIntake_Capture(benchmark::State& state) { runIntake(state, capturePacket()); }
void BM_NlohmannParse_Capture(benchmark::State& state) { runParse(state, capturePacket()); }

// Registered in pairs, so each intake result is followed by its parse reference in the output.
BENCHMARK(BM_ControlIntake_MoveTo);
BENCHMARK(BM_NlohmannParse_MoveTo);
BENCHMARK(BM_ControlIntake_Capture);
BENCHMARK(BM_NlohmannParse_Capture);

}  // namespace

BENCHMARK_MAIN();
