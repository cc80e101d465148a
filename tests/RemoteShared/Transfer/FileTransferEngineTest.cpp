/*
 * Drives the file transfer engines of a host and a phone through whole transfers, refusals,
 * time-outs and cancellations without a network or real waiting. A TransferPair joins the two
 * engines and records the frames each end sends and the finishes it reports; the tests compare
 * those records with what the protocol should give. Some tests let both engines talk to each
 * other, while others hand frames straight to one engine and play the other side themselves.
 * Queued work and time move only when a test runs or advances the ManualExecutor, so limits can be
 * tested to the second.
 */
#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::MemorySink;
using testing::TransferPair;
using Phase = FileTransferSnapshot::Phase;

// The default identifier for handmade frames. Tests that need a second transfer at the same time
// use one made of 32 f's, so that the two never collide.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Gives bytes 7, 138, 13 and so on. As 131 is odd, the sequence repeats only after 256 bytes, so
// chunks of 1000 bytes that were swapped or lost would show in a comparison. A size of 0 gives the
// empty file that send refuses.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xff);
    return b;
}

FileFrame makeFrame(const std::string& op, const std::string& transfer = kID) {
    FileFrame f;
    f.op = op;
    f.transfer = transfer;
    return f;
}

// The size is only announced, with no data behind it, so a test can offer a file over the limit
// without creating one.
FileFrame offer(std::int64_t bytes, const std::string& name = "photo.jpg", const std::string& transfer = kID) {
    FileFrame f = makeFrame("offer", transfer);
    f.name = name;
    f.bytes = bytes;
    return f;
}

// One executor runs the main actor and both transfer queues, in virtual time.
class FileTransferEngineTest : public ::testing::Test {
public:
    // Must stay declared before the clock and the pair: members are built in this order, the pair
    // is constructed with this executor, and the clock reads its time.
    ManualExecutor main;
    std::function<double()> clock = [this] { return main.clock().uptimeSeconds(); };
    TransferPair pair{main, main, main, clock};
    testing::TransferEnd& host = pair.host;
    testing::TransferEnd& phone = pair.phone;

