// A minute of every data channel at once between a host and a phone session, each sender on the
// thread that sends in the application, while the loopback link the pair runs over is taken
// down and brought up again; then close() mid-transfer. The pair runs in this executable's
// disabled case, in a network namespace of its own, so that the link it cuts is its alone; the
// enabled case starts it there and ends it when it overruns, so a deadlock fails the test
// instead of hanging it.
//
// The receivers referee the ordered channels: control carries sequence numbers both ways, every
// file is checked with sha256sum against its source, refinement images must arrive whole.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#include "Foundation/SerialQueue.hpp"
#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Transfer/FileHandleByteSource.hpp"
#include "RemoteShared/Video/VideoFeedbackContext.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/SessionMediaPairSupport.hpp"
#include "Support/TransferPairSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::testing;
using namespace std::chrono_literals;

using Seconds = std::chrono::duration<double>;

constexpr auto kSoak = 60s;
// The link is down for these spans of the soak: long enough for the connection to notice (its
// consent checks fail and the network list drops the interface), short of giving it up.
constexpr std::pair<Seconds, Seconds> kCuts[] = {{Seconds(12), Seconds(18)}, {Seconds(30), Seconds(37)}};
constexpr auto kRestored = Seconds(37);
constexpr std::int64_t kFileSize = 3 << 20;
constexpr std::size_t kControlSize = 600;

double uptime() { return Clock::system().uptimeSeconds(); }

