// The host model's session paths on one core, over the coordinator tests' fakes (a connected
// phone, a recording input sink posting in place), each beside a reference:
// - a "move" and a regular heartbeat (clock probe, viewport, load) from the control message's
//   bytes to the input executor's submission, beside the coordinator's intake of the same
//   packet (BM_ControlIntake_MoveTo in bench/Protocol) and nlohmann's parse of the bytes;
// - the largest capture-health message built and encoded, beside nlohmann's dump() of the same
//   document;
// - the whole 0.25 s lifecycle tick, beside the coordinator's sendControl of its message alone.
// Per-call percentiles are the counters p50_us and p99_us.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Foundation/InlineExecutor.hpp"
#include "Foundation/Json.hpp"
#include "ModelTestSupport.hpp"
#include "RemoteHost/Input/RecordingEventSink.hpp"
#include "RemoteShared/Protocol/ControlPacket.hpp"
#include "RemoteShared/Protocol/ControlTransmitter.hpp"

namespace morlane::testing {
namespace {

// Times the host model's work on incoming control messages, outgoing capture-health reports and
// lifecycle ticks, inside one process with faked surroundings. Session builds the connected state
// and sets a flag that each bench checks before it measures. Input from the model ends in an
// executor whose driver writes to a recorder, so nothing reaches a real desktop. The fakes keep
// what they receive, so the benches that drive the model or the coordinator repeatedly pause every
// 64 calls to empty them. The reference benches use the same messages, built once before their
// loops.
class InlineInput final : public HostPhoneInput {
public:
    // The time callback holds a pointer to the clock of `main`, so `main` must outlive the
    // executor. The target is a display of 1280 by 800 at the origin, set before the model gets
    // this object.
    explicit InlineInput(ManualExecutor& main) {
        auto driver = std::make_unique<RemoteInputDriver>(recorder.sink(), [] { return true; }, RemoteInputDriver::Environment{});
        executor_ = HostInputExecutor::create(std::move(driver), queue_, main,
                                              [clock = &main.clock()] { return clock->uptimeSeconds(); }, main.clock(),
                                              [] { return true; });
        executor_->configure(InputCaptureTarget{InputCaptureTarget::Style::display, Rect(0, 0, 1280, 800), {}});
    }
    HostInputExecutor& executor() override { return *executor_; }
    RecordingEventSink recorder;

private:
    // Declared before executor_, as is the recorder, so this object lets go of the executor before
    // either of them is destroyed.
    InlineExecutor queue_;
    std::shared_ptr<HostInputExecutor> executor_;
};

// A paired model with a phone connected and a healthy picture.
struct Session : ModelHarness {
    // Not owned: the unique_ptr goes to the model. It stays null until the model opens its input,
    // and is valid only while the model keeps that object.
    InlineInput* input = nullptr;
    bool ready = false;