    void run() { main.runUntilIdle(); }
    void advance(double seconds) {
        // Converts to whole nanoseconds because the executor takes an integer duration; 0.15
        // becomes 150,000,000 ns.
        main.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
    // Writes each sent frame as its op, followed by a colon and the status when it has one, as in
    // "request" or "result:busy", so that a whole exchange can be compared as one list.
    std::vector<std::string> ops(const testing::TransferEnd& end) const {
        std::vector<std::string> out;
        for (const auto& f : end.sentFrames) out.push_back(f.op + (f.status ? ":" + *f.status : ""));
        return out;
    }
    // The host admits every offer into `sink`.
    std::shared_ptr<MemorySink> admitInto(testing::TransferEnd& end) {
        auto sink = std::make_shared<MemorySink>();
        // The answer is given inside the admit call itself, and every offer to this end gets the
        // same sink. The test keeps a reference to it and so can inspect the data after the engine
        // has finished.
        end.engine->admit = [sink](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion done) {
            done(std::static_pointer_cast<FileByteSink>(sink));
        };
        return sink;
    }
};

TEST_F(FileTransferEngineTest, FilesMoveBothWaysAndEndOnceOnEachSide) {
    // Phone to host: an unsolicited offer.
    auto hostSink = admitInto(host);
    const Bytes toHost = pattern(100000);
    // The name carries directories and a ".." on purpose; the receiver must report only the last
    // part, "report.pdf", so a sender cannot choose the folder.
    const auto sent = phone.engine->send(std::make_shared<DataByteSource>(toHost), "a/b/../report.pdf", "com.adobe.pdf",
                                         std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(sent));
    run();
    EXPECT_EQ(hostSink->data, toHost);
    EXPECT_TRUE(hostSink->committed);
    ASSERT_EQ(host.finishes.size(), 1u);
    EXPECT_EQ(host.finishes[0].status, FileTransferStatus::stored);
    EXPECT_EQ(host.finishes[0].name, "report.pdf");
    ASSERT_EQ(phone.finishes.size(), 1u);
    EXPECT_EQ(phone.finishes[0].status, FileTransferStatus::stored);
    EXPECT_TRUE(host.engine->isIdle() && phone.engine->isIdle());

    // Host to phone: only on the phone's request, under the request's id.
    auto phoneSink = admitInto(phone);
    const Bytes toPhone = pattern(70000);
    // The handler passes the request's id on to send. The phone accepts only offers it asked for,
    // so the id is what ties this offer to its request.
    host.engine->onRequest = [&](const std::string& id) {
        host.engine->send(std::make_shared<DataByteSource>(toPhone), "notes.txt", std::nullopt, id);
    };
    const auto asked = phone.engine->request();
    ASSERT_TRUE(std::holds_alternative<std::string>(asked));
    run();
    EXPECT_EQ(phoneSink->data, toPhone);
    ASSERT_EQ(phone.finishes.size(), 2u);
    // The id returned by request() is also the id of the finish, which lets a caller match the
    // outcome to what it asked for.
    EXPECT_EQ(phone.finishes[1].transfer, std::get<std::string>(asked));
    EXPECT_EQ(phone.finishes[1].status, FileTransferStatus::stored);
    EXPECT_EQ(host.finishes.back().status, FileTransferStatus::stored);
    EXPECT_TRUE(host.engine->isIdle() && phone.engine->isIdle());
    EXPECT_EQ(main.pendingCount(), 0u) << "the watchdog stops once both ends are idle";
}

TEST(FileTransferEngineTimeouts, InactivityLimitsEndTransfersInVirtualTime) {
    // Brings the host to the point where it has an offer out: the request frame calls the handler,
    // which sends a 10-byte file under the request's id.
    const auto serve = [](TransferPair& p) {
        p.host.engine->onRequest = [&p](const std::string& id) {
            p.host.engine->send(std::make_shared<DataByteSource>(pattern(10)), "x", std::nullopt, id);
        };
        p.host.engine->receive(makeFrame("request"));
    };
    struct Case {
        const char* name;
        std::function<void(TransferPair&)> setup;
        double quietFor;  // seconds still within the limit
        const char* frameToPeer;  // what the timed-out host tells the phone
    };
    // Two limits are covered: 60 s while an offer waits for an answer, on either side, and 30 s
    // once data should be moving. A host that was sending tells the phone "cancel"; one that was
    // receiving answers with a result.
    const Case cases[] = {
        {"outgoing offer never accepted", [&](TransferPair& p) { serve(p); }, 60, "cancel"},
        {"outgoing stalls while transferring", [&](TransferPair& p) {
             // Set before the accept arrives, so that not a single chunk leaves and the transfer
             // stalls from its start.
             p.host.link->permits = false;  // the budget never admits a chunk
             serve(p);
             p.host.engine->receive(makeFrame("accept"));
         }, 30, "cancel"},
        {"incoming admission never answers", [](TransferPair& p) {
             // Drops the completion without calling it, like a user who never answers the
             // question.
             p.host.engine->admit = [](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion) {};
             p.host.engine->receive(offer(10));
         }, 60, "result:timedOut"},
        {"incoming chunks stop", [](TransferPair& p) {
             p.host.engine->admit = [](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion done) {
                 done(std::static_pointer_cast<FileByteSink>(std::make_shared<MemorySink>()));
             };
             p.host.engine->receive(offer(10));
         }, 30, "result:timedOut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualExecutor executor;
        TransferPair p{executor, executor, executor, [&executor] { return executor.clock().uptimeSeconds(); }};
        // Without its engine the phone cannot answer, so nothing but the host's own limit can end
        // the transfer. The host's sent frames are still recorded.
        p.phone.engine.reset();  // the phone stays silent
        c.setup(p);
        executor.runUntilIdle();
        // Makes sure the setup really started a transfer; otherwise the check for no finishes
        // below would pass for the wrong reason.
        ASSERT_FALSE(p.host.engine->isIdle());
        const auto framesBefore = p.host.sentFrames.size();
        executor.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.quietFor)));
        EXPECT_TRUE(p.host.finishes.empty()) << "exactly at the limit the transfer lives";
        // One second past the limit, at 61 or 31 s in all, the transfer must have ended, and
        // exactly once.
        executor.advance(std::chrono::seconds(1));
        ASSERT_EQ(p.host.finishes.size(), 1u);
        EXPECT_EQ(p.host.finishes[0].status, FileTransferStatus::timedOut);
        ASSERT_GT(p.host.sentFrames.size(), framesBefore);
        const auto& last = p.host.sentFrames.back();
        EXPECT_EQ(last.op + (last.status ? ":" + *last.status : ""), c.frameToPeer);
        EXPECT_TRUE(p.host.engine->isIdle());
        // Leaves time for a tick that was already scheduled to run out, after which no work may
        // remain queued.
        executor.advance(std::chrono::seconds(5));
        EXPECT_EQ(executor.pendingCount(), 0u) << "the watchdog stops when idle";
    }
}

