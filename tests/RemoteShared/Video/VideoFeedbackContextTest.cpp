/*
 * Drives a feedback context through its loop of tagging frames, receiving feedback and handing the
 * outcome to the encoder. encoded() tags a frame at submit and again at completion, receive()
 * takes acknowledgements and refresh requests, and takeOptions() hands over what has collected and
 * empties it. These calls take their time as an argument, so the limits are tested with plain
 * numbers. The later tests cover frame timing and refinement images, and how changed settings,
 * beginEncoder() and end() cut off work begun earlier.
 */
#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "FrameTagSupport.hpp"
#include "RemoteShared/Video/VideoFeedbackContext.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

struct Fixture {
    ManualClock clock;
    ManualExecutor queue;
    std::shared_ptr<VideoFeedbackContext> context = VideoFeedbackContext::make(clock, &queue);

    // The last two values are what feedback is matched against: receive() has to be given 3 and
    // the message has to carry scope epoch 7, or it is ignored. The fourth switch permits frame
    // timing.
    Fixture() { context->configure(true, true, true, true, 3, 7); }

    VideoFeedback ack(const VideoFrameTag& tag) {
        return VideoFeedback{1, VideoFeedback::Operation::ltrAck, tag.generation, tag.nonce, tag.ltrToken, tag.scopeEpoch};
    }
    // Reads the generation when called, so a request built before a settings change is out of date
    // after it.
    VideoFeedback refresh() {
        return VideoFeedback{1, VideoFeedback::Operation::refresh, context->generation(), testing::kNonce, std::nullopt, 7};
    }
    // A frame's two calls: at submit, then at completion with a token.
    VideoFrameTag frame(std::int64_t token, double at) {
        // The tag from the submit must be passed back at completion, which returns it with the
        // token added. Dereferencing the result needs an enabled context, because encoded()
        // returns nothing otherwise.
        const auto submitted = context->encoded(std::nullopt, std::nullopt, at);
        return *context->encoded(token, submitted, at);
    }
};

TEST(VideoFeedbackContext, TagsFramesAndRemembersTokens) {
    Fixture fx;
    const auto submitted = fx.context->encoded(std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(submitted);
    EXPECT_NO_THROW(submitted->validate());
    EXPECT_EQ(submitted->generation, fx.context->generation());
    const auto completed = fx.context->encoded(5, submitted, 10.1);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->nonce, submitted->nonce);
    EXPECT_EQ(completed->ltrToken, 5);

    // Acknowledged at exactly 5 s; 5.01 s is too late, as is a time before the completion.
    Fixture late;
    const auto a = late.frame(1, 10);
    const auto b = late.frame(2, 10);
    const auto c = late.frame(3, 10);
    late.context->receive(late.ack(a), 3, 15.0);
    late.context->receive(late.ack(b), 3, 15.01);
    late.context->receive(late.ack(c), 3, 9.9);
    EXPECT_EQ(late.context->takeOptions().tokens, (std::vector<std::int64_t>{1}));

    // Thirty-three frames: the 33rd carries its token but is not remembered.
    Fixture many;
    std::vector<VideoFrameTag> tags;
    for (int k = 0; k < 33; ++k) tags.push_back(many.frame(100 + k, 1));
    EXPECT_EQ(tags.back().ltrToken, 132);
    many.context->receive(many.ack(tags.back()), 3, 1.5);
    // All frames are 0.5 s old here, so age refuses none of them. Token 132 is missing because 32
    // entries were already waiting when it completed, and 100 appears once because its
    // acknowledgement uses up the entry.
    many.context->receive(many.ack(tags[0]), 3, 1.5);
    many.context->receive(many.ack(tags[0]), 3, 1.6);  // twice: the second finds no entry
    EXPECT_EQ(many.context->takeOptions().tokens, (std::vector<std::int64_t>{100}));
    EXPECT_EQ(many.context->takeOptions(), VideoFeedbackContext::Options{});
}

TEST(VideoFeedbackContext, AcknowledgedListKeepsTheNewest32) {
    Fixture fx;
    std::vector<VideoFrameTag> tags;
    // The rounds keep at most 17 frames waiting, since 34 at once would exceed the 32 that are
    // remembered. Together they acknowledge tokens 0 to 33, and the list drops the oldest two, 0
    // and 1.
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 17; ++k) tags.push_back(fx.frame(round * 17 + k, 1));
        for (int k = 0; k < 17; ++k) fx.context->receive(fx.ack(tags[static_cast<std::size_t>(round * 17 + k)]), 3, 1);
    }
    const auto tokens = fx.context->takeOptions().tokens;
    ASSERT_EQ(tokens.size(), 32u);
    EXPECT_EQ(tokens.front(), 2);
    EXPECT_EQ(tokens.back(), 33);
}

