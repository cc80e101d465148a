/*
 * Drives HostClipboardService through pushes, pulls, automatic sync and resets against an
 * in-memory pasteboard, in virtual time. A test hands frames to the service or changes the
 * pasteboard, turns the main and queue executors, and then checks what the transport callback
 * recorded in `sent`. Because the two executors are turned separately, a test can stop between the
 * pasteboard work on the queue and the answer on main. Table tests share one fixture, so they
 * reset the service between cases.
 */
#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "HostTransferTestSupport.hpp"
#include "RemoteHost/Transfer/HostClipboardService.hpp"
#include "RemoteShared/Records/ClipboardChunker.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::MemoryPasteboard;

constexpr const char* kID = "abcdef0123456789";

// afterCopy stays unset, rather than false, for an ordinary pull.
ClipboardFrame pull(bool afterCopy = false, const std::string& transfer = kID) {
    ClipboardFrame f;
    f.op = "pull";
    f.transfer = transfer;
    if (afterCopy) f.afterCopy = true;
    return f;
}

// Cuts the text into push frames as the shared chunker does; 9000 characters give three frames,
// which the refusal cases below count on.
std::vector<ClipboardFrame> push(const std::string& text, const std::string& transfer = kID) {
    return ClipboardChunker::frames({ClipboardPayload::classify(text), text}, "push", transfer);
}

// Main actor and clipboard queue in virtual time on one clock; the queue runs only when told.
class HostClipboardServiceTest : public ::testing::Test {
public:
    // Members are initialised in the order they are declared, so the clock, the executors and the
    // pasteboard must stay above the service that is made from them.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ManualExecutor main{clock};
    ManualExecutor queue{clock};
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<HostClipboardService> service =
        HostClipboardService::make(main, queue, pasteboard, [this] { return clock->uptimeSeconds(); });
    std::vector<ClipboardFrame> sent;
    std::optional<std::uint64_t> buffered = 0;
    bool policy = true;
    int refuseFrom = -1;  // transport refuses from this frame on

    void SetUp() override {
        // The callbacks read the fixture's fields at each call, so a test can change `buffered`,
        // `policy` or `refuseFrom` midway without installing them again.
        service->transport = [this](const ClipboardFrame& f) {
            // A refused frame is not recorded, so the size stops growing: with refuseFrom = 1 the
            // first frame passes at size 0 and later ones meet size 1 and are refused.
            if (refuseFrom >= 0 && static_cast<int>(sent.size()) >= refuseFrom) return false;
            sent.push_back(f);
            return true;
        };
        service->bufferedAmount = [this] { return buffered; };
        service->automaticPolicy = [this] { return policy; };
    }
    // Work on one executor may post to the other, so this repeats until a round in which neither
    // ran anything. It does not move the clock.
    void run() {
        while (main.runUntilIdle() + queue.runUntilIdle() > 0) {}
    }
    void advance(std::chrono::nanoseconds d) {
        // Step in 10 ms so that queue work due meanwhile runs in order with main's timers.
        for (auto left = d; left > std::chrono::nanoseconds::zero(); left -= std::chrono::milliseconds(10)) {
            // The last step is cut to what is left, so 25 ms is walked as 10, 10 and 5.
            main.advance(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(10)));
            run();
        }
    }
    // Collects the statuses in the order sent; each result frame must carry one, as it is
    // dereferenced unchecked.
    std::vector<std::string> results() const {
        std::vector<std::string> out;
        for (const auto& f : sent)
            if (f.op == "result") out.push_back(*f.status);
        return out;
    }
    std::size_t dataFrames() const {
        std::size_t n = 0;
        for (const auto& f : sent) n += f.op == "data";
        return n;
    }
};

TEST_F(HostClipboardServiceTest, APushIsWrittenAndAnsweredOnce) {
    const std::string text(10000, 'x');
    for (const auto& f : push(text)) service->receive(f, true);
    run();
    // The whole list is compared, so an extra answer for a single chunk would fail here too.
    EXPECT_EQ(results(), std::vector<std::string>{"stored"});
    ASSERT_EQ(pasteboard->writes.size(), 1u);
    EXPECT_EQ(pasteboard->writes[0].text, text);
}