TEST_F(FileTransferEngineTest, PendingRequestTimesOutAfter180Seconds) {
    phone.engine->request(std::string(kID));
    // Removed before anything runs, because a host without a request handler would answer
    // "result:busy" and the request would end by refusal instead of by time-out.
    pair.host.engine = nullptr;  // nobody answers
    run();
    advance(180);
    EXPECT_TRUE(phone.finishes.empty());
    // At 180 s the request was still alive; the next second ends it, and the phone also sends a
    // cancel so that the host can drop the request.
    advance(1);
    ASSERT_EQ(phone.finishes.size(), 1u);
    EXPECT_EQ(phone.finishes[0].status, FileTransferStatus::timedOut);
    EXPECT_EQ(ops(phone), (std::vector<std::string>{"request", "cancel"}));
}

TEST_F(FileTransferEngineTest, OffersAreRefusedWithTheirStatus) {
    struct Case {
        const char* name;
        bool installAdmit;
        bool runningIncoming;
        std::int64_t bytes;
        bool toPhone;  // the phone takes only offers it asked for
        const char* answer;
    };
    // Each case meets the conditions that come before its own, so only one reason to refuse
    // applies. The size case is one byte over the maximum, the smallest size that must be refused.
    const Case cases[] = {
        {"no admission handler", false, false, 10, false, "result:unsupported"},
        {"another incoming transfer runs", true, true, 10, false, "result:busy"},
        {"above 1 GiB", true, false, FileFrame::maxFileBytes + 1, false, "result:tooLarge"},
        {"unsolicited on the phone", true, false, 10, true, "result:notAllowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualExecutor executor;
        TransferPair p{executor, executor, executor, [&executor] { return executor.clock().uptimeSeconds(); }};
        testing::TransferEnd& end = c.toPhone ? p.phone : p.host;
        // This handler never answers, so in the busy case the first offer stays open while the
        // second one arrives.
        if (c.installAdmit) end.engine->admit = [](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion) {};
        if (c.runningIncoming) end.engine->receive(offer(5, "first", "ffffffffffffffffffffffffffffffff"));
        // Forgets whatever the first offer caused, so that the single frame expected below is the
        // answer to the second. No executor run is needed, as the refusal is sent within receive.
        end.sentFrames.clear();
        end.engine->receive(offer(c.bytes));
        ASSERT_EQ(end.sentFrames.size(), 1u);
        EXPECT_EQ(end.sentFrames[0].op + ":" + end.sentFrames[0].status.value_or(""), c.answer);
        EXPECT_TRUE(end.finishes.empty()) << "an unsolicited refusal leaves no trace";
        if (c.runningIncoming) {
            // Refusing the second offer must not disturb the transfer already in progress.
            EXPECT_EQ(end.engine->incoming()->name, "first");
        }
    }
}

TEST_F(FileTransferEngineTest, LateAdmissionAnswerIsDiscarded) {
    FileTransferEngine::AdmissionCompletion pending;
    // Keeps the completion so that the test can answer after the transfer is gone, as happens when
    // a user replies to a question the peer has already withdrawn.
    host.engine->admit = [&](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion done) { pending = done; };
    host.engine->receive(offer(10));
    host.engine->receive(makeFrame("cancel"));
    ASSERT_EQ(host.finishes.size(), 1u);
    EXPECT_EQ(host.finishes[0].status, FileTransferStatus::cancelled);
    auto sink = std::make_shared<MemorySink>();
    pending(std::static_pointer_cast<FileByteSink>(sink));
    // No transfer is left to own the sink, so the engine must discard it, or a partly made file
    // could stay behind. The late answer must also neither report a second finish nor revive the
    // transfer.
    EXPECT_TRUE(sink->discarded);
    EXPECT_EQ(host.finishes.size(), 1u);
    EXPECT_FALSE(host.engine->incoming());
}

TEST_F(FileTransferEngineTest, ResetEndsEverythingSilentlyAndCancelAllTellsThePeer) {
    for (const bool viaReset : {true, false}) {
        SCOPED_TRACE(viaReset ? "reset" : "cancelAll");
        ManualExecutor executor;
        TransferPair p{executor, executor, executor, [&executor] { return executor.clock().uptimeSeconds(); }};
        // Admission that never completes keeps the incoming transfer open, and the outgoing one
        // waits for an accept. The host thus has one in each direction, under different ids, when
        // everything is ended.
        p.host.engine->admit = [](const FileTransferOffer&, FileTransferEngine::AdmissionCompletion) {};
        p.host.engine->receive(offer(10, "in", "ffffffffffffffffffffffffffffffff"));
        p.host.engine->send(std::make_shared<DataByteSource>(pattern(10)), "out", std::nullopt, std::string(kID));
        p.host.sentFrames.clear();
        if (viaReset) {
            p.host.engine->reset();
        } else {
            p.host.engine->cancelAll(FileTransferStatus::notAllowed, true);
        }
        ASSERT_EQ(p.host.finishes.size(), 2u);
        for (const auto& f : p.host.finishes)
            EXPECT_EQ(f.status, viaReset ? FileTransferStatus::connectionLost : FileTransferStatus::notAllowed);
        // After a reset the connection counts as lost, so no frame is sent. cancelAll sends one
        // cancel for each of the two transfers.
        EXPECT_EQ(p.host.sentFrames.size(), viaReset ? 0u : 2u);
        for (const auto& f : p.host.sentFrames) EXPECT_EQ(f.op, "cancel");
        EXPECT_TRUE(p.host.engine->isIdle());
    }
}

TEST_F(FileTransferEngineTest, SendRefusesWithoutReportingAFinish) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool busy;
        bool controlOpen;
        FileTransferStatus status;
    };
    const Case cases[] = {
        {"empty file", 0, false, true, FileTransferStatus::empty},
        {"already sending", 10, true, true, FileTransferStatus::busy},
        {"offer cannot be sent", 10, false, false, FileTransferStatus::connectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualExecutor executor;
        TransferPair p{executor, executor, executor, [&executor] { return executor.clock().uptimeSeconds(); }};
        // The executor is not run afterwards, so this offer stays unanswered and the engine is
        // still sending when the second file comes.
        if (c.busy) p.host.engine->send(std::make_shared<DataByteSource>(pattern(5)), "a", std::nullopt, std::nullopt);
        p.host.controlOpen = c.controlOpen;
        const auto result = p.host.engine->send(std::make_shared<DataByteSource>(pattern(c.bytes)), "b", std::nullopt,
                                                std::nullopt);
        // send returns either the new transfer's id as a string or the status that explains the
        // refusal. The caller learns of a refusal here alone, so a finish as well would report the
        // same failure twice.
        ASSERT_TRUE(std::holds_alternative<FileTransferStatus>(result));
        EXPECT_EQ(std::get<FileTransferStatus>(result), c.status);
        EXPECT_TRUE(p.host.finishes.empty());
        // Only the earlier file may still be there; a refused send must leave no outgoing transfer
        // behind.
        EXPECT_EQ(p.host.engine->outgoing().has_value(), c.busy);
    }
}

