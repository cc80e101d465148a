// The guests' share of the frame path: the fan-out (copy of the peer list under its lock), each
// guest's lease check held across the hand-off, and the guest peer's try-lock, 1/15 s gate and
// scale decision, for one and two guests, beside the owner's PeerMedia::pushFrame measured in
// morlane_push_frame_bench. Every frame is let through the gate (its time moves 1/15 s), so the
// source's adapter and hand-over are part of it. Also: opening a 4 KB signalling envelope.

#include <benchmark/benchmark.h>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteHost/Guest/GuestEnvelopeSealer.hpp"
#include "RemoteHost/Guest/GuestMediaPeer.hpp"
#include "RemoteHost/Guest/HostGuestController.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"
#include "bench/Support/AllocationCounter.hpp"

using namespace morlane;

namespace {

void fanout(benchmark::State& state) {
    const auto guests = static_cast<int>(state.range(0));
    ManualExecutor main;
    const auto clock = [] { return 1.0; };
    GuestFanout fanout;
    auto list = std::make_shared<GuestFanout::List>();
    for (int i = 0; i < guests; ++i) {
        auto lease = std::make_shared<GuestCaptureLease>(std::string(64, 'a'), std::string(64, 'b'), "1", "1", 1e12, clock);
        lease->extendPermit(1e12);
        list->push_back({GuestMediaPeer::make(main, {}, lease), lease});
    }
    fanout.replace(list);
    const auto frame = SyntheticScreen(1920, 1080).frame(0);
    double at = 0;
    for (int warm = 0; warm < 4; ++warm) fanout.deliver(frame, at += 1.0 / 14);
    const auto before = bench::allocationCount();
    for (auto _ : state) fanout.deliver(frame, at += 1.0 / 14);
    state.counters["allocs/frame"] = benchmark::Counter(
        static_cast<double>(bench::allocationCount() - before) / static_cast<double>(state.iterations()));
    state.counters["per guest"] = benchmark::Counter(static_cast<double>(state.iterations()) * guests,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (const auto& member : *list) member.peer->close();
}
BENCHMARK(fanout)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void openEnvelope(benchmark::State& state) {
    const Bytes key = crypto::randomBytes(32);
    const std::string grant = hexEncode(crypto::randomBytes(32));
    const std::string session = hexEncode(crypto::randomBytes(32));
    GuestEnvelopeSealer sealer(key, grant, session, "guest");
    const auto envelope = sealer.seal(Bytes(4096, 'x'));
    for (auto _ : state) benchmark::DoNotOptimize(GuestCrypto::open(envelope, key, grant, session, "guest"));
}
BENCHMARK(openEnvelope)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
