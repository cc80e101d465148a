// File transfer between two processes over a veth pair joining two network namespaces the
// bench makes: this process plays the host, a second process (this program with --phone) the
// phone. Each runs its own media engine, so each side has its own network and signalling
// threads, as on two machines. Media signals and the transfer's control frames travel as JSON
// lines on the child's standard input and output; the file bytes go over the real "file" data
// channel between the namespaces. Video is off.
//
// - BM_VethFileTransfer: 64 MiB from the host's transfer engine to the phone's, in the fast lane
//   (both budgets fed as the statistics sampling feeds them on a quiet local network), read,
//   hashed, framed, sent, received, checked, hashed and counted; timed until the host hears
//   the phone's verdict.
// - BM_VethRawSendLoop/<window>/<message>: the same bytes sent straight on the same channel, at
//   most `window` bytes waiting; timed until the phone has counted them all. 2 MiB of 65536-byte
//   messages is the fast lane's shape, the peer of the figure above; the other two show whether
//   the waiting bytes or the message size move the figure.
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

#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Records/FileFrame.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "RemoteShared/Transfer/FileByteSource.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/SessionMediaPairSupport.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kSize = 64 * kMiB;
constexpr std::size_t kMessage = 65536;
constexpr std::size_t kWindow = 2 * kMiB;
const std::string kPrefix = "@@ ";  // lines without it are the library's or the log's

double uptime() { return Clock::system().uptimeSeconds(); }

// CPU time of this whole process (every thread, user and system), in seconds.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

    // Runs main, feeding the budget twice a second, until `done` or the pipe closes.
    bool run(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(120)) {
        double fed = 0;
        return testing::pumpUntil(main, [&] {
            if (uptime() - fed >= 0.5) {
                testing::observeQuietLan(end);
                fed = uptime();
            }
            return done() || pipe_.closed();
        }, bound) && !pipe_.closed();
    }
    bool connected() const { return end.count("connected") == 1; }
    void write(const Json& json) { pipe_.write(json); }

    std::function<void(const Json&)> onCommand;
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
            phone.write(Json{{"cpuSeconds", processCpuSeconds()}});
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
struct CpuReading {
    double host = 0;
    double phone = 0;
};

std::optional<CpuReading> readCpu(Side& host) {
    lab->phoneCpu.reset();
    host.write(Json{{"cpu", true}});
    CpuReading reading;
    reading.host = processCpuSeconds();
    if (!host.run([] { return lab->phoneCpu.has_value(); }, std::chrono::seconds(10))) return std::nullopt;
    reading.phone = *lab->phoneCpu;
    return reading;
}

void reportCpu(benchmark::State& state, Side& host, const std::optional<CpuReading>& before) {
    const auto after = readCpu(host);
    if (!before || !after) return;
    const double mib = static_cast<double>(state.iterations()) * kSize / kMiB;
    state.counters["host_cpu_ms_per_MiB"] = (after->host - before->host) * 1000 / mib;
    state.counters["phone_cpu_ms_per_MiB"] = (after->phone - before->phone) * 1000 / mib;
}

void BM_VethFileTransfer(benchmark::State& state) {
    if (!ready(state)) return;
    auto& host = *lab->host;
    const Bytes data(kSize, 0x5a);
    // The phone asks (as a phone does), the host offers the file under the request's id.
    host.transfer.engine->onRequest = [&](const std::string& id) {
        host.transfer.engine->send(std::make_shared<DataByteSource>(data), "f.bin", std::nullopt, id);
    };
    const auto cpu = readCpu(host);
    for (auto _ : state) {
        const auto before = host.transfer.finishes.size();
        host.write(Json{{"request", true}});
        if (!host.run([&] { return host.transfer.finishes.size() > before; }) ||
            host.transfer.finishes.back().status != FileTransferStatus::stored) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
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
        !namespaces.link(hostNs, "fhv", "10.231.12.1/24", phoneNs, "fpv", "10.231.12.2/24")) {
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
    Lab state;
    lab = &state;
    state.child = spawnPhone(phoneNs, toChild, fromChild);
    if (state.child < 0) {
        state.failure = "the phone process did not start";
    } else {
        state.host = std::make_unique<Side>(true, fromChild, toChild);
        state.host->onCommand = [](const Json& json) {
            if (json.contains("counting")) lab->counting = true;
            if (json.contains("received")) lab->received = json["received"].get<std::size_t>();
            if (json.contains("cpuSeconds")) lab->phoneCpu = json["cpuSeconds"].get<double>();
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