// Each case lists the complete results it expects. Data frames do not appear in that list, so a
// pull that succeeds adds nothing to it.
TEST_F(HostClipboardServiceTest, RefusedAndMalformedFrames) {
    struct Case {
        const char* name;
        std::function<void(HostClipboardServiceTest&)> act;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"not allowed: every chunk answered", [](HostClipboardServiceTest& t) {
             for (const auto& f : push(std::string(9000, 'a'))) t.service->receive(f, false);
         }, {"notAllowed", "notAllowed", "notAllowed"}},
        {"a data frame from the phone", [](HostClipboardServiceTest& t) {
             auto f = push("hi")[0];
             f.op = "data";
             t.service->receive(f, true);
         }, {"invalid"}},
        {"a malformed transfer id gets no answer", [](HostClipboardServiceTest& t) {
             auto f = pull();
             f.transfer = "bad-id";
             f.op = "result";
             t.service->receive(f, true);
         }, {}},
        {"a chunk out of order", [](HostClipboardServiceTest& t) {
             // Frame 1 of the three is left out. Frame 0 alone draws no answer, so the single
             // "invalid" comes from the gap.
             const auto frames = push(std::string(9000, 'a'));
             t.service->receive(frames[0], true);
             t.service->receive(frames[2], true);
         }, {"invalid"}},
        {"a failed write", [](HostClipboardServiceTest& t) {
             t.pasteboard->writable = false;
             t.service->receive(push("hello")[0], true);
         }, {"invalid"}},
        {"a second pull while one is pending", [](HostClipboardServiceTest& t) {
             // Neither executor is turned between the two pulls, so the first is still pending
             // when the second arrives. Its text later goes out as data, which leaves "busy" as
             // the only result.
             t.pasteboard->copy(ClipboardPayload{ClipboardKind::text, "hello"});
             t.service->receive(pull(), true);
             t.service->receive(pull(false, "secondpull1"), true);
         }, {"busy"}},
        {"a pull of a concealed copy", [](HostClipboardServiceTest& t) {
             t.pasteboard->copy(std::nullopt, ClipboardStatus::concealed);
             t.service->receive(pull(), true);
         }, {"concealed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases leave a half-received push or other state behind, which must not reach the
        // next one. `sent` is cleared after the reset so that it starts empty for the case.
        service->reset();
        sent.clear();
        pasteboard->writable = true;
        c.act(*this);
        main.runUntilIdle();  // answers given at once, before the queue's work
        // The pasteboard work happens here and its answer is posted back to main, hence the second
        // main turn.
        queue.runUntilIdle();
        main.runUntilIdle();
        std::vector<std::string> answers = results();
        EXPECT_EQ(answers, c.answers);
    }
}

// Each case is checked at both ends of a window: no result up to `quiet`, the expected one at
// `by`. For the stalled push that means silence at 5000 ms and "invalid" by 5500 ms.
TEST_F(HostClipboardServiceTest, TimingInVirtualTime) {
    struct Case {
        const char* name;
        std::function<void(HostClipboardServiceTest&)> start;
        std::chrono::milliseconds quiet;  // nothing happens up to here
        std::chrono::milliseconds by;     // the answer has come by here
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"a stalled push expires between 5 and 5.5 s", [](HostClipboardServiceTest& t) {
             // 5000 characters need more than one frame; only the first is given, so the push
             // never completes.
             t.service->receive(push(std::string(5000, 'a'))[0], true);
             t.run();
         }, std::chrono::milliseconds(5000), std::chrono::milliseconds(5500), {"invalid"}},
        {"a pull whose read hangs is busy at 12 s", [](HostClipboardServiceTest& t) {
             t.pasteboard->copy(ClipboardPayload{ClipboardKind::text, "late"});
             t.service->receive(pull(), true);
             t.main.runUntilIdle();  // the read stays queued
         }, std::chrono::milliseconds(11990), std::chrono::milliseconds(12000), {"busy"}},
        {"a copy shortcut that changes nothing", [](HostClipboardServiceTest& t) {
             // The shortcut is announced first, and run() finishes what that posted before the
             // pull with afterCopy arrives. Nothing is copied in between, so the wait ends in
             // "unchanged".
             t.service->prepareForCopyShortcut();
             t.run();
             t.service->receive(pull(true), true);
             t.run();
         }, std::chrono::milliseconds(1150), std::chrono::milliseconds(1250), {"unchanged"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->reset();
        // Lets work left over from the previous case finish before `sent` is cleared, so that its
        // frames are not counted in this one.
        run();
        sent.clear();
        c.start(*this);
        // The mode is chosen by the word "hangs" in the case's name, so renaming that case changes
        // how it runs. A held queue needs main.advance alone, because the fixture's advance()
        // would also run the waiting read.
        const bool queueHeld = std::string(c.name).find("hangs") != std::string::npos;
        if (queueHeld) {
            main.advance(c.quiet);
        } else {
            advance(c.quiet);
        }
        EXPECT_TRUE(results().empty());
        if (queueHeld) {
            main.advance(c.by - c.quiet);
        } else {
            advance(c.by - c.quiet);
        }
        EXPECT_EQ(results(), c.answers);
        run();  // a late read is dropped
        // In the hanging case the read has only now run, after "busy" was sent; it must add
        // neither data nor a second result.
        EXPECT_EQ(dataFrames(), 0u);
        EXPECT_EQ(results(), c.answers);
    }
}

TEST_F(HostClipboardServiceTest, FramesGoTwoPerTenMillisecondsWhileTheChannelHasRoom) {
    // Six times 4096 characters make six data frames.
    pasteboard->copy(ClipboardPayload{ClipboardKind::text, std::string(6 * 4096, 'p')});
    buffered = 16384;
    service->receive(pull(), true);
    run();
    EXPECT_EQ(dataFrames(), 0u) << "nothing while 16384 bytes wait";
    // One byte below the limit is enough to let frames go.
    buffered = 16383;
    std::vector<std::size_t> perStep;
    for (int step = 0; step < 5; ++step) {
        // Step 0 leaves the clock alone, so the lower amount by itself sends nothing. The steps at
        // 10, 20 and 30 ms bring two frames each, and the one at 40 ms finds all six already sent.
        if (step > 0) main.advance(std::chrono::milliseconds(10));
        run();
        perStep.push_back(dataFrames());
    }
    // The pacer looks again every 10 ms and then hands out at most two frames.
    EXPECT_EQ(perStep, (std::vector<std::size_t>{0, 2, 4, 6, 6}));
    EXPECT_TRUE(results().empty()) << "a pull's answer is its data, no result";
}

TEST_F(HostClipboardServiceTest, ARefusedSendDropsTheRestWithoutAResult) {
    pasteboard->copy(ClipboardPayload{ClipboardKind::text, std::string(3 * 4096, 'p')});
    // Three frames are due and the transport takes only the first.
    refuseFrom = 1;
    service->receive(pull(), true);
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(sent.size(), 1u);
}

// The steps build on each other: the count reaches 1 with the first new copy and must stay there
// through every later step, so their order matters.
TEST_F(HostClipboardServiceTest, AutomaticSyncSendsEachNewCopyOnceAndNeverEchoes) {
    pasteboard->copy(ClipboardPayload{ClipboardKind::text, "already there"});
    service->reconcileAutomaticSync(true, true);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(dataFrames(), 0u) << "the text present at the start is not sent";

    pasteboard->copy(ClipboardPayload{ClipboardKind::text, "copied"});
    advance(std::chrono::seconds(1));
    ASSERT_EQ(dataFrames(), 1u);
    EXPECT_EQ(sent.back().automatic, true);
    EXPECT_EQ(toString(*sent.back().data), "copied");

    // Equal text is not sent a second time, even though it was copied anew.
    pasteboard->copy(ClipboardPayload{ClipboardKind::text, "copied"});  // the same text again
    advance(std::chrono::seconds(1));
    EXPECT_EQ(dataFrames(), 1u);

    // The push puts its text on the pasteboard, and the copy that follows offers the same text as
    // a local one; neither may go back out.
    for (const auto& f : push("from the phone", "pushpushpush")) service->receive(f, true);
    advance(std::chrono::seconds(1));
    pasteboard->copy(ClipboardPayload{ClipboardKind::text, "from the phone"});  // an app copies it again
    advance(std::chrono::seconds(1));
    EXPECT_EQ(dataFrames(), 1u) << "a text from the phone is never sent back";

    pasteboard->copy(std::nullopt, ClipboardStatus::concealed);
    advance(std::chrono::seconds(1));
    // Taken a second after the copy, so that the service's first look at it is already counted.
    const int readsAfterConcealed = pasteboard->reads;
    advance(std::chrono::seconds(2));
    EXPECT_EQ(pasteboard->reads, readsAfterConcealed) << "a private copy is not looked at again until it changes";
    EXPECT_EQ(dataFrames(), 1u);

    // The same goes for a link the phone sent with the file frames.
    service->writeFromPhone({ClipboardKind::url, "https://example.org/"}, TransferEffectLease::make());
    // This write did not come in through receive(), yet its text must be held back in the same
    // way.
    advance(std::chrono::seconds(1));
    EXPECT_EQ(dataFrames(), 1u);
    EXPECT_EQ(pasteboard->content->text, "https://example.org/");

    // Nothing is called on the service here; it has to notice the changed policy through its
    // callback and stop by itself.
    policy = false;
    advance(std::chrono::seconds(1));
    EXPECT_FALSE(service->automaticSyncRuns());
}

TEST_F(HostClipboardServiceTest, AResetDuringTheCopyWaitLetsThePasteboardGo) {
    const std::weak_ptr<MemoryPasteboard> watched = pasteboard;
    service->prepareForCopyShortcut();
    run();
    service->receive(pull(true), true);
    // 200 ms falls well inside the copy wait, which the timing test sees end between 1150 and 1250
    // ms.
    advance(std::chrono::milliseconds(200));  // the copy wait is looking every 40 ms
    service->reset();
    // Runs past the time at which the wait would have answered "unchanged".
    advance(std::chrono::milliseconds(1500));
    EXPECT_TRUE(results().empty());
    // Unlike service->reset() above, this drops the fixture's pointer to the service. With the
    // pasteboard's pointer dropped as well, only leftover work could still keep the pasteboard
    // alive.
    service.reset();
    pasteboard.reset();
    EXPECT_TRUE(watched.expired()) << "the ended copy wait still holds the pasteboard";
}

TEST_F(HostClipboardServiceTest, AResetAfterTheWriteLeavesTheTextAndSendsNoAnswer) {
    service->receive(push("kept")[0], true);
    main.runUntilIdle();
    queue.runUntilIdle();  // written; the answer waits on main
    // The reset does not undo the write, but the answer already queued on main must be discarded
    // when run() reaches it.
    service->reset();
    run();
    EXPECT_EQ(pasteboard->content->text, "kept");
    EXPECT_TRUE(results().empty());
}

}  // namespace
}  // namespace morlane
