// Sealing and opening of signalling messages: a 2 KB message (an offer or a candidate batch)
// and the largest one allowed (128 KiB of plain JSON). Targets: 20 µs and 1 ms per call.

#include <benchmark/benchmark.h>

#include "RemoteShared/Pairing/SignalCipher.hpp"

using namespace morlane;

namespace {

// A message whose plain JSON form is exactly `size` bytes.
ProtectedMessage messageOfSize(std::size_t size) {
    ProtectedMessage message{1, "media", std::string(64, 'a'), std::string(64, 'b'), 42, Bytes()};
    const std::size_t overhead = writeJson(message.toJson()).size();
    message.body = Bytes((size - overhead) / 4 * 3, 0x5a);
    message.kind += std::string(size - writeJson(message.toJson()).size(), 'k');
    return message;
}

const SignalCipher& cipher() {
    static const SignalCipher instance(Bytes(32, 0x42), std::string(64, 'c'));
    return instance;
}

void BM_Seal(benchmark::State& state) {
    const ProtectedMessage message = messageOfSize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher().seal(message, "host"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Open(benchmark::State& state) {
    const std::string sealed = cipher().seal(messageOfSize(static_cast<std::size_t>(state.range(0))), "host");
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher().open(sealed, "host"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Seal)->Arg(2048)->Arg(131072)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Open)->Arg(2048)->Arg(131072)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