bool setLoopback(bool up) {
    const std::string command = std::string("ip link set lo ") + (up ? "up" : "down") + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Waits for a worker; one that does not finish is a deadlock: the process ends at once, which
// the enclosing case reports with what was printed so far.
void expectFinishes(std::future<void>& work, const char* what) {
    if (work.wait_for(30s) != std::future_status::ready) {
        std::cout << "soak: " << what << " did not finish: deadlock" << std::endl;
        std::_Exit(3);
    }
    work.get();
}

// Sequence-numbered control messages one way; the receiver checks each number is the next.
struct ControlStream {
    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    std::uint32_t sentAtRestore = 0;
    bool ordered = true;

    Bytes next() const {
        Bytes message(kControlSize, static_cast<std::uint8_t>(sent));
        std::memcpy(message.data(), &sent, sizeof sent);
        return message;
    }
    void arrived(const Bytes& message) {
        std::uint32_t index = 0;
        if (message.size() == kControlSize) std::memcpy(&index, message.data(), sizeof index);
        if (message.size() != kControlSize || index != received ||
            message.back() != static_cast<std::uint8_t>(index)) {
            ordered = false;
        }
        ++received;
    }
};

// Files one way, one at a time, each checked against its source when it is stored.
struct FileStream {
    const char* name;
    std::size_t started = 0;
    std::size_t stored = 0;
    std::size_t storedAfterRestore = 0;
    std::size_t mismatched = 0;
    std::size_t failed = 0;
    std::size_t seen = 0;  // finishes of the receiving end already looked at
};

TEST(ChannelSoak, DISABLED_InPrivateNamespace) {
    ASSERT_TRUE(setLoopback(true));
    // The transfer queues outlive the sessions, whose callbacks may still post to them.
    SerialQueue hostQueue("host.file-transfer");
    SerialQueue phoneQueue("phone.file-transfer");
    SessionMediaPair media;
    ASSERT_TRUE(media.host.media && media.phone.media);
    PeerMedia& host = media.hostPeer();
    PeerMedia& phone = media.phonePeer();

    // Files both ways through the transfer engines, their byte work on their own queues. The
    // file callbacks run on the media engine's thread, so they are set before it starts.
    TransferPair transfers(media.main, hostQueue, phoneQueue, uptime, media.host.media, media.phone.media);
    wireFileChannel(media.host, transfers.host);
    wireFileChannel(media.phone, transfers.phone);
    ASSERT_TRUE(media.connect());

    // Pointer and refinement channels, as the coordinator and the host model open them.
    phone.openPointerChannel();
    media.host.media->openPointerChannel();
    for (PeerMedia* side : {&phone, &host}) {
        side->videoFeedback()->configure(true, false, true, false, 1, 1);
        side->configureVideoRefinement(true, 1, 1);
    }
    ASSERT_TRUE(media.pump([&] {
        auto pointer = phone.pointerChannel();
        auto refinement = phone.refinementChannel();
        return pointer && pointer->state() == webrtc::DataChannelInterface::kOpen && refinement &&
               refinement->state() == webrtc::DataChannelInterface::kOpen && host.aggregateBulkBuffered();
    }));

    TemporaryFolder hostFolder;
    TemporaryFolder phoneFolder;
    TemporaryFolder sources;
    admitInto(transfers.host, hostFolder.path());
    admitInto(transfers.phone, phoneFolder.path());
    const std::filesystem::path toPhone = sources.path() / "to-phone.bin";
    const std::filesystem::path toHost = sources.path() / "to-host.bin";
    ASSERT_TRUE(makePatternFile(toPhone, kFileSize));
    ASSERT_TRUE(makePatternFile(toHost, kFileSize));
    const std::string toPhoneDigest = sha256sum(toPhone);
    const std::string toHostDigest = sha256sum(toHost);
    ASSERT_EQ(toPhoneDigest.size(), 64u);
    transfers.host.engine->onRequest = [&](const std::string& id) {
        const auto sent = transfers.host.engine->send(std::make_shared<FileHandleByteSource>(toPhone, nullptr),
                                                      "to-phone.bin", std::nullopt, id);
        if (const auto* status = std::get_if<FileTransferStatus>(&sent)) {
            std::cout << "soak: the host could not answer a request: " << rawValue(*status) << std::endl;
        }
    };
    FileStream hostToPhone{"host to phone"};
    FileStream phoneToHost{"phone to host"};
    auto startFiles = [&] {
        if (hostToPhone.started == hostToPhone.stored + hostToPhone.failed &&
            std::holds_alternative<std::string>(transfers.phone.engine->request())) {
            ++hostToPhone.started;
        }
        if (phoneToHost.started == phoneToHost.stored + phoneToHost.failed &&
            std::holds_alternative<std::string>(transfers.phone.engine->send(
                std::make_shared<FileHandleByteSource>(toHost, nullptr), "to-host.bin", std::nullopt, std::nullopt))) {
            ++phoneToHost.started;
        }
    };
    auto checkFiles = [&](FileStream& stream, TransferEnd& receiver, const std::string& digest, bool restored) {
        for (; stream.seen < receiver.finishes.size(); ++stream.seen) {
            const FileTransferFinish& finish = receiver.finishes[stream.seen];
            if (finish.direction != FileTransferDirection::incoming) continue;
            if (finish.status != FileTransferStatus::stored || !finish.savedURL) {
                ++stream.failed;
                std::cout << "soak: " << stream.name << " ended " << rawValue(finish.status) << std::endl;
                continue;
            }
            if (sha256sum(*finish.savedURL) != digest) ++stream.mismatched;
            std::filesystem::remove(*finish.savedURL);
            ++stream.stored;
            if (restored) ++stream.storedAfterRestore;
        }
    };

    // Control both ways from main, as the coordinator sends it.
    ControlStream hostToPhoneControl;
    ControlStream phoneToHostControl;
    media.phone.media->onControl = [&](const Bytes& bytes) { hostToPhoneControl.arrived(bytes); };
    media.host.media->onControl = [&](const Bytes& bytes) { phoneToHostControl.arrived(bytes); };
    auto sendControl = [&](ControlStream& stream, SessionEnd& end) {
        if (end.media->controlBacklogged()) return;
        if (end.media->sendControl(stream.next())) ++stream.sent;
    };

    std::atomic<bool> stop{false};
    std::atomic<bool> restored{false};
    // The phone's pointer motion from its input thread; unordered and lossy, so only counted.
    std::atomic<int> pointerAfterRestore{0};
    media.host.media->onPointerMessage = [&](const Bytes&) {
        if (restored.load()) pointerAfterRestore.fetch_add(1);
    };
    auto pointer = std::async(std::launch::async, [&] {
        auto channel = phone.pointerChannel();
        for (std::uint8_t i = 0; !stop.load(); ++i) {
            const Bytes move(48, i);
            channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(move.data(), move.size()), true));
            std::this_thread::sleep_for(4ms);
        }
    });
    // The host's input executor reads the buffered figures before each injected event.
    auto input = std::async(std::launch::async, [&] {
        while (!stop.load()) {
            (void)host.inputBufferedAmount();
            (void)host.aggregateBulkBuffered();
            (void)media.host.media->controlBacklogged();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Capture offers a changed still every round; the refinement pipe sends it from its queue.
    auto capture = std::async(std::launch::async, [&] {
        auto frame = PixelBuffer::make(96, 64, PixelFormat::bgra);
        frame->tagBt709();
        auto feedback = host.videoFeedback();
        for (std::uint8_t round = 1; !stop.load(); ++round) {
            // Opaque pixels (alpha 255) of a colour that changes every round.
            const std::uint32_t pixel = 0xFF000000u | (static_cast<std::uint32_t>(round) * 0x010203u & 0xFFFFFFu);
            for (int row = 0; row < 64; ++row) {
                auto* line = reinterpret_cast<std::uint32_t*>(frame->plane(0) + row * frame->stride(0));
                std::fill(line, line + 96, pixel);
            }
            const auto tag = feedback->encoded(std::nullopt, std::nullopt, uptime());
            if (!tag) return;
            feedback->prepareRefinement(*frame, *tag, uptime());
            for (int i = 0; i < 60 && !stop.load(); ++i) std::this_thread::sleep_for(10ms);
            feedback->prepareRefinement(*frame, *tag, uptime());
            std::this_thread::sleep_for(200ms);
        }
    });
    // Ends the workers on every way out, before their futures wait for them.
    struct StopOnExit {
        std::atomic<bool>& stop;
        ~StopOnExit() { stop.store(true); }
    } stopOnExit{stop};

    // The minute itself, on main.
    int imagesAfterRestore = 0;
    std::optional<VideoRefinementImage> lastImage;
    std::vector<std::string> cutsDone;
    const auto begin = std::chrono::steady_clock::now();
    double fed = 0;
    double controlAt = 0;
    std::size_t cut = 0;
    bool down = false;
    for (;;) {
        const Seconds elapsed = std::chrono::steady_clock::now() - begin;
        if (elapsed >= kSoak) break;
        if (cut < std::size(kCuts)) {
            if (!down && elapsed >= kCuts[cut].first) {
                ASSERT_TRUE(setLoopback(false));
                down = true;
                std::cout << "soak: link down at " << elapsed.count() << " s" << std::endl;
            } else if (down && elapsed >= kCuts[cut].second) {
                ASSERT_TRUE(setLoopback(true));
                down = false;
                ++cut;
                std::cout << "soak: link up at " << elapsed.count() << " s" << std::endl;
                if (elapsed >= kRestored) {
                    restored.store(true);
                    hostToPhoneControl.sentAtRestore = hostToPhoneControl.sent;
                    phoneToHostControl.sentAtRestore = phoneToHostControl.sent;
                }
            }
        }
        media.main.runUntilIdle();
        if (uptime() - fed >= 0.5) {
            observeQuietLan(media.host);
            observeQuietLan(media.phone);
            fed = uptime();
        }
        // A brisk input stream: a message each way every 25 ms. (Bulk bytes wait whenever control
        // is queued, so a denser stream on a slow machine would hold the files back for good.)
        if (uptime() - controlAt >= 0.025) {
            sendControl(hostToPhoneControl, media.host);
            sendControl(phoneToHostControl, media.phone);
            controlAt = uptime();
        }
        checkFiles(hostToPhone, transfers.phone, toPhoneDigest, restored.load());
        checkFiles(phoneToHost, transfers.host, toHostDigest, restored.load());
        startFiles();
        if (auto overlay = phone.videoFeedback()->overlay(); overlay && overlay->image != lastImage) {
            lastImage = overlay->image;
            if (restored.load()) ++imagesAfterRestore;
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(restored.load());

    // Everything the control channels took arrives, in order.
    EXPECT_TRUE(media.pump([&] {
        return hostToPhoneControl.received == hostToPhoneControl.sent &&
               phoneToHostControl.received == phoneToHostControl.sent;
    }, 30s)) << "host to phone " << hostToPhoneControl.received << "/" << hostToPhoneControl.sent << ", phone to host "
             << phoneToHostControl.received << "/" << phoneToHostControl.sent;
    EXPECT_TRUE(hostToPhoneControl.ordered);
    EXPECT_TRUE(phoneToHostControl.ordered);
    EXPECT_GT(hostToPhoneControl.sent, hostToPhoneControl.sentAtRestore);
    EXPECT_GT(phoneToHostControl.sent, phoneToHostControl.sentAtRestore);

    // No transfer ended other than stored while the session lasted; the cut only delayed them.
    EXPECT_EQ(hostToPhone.failed + phoneToHost.failed, 0u);

    // Close the host from another thread while the transfers still run; every thread ends.
    startFiles();
    auto closing = std::async(std::launch::async, [&] { media.host.media->close(); });
    EXPECT_TRUE(media.pump([&] { return closing.wait_for(0s) == std::future_status::ready; }, 30s));
    expectFinishes(closing, "close");
    stop.store(true);
    expectFinishes(pointer, "pointer sends");
    expectFinishes(input, "buffered-amount readers");
    expectFinishes(capture, "refinement stills");
    media.main.runUntilIdle();
    checkFiles(hostToPhone, transfers.phone, toPhoneDigest, true);
    checkFiles(phoneToHost, transfers.host, toHostDigest, true);

    for (const TransferEnd* end : {&transfers.host, &transfers.phone}) {
        std::cout << "soak: " << (end == &transfers.host ? "host" : "phone") << " frames";
        const std::size_t from = end->sentFrames.size() > 8 ? end->sentFrames.size() - 8 : 0;
        for (std::size_t i = from; i < end->sentFrames.size(); ++i) std::cout << " " << end->sentFrames[i].op;
        std::cout << "; finishes";
        const std::size_t first = end->finishes.size() > 4 ? end->finishes.size() - 4 : 0;
        for (std::size_t i = first; i < end->finishes.size(); ++i) {
            std::cout << (end->finishes[i].direction == FileTransferDirection::incoming ? " in:" : " out:") << rawValue(end->finishes[i].status);
        }
        std::cout << std::endl;
    }
    for (const FileStream* stream : {&hostToPhone, &phoneToHost}) {
        SCOPED_TRACE(stream->name);
        std::cout << "soak: " << stream->name << " files stored " << stream->stored << " (after the link came back "
                  << stream->storedAfterRestore << "), ended otherwise " << stream->failed << std::endl;
        EXPECT_EQ(stream->mismatched, 0u);
        EXPECT_GT(stream->storedAfterRestore, 0u);
    }
    std::cout << "soak: control " << hostToPhoneControl.sent << " and " << phoneToHostControl.sent
              << " messages, pointer after restore " << pointerAfterRestore.load() << ", refinement images after restore "
              << imagesAfterRestore << std::endl;
    std::cout << "soak: host states";
    for (const auto& word : media.host.states) std::cout << " " << word;
    std::cout << "; phone states";
    for (const auto& word : media.phone.states) std::cout << " " << word;
    std::cout << std::endl;
    EXPECT_GT(pointerAfterRestore.load(), 0);
    EXPECT_GT(imagesAfterRestore, 0);
    EXPECT_EQ(media.host.count("failed"), 0);
    EXPECT_EQ(media.phone.count("failed"), 0);
    EXPECT_FALSE(host.sendFile(Bytes(1, 0)));
}

// Runs the soak above in a namespace of its own, bounded: a run that does not end in time is
// killed and fails with what it printed.
TEST(ChannelSoak, EveryChannelThroughACutLinkThenClose) {
    if (auto reason = morlane::test::NamespaceLab::unavailableReason()) GTEST_SKIP() << *reason;
    morlane::test::NamespaceLab lab;
    const std::string ns = lab.add("soak");
    ASSERT_FALSE(ns.empty());
    morlane::test::ChildProcess soak({"ip", "netns", "exec", ns, morlane::test::selfExecutable(),
                                      "--gtest_filter=ChannelSoak.DISABLED_InPrivateNamespace",
                                      "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(soak.started());
    const auto status = soak.finish(std::chrono::minutes(3));
    for (const auto& line : soak.output()) std::cout << line << "\n";
    EXPECT_TRUE(status.has_value()) << "the soak did not end within three minutes";
    EXPECT_EQ(status.value_or(-1), 0);
}

}  // namespace
