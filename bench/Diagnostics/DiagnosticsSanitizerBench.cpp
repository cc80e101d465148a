// Sanitizing an event message (240 characters) and a 1 KB text; targets 50 µs and 200 µs.
#include <benchmark/benchmark.h>

#include <string>

#include "RemoteShared/Diagnostics/DiagnosticsSanitizer.hpp"

using namespace morlane;

namespace {

// Prose with one of each kind of detail the sanitizer removes, repeated to `size` bytes.
std::string sample(std::size_t size) {
    const std::string pieces[] = {
        "Session started from 192.168.1.20:8443 ",
        "after the relay at https://relay.example.com/signal answered; ",
        "paired E621E1F8-C36C-495A-93FC-0C247A3E6E5F with mac-mini.local, ",
        "token sk_live_4eC39HqLyjWDarjtT1zdp7dc ",
        "logs in /home/alice/.local/share and fe80::1c2d:3e4f:5a6b:7c8d.\n",
        "The picture was steady and the phone reported no dropped frames. ",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += pieces[i % std::size(pieces)];
    text.resize(size);
    return text;
}

void BM_CleanMessage240(benchmark::State& state) {
    const std::string message = sample(240);
    for (auto _ : state) benchmark::DoNotOptimize(DiagnosticsSanitizer::clean(message, 240));
}
BENCHMARK(BM_CleanMessage240)->Unit(benchmark::kMicrosecond);

void BM_CleanText1K(benchmark::State& state) {
    const std::string text = sample(1024);
    for (auto _ : state) benchmark::DoNotOptimize(DiagnosticsSanitizer::clean(text, 240));
}
BENCHMARK(BM_CleanText1K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
