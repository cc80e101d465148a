/*
 * Checks how a refinement picture travels from a host channel to a viewer channel in chunks of up
 * to 9000 bytes, with one chunk in flight at a time. The host sends a chunk, the viewer answers
 * with the offset it has reached, and that answer releases the next chunk until the viewer hands
 * over the whole picture. Time is passed in by the caller, so the 2 s lifetime is tested without
 * waiting. Most tests carry the messages by hand, while the last one runs both ends over a
 * simulated link.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "Foundation/ManualExecutor.hpp"
#include "FrameTagSupport.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoRefinementChannel.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Fills the picture with a pattern that differs at the chunk boundaries: byte 0 is 0, byte 9000 is
// 24 and byte 18000 is 48. A chunk stored at the wrong place therefore makes the pictures unequal.
VideoRefinementImage picture(std::size_t bytes, std::uint64_t geometry = 2, std::uint64_t scope = 6) {
    VideoRefinementImage image{testing::sampleIdentity(testing::sampleTag(geometry, scope)), Bytes(bytes)};
    for (std::size_t i = 0; i < bytes; ++i) image.png[i] = static_cast<std::uint8_t>(i * 7);
    return image;
}

// A host channel and a viewer channel whose messages are captured, to be delivered by hand.
struct Pair {
    VideoRefinementChannel host;
    VideoRefinementChannel viewer;
    std::vector<Bytes> toViewer;
    std::vector<Bytes> toHost;
    std::vector<VideoRefinementImage> received;
    bool hostAccepts = true;
    bool viewerAccepts = true;

    // The callbacks capture this, so a Pair must stay where it was built; a copy's channels would
    // still write into the first one's queues.
    Pair() {
        host.configure(true, 2, 6);
        viewer.configure(true, 2, 6);
        host.send = [this](const Bytes& m, bool ack) {
            EXPECT_FALSE(ack);
            // Returning false stands for a link that refuses the message. It is not queued here,
            // so the channel has to offer it again from pump.
            if (hostAccepts) toViewer.push_back(m);
            return hostAccepts;
        };
        viewer.send = [this](const Bytes& m, bool ack) {
            EXPECT_TRUE(ack);
            if (viewerAccepts) toHost.push_back(m);
            return viewerAccepts;
        };
        viewer.image = [this](const VideoRefinementImage& i) { received.push_back(i); };
    }
    // Delivers everything queued in both directions at time `at`, until nothing moves.
    void settle(double at) {
        while (!toViewer.empty() || !toHost.empty()) {
            auto v = std::exchange(toViewer, {});
            for (const Bytes& m : v) viewer.receive(m, at);
            auto h = std::exchange(toHost, {});
            for (const Bytes& m : h) host.receive(m, at);
        }
    }
};

VideoRefinementChunk chunkOf(const Bytes& m) { return VideoRefinementChunk::decode(m); }

// Traces 20,000 bytes through both channels: chunks of 9000, 9000 and 2000, each answered with the
// end of what has arrived. The last acknowledgement, 20000, equals the total and ends the host's
// transfer.
TEST(VideoRefinementChannel, ChunksAndAcknowledgements) {
    Pair p;
    const VideoRefinementImage image = picture(20'000);
    p.host.offer(image, 1.0);
    std::vector<std::pair<std::int64_t, std::size_t>> data;
    std::vector<std::int64_t> acks;
    while (!p.toViewer.empty()) {
        // Copied, because clearing the queue destroys the message, and the queue must be empty
        // before the host's next chunk lands in it.
        const Bytes m = p.toViewer.front();
        p.toViewer.clear();
        EXPECT_LE(m.size(), 16'384u);
        const auto c = chunkOf(m);
        data.emplace_back(c.offset, c.body.size());
        p.viewer.receive(m, 1.1);
        ASSERT_EQ(p.toHost.size(), 1u);
        acks.push_back(chunkOf(p.toHost.front()).offset);
        const Bytes ack = p.toHost.front();
        p.toHost.clear();
        p.host.receive(ack, 1.1);
    }
    EXPECT_EQ(data, (std::vector<std::pair<std::int64_t, std::size_t>>{{0, 9000}, {9000, 9000}, {18000, 2000}}));
    EXPECT_EQ(acks, (std::vector<std::int64_t>{9000, 18000, 20000}));
    ASSERT_EQ(p.received.size(), 1u);
    EXPECT_EQ(p.received[0], image);
    EXPECT_FALSE(p.host.sending());

}

TEST(VideoRefinementChannel, OfferRules) {
    Pair p;
    p.hostAccepts = false;
    // The refused first chunk still leaves a transfer under way, so the following offers meet a
    // busy channel whose age counts from time 0.
    p.host.offer(picture(9000), 0);
    EXPECT_TRUE(p.host.sending());
    const auto id = p.host.outgoingID();
    p.host.offer(picture(100), 1.9);  // still under way: dropped
    EXPECT_EQ(p.host.outgoingID(), id);
    p.host.offer(picture(100), 2.1);  // older than 2 s: replaced
    EXPECT_NE(p.host.outgoingID(), id);

    VideoRefinementChannel c;
    c.configure(true, 2, 6);
    // Sizes from 1 to 262,144 bytes are the valid range, and the epochs must match the configured
    // 2 and 6. The accepted offer comes last, since a running transfer would itself cause later
    // offers to be dropped.
    c.offer(picture(262'145), 0);
    EXPECT_FALSE(c.sending());
    c.offer(picture(0), 0);
    EXPECT_FALSE(c.sending());
    c.offer(picture(100, 2, 5), 0);
    EXPECT_FALSE(c.sending());
    c.offer(picture(262'144), 0);
    EXPECT_TRUE(c.sending());
}

TEST(VideoRefinementChannel, RefusedSendIsRetriedWithTheSameChunk) {
    Pair p;
    p.hostAccepts = false;
    p.host.offer(picture(20'000), 0);
    EXPECT_TRUE(p.toViewer.empty());
    p.hostAccepts = true;
    // The retry comes from pump, not from a new offer, and must keep the transfer's ID and offset
    // 0, as no byte has reached the viewer yet.
    p.host.pump(0.05);
    ASSERT_EQ(p.toViewer.size(), 1u);
    EXPECT_EQ(chunkOf(p.toViewer[0]).offset, 0);
    EXPECT_EQ(chunkOf(p.toViewer[0]).id, *p.host.outgoingID());
    // Taken but never acknowledged: no repeat; abandoned after 2 s.
    p.host.pump(1.0);
    EXPECT_EQ(p.toViewer.size(), 1u);
    p.host.pump(2.01);
    EXPECT_FALSE(p.host.sending());
}

TEST(VideoRefinementChannel, AcknowledgementRules) {
    Pair p;
    p.host.offer(picture(20'000), 0);
    ASSERT_EQ(p.toViewer.size(), 1u);
    const auto c = chunkOf(p.toViewer[0]);
    // An acknowledgement names the end of the received bytes, so after the first chunk only 9000
    // is right; 8999 must not release the second chunk.
    VideoRefinementChunk ack{1, c.id, c.identity, c.total, 8999, {}, true};
    p.host.receive(ack.encode(), 0.1);  // wrong offset: ignored
    EXPECT_EQ(p.toViewer.size(), 1u);
    ack.offset = 9000;
    p.host.receive(ack.encode(), 2.1);  // too late
    EXPECT_EQ(p.toViewer.size(), 1u);
    // Pumped only after the late acknowledgement. The other way round, the transfer would already
    // be gone and the age check on receiving would not be exercised.
    p.host.pump(2.1);
    EXPECT_FALSE(p.host.sending());
}

TEST(VideoRefinementChannel, ReceiverRules) {
    const auto image = picture(20'000);
    const std::string id = "00112233445566778899aabbccddeeff";
    // Builds data chunks by hand, so that the tests can present offsets and IDs in an order a real
    // host would not send.
    const auto data = [&](std::int64_t offset, std::size_t length, std::string ident) {
        return VideoRefinementChunk{1, std::move(ident), image.identity, 20'000, offset,
                                    Bytes(image.png.begin() + offset, image.png.begin() + offset + static_cast<std::ptrdiff_t>(length)), false}
            .encode();
    };
    {
        Pair p;
        p.viewer.receive(data(9000, 9000, id), 0);  // unknown transfer, not at 0
        EXPECT_FALSE(p.viewer.receiving());
        p.viewer.receive(data(0, 9000, id), 0);
        EXPECT_TRUE(p.viewer.receiving());
        p.viewer.receive(data(18000, 2000, id), 0);  // skips ahead: the reception is dropped
        EXPECT_FALSE(p.viewer.receiving());
    }
    {
        Pair p;
        p.viewerAccepts = false;
        p.viewer.receive(data(0, 9000, id), 0);
        // The first chunk is in, but its acknowledgement was refused. The later pump must send
        // 9000 and not 18000, which shows that this second chunk was not counted.
        p.viewer.receive(data(9000, 9000, id), 0.1);  // acknowledgement still pending: dropped
        p.viewerAccepts = true;
        p.viewer.pump(0.2);
        ASSERT_EQ(p.toHost.size(), 1u);
        EXPECT_EQ(chunkOf(p.toHost[0]).offset, 9000);
        p.viewerAccepts = false;
        // Sent again now that the first acknowledgement is out. Its own is refused in turn, and by
        // 2.31 more than 2 s have passed since 0.3, so pump no longer sends it.
        p.viewer.receive(data(9000, 9000, id), 0.3);
        p.viewerAccepts = true;
        p.viewer.pump(2.31);  // the pending acknowledgement expired unsent
        EXPECT_EQ(p.toHost.size(), 1u);
    }
    {
        Pair p;
        p.viewer.receive(data(0, 9000, id), 0);
        p.viewer.receive(data(9000, 9000, id), 0);
        p.viewer.receive(data(18000, 2000, id), 0);
        ASSERT_EQ(p.received.size(), 1u);
        p.viewer.receive(data(0, 9000, id), 0.5);  // the completed transfer again
        EXPECT_FALSE(p.viewer.receiving());
        // Other epochs are ignored; new epochs forget the completed transfer.
        p.viewer.configure(true, 2, 7);
        // The chunk still carries scope epoch 6 while the viewer is set to 7. Once the viewer is
        // back at 6, the same ID is accepted as a new transfer.
        p.viewer.receive(data(0, 9000, id), 0.6);
        EXPECT_FALSE(p.viewer.receiving());
        p.viewer.configure(true, 2, 6);
        p.viewer.receive(data(0, 9000, id), 0.6);
        EXPECT_TRUE(p.viewer.receiving());
        // After end, configuring again does not reopen the channel. The fresh ID rules out that
        // the chunk is refused merely as a repeat of the completed transfer.
        p.viewer.end();
        p.viewer.configure(true, 2, 6);
        p.viewer.receive(data(0, 9000, "ffffffffffffffffffffffffffffffff"), 0.7);
        EXPECT_FALSE(p.viewer.receiving());
    }
}

TEST(VideoRefinementChunk, Validation) {
    const VideoRefinementChunk good{1, "00112233445566778899aabbccddeeff",
                                    testing::sampleIdentity(testing::sampleTag()), 20'000, 0, Bytes(10, 1), false};
    EXPECT_NO_THROW(good.validate());
    EXPECT_EQ(VideoRefinementChunk::decode(good.encode()), good);
    // Each fault is applied to its own copy of the valid chunk, so a single broken rule must be
    // enough to throw. The 9001-byte body still fits the total of 20,000 and thus tests the chunk
    // limit alone, while offset 19,995 plus 10 bytes ends at 20,005.
    const std::vector<std::function<void(VideoRefinementChunk&)>> faults = {
        [](auto& c) { c.ack = true; },                      // acknowledgement with a body
        [](auto& c) { c.body.clear(); },                     // data without one
        [](auto& c) { c.body.resize(9001); },
        [](auto& c) { c.version = 2; },
        [](auto& c) { c.id[0] = 'A'; },
        [](auto& c) { c.offset = 19'995; },                  // beyond total
        [](auto& c) { c.total = 262'145; },
        [](auto& c) { c.identity.transfer = "sRGB"; },
    };
    for (std::size_t k = 0; k < faults.size(); ++k) {
        VideoRefinementChunk bad = good;
        faults[k](bad);
        EXPECT_THROW(bad.validate(), RemoteError) << k;
    }
    // A missing key fails while the JSON is read, with a different exception from the one for a
    // value that breaks a rule.
    Json missing = good.toJson();
    missing.erase("ack");
    EXPECT_THROW(VideoRefinementChunk::fromJson(missing), JsonDecodeError);
}

// A host and a viewer over a simulated link with a fixed round trip; the owners pump every
// 0.05 s. With one chunk in flight a picture of n chunks needs about n round trips, so it
// arrives exactly when that fits the 2 s lifetime; otherwise the transfer is abandoned and
// nothing partial is handed on. Prints the delivery times.
TEST(VideoRefinementChannel, DeliversLargePicturesOverSlowLinks) {
    for (const int rttMs : {20, 80, 150}) {
        for (const std::size_t bytes : {20'000u, 100'000u, 250'000u}) {
            ManualExecutor loop;
            Pair p;
            const auto now = [&] { return std::chrono::duration<double>(loop.now()).count(); };
            // Half the round trip in microseconds: 150 ms gives 75,000 for each direction.
            const auto half = std::chrono::microseconds(rttMs * 500);
            p.host.send = [&](const Bytes& m, bool) {
                // The message is captured by value, because the reference handed to send need not
                // outlive the call, while delivery happens later.
                loop.postAfter(half, [&, m] { p.viewer.receive(m, now()); });
                return true;
            };
            p.viewer.send = [&](const Bytes& m, bool) {
                loop.postAfter(half, [&, m] { p.host.receive(m, now()); });
                return true;
            };
            std::optional<double> doneAt;
            p.viewer.image = [&](const VideoRefinementImage&) { doneAt = now(); };
            std::function<void()> tick = [&] {
                p.host.pump(now());
                p.viewer.pump(now());
                if (now() < 1010) loop.postAfter(std::chrono::milliseconds(50), tick);
            };
            const double start = now();
            loop.postAfter(std::chrono::milliseconds(50), tick);
            p.host.offer(picture(bytes), start);
            loop.advance(std::chrono::seconds(3));
            // Rounds up: 20,000 bytes make 3 chunks, 100,000 make 12 and 250,000 make 28. At 150
            // ms, 12 chunks need 1.8 s and fit, while 28 chunks at 80 ms need 2.24 s and do not.
            const std::size_t chunks = (bytes + 8999) / 9000;
            const bool fits = static_cast<double>(chunks) * rttMs / 1000.0 <= 2.0;
            EXPECT_EQ(doneAt.has_value(), fits) << rttMs << " ms, " << bytes << " bytes";
            // Holds for both outcomes, as the 3 s that were run exceed the lifetime: the host has
            // either had its last acknowledgement or given up.
            EXPECT_FALSE(p.host.sending());
            if (doneAt) {
                std::printf("refinement over %3d ms round trip: %6zu bytes in %.3f s\n", rttMs, bytes, *doneAt - start);
            } else {
                std::printf("refinement over %3d ms round trip: %6zu bytes abandoned after 2 s\n", rttMs, bytes);
            }
        }
    }
}

}  // namespace
}  // namespace morlane