TEST(VideoFeedbackContext, RefreshThrottleAndFiltering) {
    Fixture fx;
    fx.context->receive(fx.refresh(), 3, 1.0);
    EXPECT_TRUE(fx.context->takeOptions().refresh);
    // A request 0.3 s after the accepted one is too early, and one after 0.6 s is not. The refused
    // request does not restart the wait, or 1.6 would again be just 0.3 s late.
    fx.context->receive(fx.refresh(), 3, 1.3);
    EXPECT_FALSE(fx.context->takeOptions().refresh);
    fx.context->receive(fx.refresh(), 3, 1.6);
    EXPECT_TRUE(fx.context->takeOptions().refresh);

    // Time 5 is well past the throttle, so each of the next four requests is refused for its one
    // wrong field. The request is rebuilt in between to undo the previous edit.
    VideoFeedback r = fx.refresh();
    fx.context->receive(r, 4, 5);  // other geometry epoch
    r.scopeEpoch = 8;
    fx.context->receive(r, 3, 5);
    r = fx.refresh();
    r.token = 1;  // a refresh with a token fails validation
    fx.context->receive(r, 3, 5);
    r = fx.refresh();
    r.generation = testing::kGeneration;  // not the current generation
    fx.context->receive(r, 3, 5);
    EXPECT_FALSE(fx.context->takeOptions().refresh);

    // Disabled: nothing tagged, options kept until enabled again with the same values.
    fx.context->receive(fx.refresh(), 3, 10);
    fx.context->configure(false, true, true, true, 3, 7);
    EXPECT_FALSE(fx.context->encoded(std::nullopt, std::nullopt, 11));
    // The request received at 10 was still waiting, so the empty options come from switching off,
    // not from a lack of requests.
    EXPECT_EQ(fx.context->takeOptions(), VideoFeedbackContext::Options{});
    EXPECT_FALSE(fx.context->permitsLTR());
}

TEST(VideoFeedbackContext, ConfigureChangesClearIntoANewGeneration) {
    Fixture fx;
    const std::string before = fx.context->generation();
    fx.context->configure(true, true, true, true, 3, 7);
    EXPECT_EQ(fx.context->generation(), before);
    const auto submitted = fx.context->encoded(std::nullopt, std::nullopt, 1);
    fx.context->receive(fx.refresh(), 3, 1);
    // One switch differs while a submitted frame and a refresh request are both outstanding.
    // Neither may cross into the new generation: the completion gets no tag and the request is
    // gone.
    fx.context->configure(true, true, true, false, 3, 7);
    EXPECT_NE(fx.context->generation(), before);
    EXPECT_FALSE(fx.context->encoded(9, submitted, 1.1));
    EXPECT_FALSE(fx.context->takeOptions().refresh);

    fx.context->beginEncoder();
    EXPECT_TRUE(fx.context->permitsLTR());
    // Ending is final, so configuring with everything switched on does not revive the context.
    fx.context->end();
    fx.context->configure(true, true, true, true, 3, 7);
    EXPECT_FALSE(fx.context->encoded(std::nullopt, std::nullopt, 2));
    EXPECT_FALSE(fx.context->permitsLTR());
}

TEST(VideoFeedbackContext, TimingOnlyWhenAllowed) {
    Fixture fx;
    auto buffer = PixelBuffer::make(8, 8, PixelFormat::bgra);
    const double nowMs = std::chrono::duration<double, std::milli>(fx.clock.uptime()).count();
    ExactVideoTiming t = testing::sampleTiming();
    // The test sets just these two times, 5 ms before the clock's present. The push time checked
    // below has to come from the context's own clock.
    t.displayMs = t.capturedMs = nowMs - 5;
    fx.context->pushedTiming(t, buffer);
    const auto s = fx.context->submittedTiming(buffer.get(), nowMs + 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pushedMs, nowMs);
    fx.context->configure(true, true, true, false, 3, 7);
    fx.context->pushedTiming(t, buffer);
    EXPECT_FALSE(fx.context->submittedTiming(buffer.get(), nowMs + 1));
    EXPECT_FALSE(fx.context->drainTiming());
}

TEST(VideoFeedbackContext, RefinementFlowsToTheHandlerUnderCurrentSettings) {
    Fixture fx;
    std::vector<VideoRefinementImage> images;
    fx.context->setRefinementImage([&](const VideoRefinementImage& i) { images.push_back(i); });
    auto frame = PixelBuffer::make(64, 48, PixelFormat::bgra);
    std::fill(frame->plane(0), frame->plane(0) + static_cast<std::size_t>(frame->stride(0)) * 48, 0xFF);
    frame->tagBt709();
    const auto tag = *fx.context->encoded(std::nullopt, std::nullopt, 1);
    const auto first = fx.context->prepareRefinement(*frame, tag, 1.0);
    ASSERT_TRUE(first.refinement);
    EXPECT_NO_THROW(first.validate());
    // Same pixels, half a second later. The work waits in the manual queue, so the images are
    // counted after it has run.
    fx.context->prepareRefinement(*frame, tag, 1.5);
    fx.queue.runUntilIdle();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(fx.context->permitsRefinement(images[0].identity, true));

    // The viewer-side acceptance decodes and checks the picture.
    fx.context->acceptRefinement(images[0]);
    EXPECT_TRUE(fx.context->overlay());

    // An image finished after a settings change is dropped; a tag of an old generation is
    // left without refinement.
    const auto tag2 = *fx.context->encoded(std::nullopt, std::nullopt, 3);
    std::fill(frame->plane(0), frame->plane(0) + 64, 0xFF);
    // One changed byte makes this a different picture, so a missing second image can't be
    // explained by the first having been sent already.
    frame->plane(0)[0] = 1;
    fx.context->prepareRefinement(*frame, tag2, 3.0);
    fx.context->prepareRefinement(*frame, tag2, 3.5);
    // Has to come after the work is queued and before it runs, otherwise the image would finish
    // under the settings it was made for.
    fx.context->beginEncoder();
    fx.queue.runUntilIdle();
    EXPECT_EQ(images.size(), 1u);
    EXPECT_FALSE(fx.context->prepareRefinement(*frame, tag2, 4.0).refinement);
    // The identity was permitted with true before beginEncoder(). Now it passes only with false,
    // so the flag decides whether it must belong to the current generation.
    EXPECT_FALSE(fx.context->permitsRefinement(images[0].identity, true));
    EXPECT_TRUE(fx.context->permitsRefinement(images[0].identity, false));
}

}  // namespace
}  // namespace morlane
