// The receiving half of the frame-tag loop on a real tagged HEVC stream: the owned encoder's
// access units, re-tagged with long-term-reference tokens, decoded by the HEVC decoder.
#include <gtest/gtest.h>

#include <mutex>

#include "DecoderStreamSupport.hpp"
#include "FrameTagSupport.hpp"
#include "RemoteShared/Video/H26xAnnexB.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"
#include "RemoteShared/Video/OwnedHEVCDecoder.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"
#include "RemoteShared/Video/VideoFeedbackDecoder.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace testing;

// The access unit without its leading SEI units (the encoder's own tag).
Bytes untagged(const Bytes& accessUnit) {
    Bytes out;
    const auto nals = H26xAnnexB::split(accessUnit);
    for (const auto& nal : *nals) {
        if (((nal[0] >> 1) & 0x3F) == 39) continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

std::string nonceFor(std::size_t i) {
    std::string nonce = kNonce;
    nonce[0] = "0123456789abcdef"[i % 16];
    nonce[1] = "0123456789abcdef"[i / 16 % 16];
    return nonce;
}

TEST(VideoFeedbackDecoder, OwnedEncoderStreamEmitsOneAckPerTokenFrameAndNoHEVCRefresh) {
    const Bytes stream = devtoolStream("hevc", 320, 192, 8);
    const auto units = hevcAccessUnits(stream);
    ASSERT_EQ(units.size(), 8u);
    // The owned encoder tags every access unit.
    for (const auto& unit : units) EXPECT_TRUE(H26xVideoMarker::read(unit, true));

    ManualClock clock;
    auto context = VideoFeedbackContext::make(clock);
    context->configure(true, true, false, false, 3, 7);
    std::mutex lock;
    std::vector<std::pair<VideoFeedback, std::uint64_t>> sent;
    context->setFeedback([&](const VideoFeedback& feedback, std::uint64_t epoch) {
        std::lock_guard guard(lock);
        sent.emplace_back(feedback, epoch);
    });
    auto inner = std::make_unique<OwnedHEVCDecoder>(OwnedHEVCConfiguration(153, 1, 1), std::weak_ptr<PhoneFrameTimingLog>{},
                                                    nullptr, true, [] { return 0.0; });
    OwnedHEVCDecoder* hevc = inner.get();
    VideoFeedbackDecoder decoder(std::move(inner), context, true, clock);
    int delivered = 0;
    decoder.setCallback([&](const webrtc::VideoFrame&) { ++delivered; });
    ASSERT_EQ(decoder.startDecode(1), kVideoCodecOk);

    std::vector<VideoFeedback> expected;
    for (std::size_t i = 0; i < units.size(); ++i) {
        VideoFrameTag tag = sampleTag(3, 7);
        tag.nonce = nonceFor(i);
        if (i % 2 == 0) tag.ltrToken = 100 + static_cast<std::int64_t>(i);
        const auto tagged = H26xVideoMarker::append(tag, untagged(units[i]), true);
        ASSERT_TRUE(tagged);
        // Every frame reports frames missing: an HEVC stream never asks for a refresh here.
        EXPECT_EQ(decoder.decode(encodedImage(*tagged, static_cast<std::uint32_t>(3000 * i), 1000 + 33 * i, i == 0),
                                 true, 0),
                  kVideoCodecOk);
        hevc->flush();
        clock.advance(std::chrono::milliseconds(600));
        if (tag.ltrToken) {
            VideoFeedback ack;
            ack.operation = VideoFeedback::Operation::ltrAck;
            ack.generation = tag.generation;
            ack.nonce = tag.nonce;
            ack.token = tag.ltrToken;
            ack.scopeEpoch = 7;
            expected.push_back(ack);
        }
    }
    EXPECT_EQ(delivered, 8);
    std::lock_guard guard(lock);
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].first, expected[i]);
        EXPECT_EQ(sent[i].second, 3u);
        EXPECT_NO_THROW(sent[i].first.validate());
    }
    EXPECT_EQ(context->recentlyDecoded().size(), 0u);  // the pictures were not kept by anyone
    decoder.release();
}

}  // namespace
}  // namespace morlane
