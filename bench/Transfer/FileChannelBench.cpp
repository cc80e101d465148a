// File transfer over the real "file" data channel of two in-process media sessions on loopback,
// in the fast lane (the bulk budget fed as on a quiet local network, no video), beside a raw
// send loop of the same bytes on the same channel. Wall-clock figures. Also the once-a-second
// statistics work of a connected host session on its main thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <api/stats/rtc_stats_collector_callback.h>
#include <rtc_base/ref_counted_object.h>

#include "Foundation/SerialQueue.hpp"
#include "Support/SessionMediaPairSupport.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kSize = 64 * kMiB;

double uptime() { return Clock::system().uptimeSeconds(); }

// Runs main (feeding the budgets twice a second) until `done`.
bool drive(testing::SessionMediaPair& media, const std::function<bool()>& done) {
    double fed = 0;
    return media.pump([&] {
        if (uptime() - fed >= 0.5) {
            testing::observeQuietLan(media.host);
            testing::observeQuietLan(media.phone);
            fed = uptime();
        }
        return done();
    }, std::chrono::minutes(5));
}

// One 64 MiB file from the phone engine to the host engine through the transfer path.
void BM_FileTransferOverFileChannel(benchmark::State& state) {
    testing::SessionMediaPair media;
    if (!media.connect()) {
        state.SkipWithError("the sessions did not connect");
        return;
    }
    SerialQueue hostQueue("host.file-transfer");
    SerialQueue phoneQueue("phone.file-transfer");
    testing::TransferPair pair(media.main, hostQueue, phoneQueue, uptime, media.host.media, media.phone.media);
    testing::wireFileChannel(media.host, pair.host);
    testing::wireFileChannel(media.phone, pair.phone);
    const Bytes data(kSize, 0x5a);
    std::size_t round = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<testing::CountingSink>();
        pair.host.engine->admit = [sink](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion done) {
            done(std::static_pointer_cast<FileByteSink>(sink));
        };
        pair.phone.engine->send(std::make_shared<DataByteSource>(data), "f.bin", std::nullopt, std::nullopt);
        ++round;
        if (!drive(media, [&] { return pair.host.finishes.size() >= round; }) || sink->written != kSize) {
            state.SkipWithError("transfer did not complete");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_FileTransferOverFileChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A connected pair whose host counts the file channel's bytes instead of reading them.
struct CountingPair {
    testing::SessionMediaPair media;
    std::atomic<std::size_t> received{0};
    bool connect(benchmark::State& state) {
        if (!media.connect()) {
            state.SkipWithError("the sessions did not connect");
            return false;
        }
        media.host.media->onFileMessage = [this](const Bytes& bytes) { received.fetch_add(bytes.size()); };
        return true;
    }
};

// The same bytes as 65536-byte messages sent straight on the channel, keeping at most the fast
// lane's 2 MiB waiting in its buffer: the channel's own rate, the peer of the figure above.
void BM_RawSendLoopOnFileChannel(benchmark::State& state) {
    CountingPair pair;
    if (!pair.connect(state)) return;
    auto& media = pair.media;
    auto& received = pair.received;
    const Bytes message(65536, 0x5a);
    for (auto _ : state) {
        received.store(0);
        std::size_t sent = 0;
        while (sent < kSize) {
            const auto buffered = media.phone.media->fileBufferedAmount();
            if (!buffered) {
                state.SkipWithError("the channel closed");
                return;
            }
            if (*buffered + message.size() > 2 * kMiB) {
                std::this_thread::yield();
                continue;
            }
            if (media.phone.media->sendFile(message)) sent += message.size();
        }
        while (received.load() < kSize) std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RawSendLoopOnFileChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The statistics interval's work on main for a connected host session that has just moved a
// file: the library's report read into entries, then the route check, the interval report, the
// budget's observation, the guest and transport samplers and the summary.
void BM_StatisticsIntervalOnMain(benchmark::State& state) {
    CountingPair pair;
    if (!pair.connect(state)) return;
    auto& media = pair.media;
    auto& received = pair.received;
    const Bytes message(65536, 0x5a);
    for (int i = 0; i < 64; ++i) media.phone.media->sendFile(message);
    media.pump([&] { return received.load() >= 64 * message.size(); });

    struct Callback : webrtc::RTCStatsCollectorCallback {
        std::atomic<bool> done{false};
        rtc::scoped_refptr<const webrtc::RTCStatsReport> report;
        void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) override {
            report = r;
            done.store(true);
        }
    };
    auto callback = rtc::make_ref_counted<Callback>();
    media.hostPeer().connection()->GetStats(callback.get());
    if (!media.pump([&] { return callback->done.load(); }) || !callback->report) {
        state.SkipWithError("no statistics report");
        return;
    }
    auto& peer = media.hostPeer();
    for (auto _ : state) {
        const auto entries = StreamStatsEntry::fromReport(*callback->report);
        peer.handleStatistics(entries);
        media.clock->advance(std::chrono::seconds(1));
    }
    state.counters["entries"] = static_cast<double>(StreamStatsEntry::fromReport(*callback->report).size());
}
BENCHMARK(BM_StatisticsIntervalOnMain)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morlane

BENCHMARK_MAIN();
