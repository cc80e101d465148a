// The media session the coordinator drives: a host-role and a phone-role session made by the
// real media engine, connected on loopback, with their control channel, state and route words,
// arrival stamps and refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <future>
#include <iostream>
#include <numeric>
#include <thread>

#include <api/video/video_sink_interface.h>

#include "Foundation/Log.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "Support/LoopbackRelaySupport.hpp"
#include "Support/SessionMediaPairSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::testing;
using namespace std::chrono_literals;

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

// Sending while the phone reads nothing (all traffic passes a relay that holds what goes to the
// phone): refused with "buffered" once 65536 bytes wait, and everything that was accepted arrives,
// in order, once the phone reads again.
TEST(SessionMediaTest, ABackedUpControlChannelRefusesAndLosesNothing) {
    SessionMediaPair pair;
    LoopbackRelay relay;
    for (const int side : {0, 1}) {
        SessionEnd* end = side == 0 ? &pair.host : &pair.phone;
        end->forward = [&relay, forward = end->forward, side](const MediaSignal& signal) {
            if (signal.kind != "candidate" || !signal.candidate) return forward(signal);
            if (auto routed = relay.route(side, *signal.candidate)) {
                MediaSignal copy = signal;
                copy.candidate = *routed;
                forward(copy);
            }
        };
    }
    ASSERT_TRUE(pair.connect());
    relay.hold(1, true);
    std::vector<Bytes> accepted;
    for (int i = 0; i < 1000 && pair.host.media->controlChannelSummary().find("buffered") == std::string::npos; ++i) {
        Bytes message = filled(16384, static_cast<std::uint8_t>(i));
        if (pair.host.media->sendControl(message)) accepted.push_back(std::move(message));
    }
    const std::string summary = pair.host.media->controlChannelSummary();
    EXPECT_EQ(summary.rfind("sent=" + std::to_string(accepted.size()) + " refused=[buffered=1]", 0), 0u) << summary;
    EXPECT_GE(accepted.size(), 4u);  // 65536 bytes of 16384-byte messages were taken first
    EXPECT_GT(relay.heldCount(1), 0u);
    relay.hold(1, false);
    ASSERT_TRUE(pair.pump([&] { return pair.phone.control.size() == accepted.size(); }))
        << pair.phone.control.size() << " of " << accepted.size();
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

// The route is named by the statistics alone: a selected pair that no sample has reported yet
// leaves it pending, however long the session has been connected.
TEST(SessionMediaTest, OnlyAStatisticsSampleNamesTheRoute) {
    SessionMediaPair pair({}, [](PeerMedia::Environment& environment) {
        environment.statisticsSource = [](StatisticsSampler::Answer) {};
    });
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.host.media->sendControl(filled(8, 1)));
    ASSERT_TRUE(pair.phone.media->sendControl(filled(8, 2)));
    ASSERT_TRUE(pair.pump([&] { return pair.phone.control.size() == 1 && pair.host.control.size() == 1; }));
    EXPECT_EQ(pair.host.media->lastRoute(), "Route pending");
    EXPECT_EQ(pair.phone.media->lastRoute(), "Route pending");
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
        // The gate is driven by hand: the statistics never answer, so the sampler neither
        // authorizes this link nor fails it for a selected pair that is not the one named here.
        SessionMediaPair pair(
            [](SessionMediaConfiguration& host, SessionMediaConfiguration& phone) {
                host.localLink = ProvenLocalLink{"127.0.0.1", "127.0.0.1"};
                phone.localLink = ProvenLocalLink{"127.0.0.1", "127.0.0.1"};
            },
            [](PeerMedia::Environment& environment) { environment.statisticsSource = [](StatisticsSampler::Answer) {}; });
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

// Waits for a worker; a worker that does not finish is a deadlock, which would hang the run.
void expectFinishes(std::future<void>& work, const char* what) {
    if (work.wait_for(60s) != std::future_status::ready) {
        std::cerr << what << " did not finish: deadlock\n";
        std::abort();
    }
    work.get();
}

// File bytes from a transfer thread, control both ways on main, pointer messages from the
// phone and buffered-amount readers, all at once; then close from another thread while file
// sends are still running. Nothing waits on a lock across a channel call, so all of it ends,
// and the ordered channels lose nothing.
TEST(SessionMediaTest, FilesControlAndPointerAtOnceThenCloseMidTransfer) {
    SessionMediaPair pair;
    ASSERT_TRUE(pair.connect());
    pair.phonePeer().openPointerChannel();
    pair.host.media->openPointerChannel();
    ASSERT_TRUE(pair.pump([&] { return pair.phonePeer().pointerChannel() && pair.hostPeer().inputBufferedAmount(); }));

    constexpr std::uint32_t kFileMessages = 512;  // 8 MiB
    constexpr std::size_t kFileMessage = 16384;
    constexpr int kControl = 300;
    std::atomic<std::uint32_t> fileNext{0};
    std::atomic<bool> fileOrdered{true};
    pair.phone.media->onFileMessage = [&](const Bytes& bytes) {
        std::uint32_t index = 0;
        std::memcpy(&index, bytes.data(), sizeof index);
        if (index != fileNext.load() || bytes.size() != kFileMessage) fileOrdered.store(false);
        fileNext.fetch_add(1);
    };
    std::atomic<int> pointerDelivered{0};
    pair.host.media->onPointerMessage = [&](const Bytes&) { pointerDelivered.fetch_add(1); };

    std::atomic<bool> stop{false};
    auto sendFiles = [&pair, &stop](std::uint32_t count) {
        Bytes message(kFileMessage, 7);
        for (std::uint32_t i = 0; i < count && !stop.load();) {
            const auto buffered = pair.host.media->fileBufferedAmount();
            if (!buffered) return;  // closed
            // Like the bulk budget: bulk waits while control is queued or 1 MiB of it is.
            const auto input = pair.host.media->inputBufferedAmount();
            if (*buffered > (1u << 20) || !input || *input > 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            std::memcpy(message.data(), &i, sizeof i);
            if (pair.host.media->sendFile(message)) ++i;
        }
    };
    auto files = std::async(std::launch::async, [&] { sendFiles(kFileMessages); });
    auto pointer = std::async(std::launch::async, [&] {
        auto channel = pair.phonePeer().pointerChannel();
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            const Bytes move(64, static_cast<std::uint8_t>(i));
            channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(move.data(), move.size()), true));
        }
    });
    auto readers = std::async(std::launch::async, [&] {
        while (!stop.load()) {
            (void)pair.hostPeer().inputBufferedAmount();
            (void)pair.hostPeer().aggregateBulkBuffered();
            (void)pair.host.media->controlBacklogged();
        }
    });

    int controlSent = 0;
    std::vector<Bytes> hostSent;
    std::vector<Bytes> phoneSent;
    ASSERT_TRUE(pair.pump([&] {
        // Like the coordinator's input path: no new control while the channel is backlogged.
        for (int k = 0; k < 4 && controlSent < kControl && !pair.host.media->controlBacklogged() &&
                        !pair.phone.media->controlBacklogged();
             ++k, ++controlSent) {
            hostSent.push_back(filled(512, static_cast<std::uint8_t>(controlSent)));
            phoneSent.push_back(filled(700, static_cast<std::uint8_t>(controlSent)));
            EXPECT_TRUE(pair.host.media->sendControl(hostSent.back()));
            EXPECT_TRUE(pair.phone.media->sendControl(phoneSent.back()));
        }
        return fileNext.load() == kFileMessages && pair.host.control.size() == kControl &&
               pair.phone.control.size() == kControl;
    }, 120s)) << "file " << fileNext.load() << " control " << pair.host.control.size() << "/" << pair.phone.control.size();
    expectFinishes(files, "file sends");
    expectFinishes(pointer, "pointer sends");
    EXPECT_TRUE(fileOrdered.load());
    EXPECT_TRUE(pair.host.control == phoneSent);
    EXPECT_TRUE(pair.phone.control == hostSent);
    EXPECT_GT(pointerDelivered.load(), 0);

    // Close from another thread while a transfer is still sending.
    auto more = std::async(std::launch::async, [&] { sendFiles(1u << 20); });
    std::this_thread::sleep_for(50ms);
    auto closing = std::async(std::launch::async, [&] { pair.host.media->close(); });
    expectFinishes(closing, "close");
    expectFinishes(more, "file sends during close");
    stop.store(true);
    expectFinishes(readers, "buffered-amount readers");
    pair.main.runUntilIdle();
    EXPECT_FALSE(pair.host.media->sendFile(Bytes(1, 0)));
    EXPECT_EQ(pair.host.states, std::vector<std::string>{"connected"});
}

