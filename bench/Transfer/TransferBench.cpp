// File transfer's byte path: hashing, chunk framing, and a whole transfer between two engines
// over the fake file channel (memory source and sink, one thread in virtual time).

#include <benchmark/benchmark.h>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Records/FileChunk.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr const char* kID = "0123456789abcdef0123456789abcdef";

Bytes block(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131);
    return b;
}

void BM_Sha256PerMiB(benchmark::State& state) {
    const Bytes data = block(kMiB);
    crypto::Sha256Hasher hasher;
    for (auto _ : state) {
        for (std::size_t at = 0; at < data.size(); at += FileChunk::maxPayloadBytes)
            hasher.update(ByteView(data).subspan(at, std::min(FileChunk::maxPayloadBytes, data.size() - at)));
        benchmark::DoNotOptimize(hasher.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Sha256PerMiB);

// Encoding and decoding every chunk of one MiB (payload copies included).
void BM_ChunkFramingPerMiB(benchmark::State& state) {
    const Bytes data = block(kMiB);
    const auto payload = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        for (std::size_t at = 0; at < data.size(); at += payload) {
            const auto n = std::min(payload, data.size() - at);
            const auto chunk = FileChunk::encode(kID, static_cast<std::int64_t>(at), ByteView(data).subspan(at, n));
            benchmark::DoNotOptimize(FileChunk::decode(*chunk));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_ChunkFramingPerMiB)->Arg(FileChunk::maxPayloadBytes)->Arg(16356)->Arg(2020);

// One 64 MiB file from the phone engine to the host engine: offer, accept, chunks (read, hash,
// frame, send, decode, check, hash, write), progress, digest, verification, commit.
void BM_TransferOverFakeLink(benchmark::State& state) {
    const std::size_t size = 64 * kMiB;
    const Bytes data = block(size);
    for (auto _ : state) {
        state.PauseTiming();
        auto source = std::make_shared<DataByteSource>(data);
        state.ResumeTiming();
        ManualExecutor main;
        testing::TransferPair pair{main, main, main, [&main] { return main.clock().uptimeSeconds(); }};
        auto sink = std::make_shared<testing::CountingSink>();
        pair.host.engine->admit = [sink](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion done) {
            done(std::static_pointer_cast<FileByteSink>(sink));
        };
        pair.phone.engine->send(source, "f.bin", std::nullopt, std::nullopt);
        main.runUntilIdle();
        if (!sink->committed || sink->written != size) state.SkipWithError("transfer did not complete");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TransferOverFakeLink)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morlane

BENCHMARK_MAIN();
