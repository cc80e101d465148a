// File transfer between two processes over a veth pair joining two network namespaces the
// bench makes: this process plays the host, a second process (this program with --phone) the
// phone. Each runs its own media engine, so each side has its own network and signalling
// threads, as on two machines. Media signals and the transfer's control frames travel as JSON
// lines on the child's standard input and output; the file bytes go over the real "file" data
// channel between the namespaces. Video is off but in the last case.
//
// - BM_VethFileTransfer: 64 MiB from the host's transfer engine to the phone's, in the fast lane
//   (both budgets fed as the statistics sampling feeds them on a quiet local network), read,
//   hashed, framed, sent, received, checked, hashed and counted; timed until the host hears
//   the phone's verdict.
// - BM_VethRawSendLoop/<window>/<message>: the same bytes sent straight on the same channel, at
//   most `window` bytes waiting; timed until the phone has counted them all. 2 MiB of 65536-byte
//   messages is the fast lane's shape, the peer of the figure above; the other two show whether
//   the waiting bytes or the message size move the figure.
// - BM_VethVideoDuringTransfer/<Mbit/s>: the host's moving screen at 1080p60 goes to the phone
//   while 64 MiB transfers follow each other, over the bare pair (0) or a limited one; the
//   video's sent rate before, during and after, from the session's own statistics, which also
//   feed the budget here. One line per report on standard error shows the course.
//
// Both report the CPU time each process spent per MiB, which holds whatever else the machine
// is doing.
//
// Needs root and iproute2; without them it says why and runs nothing.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Media/MediaResourceBudget.hpp"
#include "RemoteShared/Media/SyntheticScreenFeed.hpp"
#include "RemoteShared/Records/FileFrame.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"
#include "RemoteShared/Transfer/FileByteSource.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/SessionMediaPairSupport.hpp"
#include "Support/TransferPairSupport.hpp"

#include <rtc_base/logging.h>

namespace morlane {
namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kSize = 64 * kMiB;
constexpr std::size_t kMessage = 65536;
constexpr std::size_t kWindow = 2 * kMiB;
const std::string kPrefix = "@@ ";  // lines without it are the library's or the log's
const std::string kHostLink = "fhv";  // the host's end of the veth pair, in its namespace

double uptime() { return Clock::system().uptimeSeconds(); }

// CPU time of this whole process (every thread, user and system), in seconds.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The SCTP sender's congestion events, counted from the library's own log. With
// MORLANE_VETH_SCTP_EVENTS=1 each retransmission timer expiry (the library then formats its
// informational log, a few per cent of the network thread); with MORLANE_VETH_SCTP_VERBOSE=1
// also each loss it detects and each fast recovery it starts (its verbose log, which costs the
// network thread much of its speed). MORLANE_VETH_SCTP_TRACE=1 copies those lines to stderr.
// Without any of them nothing is logged and the counts stay 0.
class SctpEvents final : public rtc::LogSink {
public:
    using rtc::LogSink::OnLogMessage;
    SctpEvents()
        : trace_(std::getenv("MORLANE_VETH_SCTP_TRACE") != nullptr),
          listening_(trace_ || std::getenv("MORLANE_VETH_SCTP_EVENTS") || std::getenv("MORLANE_VETH_SCTP_VERBOSE")) {
        if (listening_) {
            rtc::LogMessage::AddLogToStream(this, std::getenv("MORLANE_VETH_SCTP_VERBOSE") ? rtc::LS_VERBOSE : rtc::LS_INFO);
        }
    }
    ~SctpEvents() override {
        if (listening_) rtc::LogMessage::RemoveLogToStream(this);
    }
    SctpEvents(const SctpEvents&) = delete;
    SctpEvents& operator=(const SctpEvents&) = delete;