    // The order matters. The control setting, the stored pairing and the input factory are in
    // place before build(), so the model starts with them. Registration, the phone's route, the
    // session and the media then follow in turn, and picture health is reported only after the
    // pending work has run.
    Session() {
        defaults.set("allowControl", true);
        h.storePaired();
        auto modelServices = services.make();
        // The factory captures `this`, so a Session must stay where it was constructed; the
        // benches keep it as a local variable.
        modelServices.session.openInput = [this](std::string&) -> std::unique_ptr<HostPhoneInput> {
            auto made = std::make_unique<InlineInput>(h.main);
            input = made.get();
            return made;
        };
        build(std::move(modelServices));
        listDisplays();
        h.registerHost();
        h.cloud->deliver(h.routeMessage("remote"));
        auto side = h.openSession({"features.32", "clipboard.sync.1", "video.ltr.1", "blocker.2"});
        h.connectMedia(side);
        h.run();
        m().captureHealthChanged(true);
        // Requires the connection, the picture state and an opened input together, so a bench does
        // not time a half-built session.
        ready = h.c().connected() && m().sessionState() == RemoteHostModel::SessionState::picture && input;
    }
    // Drops what the fakes kept, so memory stays flat.
    void settle() {
        // Pending work runs first, because it may itself add to the lists emptied next.
        h.run();
        h.media().controlSent.clear();
        if (input) input->recorder.take();
    }
};

std::string actionBytes(const RemoteAction& action) { return writeJson(action.toJson()); }

// Sorts the samples in place and picks by index: with 200 samples p50 is index 100 and p99 index
// 198. The min keeps the index within the list, and an empty list sets no counters.
void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The control hook's work for one message: decode, validate, dispatch.
void receiveBytes(RemoteHostModel& model, const std::string& bytes) {
    RemoteAction action = RemoteAction::fromJson(parseJson(bytes));
    action.validate();
    model.receiveControl(action);
}

// The message is made from the live session because it carries the model's current input epoch. It
// is encoded once, before the loop, so the cost of encoding is not measured.
void runReceive(benchmark::State& state, const std::function<RemoteAction(Session&)>& make) {
    Session s;
    if (!s.ready) return state.SkipWithError("no session");
    const std::string bytes = actionBytes(make(s));
    std::vector<double> micros;
    // Room for 1,048,576 samples, so the vector does not reallocate between calls until that many
    // are stored.
    micros.reserve(1 << 20);
    std::int64_t n = 0;
    for (auto _ : state) {
        // The benchmark library gives only an average, so each call is also timed by itself for
        // the percentiles. The end time is taken before push_back stores the sample.
        const auto start = std::chrono::steady_clock::now();
        receiveBytes(s.m(), bytes);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (++n % 64 == 0) {
            state.PauseTiming();
            s.settle();
            state.ResumeTiming();
        }
    }
    // Checked again after the loop: had the session ended on the way, the samples would not
    // describe a connected model.
    if (!s.h.c().connected()) state.SkipWithError("the session ended");
    report(state, micros);
}

RemoteAction move(Session& s) {
    RemoteAction action;
    action.action = "move";
    action.x = 3.5;
    action.y = -2.25;
    action.epoch = s.m().inputEpoch();
    return action;
}

RemoteAction heartbeat(Session& s) {
    RemoteAction action;
    action.action = "heartbeat";
    action.epoch = s.m().inputEpoch();
    action.clock = ClockProbe{81234567.125, std::nullopt, std::nullopt};
    action.screenPixels = PixelSize{1179, 2556};
    // The region runs from (0.1, 0.2) to (0.6, 0.7), inside the unit square, and its pixel size
    // repeats screenPixels.
    ViewportRegion viewport;
    viewport.x = 0.1;
    viewport.y = 0.2;
    viewport.width = 0.5;
    viewport.height = 0.5;
    viewport.pixelWidth = 1179;
    viewport.pixelHeight = 2556;
    viewport.zoom = 1.0;
    action.viewport = viewport;
    PhoneLoadFeedback load;
    load.decodeMs = 4.5;
    load.presentedFPS = 59.5;
    load.supersededPerSecond = 0;
    action.phoneLoad = load;
    return action;
}

void BM_ModelReceive_Move(benchmark::State& state) { runReceive(state, move); }
void BM_ModelReceive_Heartbeat(benchmark::State& state) { runReceive(state, heartbeat); }

void BM_NlohmannParse_Move(benchmark::State& state) {
    // The session is needed only to produce the same bytes, epoch included, that
    // BM_ModelReceive_Move sends.
    Session s;
    if (!s.ready) return state.SkipWithError("no session");
    const std::string bytes = actionBytes(move(s));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
}

void BM_CaptureHealth_BuildAndEncode(benchmark::State& state) {
    Session s;
    if (!s.ready) return state.SkipWithError("no session");
    ControlTransmitter transmitter(std::string(36, 's'));
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Building the report, wrapping it in the transmitter's next packet and encoding it all
        // fall within the interval.
        const RemoteAction message = s.m().captureHealthMessage(true, std::nullopt);
        benchmark::DoNotOptimize(encodeControlPacketForSending(transmitter.next(message)));
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, micros);
}

void BM_CaptureHealth_NlohmannDump(benchmark::State& state) {
    Session s;
    if (!s.ready) return state.SkipWithError("no session");
    ControlTransmitter transmitter(std::string(36, 's'));
    // Parsing the encoded packet back gives dump() the same content to write, and happens once,
    // outside the loop.
    const nlohmann::json document = nlohmann::json::parse(
        encodeControlPacketForSending(transmitter.next(s.m().captureHealthMessage(true, std::nullopt))));
    for (auto _ : state) benchmark::DoNotOptimize(document.dump());
}

void BM_LifecycleTick(benchmark::State& state) {
    Session s;
    if (!s.ready) return state.SkipWithError("no session");
    std::vector<double> micros;
    micros.reserve(1 << 20);
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Ticks follow each other directly instead of at their usual interval, so the result is
        // the cost of a tick without the waiting.
        s.m().lifecycleTick();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (++n % 64 == 0) {
            state.PauseTiming();
            s.settle();
            state.ResumeTiming();
        }
    }
    report(state, micros);
}

void BM_CoordinatorSendControl_Capture(benchmark::State& state) {
    Session s;
    if (!s.ready) return state.SkipWithError("no session");
    // Built once ahead of the loop, so only the sending is measured, unlike in the tick bench.
    const RemoteAction message = s.m().captureHealthMessage(true, std::nullopt);
    std::int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.h.c().sendControl(message));
        if (++n % 64 == 0) {
            state.PauseTiming();
            s.settle();
            state.ResumeTiming();
        }
    }
}

BENCHMARK(BM_ModelReceive_Move);
BENCHMARK(BM_NlohmannParse_Move);
BENCHMARK(BM_ModelReceive_Heartbeat);
BENCHMARK(BM_CaptureHealth_BuildAndEncode);
BENCHMARK(BM_CaptureHealth_NlohmannDump);
BENCHMARK(BM_LifecycleTick);
BENCHMARK(BM_CoordinatorSendControl_Capture);

}  // namespace
}  // namespace morlane::testing

BENCHMARK_MAIN();