bool closedChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    return channel && channel->state() == webrtc::DataChannelInterface::kClosed;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> rawChannel(PeerMedia& peer, const std::string& label, bool ordered = true) {
    webrtc::DataChannelInit init;
    init.ordered = ordered;
    auto made = peer.connection()->CreateDataChannelOrError(label, &init);
    return made.ok() ? made.MoveValue() : nullptr;
}

// Who adopts which channel: the phone only what the host opens and it allows; the host nothing.
TEST(SessionMediaTest, ChannelAdoption) {
    SessionMediaPair pair([](SessionMediaConfiguration&, SessionMediaConfiguration& phone) { phone.fileChannel = false; });
    ASSERT_TRUE(pair.connect());
    // A "file" channel when the phone does not take files is closed, and so is the host's end.
    ASSERT_TRUE(pair.pump([&] { return closedChannel(pair.hostPeer().fileChannel()); }));
    EXPECT_FALSE(pair.phonePeer().fileChannel());
    EXPECT_FALSE(pair.host.media->fileBufferedAmount().has_value());
    // A pointer channel before the phone allowed it.
    pair.host.media->openPointerChannel();
    ASSERT_TRUE(pair.pump([&] { return closedChannel(pair.hostPeer().pointerChannel()); }));
    EXPECT_FALSE(pair.phonePeer().pointerChannel());
    // A second control or refinement channel, a channel the phone opens towards the host.
    pair.hostPeer().configureVideoRefinement(true, 1, 1);
    ASSERT_TRUE(pair.pump([&] { return pair.phonePeer().refinementChannel() != nullptr; }));
    const std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> refused = {
        rawChannel(pair.hostPeer(), "control"), rawChannel(pair.hostPeer(), "refinement-1"),
        rawChannel(pair.phonePeer(), "control"), rawChannel(pair.hostPeer(), "pointer-causal-1", false)};
    for (const auto& channel : refused) {
        SCOPED_TRACE(channel->label());
        ASSERT_TRUE(pair.pump([&] { return closedChannel(channel); }));
    }
    EXPECT_EQ(pair.host.count("connected"), 1);
    EXPECT_EQ(pair.phone.states, std::vector<std::string>{"connected"});
}

