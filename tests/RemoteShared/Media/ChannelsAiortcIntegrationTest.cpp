// The host session's four data channels as an independent peer (aiortc, in a second network
// namespace joined by a veth pair) sees them: labels, options and the control channel's size
// limit both ways. The host runs as this test executable's disabled host case in its own
// namespace, driven over its standard streams. Skipped when namespaces cannot be made.

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "Foundation/Json.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/SessionMediaPairSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;
using morlane::test::ChildProcess;
using morlane::test::NamespaceLab;

// The host side: signals and reports go to standard output as JSON lines; the peer's signals
// and the commands {"do": "pointer" | "refinement" | "send" (with "size") | "summary"} come on
// standard input. Ends when standard input ends.
TEST(ChannelsAiortcHost, DISABLED_Host) {
    ManualExecutor main;
    MemoryDefaults defaults;
    PeerMedia::Environment environment;
    environment.main = &main;
    environment.defaults = &defaults;
    environment.level52Capability = &morlane::testing::sharedLevel52();
    PeerMediaEngine engine(environment);
    SessionMediaConfiguration configuration;
    configuration.hevc = false;
    configuration.hevc444 = false;
    auto host = engine.make(configuration);
    ASSERT_TRUE(host);
    auto say = [](const Json& value) { std::cout << writeJson(value) << std::endl; };
    host->onSignal = [&](const MediaSignal& signal) { say(signal.toJson()); };
    host->onState = [&](const std::string& word) { say(Json{{"state", word}}); };
    host->onControl = [&](const Bytes& bytes) { say(Json{{"received", bytes.size()}}); };

    std::mutex lock;
    std::vector<std::string> lines;
    bool ended = false;
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard hold(lock);
            lines.push_back(line);
        }
        std::lock_guard hold(lock);
        ended = true;
    });
    host->offer();
    for (bool done = false; !done;) {
        main.runUntilIdle();
        std::vector<std::string> batch;
        {
            std::lock_guard hold(lock);
            batch.swap(lines);
            done = ended;
        }
        for (const auto& line : batch) {
            const Json message = parseJson(line);
            if (message.contains("kind")) {
                host->receive(MediaSignal::fromJson(message));
                continue;
            }
            const std::string command = message["do"];
            if (command == "pointer") {
                host->openPointerChannel();
            } else if (command == "refinement") {
                host->peer()->configureVideoRefinement(true, 1, 1);
            } else if (command == "send") {
                const std::size_t size = message["size"];
                say(Json{{"sent", size}, {"ok", host->sendControl(Bytes(size, 'x'))}});
            } else if (command == "summary") {
                say(Json{{"summary", host->controlChannelSummary()}});
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    reader.join();
    host->close();
    main.runUntilIdle();
}

TEST(ChannelsAiortc, PeerSeesTheFourChannelsAndTheControlLimits) {
    if (auto reason = NamespaceLab::unavailableReason()) GTEST_SKIP() << "needs network namespaces: " << *reason;
    NamespaceLab lab;
    const auto hostNs = lab.add("ch");
    const auto peerNs = lab.add("cp");
    ASSERT_TRUE(lab.link(hostNs, "chv", "10.231.9.1/24", peerNs, "cpv", "10.231.9.2/24"));
    ChildProcess peer({"ip", "netns", "exec", peerNs, "/usr/bin/python3",
                       MORLANE_SOURCE_DIR "/tests/RemoteShared/Media/data/aiortc_channels.py", "--timeout", "60", "--",
                       "ip", "netns", "exec", hostNs, test::selfExecutable(),
                       "--gtest_filter=ChannelsAiortcHost.DISABLED_Host", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(peer.started());
    const auto line = peer.waitForLine("{", 150s);
    peer.finish(10s);
    ASSERT_TRUE(line) << "the peer printed no result";
    const Json result = parseJson(*line);
    EXPECT_FALSE(result.contains("timedOut")) << result.dump();
    EXPECT_FALSE(result.contains("hostHung"));
    EXPECT_EQ(result["hostExit"], 0);

    // Labels and options, in the order the channels opened; all announced in band.
    std::map<std::string, Json> channels;
    for (const auto& channel : result["channels"]) channels[channel["label"]] = channel;
    struct Expected {
        const char* label;
        bool ordered;
        Json maxRetransmits;
    };
    const std::vector<Expected> expected = {
        {"control", true, nullptr}, {"file", true, nullptr}, {"pointer-causal-1", false, 0}, {"refinement-1", true, nullptr}};
    ASSERT_EQ(channels.size(), expected.size()) << result["channels"].dump();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.label);
        ASSERT_TRUE(channels.count(e.label));
        const Json& c = channels[e.label];
        EXPECT_EQ(c["ordered"], e.ordered);
        EXPECT_EQ(c["maxRetransmits"], e.maxRetransmits);
        EXPECT_TRUE(c["maxPacketLifeTime"].is_null());
        EXPECT_EQ(c["protocol"], "");
        EXPECT_EQ(c["negotiated"], false);
    }

    // 16384 bytes went out (binary) and came back; 16385 was refused with "size".
    EXPECT_EQ(result["controlReceived"], Json::parse(R"([{"binary":true,"size":16384}])"));
    std::vector<Json> sent;
    std::string summary;
    for (const auto& report : result["hostReports"]) {
        if (report.contains("sent")) sent.push_back(report);
        if (report.contains("summary")) summary = report["summary"];
    }
    EXPECT_EQ(Json(sent), Json::parse(R"([{"sent":16384,"ok":true},{"sent":16385,"ok":false}])"));
    EXPECT_EQ(summary, "sent=1 refused=[size=1] received=1 heldBeforeGate=0 releasedAfterGate=0 droppedAtGate=0");
}

}  // namespace
