// Viewer-side frame timing: the receive ring, decode matching, decode traces and the timed
// H.264 wrapper.
#include <gtest/gtest.h>

#include <api/video/i420_buffer.h>

#include "RemoteShared/Video/FrameTimingReceiver.hpp"
#include "RemoteShared/Video/PhoneFrameTimingLog.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"
#include "RemoteShared/Video/TimedH264Decoder.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(PhoneFrameTimingLog, RingWrapsAndDecodesMatchTheNewest32) {
    PhoneFrameTimingLog log(true);
    // One arrival more than the 512 slots: timestamp 512 overwrites timestamp 0 in slot 0 and the
    // write index moves on to 1.
    for (std::uint32_t i = 0; i < 513; ++i) log.received(i, 100, 1000.0 + i);
    EXPECT_EQ(log.ring().size(), 512u);
    EXPECT_EQ(log.next(), 1u);
    EXPECT_EQ(log.ring()[0], (PhoneFrameRecord{512, 100, 1512.0, std::nullopt}));

    // The newest timestamp is 512, so 512 - 31 = 481 is the 32nd counted back and 480 the 33rd.
    // Both are still in the ring, so the search depth alone separates them.
    log.decoded(512 - 31, 2000);  // the 32nd newest is found
    log.decoded(512 - 32, 2001);  // the 33rd is not
    const auto ring = log.ring();
    EXPECT_EQ(ring[(512 - 31) % 512].decodedMs, 2000.0);
    EXPECT_EQ(ring[(512 - 32) % 512].decodedMs, std::nullopt);
    // The decode that found no record is counted too, and the received count goes past the size of
    // the ring.
    EXPECT_EQ(log.decodedFrames(), 2);
    EXPECT_EQ(log.receivedFrames(), 513);
}

TEST(PhoneFrameTimingLog, RepeatedTimestampsFillDistinctRecords) {
    PhoneFrameTimingLog log(true);
    log.received(7, 1, 10);
    log.received(7, 2, 11);
    // Matching goes from the newest record backwards and skips those already decoded: the first
    // decode takes slot 1, the second slot 0, and the third changes neither.
    log.decoded(7, 20);
    log.decoded(7, 21);
    log.decoded(7, 22);  // no undecoded record left
    const auto ring = log.ring();
    EXPECT_EQ(ring[1].decodedMs, 20.0);
    EXPECT_EQ(ring[0].decodedMs, 21.0);
    // The inactive log still counts the arrival, giving 3, but stores no record for it, so the
    // ring stays at 2.
    log.setActive(false);
    log.received(8, 1, 30);
    EXPECT_EQ(log.ring().size(), 2u);
    EXPECT_EQ(log.receivedFrames(), 3);
}

TEST(PhoneFrameTimingLog, DecodeTraces) {
    PhoneFrameTimingLog log(true);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        PhoneDecodeTrace trace;
        bool kept;
    };
    // A trace is kept when its four times are finite, not negative and in order. Equal neighbours
    // are fine, as the all-zero case shows.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4}, true},    {{0, 0, 0, 0}, true},   {{2, 1, 3, 4}, false},
        {{-1, 0, 1, 2}, false},  {{1, 2, 4, 3}, false},  {{1, 2, 3, inf}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto before = log.decodeTraces().size();
        log.decodedDelivery(static_cast<std::int32_t>(i), 5, cases[i].trace);
        EXPECT_EQ(log.decodeTraces().size(), before + (cases[i].kept ? 1 : 0)) << i;
    }
    // The replacement adds no entry but moves to the back, behind the trace of (1, 5).
    log.decodedDelivery(0, 5, {5, 6, 7, 8});  // replaces the trace of (0, 5)
    const auto traces = log.decodeTraces();
    EXPECT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces.back().trace, (PhoneDecodeTrace{5, 6, 7, 8}));
    // The second argument differs from the 5 above, so all 600 are new entries. With the 2 already
    // there that makes 602, and the cap of 512 drops the oldest 90: the first 2 and then 0 to 87,
    // which leaves 88 in front.
    for (int i = 0; i < 600; ++i) log.decodedDelivery(i, 9, {1, 1, 1, 1});
    EXPECT_EQ(log.decodeTraces().size(), 512u);
    EXPECT_EQ(log.decodeTraces().front().rtp, 88);

    MemoryDefaults defaults;
    defaults.set(PhoneFrameTimingLog::renderTimingDisabledKey, true);
    PhoneFrameTimingLog disabled(defaults);
    disabled.decodedDelivery(1, 1, {1, 2, 3, 4});
    EXPECT_TRUE(disabled.decodeTraces().empty());
}

// Decodes nothing. It keeps the callback the wrapper installs, so the test decides when a decoded
// frame comes out.
class Inner final : public RtcVideoDecoder {
public:
    RtcDecodedImageCallback callback;
    void setCallback(RtcDecodedImageCallback c) override { callback = std::move(c); }
    int startDecode(int) override { return 0; }
    int decode(const webrtc::EncodedImage&, bool, std::int64_t) override { return 0; }
    int release() override { return 0; }
    std::string implementationName() const override { return "inner"; }
};

TEST(TimedH264Decoder, RecordsArrivalAndDecodeAndStopsWhenTheLogIsGone) {
    auto log = std::make_shared<PhoneFrameTimingLog>(true);
    auto owned = std::make_unique<Inner>();
    Inner* inner = owned.get();
    double now = 100;
    TimedH264Decoder decoder(std::move(owned), log, [&] { return now; });
    int passed = 0;
    decoder.setCallback([&](const webrtc::VideoFrame&) { ++passed; });
    // A start code of four bytes, an IDR header byte and two more make seven, the size the record
    // below must show.
    const std::uint8_t bytes[] = {0, 0, 0, 1, 0x65, 1, 2};
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes, sizeof bytes));
    image.SetTimestamp(4242);
    EXPECT_EQ(decoder.decode(image, false, 0), 0);
    now = 112.5;
    const auto frame = webrtc::VideoFrame::Builder()
                           .set_video_frame_buffer(webrtc::I420Buffer::Create(2, 2))
                           .set_timestamp_rtp(4242)
                           .build();
    inner->callback(frame);
    EXPECT_EQ(log->ring().at(0), (PhoneFrameRecord{4242, 7, 100, 112.5}));
    EXPECT_EQ(decoder.implementationName(), "inner");
    // Without the log the wrapper must still pass frames and decode calls through, so the second
    // delivery brings the count to 2.
    log.reset();
    inner->callback(frame);
    EXPECT_EQ(decoder.decode(image, false, 0), 0);
    EXPECT_EQ(passed, 2);

    FrameTimingReceiver receiver(std::make_shared<PhoneFrameTimingLog>(true));
    EXPECT_EQ(receiver.drain(), std::nullopt);  // no host records were ever joined
}

}  // namespace
}  // namespace morlane
