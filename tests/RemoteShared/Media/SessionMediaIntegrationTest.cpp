// The media session the coordinator drives: a host-role and a phone-role session made by the
// real media engine, connected on loopback, with their control channel, state and route words,
// arrival stamps and refusals.

#include <gtest/gtest.h>

#include <numeric>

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

}  // namespace
