// AES-256-GCM sealing and opening at the sizes signalling uses: a typical protected message
// (2 KB) and the largest plaintext a protected message may carry (128 KiB).

#include <benchmark/benchmark.h>

#include "Platform/Crypto/Crypto.hpp"

using namespace morlane;
using namespace morlane::crypto;

namespace {

const Bytes& key() {
    static const Bytes k = randomBytes(32);
    return k;
}

const Bytes& aad() {
    static const Bytes a = toBytes("morlane-sig-1|0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef|host");
    return a;
}

void sealCombined(benchmark::State& state) {
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        Bytes sealed = aesGcmSealCombined(key(), plaintext, aad());
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void openCombined(benchmark::State& state) {
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
    const Bytes sealed = aesGcmSealCombined(key(), plaintext, aad());
    for (auto _ : state) {
        Bytes opened = aesGcmOpenCombined(key(), sealed, aad());
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(sealCombined)->Arg(2048)->Arg(128 * 1024);
BENCHMARK(openCombined)->Arg(2048)->Arg(128 * 1024);
BENCHMARK_MAIN();
