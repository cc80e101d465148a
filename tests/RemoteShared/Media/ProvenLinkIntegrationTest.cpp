// A host session on a proven one-hop link, against an independent peer (aiortc) in a second
// network namespace. The link is proven by the host's own link proof over a veth pair against an
// independent phone prover; the session then runs over that veth with the library's real
// statistics deciding when the local path is authorized. The host runs as this executable's
// disabled host case in its namespace, driven by the peer script over its standard streams.
// Skipped when namespaces cannot be made (not root).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <api/stats/rtc_stats_collector_callback.h>
#include <rtc_base/ref_counted_object.h>

#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalLinkProof.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/SessionMediaPairSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;
using morlane::test::ChildProcess;
using morlane::test::NamespaceLab;

const std::string kRoom = std::string(32, 'a') + std::string(32, 'b');
const std::string kEpoch = "0123456789abcdef0123456789abcdef";
const std::string kSession = std::string(64, 'c');
const std::string kKeyHex = std::string(64, '4');

constexpr const char* kHostAddress = "10.77.0.1";
constexpr const char* kPeerAddress = "10.77.0.2";
constexpr int kProofPort = 47000;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void say(const Json& value) {
    static std::mutex lock;
    std::lock_guard hold(lock);
    std::cout << writeJson(value) << std::endl;
}

// The link the session runs on: proven by the host's link proof against the peer's prover
// (MORLANE_LAB_PROOF_PEER, address:port), or given as "local peer" (MORLANE_LAB_LINK).
std::optional<ProvenLocalLink> provenLink() {
    const std::string given = env("MORLANE_LAB_LINK");
    if (!given.empty()) {
        const auto blank = given.find(' ');
        return ProvenLocalLink{given.substr(0, blank), given.substr(blank + 1)};
    }
    SerialQueue proofMain("lab.proof");
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ProvenLocalLink> proven;
    auto proof = LocalLinkProof::make(kRoom, kEpoch, kSession, hexDecode(kKeyHex).value(), {&proofMain, nullptr, nullptr});
    if (!proof) return std::nullopt;
    proofMain.sync([&] {
        proof->onProven = [&](const ProvenLocalLink& link) {
            std::lock_guard lock(mutex);
            proven = link;
            changed.notify_all();
        };
    });
    say(Json{{"proofEndpoint", proof->endpoint().address + ":" + std::to_string(proof->endpoint().port)}});
    const std::string peer = env("MORLANE_LAB_PROOF_PEER");
    const auto colon = peer.rfind(':');
    proof->setPeer({peer.substr(0, colon), static_cast<std::uint16_t>(std::stoi(peer.substr(colon + 1)))});
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 15s, [&] { return proven.has_value(); });
    }
    say(Json{{"proofSummary", proof->stageSummary()}});
    proof->close();
    proofMain.sync([&] { proof.reset(); });
    return proven;
}

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
public:
    explicit StatsCallback(std::function<void(const rtc::scoped_refptr<const webrtc::RTCStatsReport>&)> done)
        : done_(std::move(done)) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override { done_(report); }

private:
    std::function<void(const rtc::scoped_refptr<const webrtc::RTCStatsReport>&)> done_;
};

