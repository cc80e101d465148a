// The host's adaptation loop on a real session over a bad link: `morlane-devtool media host
// --adapt` streams to an independent WebRTC peer (aiortc) in a second network namespace across
// a veth pair whose host end delays packets by 150 ms and loses 3% of them (the netem queueing
// discipline, or where the kernel lacks it the same figures from a netfilter queue in user
// space). The loop runs as in the host: once a second from the sender's real statistics. Its
// trace, replayed by `morlane-devtool ladder replay`, gives the same transitions. Skipped when
// namespaces cannot be made (not root) or no impairment is available.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "RemoteShared/Media/SenderQueueGovernor.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/TestEvidence.hpp"

namespace MORLANE_FILE_NAMESPACE {

using morlane::test::ChildProcess;
using morlane::test::NamespaceLab;
using Json = nlohmann::json;

constexpr const char* kHostAddress = "10.231.9.1";
constexpr const char* kPeerAddress = "10.231.9.2";
constexpr const char* kHostLink = "ahv";
constexpr const char* kImpairment = "delay 150ms loss 3%";
const std::string kHelper = MORLANE_BINARY_DIR "/tests/RemoteHost/Media/morlane-test-link-impairment";
const std::string kDevtool = MORLANE_BINARY_DIR "/tools/devtool/morlane-devtool";

// One transition of the loop: its tick's time and the text `ladder replay` prints for it.
struct Transition {
    double at;
    std::string text;
    bool operator==(const Transition& other) const { return std::abs(at - other.at) < 1e-6 && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Transition& t) { return out << "t=" << t.at << " " << t.text; }

// The host's end of the link, slowed and lossy until stop().
class Impairment {
public:
    Impairment(NamespaceLab& lab, std::string ns) : lab_(lab), ns_(std::move(ns)) {}
    ~Impairment() { stop(); }

    // Nullopt when started, else why not.
    std::optional<std::string> start() {
        if (lab_.run(ns_, std::string("tc qdisc add dev ") + kHostLink + " root netem " + kImpairment)) {
            kind_ = Kind::netem;
            return std::nullopt;
        }
        if (!std::filesystem::exists(kHelper)) return "no netem in this kernel and no netfilter queue helper";
        helper_.emplace(std::vector<std::string>{"ip", "netns", "exec", ns_, kHelper, "7", "150", "3"});
        if (!helper_->started() || !helper_->waitForLine("ready", std::chrono::seconds(10))) {
            helper_.reset();
            return "no netem in this kernel and the netfilter queue cannot be bound";
        }
        if (!lab_.run(ns_, queueRule("-A"))) {
            helper_.reset();
            return "no netem in this kernel and no iptables NFQUEUE target";
        }
        kind_ = Kind::queue;
        return std::nullopt;
    }

    void stop() {
        if (kind_ == Kind::netem) lab_.run(ns_, std::string("tc qdisc del dev ") + kHostLink + " root");
        if (kind_ == Kind::queue) lab_.run(ns_, queueRule("-D"));
        kind_ = Kind::none;
        helper_.reset();  // after the rule: nothing more reaches the queue
    }

private:
    enum class Kind { none, netem, queue };
    // Adds (-A) or deletes (-D) the rule that sends the host end's outgoing packets to the helper.
    static std::string queueRule(const char* action) {
        return std::string("iptables ") + action + " OUTPUT -o " + kHostLink + " -j NFQUEUE --queue-num 7";
    }
    NamespaceLab& lab_;
    std::string ns_;
    Kind kind_ = Kind::none;
    std::optional<ChildProcess> helper_;
};

TEST(AdaptationNetwork, LadderStepsDownOnABadLinkClimbsBackAndTheTraceReplaysTheSame) {
    if (auto reason = NamespaceLab::unavailableReason()) GTEST_SKIP() << "needs network namespaces: " << *reason;
    NamespaceLab lab;
    const std::string hostNs = lab.add("ah");
    const std::string peerNs = lab.add("ap");
    ASSERT_TRUE(lab.link(hostNs, kHostLink, std::string(kHostAddress) + "/24", peerNs, "apv",
                         std::string(kPeerAddress) + "/24"));
    Impairment impairment(lab, hostNs);
    if (auto reason = impairment.start()) GTEST_SKIP() << *reason;

    // The trace and the host's events explain a failure: both stay in the evidence folder then,
    // whichever check failed, and the trace goes on success.
    const std::string trace = morlane::testing::evidencePath("trace.jsonl").string();
    const std::string stopFile = MORLANE_BINARY_DIR "/adaptation-" + std::to_string(::getpid()) + "-stop";
    std::remove(stopFile.c_str());
    std::vector<std::string> seen;        // the host's timed events, for the failure messages
    std::vector<std::string> transcript;  // every line of the peer (the host's reports and states too)
    struct KeepOnFailure {
        const std::string& trace;
        const std::vector<std::string>& transcript;
        ~KeepOnFailure() {
            if (!::testing::Test::HasFailure()) {
                std::remove(trace.c_str());
                return;
            }
            std::string events;
            for (const auto& line : transcript) events += line + "\n";
            morlane::testing::writeEvidence(events, "peer.txt");
            std::cerr << "evidence kept: " << trace << "\n";
        }
    } keep{trace, transcript};
    ChildProcess peer({"ip", "netns", "exec", peerNs, "/usr/bin/python3",
                       MORLANE_SOURCE_DIR "/tests/RemoteShared/Media/data/aiortc_answer.py", "--frames", "1000000",
                       "--timeout", "400", "--stop-file", stopFile, "--echo-events", "--", "ip", "netns", "exec",
                       hostNs, kDevtool, "media", "host", "--size", "1280x720", "--fps", "30", "--adapt", "--trace",
                       trace});
    ASSERT_TRUE(peer.started());

    std::vector<Transition> live;
    std::vector<std::int64_t> rungs{0};
    std::optional<double> governorRoseAt;
    std::optional<double> lastStepDownAt;
    std::optional<double> climbAt;
    bool mended = false;  // the link's rule removed
    std::optional<std::string> result;
    // Each line of the peer: an event of the host, or at the end what the peer saw.
    auto handle = [&](const std::string& line) {
        transcript.push_back(line);
        if (line.rfind("{", 0) == 0) {
            result = line;
            return;
        }
        if (line.rfind("event ", 0) != 0) return;
        const Json event = Json::parse(line.substr(6));
        if (!event.contains("at")) return;
        seen.push_back(event.dump());
        const double at = event["at"];
        if (event.contains("ladder")) {
            live.push_back({at, event["ladder"]});
            const std::int64_t rung = event["rung"];
            if (rung > rungs.back()) lastStepDownAt = at;
            if (rung < rungs.back() && mended) climbAt = at;
            rungs.push_back(rung);
        } else if (event.contains("governorLevel")) {
            live.push_back({at, "governor level " + std::to_string(event["governorLevel"].get<int>()) + ": " +
                                    event["governor"].get<std::string>()});
            if (!governorRoseAt && event["governorLevel"].get<int>() > 0) governorRoseAt = at;
        }
    };
    // Generous: a busy two-core machine may take long to start the peers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!climbAt && !result && std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = peer.waitForLine("", left);
        if (!line) break;
        handle(*line);
        if (!mended && governorRoseAt && lastStepDownAt) {
            impairment.stop();
            mended = true;
            seen.push_back("the link is mended");
            transcript.push_back("the link is mended");
        }
    }
    std::ofstream(stopFile).put('\n');
    while (!result) {
        const auto line = peer.waitForLine("", std::chrono::seconds(60));
        if (!line) break;
        handle(*line);
    }
    peer.finish(std::chrono::seconds(10));
    std::remove(stopFile.c_str());
    std::string events;
    for (const auto& e : seen) events += e + "\n";
    std::cout << events;
    ASSERT_TRUE(result) << "the peer printed no result\n" << events;
    const Json summary = Json::parse(*result);
    EXPECT_TRUE(summary["connected"].get<bool>()) << summary.dump();
    EXPECT_EQ(summary["hostExit"], 0) << summary.dump();