    void OnLogMessage(const std::string& message) override {
        const bool loss = message.find("packet loss detected") != std::string::npos;
        const bool recovery = message.find("fast recovery initiated") != std::string::npos;
        const bool expiry = message.find("t3-rtx expired") != std::string::npos;
        if (loss) losses.fetch_add(1);
        if (recovery) recoveries.fetch_add(1);
        if (expiry) expiries.fetch_add(1);
        if (trace_ && (loss || recovery || expiry)) std::fprintf(stderr, "%.3f %s", uptime(), message.c_str());
    }
    // The counts so far.
    Json counts() const {
        return Json{{"losses", losses.load()}, {"recoveries", recoveries.load()}, {"expiries", expiries.load()}};
    }

    std::atomic<std::uint64_t> losses{0};
    std::atomic<std::uint64_t> recoveries{0};
    std::atomic<std::uint64_t> expiries{0};

private:
    bool trace_;
    bool listening_;
};

// This network namespace's UDP datagrams received and sent, and those dropped for a full
// receive or send buffer (IPv4 and IPv6 summed), from /proc/net/snmp and /proc/net/snmp6.
Json udpCounters() {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    std::uint64_t receive = 0;
    std::uint64_t send = 0;
    if (FILE* file = std::fopen("/proc/net/snmp", "r")) {
        char names[1024];
        char values[1024];
        while (std::fgets(names, sizeof names, file) && std::fgets(values, sizeof values, file)) {
            if (std::strncmp(names, "Udp: ", 5) != 0) continue;
            unsigned long long v[8] = {};
            std::sscanf(values, "Udp: %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
            in += v[0];
            out += v[3];
            receive += v[4];
            send += v[5];
            break;
        }
        std::fclose(file);
    }
    if (FILE* file = std::fopen("/proc/net/snmp6", "r")) {
        char name[128];
        unsigned long long value = 0;
        while (std::fscanf(file, "%127s %llu", name, &value) == 2) {
            if (std::strcmp(name, "Udp6InDatagrams") == 0) in += value;
            if (std::strcmp(name, "Udp6OutDatagrams") == 0) out += value;
            if (std::strcmp(name, "Udp6RcvbufErrors") == 0) receive += value;
            if (std::strcmp(name, "Udp6SndbufErrors") == 0) send += value;
        }
        std::fclose(file);
    }
    return Json{{"in", in}, {"out", out}, {"rcvbuf", receive}, {"sndbuf", send}};
}

// JSON lines to the other process on `out`, and from it on `in`, each handed to `onLine` on
// `main`. The reader thread ends when `in` closes; the owner closes the other process's end (or
// waits for it to exit) before this goes.
class LinePipe {
public:
    LinePipe(int in, int out, ManualExecutor& main, std::function<void(const Json&)> onLine)
        : out_(out), reader_([this, in, &main, onLine = std::move(onLine)] {
              std::string buffer;
              char chunk[65536];
              for (;;) {
                  const auto n = ::read(in, chunk, sizeof chunk);
                  if (n <= 0) break;
                  buffer.append(chunk, static_cast<std::size_t>(n));
                  for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                      std::string line = buffer.substr(0, end);
                      buffer.erase(0, end + 1);
                      if (line.rfind(kPrefix, 0) != 0) continue;
                      Json json = parseJson(std::string_view(line).substr(kPrefix.size()));
                      main.post([onLine, json = std::move(json)] { onLine(json); });
                  }
              }
              closed_.store(true);
          }) {}
    ~LinePipe() { reader_.join(); }

    void write(const Json& json) {
        const std::string line = kPrefix + writeJson(json) + "\n";
        std::lock_guard hold(lock_);
        for (std::size_t done = 0; done < line.size();) {
            const auto n = ::write(out_, line.data() + done, line.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    bool closed() const { return closed_.load(); }

private:
    int out_;
    std::mutex lock_;
    std::atomic<bool> closed_{false};
    std::thread reader_;
};

// One side of the session in this process: its media engine and session, its transfer engine
// with control frames sent on the pipe, and the pipe's incoming signals and frames.
class Side {
public:
    Side(bool isHost, int in, int out)
        : pipe_(in, out, main, [this](const Json& json) { receive(json); }) {
        PeerMedia::Environment environment;
        environment.main = &main;
        environment.defaults = &defaults_;
        environment.level52Capability = &testing::sharedLevel52();
        engine_ = std::make_unique<PeerMediaEngine>(environment);
        SessionMediaConfiguration configuration;
        configuration.isHost = isHost;
        configuration.hevc = false;
        configuration.hevc444 = false;
        end.media = engine_->make(configuration);
        end.media->onState = [this](const std::string& word) { end.states.push_back(word); };
        end.media->onSignal = [this](const MediaSignal& signal) { pipe_.write(Json{{"signal", signal.toJson()}}); };
        transfer.io = FileTransferIO::make(queue_, uptime);
        transfer.engine = FileTransferEngine::make(isHost, uptime, transfer.io, main);
        transfer.engine->sendControl = [this](const FileFrame& frame) {
            pipe_.write(Json{{"frame", frame.toJson()}});
            return true;
        };
        transfer.engine->link = [media = end.media] { return std::static_pointer_cast<FileChannelLink>(media); };
        transfer.engine->onFinish = [this](const FileTransferFinish& finish) { transfer.finishes.push_back(finish); };
        testing::wireFileChannel(end, transfer);
    }
    ~Side() {
        end.media->close();
        main.runUntilIdle();
    }

    // Runs main until `done` or the pipe closes. Without live statistics the budget is fed twice
    // a second what the sampling reports on a quiet local network; with them main's timers follow
    // real time, so the session's own once-a-second sampling runs and feeds it.
    bool run(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(120)) {
        double fed = 0;
        auto last = std::chrono::steady_clock::now();
        return testing::pumpUntil(main, [&] {
            if (liveStatistics) {
                const auto now = std::chrono::steady_clock::now();
                main.advance(now - last);
                last = now;
            } else if (uptime() - fed >= 0.5) {
                testing::observeQuietLan(end);
                fed = uptime();
            }
            return done() || pipe_.closed();
        }, bound) && !pipe_.closed();
    }
    // Runs main for `seconds`; false when the pipe closed.
    bool runFor(double seconds) {
        const double until = uptime() + seconds;
        return run([until] { return uptime() >= until; }, std::chrono::seconds(static_cast<int>(seconds) + 30));
    }
    bool connected() const { return end.count("connected") == 1; }
    void write(const Json& json) { pipe_.write(json); }

    std::function<void(const Json&)> onCommand;
    bool liveStatistics = false;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ManualExecutor main{clock};
    testing::SessionEnd end;
    testing::TransferEnd transfer;

private:
    void receive(const Json& json) {
        if (json.contains("signal")) {
            end.media->receive(MediaSignal::fromJson(json["signal"]));
        } else if (json.contains("frame")) {
            transfer.engine->receive(FileFrame::fromJson(json["frame"]));
        } else if (onCommand) {
            onCommand(json);
        }
    }

    MemoryDefaults defaults_;
    SerialQueue queue_{"Morlane.file-transfer"};
    std::unique_ptr<PeerMediaEngine> engine_;
    LinePipe pipe_;
};

// The phone process: answers the host, admits every offer into a counting sink, counts raw
// messages when asked and reports the count. Ends when its input closes.
int runPhone() {
    SctpEvents events;
    Side phone(false, STDIN_FILENO, STDOUT_FILENO);
    // While `counting`, file messages are raw bytes to count, not chunks for the transfer.
    std::atomic<bool> counting{false};
    std::atomic<std::size_t> raw{0};
    std::size_t expected = 0;
    phone.end.media->onFileMessage = [&, io = phone.transfer.io](const Bytes& bytes) {
        if (counting.load()) {
            raw.fetch_add(bytes.size());
        } else {
            io->receive(bytes);
        }
    };
    phone.transfer.engine->admit = [](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion done) {
        done(std::static_pointer_cast<FileByteSink>(std::make_shared<testing::CountingSink>()));
    };
    phone.onCommand = [&](const Json& json) {
        if (json.contains("cpu")) {
            phone.write(Json{{"cpuSeconds", processCpuSeconds()}, {"sctp", events.counts()}, {"udp", udpCounters()}});
        } else if (json.contains("request")) {
            phone.transfer.engine->request();
        } else if (json.contains("expect")) {
            expected = json["expect"].get<std::size_t>();
            raw.store(0);
            counting.store(true);
            phone.write(Json{{"counting", true}});
        }
    };
    phone.run([&] {
        if (counting.load() && raw.load() >= expected) {
            counting.store(false);
            phone.write(Json{{"received", raw.load()}});
        }
        return false;
    }, std::chrono::hours(1));
    return 0;
}

// The host side and its phone process, made once for every benchmark.
struct Lab {
    std::unique_ptr<Side> host;
    std::string failure;
    pid_t child = -1;
    bool counting = false;
    std::optional<double> phoneCpu;
    Json phoneSctp;
    Json phoneUdp;
    SctpEvents* sctp = nullptr;
    std::size_t received = 0;
};

Lab* lab = nullptr;
std::string selfPath;

// Spawns `ip netns exec <ns> <this program> --phone` with pipes for its input and output.
pid_t spawnPhone(const std::string& ns, int& toChild, int& fromChild) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[1]);
        ::close(out[0]);
        ::execlp("ip", "ip", "netns", "exec", ns.c_str(), selfPath.c_str(), "--phone", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild = in[1];
    fromChild = out[0];
    return pid;
}

bool ready(benchmark::State& state) {
    if (!lab->failure.empty()) {
        state.SkipWithError(lab->failure.c_str());
        return false;
    }
    return true;
}

// The CPU time both processes spent, read before and after a benchmark's iterations and
// reported per MiB moved: the cost that holds whatever else the machine is doing.
// Beside it the SCTP events each side's library logged since the last reading, and each
// namespace's UDP buffer drops so far.
struct CpuReading {
    double host = 0;
    double phone = 0;
    Json hostSctp;
    Json phoneSctp;
    Json hostUdp;
    Json phoneUdp;
};

std::optional<CpuReading> readCpu(Side& host) {
    lab->phoneCpu.reset();
    host.write(Json{{"cpu", true}});
    CpuReading reading;
    reading.host = processCpuSeconds();
    reading.hostSctp = lab->sctp->counts();
    reading.hostUdp = udpCounters();
    if (!host.run([] { return lab->phoneCpu.has_value(); }, std::chrono::seconds(10))) return std::nullopt;
    reading.phone = *lab->phoneCpu;
    reading.phoneSctp = lab->phoneSctp;
    reading.phoneUdp = lab->phoneUdp;
    return reading;
}

// What happened between two readings besides CPU: the sender's SCTP events (the host's side of
// the association) and each namespace's UDP buffer drops.
std::vector<std::pair<std::string, double>> deltas(const CpuReading& before, const CpuReading& after) {
    auto delta = [](const Json& from, const Json& to, const char* key) {
        return to.value(key, 0.0) - from.value(key, 0.0);
    };
    return {{"sctp_losses", delta(before.hostSctp, after.hostSctp, "losses")},
            {"sctp_fast_recoveries", delta(before.hostSctp, after.hostSctp, "recoveries")},
            {"sctp_t3_expiries", delta(before.hostSctp, after.hostSctp, "expiries")},
            {"phone_udp_in", delta(before.phoneUdp, after.phoneUdp, "in")},
            {"phone_udp_out", delta(before.phoneUdp, after.phoneUdp, "out")},
            {"host_udp_in", delta(before.hostUdp, after.hostUdp, "in")},
            {"phone_udp_rcvbuf_drops", delta(before.phoneUdp, after.phoneUdp, "rcvbuf")},
            {"host_udp_rcvbuf_drops", delta(before.hostUdp, after.hostUdp, "rcvbuf")},
            {"host_udp_sndbuf_drops", delta(before.hostUdp, after.hostUdp, "sndbuf")}};
}

// One line on stderr per 64 MiB round (monotonic seconds), to lay beside a profile or the
// SCTP trace: its rate, each process's CPU per MiB and the deltas above.
void reportRound(const char* name, Side& host, double start, const std::optional<CpuReading>& from) {
    const double end = uptime();
    const auto to = readCpu(host);
    if (!from || !to) return;
    std::string line;
    for (const auto& [key, value] : deltas(*from, *to)) line += " " + key + " " + std::to_string(static_cast<long long>(value));
    const double mib = static_cast<double>(kSize) / kMiB;
    std::fprintf(stderr, "%s round %.3f–%.3f s: %.1f MiB/s, CPU per MiB host %.1f ms phone %.1f ms,%s\n", name, start, end,
                 mib / (end - start), (to->host - from->host) * 1000 / mib, (to->phone - from->phone) * 1000 / mib,
                 line.c_str());
}

void reportCpu(benchmark::State& state, Side& host, const std::optional<CpuReading>& before) {
    const auto after = readCpu(host);
    if (!before || !after) return;
    const double mib = static_cast<double>(state.iterations()) * kSize / kMiB;
    state.counters["host_cpu_ms_per_MiB"] = (after->host - before->host) * 1000 / mib;
    state.counters["phone_cpu_ms_per_MiB"] = (after->phone - before->phone) * 1000 / mib;
    // The sender's side of the association is the host's.
    for (const auto& [key, value] : deltas(*before, *after)) state.counters[key] = value;
}

// The host offers `data` whenever the phone asks (as a phone does), under the request's id.
void offerOnRequest(Side& host, const Bytes& data) {
    host.transfer.engine->onRequest = [&host, &data](const std::string& id) {
        host.transfer.engine->send(std::make_shared<DataByteSource>(data), "f.bin", std::nullopt, id);
    };
}

// The phone asks for one file; true once the host hears that the phone stored it.
bool transferOnce(Side& host) {
    const auto before = host.transfer.finishes.size();
    host.write(Json{{"request", true}});
    return host.run([&] { return host.transfer.finishes.size() > before; }) &&
           host.transfer.finishes.back().status == FileTransferStatus::stored;
}

void BM_VethFileTransfer(benchmark::State& state) {
    if (!ready(state)) return;
    auto& host = *lab->host;
    const Bytes data(kSize, 0x5a);
    offerOnRequest(host, data);
    const auto cpu = readCpu(host);
    for (auto _ : state) {
        state.PauseTiming();  // the round's readings are not the round's time
        const auto roundFrom = readCpu(host);
        state.ResumeTiming();
        const double start = uptime();
        if (!transferOnce(host)) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
        state.PauseTiming();
        reportRound("transfer", host, start, roundFrom);
        state.ResumeTiming();
    }
    reportCpu(state, host, cpu);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VethFileTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_VethRawSendLoop(benchmark::State& state) {
    if (!ready(state)) return;
    auto& host = *lab->host;
    auto& media = *host.end.media;
    const std::size_t window = static_cast<std::size_t>(state.range(0));
    const Bytes message(static_cast<std::size_t>(state.range(1)), 0x5a);
    const auto cpu = readCpu(host);
    for (auto _ : state) {
        lab->counting = false;
        lab->received = 0;
        host.write(Json{{"expect", kSize}});
        if (!host.run([] { return lab->counting; })) {
            state.SkipWithError("the phone did not answer");
            return;
        }
        state.PauseTiming();  // the round's readings are not the round's time
        const auto roundFrom = readCpu(host);
        state.ResumeTiming();
        const double start = uptime();
        std::size_t sent = 0;
        while (sent < kSize) {
            const auto buffered = media.fileBufferedAmount();
            if (!buffered) {
                state.SkipWithError("the channel closed");
                return;
            }
            if (*buffered + message.size() > window) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (media.sendFile(message)) sent += message.size();
        }
        if (!host.run([] { return lab->received >= kSize; })) {
            state.SkipWithError("the phone did not count every byte");
            return;
        }
        state.PauseTiming();
        reportRound("raw", host, start, roundFrom);
        state.ResumeTiming();
    }
    reportCpu(state, host, cpu);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VethRawSendLoop)
    ->Args({kWindow, kMessage})
    ->Args({262144, kMessage})
    ->Args({kWindow, 16384})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// One statistics interval of the host's session as its report gives it (kbit/s, frames/s).
struct Interval {
    double at = 0;                         // uptime when the report was made; it covers the second before
    std::optional<double> videoKbps;       // the video's outbound RTP bytes
    std::optional<double> transportKbps;   // the selected transport's bytes: video, files and the rest
    std::optional<double> estimateKbps;    // the bandwidth estimate (available outgoing bitrate)
    std::optional<double> targetKbps;      // the encoder's target
    std::optional<double> fps;             // video frames sent
    std::optional<double> keyFrames;       // key frames encoded in the interval
    std::optional<double> rttMs;           // the selected pair's round trip
    std::optional<double> rttSampleMs;     // the round trips measured in the interval
    std::optional<double> queueKiB;        // the bulk bytes the budget lets wait now (its lane)
    std::optional<double> bulkKbps;        // the budget's measure of its own bulk rate
};

// The mean of one figure over the intervals lying wholly in [from, to]; nullopt when none has it.
std::optional<double> windowMean(const std::vector<Interval>& intervals, double from, double to,
                                 std::optional<double> Interval::*figure) {
    double sum = 0;
    int count = 0;
    for (const auto& interval : intervals) {
        if (interval.at - 1.0 < from || interval.at > to || !(interval.*figure)) continue;
        sum += *(interval.*figure);
        ++count;
    }
    if (count == 0) return std::nullopt;
    return sum / count;
}

// Limits what the host sends into the veth pair to `mbit` Mbit/s (a token bucket holding at most
// 50 ms of it), or lifts the limit with 0. This process runs in the host's namespace.
bool limitHostLink(int mbit) {
    const std::string command = mbit > 0 ? "tc qdisc replace dev " + kHostLink + " root tbf rate " +
                                               std::to_string(mbit) + "mbit burst 32kb latency 50ms"
                                         : "tc qdisc del dev " + kHostLink + " root 2>/dev/null";
    return std::system(command.c_str()) == 0 || mbit == 0;
}

// The host's screen moving at 1080p60 into its session while files go to the phone, over the
// bare veth pair (argument 0) or one limited to that many Mbit/s host to phone. The session's
// own statistics run (main follows real time) and feed the budget, as in a session; the phone
// decodes the video with its own decoder. After a warm-up for the bandwidth estimate, three
// windows of at least 20 s (two periods of the encoder's key frames): video alone, video while
// 64 MiB transfers follow each other, video alone again. Each window's figures are the means of
// the once-a-second reports.
void BM_VethVideoDuringTransfer(benchmark::State& state) {
    if (!ready(state)) return;
    const int mbit = static_cast<int>(state.range(0));
    if (!limitHostLink(mbit)) {
        state.SkipWithError("the link could not be limited (tc, tbf)");
        return;
    }
    constexpr double kWarmUp = 20;
    constexpr double kSpan = 20;
    auto& host = *lab->host;
    const auto peer = host.end.media->peer();
    std::vector<Interval> intervals;
    peer->onSenderStatistics = [&](const StreamStatsReport& report) {
        Interval interval;
        interval.at = uptime();
        interval.videoKbps = report.sentKbps;
        if (report.transportUsage) interval.transportKbps = report.transportUsage->sentKbps;
        interval.estimateKbps = report.availableOutgoingKbps;
        interval.targetKbps = report.targetKbps;
        interval.fps = report.sentFPS;
        if (report.keyFrames) interval.keyFrames = static_cast<double>(*report.keyFrames);
        interval.rttMs = report.rttMs;
        interval.rttSampleMs = report.rttSampleMs;
        // The report has just been observed by the budget.
        if (auto budget = std::dynamic_pointer_cast<MediaResourceBudget>(peer->resourceBudget())) {
            interval.queueKiB = static_cast<double>(budget->queueBytes(uptime())) / 1024;
            if (const auto observation = budget->lastObservation()) interval.bulkKbps = observation->bulkKbps;
        }
        intervals.push_back(interval);
    };
    peer->applyCaptureRate(60, std::nullopt, std::nullopt);
    host.liveStatistics = true;
    SyntheticScreenFeed feed(peer, 1920, 1080, 60);
    const Bytes data(kSize, 0x5a);
    offerOnRequest(host, data);

    struct Window {
        explicit Window(const char* n) : name(n) {}
        const char* name;
        double from = 0;
        double to = 0;
        std::optional<CpuReading> cpuFrom;
        std::optional<CpuReading> cpuTo;
    };
    Window before("before"), during("during"), after("after");
    std::size_t transfers = 0;
    bool ok = true;
    for (auto _ : state) {
        ok = host.runFor(kWarmUp);
        for (Window* window : {&before, &during, &after}) {
            if (!ok) break;
            window->cpuFrom = readCpu(host);
            window->from = uptime();
            if (window == &during) {
                while (ok && uptime() - window->from < kSpan) {
                    ok = transferOnce(host);
                    transfers += ok ? 1 : 0;
                }
            } else {
                ok = host.runFor(kSpan);
            }
            window->to = uptime();
            window->cpuTo = readCpu(host);
        }
    }
    feed.stop();
    limitHostLink(0);
    host.liveStatistics = false;
    peer->onSenderStatistics = nullptr;
    if (!ok) {
        state.SkipWithError("the session or a transfer failed");
        return;
    }

    for (const auto& interval : intervals) {
        auto text = [](std::optional<double> v, int digits = 0) {
            char buffer[32] = "-";
            if (v) std::snprintf(buffer, sizeof buffer, "%.*f", digits, *v);
            return std::string(buffer);
        };
        const char* phase = interval.at < before.from ? "warm-up" : "";
        for (const Window* window : {&before, &during, &after}) {
            if (interval.at - 1.0 >= window->from && interval.at <= window->to) phase = window->name;
        }
        std::fprintf(stderr,
                     "%8.1f s %-8s video %6s  transport %6s  estimate %6s  target %6s kbit/s  %3s fps  "
                     "rtt %5s/%5s ms  queue %4s KiB  bulk %6s\n",
                     interval.at - before.from, phase, text(interval.videoKbps).c_str(),
                     text(interval.transportKbps).c_str(), text(interval.estimateKbps).c_str(),
                     text(interval.targetKbps).c_str(), text(interval.fps).c_str(), text(interval.rttMs, 1).c_str(),
                     text(interval.rttSampleMs, 1).c_str(), text(interval.queueKiB).c_str(),
                     text(interval.bulkKbps).c_str());
    }
    for (const Window* window : {&before, &during, &after}) {
        const std::string name = window->name;
        auto put = [&](const std::string& key, std::optional<double> value) {
            if (value) state.counters[key + "_" + name] = *value;
        };
        put("video_kbps", windowMean(intervals, window->from, window->to, &Interval::videoKbps));
        put("transport_kbps", windowMean(intervals, window->from, window->to, &Interval::transportKbps));
        put("estimate_kbps", windowMean(intervals, window->from, window->to, &Interval::estimateKbps));
        put("target_kbps", windowMean(intervals, window->from, window->to, &Interval::targetKbps));
        put("fps", windowMean(intervals, window->from, window->to, &Interval::fps));
        // Every key frame weighs several P frames: a window's count explains part of its rate.
        double keys = 0;
        for (const auto& interval : intervals) {
            if (interval.at - 1.0 >= window->from && interval.at <= window->to) keys += interval.keyFrames.value_or(0);
        }
        state.counters["key_frames_" + name] = keys;
        if (window->cpuFrom && window->cpuTo) {
            const double seconds = window->to - window->from;
            state.counters["host_cores_" + name] = (window->cpuTo->host - window->cpuFrom->host) / seconds;
            state.counters["phone_cores_" + name] = (window->cpuTo->phone - window->cpuFrom->phone) / seconds;
        }
    }
    const auto videoBefore = windowMean(intervals, before.from, before.to, &Interval::videoKbps);
    const auto videoDuring = windowMean(intervals, during.from, during.to, &Interval::videoKbps);
    const auto videoAfter = windowMean(intervals, after.from, after.to, &Interval::videoKbps);
    if (videoBefore && videoDuring && *videoBefore > 0) {
        state.counters["video_drop_pct"] = (*videoBefore - *videoDuring) / *videoBefore * 100;
    }
    // Against both windows without a transfer, and how far those two lie apart: the figure's
    // own spread (content, key frames, the machine's load).
    if (videoBefore && videoDuring && videoAfter && *videoBefore + *videoAfter > 0) {
        const double around = (*videoBefore + *videoAfter) / 2;
        state.counters["video_drop_around_pct"] = (around - *videoDuring) / around * 100;
        state.counters["video_drift_pct"] = (*videoAfter - *videoBefore) / around * 100;
    }
    state.counters["file_MiB_per_s"] = static_cast<double>(transfers * kSize) / kMiB / (during.to - during.from);
    state.counters["during_s"] = during.to - during.from;
}
BENCHMARK(BM_VethVideoDuringTransfer)->Arg(0)->Arg(40)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Makes the namespaces and the veth pair, then runs the host side inside the first namespace
// (this program again, with --host <phone namespace>).
int runOutside(int argc, char** argv) {
    if (const auto reason = test::NamespaceLab::unavailableReason()) {
        std::fprintf(stderr, "veth file bench skipped: %s\n", reason->c_str());
        return 0;
    }
    test::NamespaceLab namespaces;
    const auto hostNs = namespaces.add("fh");
    const auto phoneNs = namespaces.add("fp");
    if (hostNs.empty() || phoneNs.empty() ||
        !namespaces.link(hostNs, kHostLink, "10.231.12.1/24", phoneNs, "fpv", "10.231.12.2/24")) {
        std::fprintf(stderr, "veth file bench: the namespaces could not be made\n");
        return 1;
    }
    std::string command = "ip netns exec " + hostNs + " '" + selfPath + "' --host " + phoneNs;
    for (int i = 1; i < argc; ++i) command += std::string(" '") + argv[i] + "'";
    return std::system(command.c_str()) == 0 ? 0 : 1;
}

int runHost(const std::string& phoneNs, int argc, char** argv) {
    int toChild = -1;
    int fromChild = -1;
    SctpEvents events;
    Lab state;
    state.sctp = &events;
    lab = &state;
    state.child = spawnPhone(phoneNs, toChild, fromChild);
    if (state.child < 0) {
        state.failure = "the phone process did not start";
    } else {
        state.host = std::make_unique<Side>(true, fromChild, toChild);
        state.host->onCommand = [](const Json& json) {
            if (json.contains("counting")) lab->counting = true;
            if (json.contains("received")) lab->received = json["received"].get<std::size_t>();
            if (json.contains("cpuSeconds")) {
                lab->phoneSctp = json.value("sctp", Json::object());
                lab->phoneUdp = json.value("udp", Json::object());
                lab->phoneCpu = json["cpuSeconds"].get<double>();
            }
        };
        state.host->end.media->offer();
        if (!state.host->run([&] { return state.host->connected(); }, std::chrono::seconds(30))) {
            state.failure = "the sessions did not connect over the veth pair";
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The phone ends when its input closes; its output closing then ends our reader.
    if (toChild >= 0) ::close(toChild);
    if (state.child > 0) ::waitpid(state.child, nullptr, 0);
    state.host.reset();
    lab = nullptr;
    return 0;
}

}  // namespace
}  // namespace morlane

int main(int argc, char** argv) {
    morlane::selfPath = morlane::test::selfExecutable();
    if (argc >= 2 && std::strcmp(argv[1], "--phone") == 0) return morlane::runPhone();
    if (argc >= 3 && std::strcmp(argv[1], "--host") == 0) {
        const std::string phoneNs = argv[2];
        argv[2] = argv[0];
        return morlane::runHost(phoneNs, argc - 2, argv + 2);
    }
    return morlane::runOutside(argc, argv);
}
