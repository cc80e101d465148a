// The receiving half of the frame-tag loop around a scripted inner decoder (the H.264 path,
// where missing or undecodable frames ask for throttled refreshes).
#include <gtest/gtest.h>

#include "FrameTagSupport.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"
#include "RemoteShared/Video/VideoFeedbackDecoder.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace testing;
using Op = VideoFeedback::Operation;

// Returns the scripted status; the test emits decoded frames itself.
class ScriptedDecoder final : public RtcVideoDecoder {
public:
    int status = kVideoCodecOk;
    RtcDecodedImageCallback callback;
    void setCallback(RtcDecodedImageCallback c) override { callback = std::move(c); }
    int startDecode(int) override { return kVideoCodecOk; }
    int decode(const webrtc::EncodedImage&, bool, std::int64_t) override { return status; }
    int release() override { return kVideoCodecOk; }
    std::string implementationName() const override { return "scripted"; }
};

struct Loop {
    ManualClock clock;
    std::shared_ptr<VideoFeedbackContext> context = VideoFeedbackContext::make(clock);
    ScriptedDecoder* inner = nullptr;
    std::unique_ptr<VideoFeedbackDecoder> decoder;
    std::vector<std::pair<Op, std::string>> sent;  // operation and nonce
    std::shared_ptr<PixelBuffer> pixels = PixelBuffer::make(16, 16, PixelFormat::nv12);

    explicit Loop(bool ltr = true) {
        context->configure(true, ltr, false, false, 3, 7);
        context->setFeedback([this](const VideoFeedback& f, std::uint64_t epoch) {
            EXPECT_EQ(epoch, 3u);
            sent.emplace_back(f.operation, f.nonce);
        });
        auto scripted = std::make_unique<ScriptedDecoder>();
        inner = scripted.get();
        decoder = std::make_unique<VideoFeedbackDecoder>(std::move(scripted), context, false, clock);
        decoder->setCallback([](const webrtc::VideoFrame&) {});
        decoder->startDecode(1);
    }
    // An H.264 access unit tagged with a nonce ending in `n`, carrying an LTR token when asked.
    int send(std::uint32_t rtp, char n, bool token, bool missing = false) {
        VideoFrameTag tag = sampleTag(3, 7);
        tag.nonce.back() = n;
        if (token) tag.ltrToken = 40 + n;
        const Bytes slice{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
        const auto unit = H26xVideoMarker::append(tag, slice, false);
        webrtc::EncodedImage image;
        image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit->data(), unit->size()));
        image.SetTimestamp(rtp);
        return decoder->decode(image, missing, 0);
    }
    int sendUntagged(std::uint32_t rtp) {
        const Bytes slice{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
        webrtc::EncodedImage image;
        image.SetEncodedData(webrtc::EncodedImageBuffer::Create(slice.data(), slice.size()));
        image.SetTimestamp(rtp);
        return decoder->decode(image, false, 0);
    }
    void output(std::uint32_t rtp) {
        inner->callback(webrtc::VideoFrame::Builder()
                            .set_video_frame_buffer(NativePixelFrameBuffer::make(pixels))
                            .set_timestamp_rtp(rtp)
                            .build());
    }
    void advance(int ms) { clock.advance(std::chrono::milliseconds(ms)); }
};

TEST(VideoFeedbackDecoderH264, AcknowledgesTokenFramesOnly) {
    Loop loop;
    loop.send(1, '1', true);
    loop.send(2, '2', false);
    loop.output(1);
    loop.output(2);
    loop.output(1);  // a second picture of the same wire id matches nothing
    ASSERT_EQ(loop.sent.size(), 1u);
    EXPECT_EQ(loop.sent[0].first, Op::ltrAck);
    EXPECT_EQ(loop.sent[0].second.back(), '1');
    EXPECT_EQ(loop.context->recentlyDecoded().size(), 2u);
}

