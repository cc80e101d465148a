// The PCM converter: 10 ms packets on one time line, and the resets on bad or discontinuous input.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "RemoteShared/Media/SystemAudioPCMConverter.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// A 1 kHz sine buffer of the given shape.
struct Input {
    // Tests set these fields with designated initializers, which must follow the order of
    // declaration. The defaults describe 10 ms of stereo, exactly one packet.
    double rate = 48000;
    int channels = 2;
    AudioSampleFormat format = AudioSampleFormat::s16;
    std::size_t frames = 480;
    // Seconds, while a packet's hostTime is in nanoseconds: 10.0 becomes 10'000'000'000.
    double pts = 10.0;
};

class Buffer {
public:
    // The phase is the number of frames already played. Passing it on to the next buffer lets the
    // sine run across the border without a jump.
    explicit Buffer(const Input& in, std::size_t phase = 0) : in_(in) {
        const std::size_t samples = in.frames * static_cast<std::size_t>(in.channels);
        bytes_.resize(samples * AudioSampleBuffer::bytesPerSample(in.format));
        for (std::size_t i = 0; i < in.frames; ++i) {
            const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i + phase) / in.rate);
            for (int c = 0; c < in.channels; ++c) {
                // Channels are interleaved and carry the same value. In stereo, frame 3 of channel
                // 1 is sample 7, which starts at byte 14 in s16 and byte 28 in f32.
                const std::size_t at = i * static_cast<std::size_t>(in.channels) + static_cast<std::size_t>(c);
                if (in.format == AudioSampleFormat::s16) {
                    const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
                    std::memcpy(bytes_.data() + at * 2, &s, 2);
                } else {
                    const auto f = static_cast<float>(v);
                    std::memcpy(bytes_.data() + at * 4, &f, 4);
                }
            }
        }
    }
    // The data refers to bytes_, so the Buffer must live as long as the result is used. A
    // temporary Buffer inside a packets() call is enough, since it lasts to the end of the full
    // expression.
    AudioSampleBuffer get() const {
        AudioSampleBuffer b;
        b.sampleRate = in_.rate;
        b.channels = in_.channels;
        b.format = in_.format;
        b.frames = in_.frames;
        b.presentationTime = in_.pts;
        b.data = bytes_;
        return b;
    }

private:
    Input in_;
    std::vector<std::uint8_t> bytes_;
};

// Feeding a buffer changes what the converter holds back, so the order of these calls matters even
// where only the number is checked.
std::size_t count(SystemAudioPCMConverter& converter, const Input& in) {
    return converter.packets(Buffer(in).get()).size();
}

TEST(SystemAudioPCMConverter, CutsTenMillisecondPacketsOnOneTimeLine) {
    SystemAudioPCMConverter converter;
    const auto first = converter.packets(Buffer({.frames = 480, .pts = 10.0}).get());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].hostTime, 10'000'000'000u);
    // 480 frames x 2 channels x 2 bytes.
    EXPECT_EQ(first[0].pcm.size(), 1920u);

    // 1000 frames: two packets, 40 frames wait for the next buffer.
    const auto second = converter.packets(Buffer({.frames = 1000, .pts = 10.01}).get());
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].hostTime, 10'010'000'000u);
    EXPECT_EQ(second[1].hostTime, 10'020'000'000u);
    // The 40 waiting frames and these 440 make one packet. Its time is that of the oldest waiting
    // frame, 10.01 s + 960 / 48000 s = 10.03 s, and not the 10.0308 s of this buffer.
    const auto third = converter.packets(Buffer({.frames = 440, .pts = 10.01 + 1000.0 / 48000}).get());
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].hostTime, 10'030'000'000u);
}

TEST(SystemAudioPCMConverter, KeepsTheSignal) {
    // A stereo s16 buffer at 48 kHz passes unchanged.
    SystemAudioPCMConverter converter;
    const Buffer in({.frames = 480});
    const auto packets = converter.packets(in.get());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(std::memcmp(packets[0].pcm.data(), in.get().data.data(), 1920), 0);

    // Resampled mono float at 44.1 kHz: still a 1 kHz tone (counted by its rising zero crossings).
    SystemAudioPCMConverter resampling;
    std::vector<std::int16_t> left;
    for (int i = 0; i < 10; ++i) {
        // 441 frames at 44.1 kHz last 10 ms, as long as one packet of 480 frames at 48 kHz.
        const Input shape{.rate = 44100, .channels = 1, .format = AudioSampleFormat::f32, .frames = 441, .pts = 20.0 + i * 0.01};
        for (const auto& p : resampling.packets(Buffer(shape, static_cast<std::size_t>(i) * 441).get())) {
            for (std::size_t f = 0; f < 480; ++f) {
                std::int16_t s;
                // A packet is stereo s16 even for mono input, so a frame takes 4 bytes and the
                // left sample is the first two.
                std::memcpy(&s, p.pcm.data() + f * 4, 2);
                left.push_back(s);
            }
        }
    }
    // Nine packets of 480 out of ten buffers, which leaves the resampler room to hold back some
    // input at the end.
    ASSERT_GE(left.size(), 4320u);
    int crossings = 0;
    // Skips the first 1000 samples, where the resampler may still be settling. The 2400 samples
    // after that are 50 ms at 48 kHz; one crossing more or less depends on where the window falls.
    for (std::size_t i = 1000; i < 1000 + 2400; ++i) crossings += left[i - 1] < 0 && left[i] >= 0;
    EXPECT_NEAR(crossings, 50, 1);  // 50 ms of 1 kHz
}