// The host side. Writes JSON lines: its signals, "proofEndpoint", "proofSummary", "proven",
// "state", "pair" (the selected pair of every statistics report the session sees), "control"
// (index and size of each delivered message), "counters" (the control summary whenever it
// changes) and "released". Reads the peer's signals and {"do": "release"}, which lets the
// session's statistics requests through; until then they wait (the statistics themselves are
// the connection's own). Ends when standard input ends.
TEST(ProvenLinkHost, DISABLED_Host) {
    const auto link = provenLink();
    if (!link) {
        say(Json{{"proven", nullptr}});
        return;
    }
    say(Json{{"proven", {{"local", link->localAddress}, {"peer", link->peerAddress}}}});

    SerialQueue main("lab.main");
    MemoryDefaults defaults;
    PeerMedia::Environment environment;
    environment.main = &main;
    environment.defaults = &defaults;
    environment.level52Capability = &morlane::testing::sharedLevel52();

    std::shared_ptr<PeerSessionMedia> host;
    bool holding = true;                                // main
    std::optional<StatisticsSampler::Answer> waiting;  // main
    auto fetch = [&](StatisticsSampler::Answer answer) {
        auto connection = host ? host->peer()->connection() : nullptr;
        if (!connection) return;
        connection->GetStats(rtc::make_ref_counted<StatsCallback>(
                                 [&main, answer](const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
                                     auto entries = report ? StreamStatsEntry::fromReport(*report)
                                                           : StatisticsSampler::Entries{};
                                     main.post([answer, entries = std::move(entries)] {
                                         const auto pair = SelectedPairReading::read(entries);
                                         if (pair.pair) {
                                             say(Json{{"pair",
                                                       {{"local", pair.localAddress.value_or("")},
                                                        {"remote", pair.remoteAddress.value_or("")},
                                                        {"localType", pair.localType.value_or("")},
                                                        {"remoteType", pair.remoteType.value_or("")},
                                                        {"adapter", pair.adapterType.value_or("")},
                                                        {"network", pair.networkType.value_or("")},
                                                        {"vpn", pair.vpn}}}});
                                         }
                                         answer(entries);
                                     });
                                 })
                                 .get());
    };
    // A request that comes while held replaces the one before (the sampler abandons it anyway).
    environment.statisticsSource = [&](StatisticsSampler::Answer answer) {
        if (holding) {
            waiting = std::move(answer);
            return;
        }
        fetch(std::move(answer));
    };

    PeerMediaEngine engine(environment);
    SessionMediaConfiguration configuration;
    configuration.hevc = false;
    configuration.hevc444 = false;
    configuration.localLink = link;
    std::string lastCounters;
    main.sync([&] {
        host = engine.make(configuration);
        ASSERT_TRUE(host);
        host->onSignal = [](const MediaSignal& signal) { say(signal.toJson()); };
        host->onState = [](const std::string& word) { say(Json{{"state", word}}); };
        host->onControl = [](const Bytes& bytes) {
            std::uint32_t index = 0;
            for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) index = index << 8 | bytes[i];
            say(Json{{"control", index}, {"size", bytes.size()}});
        };
        host->offer();
    });
    ASSERT_TRUE(host);

    std::atomic<bool> ended{false};
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const Json message = parseJson(line);
            main.post([&, message] {
                if (message.contains("kind")) {
                    host->receive(MediaSignal::fromJson(message));
                } else if (message["do"] == "release" && holding) {
                    holding = false;
                    say(Json{{"released", true}});
                    if (waiting) fetch(std::move(*waiting));
                    waiting.reset();
                }
            });
        }
        ended = true;
    });
    while (!ended) {
        main.sync([&] {
            const auto counters = host->controlChannelSummary();
            if (counters != lastCounters) {
                lastCounters = counters;
                say(Json{{"counters", counters}});
            }
        });
        std::this_thread::sleep_for(5ms);
    }
    reader.join();
    host->close();
    main.sync([&] { host.reset(); });
}

class ProvenLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = NamespaceLab::unavailableReason()) GTEST_SKIP() << "needs network namespaces: " << *reason;
        hostNs_ = lab_.add("pl");
        peerNs_ = lab_.add("pp");
    }

    // The peer script in the peer namespace, with the host case in the host namespace. Returns
    // the peer's result.
    Json run(const std::vector<std::string>& peerArguments, const std::map<std::string, std::string>& hostEnvironment) {
        std::vector<std::string> argv{"ip", "netns", "exec", peerNs_, "/usr/bin/python3",
                                      MORLANE_SOURCE_DIR "/tests/RemoteShared/Media/data/aiortc_proven_link.py",
                                      "--timeout", "60"};
        argv.insert(argv.end(), peerArguments.begin(), peerArguments.end());
        argv.insert(argv.end(), {"--", "ip", "netns", "exec", hostNs_, "env"});
        for (const auto& [name, value] : hostEnvironment) argv.push_back(name + "=" + value);
        argv.insert(argv.end(), {test::selfExecutable(), "--gtest_filter=ProvenLinkHost.DISABLED_Host",
                                 "--gtest_also_run_disabled_tests"});
        ChildProcess peer(argv);
        EXPECT_TRUE(peer.started());
        const auto line = peer.waitForLine("{", 200s);
        peer.finish(10s);
        if (!line) {
            ADD_FAILURE() << "the peer printed no result";
            return Json::object();
        }
        const Json result = parseJson(*line);
        EXPECT_FALSE(result.contains("timedOut")) << result.dump();
        EXPECT_FALSE(result.contains("hostHung"));
        EXPECT_EQ(result["hostExit"], 0);
        return result;
    }

    // The phone side of the link proof, started by the peer script once the host's proof
    // endpoint ("{host}") is known.
    static std::string proverCommand() {
        const Json argv = {"/usr/bin/python3", MORLANE_SOURCE_DIR "/tests/RemoteShared/Signaling/link_proof_phone.py",
                           "--bind", kPeerAddress, "--port", std::to_string(kProofPort), "--room", kRoom, "--epoch",
                           kEpoch, "--session", kSession, "--key", kKeyHex, "--ttl", "1", "--host", "{host}",
                           "--seconds", "8"};
        return argv.dump();
    }

    static std::map<std::string, std::string> proving() {
        return {{"MORLANE_LAB_PROOF_PEER", std::string(kPeerAddress) + ":" + std::to_string(kProofPort)}};
    }

    // The host's reports of one kind, in order.
    static std::vector<Json> reports(const Json& result, const std::string& key) {
        std::vector<Json> out;
        for (const auto& report : result["hostReports"]) {
            if (report.contains(key)) out.push_back(report);
        }
        return out;
    }

    // Where the first report with `key` (and, when given, that value) stands; -1 when none.
    static int position(const Json& result, const std::string& key, const Json& value = nullptr) {
        const auto& all = result["hostReports"];
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].contains(key) && (value.is_null() || all[i][key] == value)) return static_cast<int>(i);
        }
        return -1;
    }

    // Whether the host logged a line containing `text`.
    static bool logged(const Json& result, const std::string& text) {
        for (const auto& line : result["hostLog"]) {
            if (line.get<std::string>().find(text) != std::string::npos) return true;
        }
        return false;
    }

    static std::string lastCounters(const Json& result) {
        const auto all = reports(result, "counters");
        return all.empty() ? std::string() : all.back()["counters"].get<std::string>();
    }

    NamespaceLab lab_;
    std::string hostNs_;
    std::string peerNs_;
};

// The link proof names the veth addresses; 65 control messages sent before the first statistics
// sample are held up to 64 and delivered in order once a sample of the connection shows that
// pair selected, and only then is "connected" published. A second veth joins after the proof;
// when the proven one goes down the selected pair moves and the session fails.
TEST_F(ProvenLink, HeldControlWaitsForTheProvenPairAndAMovedPairFails) {
    // Strict reverse-path filtering keeps each link's traffic on its own link.
    ASSERT_TRUE(lab_.link(hostNs_, "eth0", std::string(kHostAddress) + "/24", peerNs_, "eth0",
                          std::string(kPeerAddress) + "/24"));
    for (const auto& ns : {hostNs_, peerNs_}) {
        ASSERT_TRUE(lab_.run(ns, "sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1"));
    }
    const std::string secondLink = "ip link add vsecond type veth peer name vsecond netns " + hostNs_ +
                                   " && ip addr add 10.77.1.2/24 dev vsecond && ip link set vsecond up && "
                                   "ip netns exec " + hostNs_ +
                                   " sh -c 'ip addr add 10.77.1.1/24 dev vsecond && ip link set vsecond up'";
    const Json result = run({"--prover", proverCommand(), "--after-proof", secondLink, "--messages", "65x100", "--cut",
                             "ip link set eth0 down"},
                            proving());

    const Json proven = result["hostReports"][position(result, "proven")]["proven"];
    EXPECT_EQ(proven, Json({{"local", kHostAddress}, {"peer", kPeerAddress}}));

    // The pair the statistics saw: host candidates on the proven addresses; the library names the
    // adapter from the interface name ("eth0": ethernet).
    const auto pairs = reports(result, "pair");
    ASSERT_FALSE(pairs.empty()) << result.dump();
    EXPECT_EQ(pairs.front()["pair"], Json({{"local", kHostAddress}, {"remote", kPeerAddress}, {"localType", "host"},
                                           {"remoteType", "host"}, {"adapter", "ethernet"}, {"network", "ethernet"},
                                           {"vpn", false}}));

    // Held, then delivered in order after the release of the statistics, then "connected".
    const int released = position(result, "released");
    const int connected = position(result, "state", "connected");
    ASSERT_GE(released, 0) << result.dump();
    ASSERT_GT(connected, released);
    EXPECT_EQ(result["countersBeforeRelease"],
              "sent=0 refused=[] received=65 heldBeforeGate=64 releasedAfterGate=0 droppedAtGate=1");
    const auto delivered = reports(result, "control");
    ASSERT_EQ(delivered.size(), 64u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i]["control"], i);
        EXPECT_EQ(delivered[i]["size"], 100);
    }
    EXPECT_GT(position(result, "control"), released);
    EXPECT_LT(position(result, "control", 63), connected);
    EXPECT_EQ(lastCounters(result), "sent=0 refused=[] received=65 heldBeforeGate=64 releasedAfterGate=64 droppedAtGate=1");

    // Nothing failed on the proven link; after the cut the session fails.
    const int failed = position(result, "state", "failed");
    EXPECT_GT(failed, connected) << result.dump();
    EXPECT_GT(failed, position(result, "cut"));
    EXPECT_TRUE(logged(result, "host media failed: selected pair changed after local authorization"))
        << result["hostLog"].dump();
}