TEST(VideoFeedbackDecoderH264, UnmatchedFramesAreNotAcknowledged) {
    struct Case {
        const char* what;
        std::function<void(Loop&)> between;  // runs after the image is received, before its picture
    };
    const std::vector<Case> cases = {
        {"wire id received twice", [](Loop& l) { l.send(1, '1', true); }},
        {"decoder restarted", [](Loop& l) { l.decoder->startDecode(1); }},
        {"decoder released", [](Loop& l) { l.decoder->release(); }},
        {"decoded 5.01 s later", [](Loop& l) { l.advance(5010); }},
        {"epochs changed", [](Loop& l) { l.context->configure(true, true, false, false, 4, 7); }},
    };
    for (const auto& c : cases) {
        Loop loop;
        loop.send(1, '1', true);
        c.between(loop);
        loop.output(1);
        EXPECT_TRUE(loop.sent.empty()) << c.what;
    }
    Loop late;
    late.send(1, '1', true);
    late.advance(5000);
    late.output(1);
    EXPECT_EQ(late.sent.size(), 1u) << "decoded 5.0 s later";
}

TEST(VideoFeedbackDecoderH264, RefreshesAreThrottledToOneIn500ms) {
    Loop loop;
    loop.send(1, '1', false, true);   // missing frames: refresh
    loop.advance(300);
    loop.send(2, '2', false, true);   // 0.3 s later: throttled
    loop.advance(200);
    loop.inner->status = kVideoCodecError;
    loop.send(3, '3', false);         // 0.5 s after the first: a failed decode asks again
    loop.advance(600);
    loop.sendUntagged(4);             // no tag: no refresh, the wire id is retired
    loop.inner->status = kVideoCodecOk;
    loop.send(4, '4', true);
    loop.output(4);                   // retired: no acknowledgement
    ASSERT_EQ(loop.sent.size(), 2u);
    EXPECT_EQ(loop.sent[0], std::make_pair(Op::refresh, std::string(kNonce).substr(0, 31) + "1"));
    EXPECT_EQ(loop.sent[1], std::make_pair(Op::refresh, std::string(kNonce).substr(0, 31) + "3"));
}

TEST(VideoFeedbackDecoderH264, WithoutLTRNoRefreshButAcknowledgements) {
    Loop loop(false);
    loop.send(1, '1', true, true);
    loop.output(1);
    ASSERT_EQ(loop.sent.size(), 1u);
    EXPECT_EQ(loop.sent[0].first, Op::ltrAck);
}

TEST(VideoFeedbackDecoderH264, EndedContextSendsNothing) {
    Loop loop;
    loop.send(1, '1', true);
    loop.context->end();
    loop.output(1);
    loop.send(2, '2', false, true);
    EXPECT_TRUE(loop.sent.empty());
}

// The tag observer sees what each access unit carried, by wire id, whatever the switches and
// epochs say; after end() it hears nothing more.
TEST(VideoFeedbackDecoderH264, TagObserverSeesEveryAccessUnit) {
    Loop loop;
    std::vector<std::pair<std::uint32_t, std::optional<std::string>>> seen;  // wire id, nonce
    loop.context->setTagObserver([&](const std::optional<VideoFrameTag>& tag, std::uint32_t wire) {
        seen.emplace_back(wire, tag ? std::optional<std::string>(tag->nonce) : std::nullopt);
    });
    loop.send(1, '1', false);
    loop.sendUntagged(2);
    loop.context->configure(false, false, false, false, 9, 9);  // switched off, other epochs
    loop.send(3, '3', true);
    loop.context->end();
    loop.send(4, '4', false);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, 1u);
    EXPECT_EQ(seen[0].second.value_or("").back(), '1');
    EXPECT_EQ(seen[1], (std::pair<std::uint32_t, std::optional<std::string>>{2u, std::nullopt}));
    EXPECT_EQ(seen[2].second.value_or("").back(), '3');
}

}  // namespace
}  // namespace morlane
