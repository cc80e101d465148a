// The HEVC decoder on real streams of the owned encoder's x265 session: decoded planes equal
// ffmpeg's own decode of the same stream, and a lost access unit leads to key-frame requests.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "DecoderStreamSupport.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/OwnedHEVCDecoder.hpp"
#include "RemoteShared/Video/RtcVideoEncoder.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace testing;

// Runs real encoder streams through OwnedHEVCDecoder and checks the pictures and status codes that
// come back. makeDecoder ties the decoder's callback to a Collected, whose mutex guards two
// parallel vectors: index i of pictures and of rtps belongs to the same delivered frame. One test
// compares the planes byte for byte with ffmpeg's output; the other drops an access unit and looks
// only at the return codes. Both drive the decoder's clock from an atomic and call flush() after
// each decode(), so that one unit's outcome is known before the next is submitted.
struct Collected {
    std::mutex lock;
    std::vector<std::shared_ptr<const PixelBuffer>> pictures;
    std::vector<std::uint32_t> rtps;
};

// The callback and the clock hold references to collected and clockMs, so both must outlive the
// decoder; the tests declare them first, since locals are destroyed in reverse order. The timing
// log is passed weakly, so the caller has to keep its own shared_ptr.
std::unique_ptr<OwnedHEVCDecoder> makeDecoder(int profile, Collected& collected, std::atomic<double>& clockMs,
                                              std::weak_ptr<PhoneFrameTimingLog> timing = {}) {
    auto decoder = std::make_unique<OwnedHEVCDecoder>(OwnedHEVCConfiguration(153, 1, static_cast<std::uint8_t>(profile)),
                                                      std::move(timing), nullptr, true,
                                                      [&clockMs] { return clockMs.load(); });
    decoder->setCallback([&collected](const webrtc::VideoFrame& frame) {
        // ASSERT_NE returns from the lambda on a foreign buffer type, so neither vector grows and
        // their indices stay matched.
        auto* native = dynamic_cast<NativePixelFrameBuffer*>(frame.video_frame_buffer().get());
        ASSERT_NE(native, nullptr);
        std::lock_guard guard(collected.lock);
        collected.pictures.push_back(native->pixels());
        collected.rtps.push_back(frame.timestamp());
    });
    return decoder;
}

// The planes of a bi-planar picture as planar bytes (Y, then Cb, then Cr), rows unpadded.
Bytes planar(const PixelBuffer& picture) {
    Bytes out;
    for (int y = 0; y < picture.planeHeight(0); ++y) {
        // A row can be longer than its visible pixels, so each row is located by the stride but
        // only width bytes are copied.
        const auto* row = picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.stride(0);
        out.insert(out.end(), row, row + picture.width());
    }
    for (int c = 0; c < 2; ++c) {
        for (int y = 0; y < picture.planeHeight(1); ++y) {
            const auto* row = picture.plane(1) + static_cast<std::ptrdiff_t>(y) * picture.stride(1);
            // Chroma bytes alternate Cb, Cr, and planeWidth(1) counts pairs, not bytes: for x = 3,
            // Cb is row[6] and Cr is row[7].
            for (int x = 0; x < picture.planeWidth(1); ++x) out.push_back(row[2 * x + c]);
        }
    }
    return out;
}

// The codec string selects the stream and also ends the test's name, so it may hold only
// characters that gtest accepts there.
struct ExactCase {
    const char* codec;
    int profile;
    const char* pixelFormat;
    PixelFormat expected;
};

class HEVCDecoderExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(HEVCDecoderExact, DecodedPlanesEqualFfmpegDecodeOfTheSameStream) {
    const auto& c = GetParam();
    constexpr int width = 320, height = 192, frames = 10;
    const Bytes stream = devtoolStream(c.codec, width, height, frames);
    ASSERT_FALSE(stream.empty());
    const std::string path = temporaryPath(std::string(c.codec) + "-exact.265");
    saveBytes(path, stream);
    const std::string yuv = path + ".yuv";
    // The planar pixel format makes ffmpeg write Y, Cb, Cr without padding, the same byte order
    // that planar() builds.
    ASSERT_TRUE(commandOutput("ffmpeg -v error -y -i " + path + " -f rawvideo -pix_fmt " + c.pixelFormat + " " + yuv));
    const Bytes reference = loadBytes(yuv);
    // The reference is in memory by now, so the files go before a later assertion can leave the
    // test early.
    std::remove(path.c_str());
    std::remove(yuv.c_str());