// Inputs that reset the converter and give nothing; the next good buffer starts a new time line.
TEST(SystemAudioPCMConverter, RefusesBadBuffers) {
    struct Case {
        std::string name;
        Input input;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case breaks one rule and keeps clear of the others: 4801 frames are just over 100 ms,
    // and the six-channel buffer lasts only 5 ms. Several keep the default time of 10.0, the same
    // as the buffer before. They must still reset, so these checks take precedence over ignoring a
    // repeated time; an ignored buffer would leave 240 frames waiting and the next count would be
    // 1.
    const std::vector<Case> cases = {
        {"over 100 ms", {.frames = 4801}},
        {"six channels", {.rate = 96000, .channels = 6, .frames = 480}},
        {"negative time", {.pts = -0.5}},
        {"time not a number", {.pts = nan}},
        {"rate below 8 kHz", {.rate = 7999, .frames = 100}},
        {"rate above 192 kHz", {.rate = 192001}},
        {"rate not a number", {.rate = nan}},
    };
    for (const auto& c : cases) {
        SystemAudioPCMConverter converter;
        ASSERT_EQ(count(converter, {.frames = 720, .pts = 10.0}), 1u) << c.name;  // 240 frames wait
        EXPECT_EQ(count(converter, c.input), 0u) << c.name;
        // What waited is gone: 240 frames do not complete a packet, and the time line restarts.
        EXPECT_EQ(count(converter, {.frames = 240, .pts = 10.015}), 0u) << c.name;
        // The 240 frames from 10.015 and these 240 fill one packet, stamped with the start of the
        // new time line.
        const auto next = converter.packets(Buffer({.frames = 240, .pts = 10.015 + 0.005}).get());
        ASSERT_EQ(next.size(), 1u) << c.name;
        EXPECT_EQ(next[0].hostTime, 10'015'000'000u) << c.name;
    }
    // A buffer whose bytes do not match its frames.
    SystemAudioPCMConverter converter;
    Buffer good({.frames = 480});
    auto broken = good.get();
    // 100 bytes where 480 stereo s16 frames need 1920.
    broken.data = broken.data.first(100);
    EXPECT_TRUE(converter.packets(broken).empty());
}

TEST(SystemAudioPCMConverter, Discontinuities) {
    struct Case {
        std::string name;
        double secondPts;  // the first buffer is 720 frames at 10.0 (ends at 10.015)
        std::size_t packets;
        std::uint64_t firstHostTime;
    };
    // The first buffer leaves 240 frames waiting, which start at 10.010. A gap of 40 ms is
    // bridged, so the packet keeps that time; a gap of 60 ms drops them, and 240 new frames are
    // not enough for a packet.
    const std::vector<Case> cases = {
        {"continuous", 10.015, 1, 10'010'000'000u},
        {"40 ms late: kept", 10.055, 1, 10'010'000'000u},
        {"60 ms late: reset", 10.075, 0, 0},
        {"repeats the last time: ignored", 10.0, 0, 0},
        {"earlier: ignored", 9.9, 0, 0},
    };
    for (const auto& c : cases) {
        SystemAudioPCMConverter converter;
        ASSERT_EQ(count(converter, {.frames = 720, .pts = 10.0}), 1u) << c.name;
        const auto packets = converter.packets(Buffer({.frames = 240, .pts = c.secondPts}).get());
        ASSERT_EQ(packets.size(), c.packets) << c.name;
        if (c.packets) {
            EXPECT_EQ(packets[0].hostTime, c.firstHostTime) << c.name;
        }
    }
    // An ignored repeat changes nothing: the time line goes on after it.
    SystemAudioPCMConverter converter;
    ASSERT_EQ(count(converter, {.frames = 720, .pts = 10.0}), 1u);
    // Zero packets alone could also mean a reset. The next buffer decides: it completes a packet
    // at 10.010, which needs the 240 frames still waiting from the first.
    ASSERT_EQ(count(converter, {.frames = 720, .pts = 10.0}), 0u);
    const auto next = converter.packets(Buffer({.frames = 240, .pts = 10.015}).get());
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].hostTime, 10'010'000'000u);
}

TEST(SystemAudioPCMConverter, AFormatChangeStartsAFreshTimeLine) {
    SystemAudioPCMConverter converter;
    ASSERT_EQ(count(converter, {.frames = 720, .pts = 10.0}), 1u);
    // The time follows on without a gap, so only the change from stereo to mono can cause the
    // reset. Had the waiting frames been kept, there would also be one packet, but stamped 10.010.
    const auto packets = converter.packets(Buffer({.channels = 1, .frames = 480, .pts = 10.015}).get());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].hostTime, 10'015'000'000u);
}

}  // namespace