TEST_F(FileTransferEngineTest, RequestAndLinkAnswersOnTheHost) {
    struct Case {
        const char* name;
        std::function<void(testing::TransferEnd&)> setup;
        FileFrame frame;
        const char* answer;
    };
    const Case cases[] = {
        {"request without a handler", [](testing::TransferEnd&) {}, makeFrame("request"), "result:busy"},
        {"request while sending", [](testing::TransferEnd& e) {
             e.engine->onRequest = [](const std::string&) {};
             // Left unaccepted, so the engine is still sending when the request arrives. The
             // request carries another id and so cannot be taken for part of this transfer.
             e.engine->send(std::make_shared<DataByteSource>(pattern(5)), "a", std::nullopt, std::nullopt);
         }, makeFrame("request", "ffffffffffffffffffffffffffffffff"), "result:busy"},
        {"link without a handler", [](testing::TransferEnd&) {},
         [] { auto f = makeFrame("link"); f.url = "https://example.org/"; return f; }(), "result:unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualExecutor executor;
        TransferPair p{executor, executor, executor, [&executor] { return executor.clock().uptimeSeconds(); }};
        c.setup(p.host);
        // Drops the offer made during the setup, so that only the answer to the frame under test
        // is counted.
        p.host.sentFrames.clear();
        p.host.engine->receive(c.frame);
        ASSERT_EQ(p.host.sentFrames.size(), 1u);
        EXPECT_EQ(p.host.sentFrames[0].op + ":" + p.host.sentFrames[0].status.value_or(""), c.answer);
    }
    // A cancel that matches nothing still reaches the request-cancel hook (a picker closes).
    std::vector<std::string> cancelled;
    host.engine->onRequestCancelled = [&](const std::string& id) { cancelled.push_back(id); };
    host.engine->receive(makeFrame("cancel"));
    EXPECT_EQ(cancelled, std::vector<std::string>{kID});
}

TEST_F(FileTransferEngineTest, ProgressIsThrottledButTheFullCountAlwaysGoes) {
    auto sink = admitInto(host);
    host.engine->receive(offer(5000));
    // Lets the admission settle before the first chunk, so that the sink is in place when data
    // arrives.
    run();
    // Feed chunks one by one at chosen times, as the phone's pump would.
    const Bytes data = pattern(5000);
    std::vector<std::int64_t> reported;
    for (int i = 0; i < 5; ++i) {
        // Goes in through the host's transfer io, not through the engine's receive, which takes
        // control frames. The offset i * 1000 must match the bytes already received for the chunks
        // to follow on without a gap.
        host.io->receive(*FileChunk::encode(kID, i * 1000, ByteView(data).subspan(static_cast<std::size_t>(i) * 1000, 1000)));
        run();
        // Puts the chunks at 0, 0.15, 0.30, 0.45 and 0.60 s. The count 1000 goes at once, 2000
        // comes too soon, 3000 is 0.30 s after the last report and goes, 4000 is again only 0.15 s
        // later and is held back, and 5000 completes the file.
        advance(0.15);
    }
    for (const auto& f : host.sentFrames)
        if (f.op == "progress") reported.push_back(*f.bytes);
    // First at once, then at most one per 0.25 s (chunks every 0.15 s), and always the full size.
    EXPECT_EQ(reported, (std::vector<std::int64_t>{1000, 3000, 5000}));
    // All 5000 bytes are in, but the test has sent only the offer and the chunks, so the transfer
    // stands at verifying and has not finished.
    EXPECT_EQ(host.engine->incoming()->phase, Phase::verifying);
}

}  // namespace
}  // namespace morlane