    Collected collected;
    std::atomic<double> clockMs{1000};
    auto timing = std::make_shared<PhoneFrameTimingLog>(true);
    auto decoder = makeDecoder(c.profile, collected, clockMs, timing);
    ASSERT_EQ(decoder->startDecode(1), kVideoCodecOk);
    const auto units = hevcAccessUnits(stream);
    ASSERT_EQ(units.size(), static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(decoder->decode(encodedImage(units[i], static_cast<std::uint32_t>(3000 * i), 1000 + 33 * i, i == 0),
                                  false, 0),
                  kVideoCodecOk);
        decoder->flush();  // one frame at a time, so that newest-wins delivery keeps every frame
    }
    std::lock_guard guard(collected.lock);
    ASSERT_EQ(collected.pictures.size(), units.size());
    // Frames are equal in size: 320x192 gives 61440 luma bytes, so 92160 per frame for yuv420p and
    // 184320 for yuv444p.
    const std::size_t frameBytes = reference.size() / frames;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto& picture = *collected.pictures[i];
        EXPECT_EQ(picture.format(), c.expected);
        EXPECT_EQ(collected.rtps[i], 3000 * i);
        const Bytes expected(reference.begin() + static_cast<std::ptrdiff_t>(i * frameBytes),
                             reference.begin() + static_cast<std::ptrdiff_t>((i + 1) * frameBytes));
        EXPECT_TRUE(planar(picture) == expected) << "frame " << i;
    }
    // Every frame's arrival, decode and decode trace reached the viewer-side timing log.
    EXPECT_EQ(timing->receivedFrames(), frames);
    EXPECT_EQ(timing->decodedFrames(), frames);
    for (const auto& record : timing->ring()) EXPECT_TRUE(record.decodedMs.has_value());
    EXPECT_EQ(timing->decodeTraces().size(), static_cast<std::size_t>(frames));
    EXPECT_EQ(decoder->release(), kVideoCodecOk);
}

INSTANTIATE_TEST_SUITE_P(Profiles, HEVCDecoderExact,
                         ::testing::Values(ExactCase{"hevc", 1, "yuv420p", PixelFormat::nv12},
                                           ExactCase{"hevc444", 4, "yuv444p", PixelFormat::yuv444BiPlanar}),
                         [](const auto& testInfo) { return std::string(testInfo.param.codec); });

TEST(HEVCDecoderRecovery, LostAccessUnitAsksForKeyFramesEvery500msUntilOneDecodes) {
    constexpr int frames = 30;
    const Bytes stream = devtoolStream("hevc", 320, 192, frames, "20");
    const auto units = hevcAccessUnits(stream);
    ASSERT_EQ(units.size(), static_cast<std::size_t>(frames));
    // The expected list relies on this IDR; without it the requests would go on at frames 22 and
    // 27.
    ASSERT_TRUE(hasIDR(units[20]));

    Collected collected;
    std::atomic<double> clockMs{1000};
    auto decoder = makeDecoder(1, collected, clockMs);
    ASSERT_EQ(decoder->startDecode(1), kVideoCodecOk);
    std::vector<int> results;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The skip also leaves out the clock step, so frame 6 is decoded at 1500 ms, frame 7 at
        // 1600, frame 12 at 2100 and frame 17 at 2600.
        if (i == 5) continue;  // lost on the way
        results.push_back(decoder->decode(
            encodedImage(units[i], static_cast<std::uint32_t>(3000 * i), 1000 + 33 * i, hasIDR(units[i])), false, 0));
        decoder->flush();
        clockMs = clockMs + 100;
    }
    // Frames 0-4 and 6 decode as usual; the damage found in frame 6 makes frame 7 ask for a key
    // frame, and then every fifth frame (500 ms of the 100 ms steps) until the IDR at 20 decodes.
    std::vector<int> expected(results.size(), kVideoCodecOk);
    // The lost frame 5 has no entry in results, so later frames sit one place lower: frame 7 is at
    // index 6.
    for (std::size_t frame : {7, 12, 17}) expected[frame - 1] = kVideoCodecOkRequestKeyframe;
    EXPECT_EQ(results, expected);
}

}  // namespace
}  // namespace morlane
