/*
 * Checks how connection statistics are polled and what is read from a report. The sampler tests
 * run on a hand-driven clock: SamplerRig stores each request's answer callback, and a test moves
 * time forward and then releases answers early, late, twice or after stop. The SelectedPairReading
 * tests build small reports whose entries refer to one another by id, from transport to candidate
 * pair to the two candidates. They then check the verdict on a proven local link and the
 * diagnostic line put together from the same entries.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Media/StatisticsSampler.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

StreamStatsEntry entry(std::string id, std::string type, std::map<std::string, StreamStatsEntry::Value, std::less<>> values) {
    StreamStatsEntry e;
    e.id = std::move(id);
    e.type = std::move(type);
    e.values = std::move(values);
    return e;
}

// A sampler over a fake connection whose answers the test releases by hand.
struct SamplerRig {
    // Declared ahead of sampler because members are built in order and sampler's initializer uses
    // both main and main.clock(). Destruction runs in reverse, so the sampler goes before the
    // executor it was given.
    ManualExecutor main;
    // Read through a lambda at the time of asking, so a test can flip it after the sampler is
    // built.
    bool open = true;
    // Never shortened, so its size is the number of requests ever sent, and an index stays valid
    // for a late or repeated answer.
    std::vector<StatisticsSampler::Answer> requests;
    std::vector<std::string> handled;
    // The callbacks capture this, so a rig must stay where it was built: a copied or moved rig
    // would hold callbacks that still write into the old one.
    StatisticsSampler sampler{main, main.clock(), [this] { return open; },
                              [this](StatisticsSampler::Answer answer) { requests.push_back(std::move(answer)); },
                              [this](const StatisticsSampler::Entries& entries) {
                                  // Keeps one string for each handled report, the id of its first
                                  // entry. An empty report still leaves a trace, as an empty
                                  // string, so handled.size() counts reports.
                                  handled.push_back(entries.empty() ? "" : entries.front().id);
                              }};

    // Delivers the answer to request `index` (0-based) as main would.
    void answer(std::size_t index) {
        // Copied rather than moved out, so the same answer can be delivered a second time. An
        // index with no request yet throws from at().
        auto answer = requests.at(index);
        // The answer runs as a task on main instead of inside this call, and runUntilIdle drains
        // it before returning, so a test can check results on the next line. Request 1 yields one
        // entry with the id "report-1".
        main.post([answer, index] { answer({entry("report-" + std::to_string(index), "transport", {})}); });
        main.runUntilIdle();
    }
};

TEST(StatisticsSampler, OneRequestAtATimeEverySecond) {
    SamplerRig rig;
    rig.sampler.start();
    rig.sampler.start();  // the channel opening twice starts nothing more
    ASSERT_EQ(rig.requests.size(), 1u) << "the first request goes at once";
    EXPECT_TRUE(rig.sampler.pending());
    rig.main.advance(1s);
    EXPECT_EQ(rig.requests.size(), 1u) << "still awaited";
    rig.answer(0);
    // Not pending right after the answer means the answer itself sends no new request; the next
    // one waits for the clock.
    EXPECT_FALSE(rig.sampler.pending());
    rig.main.advance(1s);
    ASSERT_EQ(rig.requests.size(), 2u);
    rig.answer(1);
    rig.main.advance(1s);
    EXPECT_EQ(rig.requests.size(), 3u);
    EXPECT_EQ(rig.handled, (std::vector<std::string>{"report-0", "report-1"}));
}

// A report that never comes is given up after 5 s and a new request goes out; its late
// answer is ignored, and only the new request's answer counts.
TEST(StatisticsSampler, AnUnansweredRequestIsAbandonedAfterFiveSeconds) {
    SamplerRig rig;
    rig.sampler.start();
    // The request went out at 0 s, so the sampling times up to 4 s pass with it still awaited and
    // send nothing.
    rig.main.advance(4s);
    EXPECT_EQ(rig.requests.size(), 1u) << "4 s: still waiting";
    rig.main.advance(1s);
    ASSERT_EQ(rig.requests.size(), 2u) << "5 s: abandoned, asked again";
    EXPECT_EQ(rig.sampler.requestsAbandoned(), 1u);
    // Request 0 has been given up but its callback still exists. Calling it must neither reach the
    // handler nor clear the wait for request 1.
    rig.answer(0);  // the late report
    EXPECT_TRUE(rig.handled.empty());
    EXPECT_TRUE(rig.sampler.pending()) << "the new request is still awaited";
    rig.answer(1);
    EXPECT_EQ(rig.handled, (std::vector<std::string>{"report-1"}));
    rig.answer(1);  // a second delivery of the same answer
    EXPECT_EQ(rig.handled.size(), 1u);
    rig.main.advance(1s);
    EXPECT_EQ(rig.requests.size(), 3u) << "sampling goes on";
}

TEST(StatisticsSampler, NothingAfterStopOrWhileClosed) {
    SamplerRig rig;
    rig.open = false;
    // Starting while closed sends nothing but still starts the sampling: once open is true, the
    // next second brings the first request without another start().
    rig.sampler.start();
    EXPECT_TRUE(rig.requests.empty());
    rig.open = true;
    rig.main.advance(1s);
    ASSERT_EQ(rig.requests.size(), 1u);
    rig.sampler.stop();
    rig.answer(0);
    EXPECT_TRUE(rig.handled.empty()) << "a report arriving after stop is not handled";
    // Ten seconds is well past both the one-second interval and the five-second limit, so neither
    // of them may send a request after stop.
    rig.main.advance(10s);
    EXPECT_EQ(rig.requests.size(), 1u);
}

// The local candidate of the selected pair must be the proven link in every respect; a remote
// candidate still peer-reflexive on the proven address is waited for, nothing else is.
TEST(SelectedPairReading, ProvenLinkMatch) {
    const ProvenLocalLink link{"192.168.1.10", "192.168.1.20"};
    struct Case {
        const char* name;
        std::map<std::string, StreamStatsEntry::Value, std::less<>> local;
        std::map<std::string, StreamStatsEntry::Value, std::less<>> remote;
        bool matches;
        bool awaitsSignalledPeer = false;
    };
    using V = StreamStatsEntry::Value;
    const std::map<std::string, V, std::less<>> peer{{"candidateType", V{std::string("host")}},
                                                     {"address", V{std::string("192.168.1.20")}}};
    // Builds a local candidate that is a host on the proven address, then lays the case's values
    // over it. Assignment through m[k] replaces a base value, which the "srflx" and "other local
    // address" cases need; insert would keep the old one.
    auto local = [](std::map<std::string, V, std::less<>> extra) {
        std::map<std::string, V, std::less<>> m{{"candidateType", V{std::string("host")}},
                                                {"address", V{std::string("192.168.1.10")}}};
        for (auto& [k, v] : extra) m[k] = v;
        return m;
    };
    const Case cases[] = {
        {"ethernet adapter, no network type", local({{"networkAdapterType", V{std::string("ethernet")}}}), peer, true},
        {"wifi network type only", local({{"networkType", V{std::string("wifi")}}}), peer, true},
        {"unknown both", local({{"networkAdapterType", V{std::string("unknown")}}, {"networkType", V{std::string("unknown")}}}), peer, true},
        {"neither type reported", local({}), peer, false},
        {"vpn adapter", local({{"networkAdapterType", V{std::string("vpn")}}}), peer, false},
        {"loopback adapter", local({{"networkAdapterType", V{std::string("loopback")}}}), peer, false},
        {"cellular network", local({{"networkAdapterType", V{std::string("ethernet")}}, {"networkType", V{std::string("cellular")}}}), peer, false},
        {"vpn flag", local({{"networkAdapterType", V{std::string("ethernet")}}, {"vpn", V{true}}}), peer, false},
        {"vpn flag as number", local({{"networkAdapterType", V{std::string("ethernet")}}, {"vpn", V{1.0}}}), peer, false},
        {"srflx local", local({{"networkAdapterType", V{std::string("ethernet")}}, {"candidateType", V{std::string("srflx")}}}), peer, false},
        {"other local address", local({{"networkAdapterType", V{std::string("ethernet")}}, {"address", V{std::string("192.168.1.11")}}}), peer, false},
        {"remote peer-reflexive on the proven address", local({{"networkAdapterType", V{std::string("ethernet")}}}),
         {{"candidateType", V{std::string("prflx")}}, {"address", V{std::string("192.168.1.20")}}}, false, true},
        {"remote peer-reflexive, address withheld", local({{"networkAdapterType", V{std::string("ethernet")}}}),
         {{"candidateType", V{std::string("prflx")}}}, false, true},
        {"remote peer-reflexive, address left empty", local({{"networkAdapterType", V{std::string("ethernet")}}}),
         {{"candidateType", V{std::string("prflx")}}, {"address", V{std::string()}}}, false, true},
        {"remote peer-reflexive elsewhere", local({{"networkAdapterType", V{std::string("ethernet")}}}),
         {{"candidateType", V{std::string("prflx")}}, {"address", V{std::string("192.168.1.21")}}}, false},
        {"remote peer-reflexive, local server-reflexive",
         local({{"networkAdapterType", V{std::string("ethernet")}}, {"candidateType", V{std::string("srflx")}}}),
         {{"candidateType", V{std::string("prflx")}}, {"address", V{std::string("192.168.1.20")}}}, false},
        {"remote peer-reflexive over a vpn", local({{"networkAdapterType", V{std::string("vpn")}}}),
         {{"candidateType", V{std::string("prflx")}}, {"address", V{std::string("192.168.1.20")}}}, false},
        {"remote relay on the proven address", local({{"networkAdapterType", V{std::string("ethernet")}}}),
         {{"candidateType", V{std::string("relay")}}, {"address", V{std::string("192.168.1.20")}}}, false},
        {"remote by ip only", local({{"networkAdapterType", V{std::string("ethernet")}}}),
         {{"candidateType", V{std::string("host")}}, {"ip", V{std::string("192.168.1.20")}}}, true},
        {"adapter type not a text", local({{"networkAdapterType", V{2.0}}}), peer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The smallest report that leads from the transport to both candidates: T0 names P, and P
        // names L and R. It is a named local so that it outlives reading, which hands out a
        // pointer.
        const std::vector<StreamStatsEntry> entries{
            entry("T0", "transport", {{"selectedCandidatePairId", V{std::string("P")}}}),
            entry("P", "candidate-pair", {{"localCandidateId", V{std::string("L")}}, {"remoteCandidateId", V{std::string("R")}}}),
            entry("L", "local-candidate", c.local),
            entry("R", "remote-candidate", c.remote),
        };
        const auto reading = SelectedPairReading::read(entries);
        ASSERT_NE(reading.pair, nullptr);
        EXPECT_EQ(reading.matches(link), c.matches);
        EXPECT_EQ(reading.awaitsSignalledPeer(link), c.awaitsSignalledPeer);
    }
}

TEST(SelectedPairReading, PairAndDiagnosticLine) {
    using V = StreamStatsEntry::Value;
    struct Case {
        const char* name;
        std::vector<StreamStatsEntry> entries;
        bool pair;
        std::string line;
    };
    const auto transport = entry("T0", "transport", {{"selectedCandidatePairId", V{std::string("P")}}});
    // The round trip time is in seconds: 0.0124 is 12.4 ms and is shown as "12 ms".
    const auto pair = entry("P", "candidate-pair", {{"localCandidateId", V{std::string("L")}},
                                                    {"remoteCandidateId", V{std::string("R")}},
                                                    {"currentRoundTripTime", V{0.0124}}});
    // 59.6 frames per second is rounded to "60 fps", not cut to 59. The codec is only named by id
    // here, so its text needs the separate codec entry C.
    const auto rtp = entry("O", "outbound-rtp", {{"kind", V{std::string("video")}},
                                                 {"codecId", V{std::string("C")}},
                                                 {"framesPerSecond", V{59.6}},
                                                 {"encoderImplementation", V{std::string("x264")}}});
    const auto codec = entry("C", "codec", {{"mimeType", V{std::string("video/H264")}}});
    const std::string dot = " \u00B7 ";
    // A missing source changes its own part of the line and leaves the others alone. In "no pair"
    // the video entry names codec C but no such entry is present, so the codec is pending while 60
    // fps still shows. The last case marks video by "mediaType" instead of "kind" and takes the
    // implementation from the decoder.
    const Case cases[] = {
        {"everything", {transport, pair, rtp, codec}, true,
         "Direct" + dot + "video/H264" + dot + "60 fps" + dot + "12 ms network RTT" + dot + "x264"},
        {"no video entry yet", {transport, pair}, true,
         "Direct" + dot + "codec pending" + dot + "fps pending" + dot + "12 ms network RTT" + dot +
             "codec implementation unreported"},
        {"no pair", {entry("T0", "transport", {}), rtp}, false,
         "Direct" + dot + "codec pending" + dot + "60 fps" + dot + "RTT pending" + dot + "x264"},
        {"a transport naming a missing pair", {transport, rtp, codec}, false,
         "Direct" + dot + "video/H264" + dot + "60 fps" + dot + "RTT pending" + dot + "x264"},
        {"decoder implementation by media type",
         {entry("I", "inbound-rtp", {{"mediaType", V{std::string("video")}}, {"decoderImplementation", V{std::string("ffmpeg")}}})},
         false, "Direct" + dot + "codec pending" + dot + "fps pending" + dot + "RTT pending" + dot + "ffmpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reading = SelectedPairReading::read(c.entries);
        EXPECT_EQ(reading.pair != nullptr, c.pair);
        EXPECT_EQ(statisticsDiagnosticLine("Direct", c.entries, reading), c.line);
    }
}

}  // namespace
