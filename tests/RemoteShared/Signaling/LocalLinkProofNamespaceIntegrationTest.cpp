/*
 * Runs the real link proof and path watcher over virtual links between network namespaces. The two
 * disabled tests are child programs: the fixture starts them inside a namespace, where they report
 * in "LAB" lines that the parent waits for and compares. A Python script plays the phone at the
 * other end. The host has to be up first, because its endpoint line tells the phone where to send.
 * The parent's waits are longer than the matching waits in the child, so a timeout is reported by
 * the child and not guessed by the parent.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <cstdlib>
#include <mutex>

#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalLinkProof.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "RemoteShared/Signaling/NetworkPathWatcher.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::NamespaceLab;

const std::string kRoom = std::string(32, 'a') + std::string(32, 'b');
const std::string kEpoch = "0123456789abcdef0123456789abcdef";
const std::string kSession = std::string(64, 'c');
// Decodes to 32 bytes of 0x44. The host and the phone script get the same text, so both sign with
// one key.
const std::string kKeyHex = std::string(64, '4');

// An unset variable becomes empty text, since building a std::string from a null pointer is
// undefined.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

const auto say = test::LabChild::say;

// Counts the proof's "packet rejected" lines, and passes every log line on to standard error.
class CountingLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override {
        // A match at position 0 is needed, so a line that merely quotes the words further on is
        // not counted.
        if (record.category == "localproof" && record.message.rfind("packet rejected:", 0) == 0) ++rejectionLines;
        StderrLogSink().write(record);
    }
    // Atomic because log lines may be written from a thread other than the one that reads the
    // count for the report.
    std::atomic<long> rejectionLines{0};
};

// The host half, run by the tests below inside a namespace of their own (ip netns exec).
TEST(LocalLinkProofInNamespace, DISABLED_Host) {
    auto counting = std::make_shared<CountingLogSink>();
    // Installed before the proof exists, so no rejection line can slip past the counter.
    Log::setSink(counting);
    SerialQueue main("lab.main");
    std::mutex mutex;
    std::condition_variable changed;
    bool proven = false;
    bool invalidated = false;
    const auto key = hexDecode(kKeyHex).value();
    auto proof = LocalLinkProof::make(kRoom, kEpoch, kSession, key, {&main, nullptr, nullptr});
    ASSERT_NE(proof, nullptr);
    say("endpoint " + proof->endpoint().address + ":" + std::to_string(proof->endpoint().port));
    // The callbacks are set on the queue the proof was given, and before setPeer, so a quick proof
    // cannot arrive while they are still empty.
    main.sync([&] {
        proof->onProven = [&](const ProvenLocalLink& link) {
            say("proven " + link.localAddress + " " + link.peerAddress);
            std::lock_guard lock(mutex);
            proven = true;
            changed.notify_all();
        };
        proof->onInvalidated = [&] {
            std::lock_guard lock(mutex);
            invalidated = true;
            changed.notify_all();
        };
    });
    const std::string peer = env("MORLANE_LAB_PEER");
    const auto colon = peer.rfind(':');
    proof->setPeer({peer.substr(0, colon), static_cast<std::uint16_t>(std::stoi(peer.substr(colon + 1)))});
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so an event that came before this wait is not
        // missed, and a spurious wake-up does not end it.
        changed.wait_for(lock, 8s, [&] { return proven || invalidated; });
        // Proven wins if both flags are already set; the later invalidation is then reported by
        // the wait below.
        say(std::string("result ") + (proven ? "proven" : invalidated ? "invalidated" : "timeout"));
        say("summary " + proof->stageSummary());
        if (std::string(env("MORLANE_LAB_AWAIT_INVALIDATION")) == "1") {
            // Waiting releases the mutex, so the callback can set the flag. If 15 seconds pass
            // without it, the line normally reads "invalidated none".
            changed.wait_for(lock, 15s, [&] { return invalidated; });
            say("invalidated " + proof->stage().invalidatedBy.value_or("none"));
        }
    }
    // Under a flood: stays until the parent says it is over, then reports what the flood cost.
    if (const std::string done = env("MORLANE_LAB_DONE_FILE"); !done.empty()) {
        // The clock starts after the proof result, not with the flood, so the reported seconds can
        // be shorter than the time in which rejections were counted.
        const auto started = std::chrono::steady_clock::now();
        // The 60 second limit ends the child even if the parent fails before it creates the file.
        while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() - started < 60s) {
            std::this_thread::sleep_for(20ms);
        }
        long rejected = 0;
        for (const auto& [reason, count] : proof->stage().rejections) rejected += count;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // User and system time of the whole process, with the microsecond parts added as
        // fractions: 1 s and 500000 us make 1.5.
        const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        // The parent reads this line with sscanf, so the order and spelling of seconds, rejected
        // and lines must match its format.
        say("flood seconds=" + std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) +
            " rejected=" + std::to_string(rejected) + " lines=" + std::to_string(counting->rejectionLines.load()) +
            " cpu=" + std::to_string(cpu));
    }
    proof->close();
    // The reference is dropped on the proof's own queue, after close, so no task of that queue
    // runs alongside the release.
    main.sync([&] { proof.reset(); });
}

// The path watcher half: counts onChange while it changes the addresses of its own namespace.
// A change shows when it alters the path's signature: here IPv6 support comes, then IPv4 goes.
TEST(LocalLinkProofInNamespace, DISABLED_Watcher) {
    SerialQueue main("lab.main");
    std::atomic<int> changes{0};
    auto watcher = std::make_shared<NetworkPathWatcher>(main);
    main.sync([&] {
        watcher->onChange = [&] { ++changes; };
        watcher->start();
    });
    auto settle = [&](int expected) {
        // Polls for up to 5 seconds (100 times 50 ms) and stops early once the count is reached.
        // The pause after it lets a surplus change raise the count above the expected one.
        for (int i = 0; i < 100 && changes.load() < expected; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(300ms);  // room for a duplicate to show up
        return changes.load();
    };
    // Gives the watcher time to take in its starting state. The parent expects 0 here, so learning
    // the first path must not count as a change.
    std::this_thread::sleep_for(500ms);
    say("initial " + std::to_string(changes.load()));
    // With nodad the address skips duplicate address detection and is usable at once, instead of
    // passing through a tentative state first.
    [[maybe_unused]] int r = std::system("ip addr add 2001:db8:77::1/64 dev vA nodad");
    say("after-first " + std::to_string(settle(1)));
    r = std::system("ip addr del 10.77.0.1/24 dev vA");
    say("after-second " + std::to_string(settle(2)));
    main.sync([&] { watcher.reset(); });
}

class LocalLinkProofNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the bodies may use lab without a
        // null check.
        if (auto reason = NamespaceLab::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
        lab = std::make_unique<NamespaceLab>();
    }

    std::unique_ptr<ChildProcess> host(const std::string& ns, const std::string& peer, bool awaitInvalidation,
                                       const std::string& doneFile = "") {
        // The settings travel as environment variables, which the child reads through env. An
        // empty done file name makes it skip the flood report.
        return std::make_unique<ChildProcess>(
            NamespaceLab::childTest(ns, "LocalLinkProofInNamespace.DISABLED_Host",
                                    {{"MORLANE_LAB_PEER", peer},
                                     {"MORLANE_LAB_AWAIT_INVALIDATION", awaitInvalidation ? "1" : "0"},
                                     {"MORLANE_LAB_DONE_FILE", doneFile}}));
    }

    std::unique_ptr<ChildProcess> phone(const std::string& ns, const std::string& bind, const std::string& hostEndpoint,
                                        int ttl, double seconds) {
        // Port 47000 is fixed here and must equal the port in the peer text given to host, because
        // the host is told its peer before the phone starts.
        return std::make_unique<ChildProcess>(std::vector<std::string>{
            "ip", "netns", "exec", ns, "/usr/bin/python3", MORLANE_SOURCE_DIR "/tests/RemoteShared/Signaling/link_proof_phone.py",
            "--bind", bind, "--port", "47000", "--room", kRoom, "--epoch", kEpoch, "--session", kSession, "--key", kKeyHex,
            "--ttl", std::to_string(ttl), "--host", hostEndpoint, "--seconds", std::to_string(seconds)});
    }

    std::unique_ptr<NamespaceLab> lab;
};

TEST_F(LocalLinkProofNamespaceTest, NeighbourOnOneLinkProvesWithTtlOneAndATunnelInvalidates) {
    const auto a = lab->add("a");
    const auto b = lab->add("b");
    ASSERT_TRUE(lab->link(a, "vA", "10.77.0.1/24", b, "vB", "10.77.0.2/24"));

    auto hostProcess = host(a, "10.77.0.2:47000", true);
    const auto endpoint = hostProcess->waitForLine("LAB endpoint ", 10s);
    ASSERT_TRUE(endpoint) << "host did not start";
    // Skips "LAB endpoint ", which is 13 characters long, and leaves address and port.
    const std::string hostEndpoint = endpoint->substr(13);
    // Only the address is compared, as the port is known from the host's own report alone.
    EXPECT_EQ(hostEndpoint.rfind("10.77.0.1:", 0), 0u);
    auto phoneProcess = phone(b, "10.77.0.2", hostEndpoint, 1, 6);

    // The host gives up after 8 seconds and then prints its result, so 12 seconds also catch a
    // timeout line.
    const auto result = hostProcess->waitForLine("LAB result ", 12s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "LAB result proven");
    const auto summary = hostProcess->waitForLine("LAB summary ", 1s);
    ASSERT_TRUE(summary);
    EXPECT_NE(summary->find("proven=yes"), std::string::npos) << *summary;
    EXPECT_NE(summary->find("lastTTL=1"), std::string::npos) << *summary;

    // A VPN-style tunnel comes up on the host while the proven link is in use.
    auto tunnel = std::make_unique<ChildProcess>(std::vector<std::string>{
        "ip", "netns", "exec", a, "/usr/bin/python3", "-c",
        "import fcntl,os,struct,time\n"
        "fd=os.open('/dev/net/tun',os.O_RDWR)\n"
        "fcntl.ioctl(fd,0x400454ca,struct.pack('16sH',b'tun0',0x0001|0x1000))\n"
        "os.system('ip addr add 10.99.0.1/32 dev tun0; ip link set tun0 up')\n"
        "print('up',flush=True)\n"
        "time.sleep(20)\n"});
    // The script prints "up" after the address and link commands have run. It then sleeps with the
    // descriptor open, because a tunnel device that is not persistent disappears when its
    // descriptor closes.
    ASSERT_TRUE(tunnel->waitForLine("up", 10s));
    // One second more than the host's own 15 second wait, so that "invalidated none" would still
    // be seen as a wrong reason.
    const auto invalidated = hostProcess->waitForLine("LAB invalidated ", 16s);
    ASSERT_TRUE(invalidated);
    // The monitor part shows that the path monitor noticed the tunnel, and the end is the text of
    // the usesOther verdict.
    EXPECT_EQ(*invalidated, "LAB invalidated monitor-path-changed-uses-other(vpn/utun)");

    // The independent phone saw our challenges arrive with a time-to-live of 1 and had its
    // own challenge answered.
    phoneProcess->finish(8s);
    bool sawTtlOneChallenge = false;
    bool phoneProven = false;
    for (const auto& e : phoneProcess->jsonOutput()) {
        if (e["event"] == "received" && e["kind"] == "challenge" && e["genuine"] == true) {
            EXPECT_EQ(e["ttl"], 1);
            sawTtlOneChallenge = true;
        }
        phoneProven = phoneProven || e["event"] == "proven";
    }
    // Without this check the loop above would pass on an empty event list.
    EXPECT_TRUE(sawTtlOneChallenge);
    EXPECT_TRUE(phoneProven);
}

TEST_F(LocalLinkProofNamespaceTest, AFloodFromAStrangerCostsOneLogLineASecondAndTheLinkStillProves) {
    const auto a = lab->add("a");
    const auto b = lab->add("b");
    ASSERT_TRUE(lab->link(a, "vA", "10.77.0.1/24", b, "vB", "10.77.0.2/24"));
    // The stranger gets a second address on the phone's own interface. It shares the link with the
    // phone, and its datagrams differ from genuine ones in source and content but not in distance.
    ASSERT_TRUE(lab->run(b, "ip addr add 10.77.0.9/24 dev vB"));
    // Network namespaces do not separate the file system, so the host can see a file that the
    // parent creates in the lab folder.
    const std::string done = (lab->folder() / "flood-over").string();
    auto hostProcess = host(a, "10.77.0.2:47000", false, done);
    const auto endpoint = hostProcess->waitForLine("LAB endpoint ", 10s);
    ASSERT_TRUE(endpoint) << "host did not start";
    const std::string hostEndpoint = endpoint->substr(13);
    const std::string hostAddress = hostEndpoint.substr(0, hostEndpoint.rfind(':'));
    const std::string hostPort = hostEndpoint.substr(hostEndpoint.rfind(':') + 1);

    // A stranger on the link sends unsigned datagrams as fast as it can, with a time-to-live of
    // 1 so that only their content gives them away; the phone proves the link meanwhile.
    ChildProcess flood({"ip", "netns", "exec", b, "/usr/bin/python3", "-c",
                        "import socket,sys,time\n"
                        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                        "s.bind(('10.77.0.9',0)); s.setsockopt(socket.IPPROTO_IP,socket.IP_TTL,1)\n"
                        "target=(sys.argv[1],int(sys.argv[2])); n=0; end=time.monotonic()+3\n"
                        "while time.monotonic()<end:\n"
                        "    for _ in range(1000):\n"
                        "        try: s.sendto(b'{\"kind\":\"response\"}',target); n+=1\n"
                        "        except OSError: pass\n"
                        "print('sent',n,flush=True)\n",
                        hostAddress, hostPort});
    auto phoneProcess = phone(b, "10.77.0.2", hostEndpoint, 1, 6);
    const auto result = hostProcess->waitForLine("LAB result ", 12s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "LAB result proven");
    const auto sent = flood.waitForLine("sent ", 30s);
    ASSERT_TRUE(sent) << "the flood did not finish";
    // The temporary stream creates the file and closes it at once. The host tests only that it
    // exists, so the content is of no importance.
    std::ofstream(done).put('\n');
    const auto report = hostProcess->waitForLine("LAB flood ", 30s);
    ASSERT_TRUE(report) << "the host did not report the flood";
    std::cout << *sent << "; " << *report << "\n";
    double seconds = 0;
    long rejected = 0;
    long lines = 0;
    // Three conversions must succeed. The cpu value at the end of the line is left unread and is
    // only printed above.
    ASSERT_EQ(std::sscanf(report->c_str(), "LAB flood seconds=%lf rejected=%ld lines=%ld", &seconds, &rejected, &lines), 3);
    // Guards the next check, which would pass trivially if hardly any datagram had arrived.
    EXPECT_GT(rejected, 1000) << "the flood did not reach the host";
    // One line a second for the one reason, from the first rejection to the report.
    EXPECT_LE(lines, static_cast<long>(seconds) + 16) << "rejection lines are not paced by time";
    phoneProcess->finish(8s);
}

TEST_F(LocalLinkProofNamespaceTest, PeerBehindARouterNeverProves) {
    const auto a = lab->add("a");
    const auto r = lab->add("r");
    const auto c = lab->add("c");
    ASSERT_TRUE(lab->link(a, "vA", "10.78.1.1/24", r, "vR1", "10.78.1.254/24"));
    ASSERT_TRUE(lab->link(r, "vR2", "10.78.2.254/24", c, "vC", "10.78.2.1/24"));
    // Without forwarding the router would drop the datagrams, and the test would show an
    // unreachable peer instead of a distant one.
    ASSERT_TRUE(lab->run(r, "sysctl -qw net.ipv4.ip_forward=1"));
    // Each end knows only its own /24, so both need a route through the router to reach the other.
    ASSERT_TRUE(lab->run(a, "ip route add default via 10.78.1.254"));
    ASSERT_TRUE(lab->run(c, "ip route add default via 10.78.2.254"));

    auto hostProcess = host(a, "10.78.2.1:47000", false);
    const auto endpoint = hostProcess->waitForLine("LAB endpoint ", 10s);
    ASSERT_TRUE(endpoint);
    // The phone sends with an ordinary time-to-live; the router lowers it on the way.
    auto phoneProcess = phone(c, "10.78.2.1", endpoint->substr(13), 64, 10);

    const auto result = hostProcess->waitForLine("LAB result ", 12s);
    ASSERT_TRUE(result);
    // The host must run into its 8 second limit: neither proven nor invalidated.
    EXPECT_EQ(*result, "LAB result timeout");
    const auto summary = hostProcess->waitForLine("LAB summary ", 1s);
    ASSERT_TRUE(summary);
    EXPECT_NE(summary->find("proven=no"), std::string::npos) << *summary;
    // Reasons are listed in declared order, where only size comes before ttl. Finding ttl directly
    // after the bracket shows that packets arrived and failed on their distance.
    EXPECT_NE(summary->find("rejected=[ttl="), std::string::npos) << *summary;
    // One router lowers 64 to 63, which confirms that the packet was forwarded once.
    EXPECT_NE(summary->find("lastTTL=63"), std::string::npos) << *summary;
    phoneProcess->finish(1s);
    // The proof must fail in both directions, so the phone may not report success either.
    for (const auto& e : phoneProcess->jsonOutput()) EXPECT_NE(e["event"], "proven");
}

TEST_F(LocalLinkProofNamespaceTest, AddressChangesFireThePathWatcherOncePerChange) {
    const auto a = lab->add("a");
    const auto b = lab->add("b");
    ASSERT_TRUE(lab->link(a, "vA", "10.77.0.1/24", b, "vB", "10.77.0.2/24"));
    ChildProcess watcher(NamespaceLab::childTest(a, "LocalLinkProofInNamespace.DISABLED_Watcher", {}));
    // If the line does not come in time, the empty text makes this a plain mismatch that shows
    // what was expected.
    EXPECT_EQ(watcher.waitForLine("LAB initial", 10s).value_or(""), "LAB initial 0");
    EXPECT_EQ(watcher.waitForLine("LAB after-first", 10s).value_or(""), "LAB after-first 1");
    // The count is cumulative: the added IPv6 address gives 1 and the removed IPv4 address makes
    // it 2. A duplicate would show as a higher number.
    EXPECT_EQ(watcher.waitForLine("LAB after-second", 10s).value_or(""), "LAB after-second 2");
}

}  // namespace
}  // namespace morlane
