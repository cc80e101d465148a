// The capture side of system audio: one epoch held while the device consents, buffers converted
// into packets and submitted with it, nothing without an epoch or consent, and the fence.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeSystemAudioPeer.hpp"
#include "RemoteHost/Capture/SystemAudioCapture.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::test::FakeSystemAudioPeer;

// 10 ms of 48 kHz stereo at `pts` seconds, every sample `value`.
struct TenMs {
    // 10 ms at 48,000 frames a second is 480 frames; two channels of two bytes each make 1920
    // bytes.
    explicit TenMs(double pts, std::int16_t value = 100) : bytes(1920) {
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            // Low byte first, as signed 16-bit little-endian samples: 100 is stored as 0x64, 0x00.
            bytes[i] = static_cast<std::uint8_t>(value & 0xff);
            bytes[i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xff);
        }
        buffer.sampleRate = 48000;
        buffer.channels = 2;
        buffer.frames = 480;
        buffer.presentationTime = pts;
        buffer.data = bytes;
    }
    std::vector<std::uint8_t> bytes;
    AudioSampleBuffer buffer;
};

TEST(SystemAudioCapture, SubmitsOnlyWithAnEpochAndConsent) {
    // Consent is set separately for begin and for the buffers, because it is needed at both
    // points: granting it after a refused begin opens no epoch, and withdrawing it later stops
    // submission though an epoch was opened.
    struct Case {
        std::string name;
        bool consentAtBegin;
        bool consentAtBuffer;
        bool fenced;
        std::size_t submitted;
    };
    const std::vector<Case> cases = {
        {"consenting", true, true, false, 2},
        {"no consent at begin: no epoch", false, true, false, 0},
        {"consent withdrawn", true, false, false, 0},
        {"fenced", true, true, true, 0},
    };
    for (const auto& c : cases) {
        auto peer = std::make_shared<FakeSystemAudioPeer>();
        SystemAudioCapture capture(peer);
        peer->consent = c.consentAtBegin;
        EXPECT_EQ(capture.begin(), c.consentAtBegin) << c.name;
        peer->consent = c.consentAtBuffer;
        if (c.fenced) capture.fence();
        capture.receive(TenMs(5.0).buffer);
        capture.receive(TenMs(5.01).buffer);
        ASSERT_EQ(peer->submitted.size(), c.submitted) << c.name;
        for (std::size_t i = 0; i < c.submitted; ++i) {
            EXPECT_EQ(peer->submitted[i].epoch, 1u) << c.name;
            // Seconds become nanoseconds: 5.0 gives 5'000'000'000 and the second buffer, at 5.01,
            // lands 10'000'000 later.
            EXPECT_EQ(peer->submitted[i].hostTime, 5'000'000'000u + i * 10'000'000u) << c.name;
            EXPECT_EQ(peer->submitted[i].firstSample, 100) << c.name;
        }
        EXPECT_EQ(capture.counts().submitted, c.submitted) << c.name;
    }
}

TEST(SystemAudioCapture, FenceEndsTheEpochOnceAndBeginStartsANewTimeLine) {
    auto peer = std::make_shared<FakeSystemAudioPeer>();
    SystemAudioCapture capture(peer);
    ASSERT_TRUE(capture.begin());
    EXPECT_TRUE(capture.begin());  // held: no second epoch
    EXPECT_EQ(peer->epoch, 1u);
    capture.receive(TenMs(5.0).buffer);
    capture.fence();
    // A repeated fence must not end epoch 1 again, so the peer's list holds a single entry.
    capture.fence();
    EXPECT_EQ(peer->endedEpochs, std::vector<std::uint64_t>{1});
    EXPECT_FALSE(capture.epoch().has_value());

    // The next capture's time line is its own, even far from the last.
    ASSERT_TRUE(capture.begin());
    capture.receive(TenMs(9.0).buffer);
    // The peer keeps packets across epochs, so index 1 is the first packet of the new one. Its
    // time comes from its own 9.0 s, not from 10 ms after the last packet.
    ASSERT_EQ(peer->submitted.size(), 2u);
    EXPECT_EQ(peer->submitted[1].epoch, 2u);
    EXPECT_EQ(peer->submitted[1].hostTime, 9'000'000'000u);
}

TEST(SystemAudioCapture, CountsRefusedPackets) {
    auto peer = std::make_shared<FakeSystemAudioPeer>();
    // Consent is left as the peer has it and the epoch opens; just the submission is turned down,
    // which counts as 0 submitted and 1 refused.
    peer->accepts = false;
    SystemAudioCapture capture(peer);
    ASSERT_TRUE(capture.begin());
    capture.receive(TenMs(5.0).buffer);
    EXPECT_EQ(capture.counts(), (SystemAudioCapture::Counts{0, 1}));
}

}  // namespace
