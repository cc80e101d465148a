// The host's one-second permission poll on the live probes, beside the synchronous bus round trip
// that the poll must never pay on the main thread. Run under scripts/with-services (a display and
// a session bus where the accessibility bus can be started).

#include <benchmark/benchmark.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <thread>

#include "Platform/Session/LinuxPermissionProbes.hpp"

namespace {

using namespace morlane;
using namespace std::chrono_literals;

// One poll: the three answers the host reads each second. The clock moves a second per poll, so
// that every poll also asks the background thread for a refresh, as the real poll does.
void BM_PermissionPoll(benchmark::State& state) {
    ManualClock clock;
    LinuxPermissionProbes probes(PermissionChecks::live(), clock);
    while (!probes.accessibilityAnswered()) std::this_thread::sleep_for(1ms);
    bool all = true;
    for (auto _ : state) {
        clock.advance(1s);
        all = probes.screenCaptureAllowed();
        all = probes.inputPostingAllowed() && all;
        all = probes.accessibilityAvailable() && all;
        benchmark::DoNotOptimize(all);
    }
    state.counters["allowed"] = all ? 1 : 0;
}
// CPU is the calling thread's own time: what the main thread pays per poll.
BENCHMARK(BM_PermissionPoll);

// org.a11y.Bus.GetAddress called synchronously on an open session bus connection.
void BM_AccessibilityGetAddressRoundTrip(benchmark::State& state) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        state.SkipWithError("no session bus");
        return;
    }
    for (auto _ : state) {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error,
                                         &reply, "");
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        if (r < 0) {
            state.SkipWithError("the accessibility bus does not answer");
            break;
        }
    }
    sd_bus_flush_close_unref(bus);
}
BENCHMARK(BM_AccessibilityGetAddressRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
