/*
 * Checks timing records at four stages: validating and storing one, naming a captured tick,
 * matching a pushed buffer with its submission, and counting decoded frames at the receiver. Times
 * are plain millisecond numbers handed to each call, so no test waits on a clock and limits can be
 * hit to the fraction. Within a test the order of calls matters, because the later expectations
 * rest on entries that earlier calls left behind or used up.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FrameTagSupport.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/ExactVideoTiming.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::sampleTiming;

TEST(ExactVideoTiming, Validation) {
    EXPECT_NO_THROW(sampleTiming().validate());
    ExactVideoTiming exact = sampleTiming();
    // The ten second limit is inclusive: 1000.25 + 10,000 = 11,000.25 passes, while the fault
    // below with 10,000.001 is refused.
    exact.encodedMs = exact.displayMs + 10'000;
    EXPECT_NO_THROW(exact.validate());
    // Each fault spoils one field of a valid record. The ID has to stay 32 lower-case hex digits,
    // so 31, 33 and a capital A all fail. NaN needs a check of its own kind, since every ordered
    // comparison with it is false.
    const std::vector<std::function<void(ExactVideoTiming&)>> faults = {
        [](auto& t) { t.sourceID.pop_back(); },
        [](auto& t) { t.sourceID += "0"; },
        [](auto& t) { t.sourceID[0] = 'A'; },
        [](auto& t) { t.displayMs = 0; },
        [](auto& t) { t.displayMs = -1; },
        [](auto& t) { t.capturedMs = t.displayMs - 0.5; },
        [](auto& t) { t.encodedMs = t.displayMs + 10'000.001; },
        [](auto& t) { t.pushedMs = std::nan(""); },
        [](auto& t) { t.encodedMs = 1e13; },
    };
    for (std::size_t k = 0; k < faults.size(); ++k) {
        ExactVideoTiming bad = sampleTiming();
        faults[k](bad);
        EXPECT_THROW(bad.validate(), RemoteError) << k;
    }
    // Exact equality holds for the doubles because the sample uses only quarters and halves, which
    // binary floating point stores without rounding.
    EXPECT_EQ(ExactVideoTiming::fromJson(parseJson(writeJson(sampleTiming().toJson()))), sampleTiming());
    Json missing = sampleTiming().toJson();
    missing.erase("resend");
    EXPECT_THROW(ExactVideoTiming::fromJson(missing), JsonDecodeError);
}

TEST(CaptureSourceTiming, NamesSourcesAndRefusesImpossibleCaptures) {
    CaptureSourceTiming capture;
    const std::uint64_t ticks = 5'000'000'000;  // 5000 ms
    const auto a = capture.captured(ticks, 5010);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->displayMs, 5000);
    EXPECT_EQ(a->capturedMs, 5010);
    EXPECT_NO_THROW(a->validate());
    // The name belongs to the tick and not to the moment of capture, so a second capture of the
    // same tick keeps it.
    EXPECT_EQ(capture.captured(ticks, 5020)->sourceID, a->sourceID);
    // Refused in turn are a zero tick, a capture 1 ms before display and one 10,000.5 ms after it.
    // A refusal also clears latest, so a stale record cannot be taken for the current one.
    for (const auto& [t, at] : std::vector<std::pair<std::uint64_t, double>>{{0, 10}, {ticks, 4999}, {ticks, 15'000.5}}) {
        EXPECT_FALSE(capture.captured(t, at));
        EXPECT_FALSE(capture.latest);
        // An accepted capture between refusals gives the next round something to clear.
        capture.captured(ticks, 5030);
    }
    // 512 names are kept; the 513th distinct tick value evicts the oldest.
    for (std::uint64_t k = 1; k <= 512; ++k) capture.captured(ticks + k, 5030);
    EXPECT_NE(capture.captured(ticks, 5030)->sourceID, a->sourceID);
}

TEST(HostExactVideoTimingLog, PushesMatchSubmissions) {
    HostExactVideoTimingLog log;
    auto buffer = PixelBuffer::make(16, 16, PixelFormat::bgra);
    ExactVideoTiming t = sampleTiming();
    log.pushed(t, buffer, 1002);
    log.pushed(t, buffer, 1003);  // same source again before submission: a repeat
    // Two pushes of one source in one buffer leave it open which of them was submitted, so no
    // record is given. The submission still clears them, which lets the push at 1005 match.
    EXPECT_FALSE(log.submitted(buffer.get(), 1004));
    log.pushed(t, buffer, 1005);
    const auto s = log.submitted(buffer.get(), 1006);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pushedMs, 1005);
    EXPECT_EQ(s->submittedMs, 1006);
    // A match is used up by its submission.
    EXPECT_FALSE(log.submitted(buffer.get(), 1007));

    // With all these times at 3000, a submission at 8000 is exactly 5000 ms old and matches; at
    // 8000.5 it is too old.
    t.displayMs = t.capturedMs = 3000;
    log.pushed(t, buffer, 3000);
    EXPECT_TRUE(log.submitted(buffer.get(), 8000));
    log.pushed(t, buffer, 3000);
    EXPECT_FALSE(log.submitted(buffer.get(), 8000.5));

    // Holding all 17 buffers keeps their addresses distinct, and the address is what a submission
    // is looked up by.
    std::vector<std::shared_ptr<PixelBuffer>> buffers;
    for (int k = 0; k < 17; ++k) {
        buffers.push_back(PixelBuffer::make(4, 4, PixelFormat::bgra));
        log.pushed(t, buffers.back(), 3001);
    }
    EXPECT_EQ(log.count(), 16u);
    EXPECT_FALSE(log.submitted(buffers.front().get(), 3002));
    EXPECT_TRUE(log.submitted(buffers.back().get(), 3002));
}

TEST(ExactVideoTimingReceiver, CountsDecodedFramesOnce) {
    ExactVideoTimingReceiver receiver;
    const std::string g = testing::kGeneration;
    std::string n = testing::kNonce;
    receiver.decoded(sampleTiming(), g, n, 2000);
    receiver.decoded(sampleTiming(), g, n, 2001);
    // A nonce of 31 characters is ignored, as is the repeated one above, so only the first call
    // counts.
    receiver.decoded(sampleTiming(), g, n.substr(1), 2001);
    EXPECT_EQ(receiver.drain().decoded, 1);
    EXPECT_EQ(receiver.drain(), ExactVideoTimingReceiver::Drain{});
    for (int k = 0; k < 129; ++k) {
        char hex[33];
        // The nonce must be 32 hex digits, hence the zero padding and one more byte for the
        // terminator.
        std::snprintf(hex, sizeof hex, "%032x", k + 1);
        receiver.decoded(sampleTiming(), g, hex, 3000 + k);
    }
    EXPECT_EQ(receiver.pendingCount(), 128u);
    // The earliest was evicted, so it counts again.
    receiver.decoded(sampleTiming(), g, n, 5000);
    // 129 new nonces and the returning one make 130: the limit of 128 pending entries does not cap
    // the count.
    EXPECT_EQ(receiver.drain().decoded, 130);
}

}  // namespace
}  // namespace morlane
