// The media session the coordinator drives: a host-role and a phone-role session made by the
// real media engine, connected on loopback, with their control channel, state and route words,
// arrival stamps and refusals.

#include <gtest/gtest.h>

#include <numeric>

#include "Foundation/Log.hpp"
#include "Support/SessionMediaPairSupport.hpp"

using namespace morlane;
using namespace morlane::testing;
using namespace std::chrono_literals;

namespace {

Bytes filled(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

TEST(SessionMediaTest, ControlBothWaysWithStampsRouteAndCounts) {
    SessionMediaPair pair;
    ASSERT_TRUE(pair.host.media && pair.phone.media);
    EXPECT_EQ(pair.host.media->lastRoute(), "Route pending");
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.pump([&] {
        return pair.host.media->lastRoute() == "Direct" && pair.phone.media->lastRoute() == "Direct";
    })) << pair.host.media->lastRoute() << " / " << pair.phone.media->lastRoute();

    // The stamps are readable while onControl runs; the milliseconds only then.
    std::vector<ControlArrival> seen;
    pair.phone.media->onControl = [&](const Bytes& bytes) {
        pair.phone.control.push_back(bytes);
        seen.push_back(pair.phone.media->controlArrival());
    };
    const Bytes largest = filled(16384, 1);
    ASSERT_TRUE(pair.host.media->sendControl(largest));
    EXPECT_FALSE(pair.host.media->sendControl(filled(16385, 2)));
    ASSERT_TRUE(pair.pump([&] { return pair.phone.control.size() == 1; }));
    EXPECT_EQ(pair.phone.control[0], largest);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].lastControlArrivalMs.has_value());
    EXPECT_TRUE(seen[0].lastControlArrivedFrames.has_value());
    EXPECT_TRUE(seen[0].lastControlArrivedAt.has_value());
    const auto after = pair.phone.media->controlArrival();
    EXPECT_FALSE(after.lastControlArrivalMs.has_value());
    EXPECT_EQ(after.lastControlArrivedAt, seen[0].lastControlArrivedAt);

    const Bytes reply = filled(300, 9);
    ASSERT_TRUE(pair.phone.media->sendControl(reply));
    ASSERT_TRUE(pair.pump([&] { return pair.host.control.size() == 1; }));
    EXPECT_EQ(pair.host.control[0], reply);

    EXPECT_EQ(pair.host.media->controlChannelSummary(),
              "sent=1 refused=[size=1] received=1 heldBeforeGate=0 releasedAfterGate=0 droppedAtGate=0");
    EXPECT_EQ(pair.phone.media->controlChannelSummary(),
              "sent=1 refused=[] received=1 heldBeforeGate=0 releasedAfterGate=0 droppedAtGate=0");
    EXPECT_FALSE(pair.host.media->controlBacklogged());
    EXPECT_EQ(pair.host.media->inputBufferedAmount(), 0u);

    // After close the session refuses and reports nothing more.
    pair.host.media->close();
    EXPECT_FALSE(pair.host.media->sendControl(reply));
    EXPECT_EQ(pair.host.media->controlChannelSummary(),
              "sent=1 refused=[closed=1 size=1] received=1 heldBeforeGate=0 releasedAfterGate=0 droppedAtGate=0");
    EXPECT_FALSE(pair.host.media->inputBufferedAmount().has_value());
    EXPECT_FALSE(pair.host.media->aggregateBulkBuffered().has_value());
    ASSERT_TRUE(pair.pump([&] { return pair.phone.count("closed") + pair.phone.count("disconnected") > 0; }));
    EXPECT_TRUE(pair.host.states == std::vector<std::string>{"connected"});
}

// Refusal words before and around the connection, one row each.
TEST(SessionMediaTest, ControlRefusals) {
    struct Row {
        const char* name;
        std::function<void(SessionMediaPair&)> arrange;
        SessionMedia* (*sender)(SessionMediaPair&);
        std::size_t size;
        std::string summary;
    };
    auto host = [](SessionMediaPair& p) -> SessionMedia* { return p.host.media.get(); };
    auto phone = [](SessionMediaPair& p) -> SessionMedia* { return p.phone.media.get(); };
    const std::vector<Row> rows = {
        {"host before the connection", {}, host, 10, "channel-not-open=1"},
        {"phone before it adopted a channel", {}, phone, 10, "no-channel=1"},
        {"oversized before anything else but closing", {}, host, 16385, "size=1"},
        {"closed", [](SessionMediaPair& p) { p.host.media->close(); }, host, 10, "closed=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionMediaPair pair;
        if (row.arrange) row.arrange(pair);
        EXPECT_FALSE(row.sender(pair)->sendControl(filled(row.size, 0)));
        EXPECT_EQ(row.sender(pair)->controlChannelSummary(),
                  "sent=0 refused=[" + row.summary + "] received=0 heldBeforeGate=0 releasedAfterGate=0 droppedAtGate=0");
    }
}

// Sending faster than the channel drains: refused with "buffered" once 65536 bytes wait, and
// everything that was accepted arrives, in order.
TEST(SessionMediaTest, ABackedUpControlChannelRefusesAndLosesNothing) {
    SessionMediaPair pair;
    ASSERT_TRUE(pair.connect());
    std::vector<Bytes> accepted;
    for (int i = 0; i < 400 && pair.host.media->controlChannelSummary().find("buffered") == std::string::npos; ++i) {
        Bytes message = filled(16384, static_cast<std::uint8_t>(i));
        if (pair.host.media->sendControl(message)) accepted.push_back(std::move(message));
    }
    const std::string summary = pair.host.media->controlChannelSummary();
    EXPECT_EQ(summary.rfind("sent=" + std::to_string(accepted.size()) + " refused=[buffered=1]", 0), 0u) << summary;
    EXPECT_GE(accepted.size(), 4u);  // 65536 bytes of 16384-byte messages were taken first
    ASSERT_TRUE(pair.pump([&] { return pair.phone.control.size() == accepted.size(); }));
    EXPECT_TRUE(pair.phone.control == accepted);
}

// Refusals are logged for the first three of a reason and then every 50th.
TEST(SessionMediaTest, RefusalLogLinesAreRateLimited) {
    auto sink = std::make_shared<CapturingLogSink>();
    SessionMediaPair pair;
    pair.host.media->close();
    Log::setSink(sink);
    for (int i = 0; i < 100; ++i) pair.host.media->sendControl(filled(4, 0));
    Log::setSink(nullptr);
    std::vector<std::string> lines;
    for (const auto& record : sink->records()) {
        if (record.category == "input") lines.push_back(record.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"host send refused: closed count=1 channel=nil",
                                               "host send refused: closed count=2 channel=nil",
                                               "host send refused: closed count=3 channel=nil",
                                               "host send refused: closed count=50 channel=nil",
                                               "host send refused: closed count=100 channel=nil"}));
}