    // The trace: one sample a tick, and the first two windows in a row after the governor's four
    // of warm-up in which the link held packets back (a queue of over 100 ms at the sender and on
    // the path, the path's share counted as the governor counts it). The impairment is delay and
    // loss, not a narrow pipe: it bites once the stream sends in bursts (the first key frame, or
    // one the peer asks for after a loss), which may be at once or after a quiet stretch of some
    // seconds, and a burst may drain within a window and queue again after.
    std::vector<double> ticks;
    std::optional<std::ptrdiff_t> queuedFrom;
    bool previousQueued = false;
    {
        std::ifstream in(trace);
        for (std::string text; std::getline(in, text);) {
            const Json sample = Json::parse(text);
            ticks.push_back(sample["at"].get<double>());
            const double delay = morlane::SenderQueueGovernor::queueDelayMs(sample.value("senderQueueMs", 0.0),
                                                                            sample.value("networkQueueMs", 0.0));
            const bool queued = ticks.size() >= 4 && delay > 100;
            if (!queuedFrom && queued && previousQueued) queuedFrom = std::ssize(ticks) - 1;
            previousQueued = queued;
        }
    }
    ASSERT_FALSE(ticks.empty());

    // Two bad windows in a row raise it (a queued window is a bad one; so may be others): at the
    // fifth window when the link bites at once, or by the second of the first two queued windows
    // in a row; one more is allowed for a window that only begins to queue.
    ASSERT_TRUE(governorRoseAt) << "the governor stayed at \"shadow, no cap\"\n" << events;
    const auto window = std::find(ticks.begin(), ticks.end(), *governorRoseAt) - ticks.begin() + 1;
    const auto latest = std::max<std::ptrdiff_t>(queuedFrom.value_or(4), 4) + 2;
    EXPECT_LE(window, latest) << "the governor left \"shadow, no cap\" at window " << window
                              << "; the link queued from window "
                              << (queuedFrom ? std::to_string(*queuedFrom) : std::string("(never)"))
                              << " two windows in a row\n"
                              << events;
    ASSERT_TRUE(lastStepDownAt) << "the ladder never stepped down\n" << events;
    ASSERT_TRUE(climbAt) << "the ladder did not climb back once the link was mended\n" << events;
    EXPECT_GE(*climbAt - *lastStepDownAt, 10.0) << events;

    // The replay of the trace: the same transitions at the same ticks (busy states aside).
    ChildProcess replay({kDevtool, "ladder", "replay", trace});
    std::vector<Transition> replayed;
    while (auto line = replay.waitForLine("t=", std::chrono::seconds(30))) {
        const auto space = line->find(' ');
        const std::string text = line->substr(space + 1);
        if (text.rfind("busy state", 0) == 0) continue;
        replayed.push_back({std::stod(line->substr(2, space - 2)), text});
    }
    replay.finish(std::chrono::seconds(10));
    // Within one tick the two list their changes in their own order.
    auto byTick = [](const Transition& a, const Transition& b) { return std::tie(a.at, a.text) < std::tie(b.at, b.text); };
    std::sort(live.begin(), live.end(), byTick);
    std::sort(replayed.begin(), replayed.end(), byTick);
    EXPECT_EQ(replayed, live);
}

}  // namespace