// Of a burst of pointer messages that arrive before main runs, the newest is delivered once,
// with its arrival time readable only inside the callback.
TEST(SessionMediaTest, PointerBurstDeliversTheNewest) {
    SessionMediaPair pair;
    ASSERT_TRUE(pair.connect());
    pair.phonePeer().openPointerChannel();
    pair.host.media->openPointerChannel();
    ASSERT_TRUE(pair.pump([&] {
        auto channel = pair.phonePeer().pointerChannel();
        return channel && channel->state() == webrtc::DataChannelInterface::kOpen;
    }));
    std::vector<std::pair<Bytes, std::optional<double>>> delivered;
    pair.host.media->onPointerMessage = [&](const Bytes& bytes) {
        delivered.emplace_back(bytes, pair.host.media->pointerArrivalMs());
    };
    auto channel = pair.phonePeer().pointerChannel();
    for (std::uint8_t i = 1; i <= 3; ++i) {
        const Bytes move(16, i);
        ASSERT_TRUE(channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(move.data(), move.size()), true)));
    }
    auto hostEnd = pair.hostPeer().pointerChannel();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (hostEnd->messages_received() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(hostEnd->messages_received(), 3u);
    pair.main.runUntilIdle();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, Bytes(16, 3));
    EXPECT_TRUE(delivered[0].second.has_value());
    EXPECT_FALSE(pair.host.media->pointerArrivalMs().has_value());
}

// A closed refinement channel retires refinement for the rest of the session.
TEST(SessionMediaTest, RefinementRetiresWhenItsChannelCloses) {
    SessionMediaPair pair;
    ASSERT_TRUE(pair.connect());
    EXPECT_EQ(pair.hostPeer().aggregateBulkBuffered(), 0u);
    pair.hostPeer().configureVideoRefinement(true, 1, 1);
    pair.hostPeer().requestRefinementCapture(true);
    EXPECT_TRUE(pair.hostPeer().requestedRefinementCapture());
    ASSERT_TRUE(pair.pump([&] { return pair.phonePeer().refinementChannel() != nullptr; }));
    pair.phonePeer().refinementChannel()->Close();
    ASSERT_TRUE(pair.pump([&] { return pair.hostPeer().refinementUnavailable() && pair.phonePeer().refinementUnavailable(); }));
    EXPECT_FALSE(pair.hostPeer().requestedRefinementCapture());
    pair.hostPeer().configureVideoRefinement(true, 2, 2);
    pair.hostPeer().requestRefinementCapture(true);
    EXPECT_FALSE(pair.hostPeer().requestedRefinementCapture());
    EXPECT_FALSE(pair.hostPeer().refinementChannel());
    EXPECT_EQ(pair.hostPeer().aggregateBulkBuffered(), 0u);
    // An oversized control message fails the session.
    auto control = pair.phonePeer().controlChannel();
    const Bytes big(16385, 1);
    ASSERT_TRUE(control->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(big.data(), big.size()), true)));
    ASSERT_TRUE(pair.pump([&] { return pair.host.count("failed") == 1; }));
}

class CountingFrames final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame&) override { frames.fetch_add(1); }
    std::atomic<int> frames{0};
};

// The phone role made by the same engine answers and receives the desktop track.
TEST(SessionMediaTest, PhoneRoleReceivesTheDesktopTrack) {
    SessionMediaPair pair;
    CountingFrames sink;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> remote;
    pair.phone.media->onRemoteVideo = [&](rtc::scoped_refptr<webrtc::VideoTrackInterface> track) {
        if (remote) return;
        remote = track;
        remote->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    };
    ASSERT_TRUE(pair.connect());
    SyntheticScreen screen(320, 180);
    int pushed = 0;
    ASSERT_TRUE(pair.pump([&] {
        const auto t = Clock::system().uptime();
        pair.hostPeer().pushFrame(screen.frame(pushed++), t.count(), std::chrono::duration<double, std::milli>(t).count());
        return remote && sink.frames.load() >= 5;
    }, 30s)) << "frames " << sink.frames.load();
    remote->RemoveSink(&sink);
}

}  // namespace