// A proven local link: nothing passes until the path is authorized; control that arrives before
// is held (64 messages, 262144 bytes) and released in order; after a cut it is dropped and the
// path never opens again.
TEST(SessionMediaTest, LocalPathGate) {
    struct Row {
        const char* name;
        std::size_t count;
        std::size_t size;
    };
    const std::vector<Row> rows = {
        {"64 messages held, the 65th dropped", 64, 4096},
        {"262144 bytes held, one byte more dropped", 16, 16384},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionMediaPair pair([](SessionMediaConfiguration& host, SessionMediaConfiguration& phone) {
            host.localLink = ProvenLocalLink{"127.0.0.1", "127.0.0.1"};
            phone.localLink = ProvenLocalLink{"127.0.0.1", "127.0.0.1"};
        });
        pair.host.media->offer();
        ASSERT_TRUE(pair.pump([&] {
            return pair.phonePeer().inputBufferedAmount().has_value() && pair.hostPeer().inputBufferedAmount().has_value();
        }));
        pair.main.runUntilIdle();
        EXPECT_TRUE(pair.host.states.empty());
        EXPECT_TRUE(pair.phone.states.empty());
        EXPECT_FALSE(pair.host.media->localPathAuthorized());

        ASSERT_TRUE(pair.phonePeer().authorizeLocalPath());
        ASSERT_TRUE(pair.pump([&] { return pair.phone.count("connected") == 1; }));
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < row.count; ++i) {
            sent.push_back(filled(row.size, static_cast<std::uint8_t>(i)));
            ASSERT_TRUE(pair.phone.media->sendControl(sent.back()));
        }
        ASSERT_TRUE(pair.phone.media->sendControl(filled(1, 0)));
        const std::string n = std::to_string(row.count);
        ASSERT_TRUE(pair.pump([&] {
            return pair.host.media->controlChannelSummary() ==
                   "sent=0 refused=[] received=" + std::to_string(row.count + 1) + " heldBeforeGate=" + n +
                       " releasedAfterGate=0 droppedAtGate=1";
        })) << pair.host.media->controlChannelSummary();
        EXPECT_TRUE(pair.host.control.empty());
        EXPECT_FALSE(pair.host.media->sendControl(filled(1, 0)));
        EXPECT_FALSE(pair.host.media->sendFile(filled(1, 0)));
        EXPECT_FALSE(pair.host.media->localRouteAllowsFiles());
        EXPECT_TRUE(pair.host.states.empty());

        ASSERT_TRUE(pair.hostPeer().authorizeLocalPath());
        EXPECT_TRUE(pair.host.control == sent);
        pair.main.runUntilIdle();
        EXPECT_EQ(pair.host.states, std::vector<std::string>{"connected"});
        EXPECT_TRUE(pair.host.media->localPathAuthorized());
        EXPECT_TRUE(pair.host.media->sendControl(filled(2, 0)));
        EXPECT_EQ(pair.host.media->controlChannelSummary(),
                  "sent=1 refused=[gate=1] received=" + std::to_string(row.count + 1) + " heldBeforeGate=" + n +
                      " releasedAfterGate=" + n + " droppedAtGate=1");

        // Cut: ever authorized, never again; arriving control is dropped, sends refused.
        EXPECT_TRUE(pair.hostPeer().cutLocalPath());
        EXPECT_FALSE(pair.hostPeer().authorizeLocalPath());
        ASSERT_TRUE(pair.phone.media->sendControl(filled(3, 0)));
        ASSERT_TRUE(pair.pump([&] {
            return pair.host.media->controlChannelSummary().find("droppedAtGate=2") != std::string::npos;
        })) << pair.host.media->controlChannelSummary();
        EXPECT_EQ(pair.host.control.size(), row.count);
        EXPECT_FALSE(pair.host.media->sendControl(filled(1, 0)));
        EXPECT_FALSE(pair.host.media->sendFile(filled(1, 0)));
    }
}

}  // namespace