// Held control is bounded by bytes as well: sixteen messages of 16,384 bytes fill the 262,144
// bytes, the seventeenth is dropped. The veth has a name the library does not know, so both its
// words are "unknown", which the proven link accepts.
TEST_F(ProvenLink, HeldControlStopsAtTheByteLimit) {
    ASSERT_TRUE(lab_.link(hostNs_, "veth0", std::string(kHostAddress) + "/24", peerNs_, "veth0",
                          std::string(kPeerAddress) + "/24"));
    const Json result = run({"--prover", proverCommand(), "--messages", "17x16384"}, proving());
    const auto pairs = reports(result, "pair");
    ASSERT_FALSE(pairs.empty()) << result.dump();
    EXPECT_EQ(pairs.front()["pair"], Json({{"local", kHostAddress}, {"remote", kPeerAddress}, {"localType", "host"},
                                           {"remoteType", "host"}, {"adapter", "unknown"}, {"network", "unknown"},
                                           {"vpn", false}}));
    EXPECT_EQ(result["countersBeforeRelease"],
              "sent=0 refused=[] received=17 heldBeforeGate=16 releasedAfterGate=0 droppedAtGate=1");
    const auto delivered = reports(result, "control");
    ASSERT_EQ(delivered.size(), 16u) << result.dump();
    for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i]["control"], i);
    EXPECT_GE(position(result, "state", "connected"), 0);
}

// The proven addresses carried by a tunnel (a tun device in each namespace, joined by a
// userspace bridge): the library reports the local candidate's adapter as a VPN, so the pair
// is not the proven link and the session fails before anything passes.
TEST_F(ProvenLink, PairOnATunnelIsNotTheProvenLink) {
    ChildProcess bridge({"/usr/bin/python3", MORLANE_SOURCE_DIR "/tests/RemoteShared/Media/data/tun_bridge.py",
                         hostNs_, std::string(kHostAddress), peerNs_, std::string(kPeerAddress)});
    ASSERT_TRUE(bridge.waitForLine("up", 10s)) << "the tunnel did not come up";
    const Json result = run({"--messages", "3x100"},
                            {{"MORLANE_LAB_LINK", std::string(kHostAddress) + " " + kPeerAddress}});
    const auto pairs = reports(result, "pair");
    ASSERT_FALSE(pairs.empty()) << result.dump();
    EXPECT_EQ(pairs.front()["pair"]["local"], kHostAddress);
    EXPECT_EQ(pairs.front()["pair"]["remote"], kPeerAddress);
    // The library's words for a tun device: the network is "vpn" with the VPN flag set, and the
    // adapter is the unknown one under it.
    EXPECT_EQ(pairs.front()["pair"]["adapter"], "unknown");
    EXPECT_EQ(pairs.front()["pair"]["network"], "vpn");
    EXPECT_EQ(pairs.front()["pair"]["vpn"], true);
    EXPECT_GE(position(result, "state", "failed"), 0) << result.dump();
    EXPECT_EQ(position(result, "state", "connected"), -1);
    EXPECT_TRUE(reports(result, "control").empty());
    EXPECT_TRUE(logged(result, "host media failed: selected pair is not the proven local link (host/host adapter=unknown network=vpn)"))
        << result["hostLog"].dump();
}

}  // namespace
