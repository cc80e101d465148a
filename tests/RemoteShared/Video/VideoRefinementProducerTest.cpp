/*
 * Checks the path from a screen frame to a refinement picture. The producer inspects each frame,
 * identifies its central region, and queues a PNG encoding once that region has been still for 0.5
 * s; the emitted picture is then verified against the SHA-256 in its identity. A manual queue
 * holds the encoding back until a test runs it, which lets frames change or resets happen while
 * work is waiting. The remaining tests cover the limits of the PNG coder and the validation and
 * JSON form of the identity.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "Foundation/ManualExecutor.hpp"
#include "FrameTagSupport.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoRefinementPNG.hpp"
#include "RemoteShared/Video/VideoRefinementProducer.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::sampleTag;

// Despite its name the frame is a gradient. The shade shifts only the blue channel, which is
// enough to give two frames of one size different content. Alpha is 255 throughout, since the
// producer refuses translucent regions.
std::shared_ptr<PixelBuffer> solidFrame(int w, int h, std::uint8_t shade = 0x40) {
    auto f = PixelBuffer::make(w, h, PixelFormat::bgra);
    for (int y = 0; y < h; ++y) {
        // Rows are stepped by the stride, which may be larger than 4 * w.
        std::uint8_t* row = f->plane(0) + static_cast<std::size_t>(y) * static_cast<std::size_t>(f->stride(0));
        for (int x = 0; x < w; ++x) {
            row[4 * x + 0] = static_cast<std::uint8_t>(shade + x);
            row[4 * x + 1] = static_cast<std::uint8_t>(y);
            row[4 * x + 2] = static_cast<std::uint8_t>(x ^ y);
            row[4 * x + 3] = 255;
        }
    }
    f->attachments[PixelAttachment::colorPrimaries] = PixelAttachment::itu709;
    f->attachments[PixelAttachment::transferFunction] = PixelAttachment::sRGB;
    return f;
}

std::uint8_t* pixel(PixelBuffer& f, int x, int y) {
    return f.plane(0) + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.stride(0)) + 4 * static_cast<std::size_t>(x);
}

struct Fixture {
    // Declared before the producer, which is given its address: members are built in this order
    // and destroyed in reverse, so the queue outlives its user.
    ManualExecutor queue;
    std::shared_ptr<VideoRefinementProducer> producer = VideoRefinementProducer::make(&queue);
    std::vector<VideoRefinementImage> emitted;
    VideoRefinementProducer::Emit emit = [this](const VideoRefinementImage& i) { emitted.push_back(i); };
    VideoFrameTag tag = sampleTag();

    std::optional<VideoRefinementIdentity> inspect(const PixelBuffer& f, double at) {
        return producer->inspect(f, tag, at, emit);
    }
};

TEST(VideoRefinementProducer, RegionAndRefusals) {
    Fixture fx;
    struct Case {
        int w, h;
        std::int64_t x, y, rw, rh;
    };
    // The region is at most 512 x 512 and centred, with the offset rounded down: 1920 x 1080 gives
    // (1920 - 512) / 2 = 704 and (1080 - 512) / 2 = 284, and a width of 513 gives 0. Smaller
    // frames are taken whole.
    for (const Case& c : {Case{300, 200, 0, 0, 300, 200}, Case{1920, 1080, 704, 284, 512, 512},
                          Case{513, 512, 0, 0, 512, 512}, Case{4096, 4096, 1792, 1792, 512, 512}}) {
        const auto id = fx.inspect(*solidFrame(c.w, c.h), 0);
        ASSERT_TRUE(id) << c.w;
        EXPECT_EQ((std::array{id->x, id->y, id->roiWidth, id->roiHeight}), (std::array{c.x, c.y, c.rw, c.rh})) << c.w;
        EXPECT_EQ(id->transfer, "srgb");
        EXPECT_NO_THROW(id->validate());
    }
    EXPECT_FALSE(fx.inspect(*solidFrame(4097, 16), 0));

    auto frame = solidFrame(640, 480);
    frame->attachments[PixelAttachment::transferFunction] = PixelAttachment::itu709;
    EXPECT_EQ(fx.inspect(*frame, 0)->transfer, "bt709");
    frame->attachments[PixelAttachment::transferFunction] = "SMPTE_ST_2084_PQ";
    EXPECT_FALSE(fx.inspect(*frame, 0));
    frame->attachments.erase(PixelAttachment::transferFunction);
    EXPECT_FALSE(fx.inspect(*frame, 0));
    // A new frame, because the transfer function was just erased from the old one, and that alone
    // would cause a refusal and hide the check on the primaries.
    frame = solidFrame(640, 480);
    frame->attachments[PixelAttachment::colorPrimaries] = "P3_D65";
    EXPECT_FALSE(fx.inspect(*frame, 0));
    EXPECT_FALSE(fx.inspect(*PixelBuffer::make(64, 64, PixelFormat::nv12), 0));
    EXPECT_FALSE(fx.inspect(*solidFrame(64, 64), std::nan("")));

    // Translucency inside the region refuses; outside it has no effect.
    frame = solidFrame(1920, 1080);
    pixel(*frame, 10, 10)[3] = 254;
    EXPECT_TRUE(fx.inspect(*frame, 0));
    // The last pixel of the region, (1215, 795), so the alpha check must reach its far corner.
    pixel(*frame, 704 + 511, 284 + 511)[3] = 254;
    EXPECT_FALSE(fx.inspect(*frame, 0));
    // The accepted frames were all inspected at time 0, so none counted as still for long enough
    // to queue work.
    EXPECT_EQ(fx.queue.pendingCount(), 0u);
}

TEST(VideoRefinementProducer, StillScreenEncodesOnceThenReEmits) {
    Fixture fx;
    const auto frame = solidFrame(800, 600);
    // The content is first seen at 10.0, so encoding is due at 10.5 and not at 10.49. The repeat
    // is due 1.5 s after that start, at 12.0.
    ASSERT_TRUE(fx.inspect(*frame, 10.0));
    EXPECT_EQ(fx.queue.pendingCount(), 0u);
    fx.inspect(*frame, 10.49);
    EXPECT_EQ(fx.queue.pendingCount(), 0u);
    fx.inspect(*frame, 10.5);
    EXPECT_EQ(fx.queue.pendingCount(), 1u);
    fx.inspect(*frame, 10.6);  // working: nothing more
    EXPECT_EQ(fx.queue.pendingCount(), 1u);
    fx.queue.runUntilIdle();
    ASSERT_EQ(fx.emitted.size(), 1u);
    EXPECT_FALSE(fx.producer->isWorking());

    fx.inspect(*frame, 11.99);  // less than 1.5 s after the encoding started
    EXPECT_EQ(fx.queue.pendingCount(), 0u);
    fx.inspect(*frame, 12.0);
    fx.queue.runUntilIdle();
    ASSERT_EQ(fx.emitted.size(), 2u);
    EXPECT_EQ(fx.emitted[1], fx.emitted[0]);

    // Time going backwards below the change time starts nothing until it is 0.5 s past it.
    const auto other = solidFrame(800, 600, 0x90);
    fx.inspect(*other, 20.0);
    // This step back must not become the new change time: 20.4 is 1.4 s after 19.0, but only 0.4 s
    // after 20.0, and nothing may start.
    fx.inspect(*other, 19.0);
    fx.inspect(*other, 20.4);
    EXPECT_EQ(fx.queue.pendingCount(), 0u);
    fx.inspect(*other, 20.5);
    EXPECT_EQ(fx.queue.pendingCount(), 1u);
}

TEST(VideoRefinementProducer, ChangesAndResetsDropWorkInFlight) {
    Fixture fx;
    const auto a = solidFrame(640, 480, 1);
    const auto b = solidFrame(640, 480, 2);
    fx.inspect(*a, 0);
    fx.inspect(*a, 0.5);
    // The job queued for the first frame still runs, but its result no longer matches the screen
    // and must not be emitted. The working flag has to clear all the same, or the producer would
    // stay blocked.
    fx.inspect(*b, 0.6);  // content changes while the encoding waits
    fx.queue.runUntilIdle();
    EXPECT_TRUE(fx.emitted.empty());
    EXPECT_FALSE(fx.producer->isWorking());

    fx.inspect(*b, 1.1);
    // With false, waiting work is dropped but the producer goes on identifying frames; with true,
    // as below, it returns no identity for the very same frame.
    fx.producer->reset(false);
    fx.queue.runUntilIdle();
    EXPECT_TRUE(fx.emitted.empty());
    EXPECT_FALSE(fx.producer->isWorking());
    EXPECT_TRUE(fx.inspect(*b, 2.0));

    fx.producer->reset(true);
    EXPECT_FALSE(fx.inspect(*b, 3.0));
}

TEST(VideoRefinementProducer, TooLargePictureIsNotRetried) {
    Fixture fx;
    // Noise does not compress: 512 x 512 x 3 bytes exceed the 262,144-byte bound.
    auto noise = solidFrame(512, 512);
    std::uint32_t state = 12345;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The fixed start value gives the same noise in every run. The top byte is used
                // because the low bits of such a generator repeat after short periods. Alpha is
                // left at 255, so size is the only obstacle.
                state = state * 1664525u + 1013904223u;
                pixel(*noise, x, y)[c] = static_cast<std::uint8_t>(state >> 24);
            }
        }
    }
    fx.inspect(*noise, 0);
    fx.inspect(*noise, 0.5);
    fx.queue.runUntilIdle();
    EXPECT_TRUE(fx.emitted.empty());
    // This is 4.5 s after the encoding began, well past the 1.5 s repeat interval, so an empty
    // queue shows that the failure is remembered for this content.
    fx.inspect(*noise, 5.0);
    EXPECT_EQ(fx.queue.pendingCount(), 0u);
}

// The synthetic screen held still yields one PNG after 0.5 s; Python's PIL decodes it to the
// pixels whose SHA-256 is the identity's content.
TEST(VideoRefinementPNG, IndependentDecoderReproducesTheContent) {
    Fixture fx;
    const auto frame = SyntheticScreen(1280, 720).frame(3);
    ASSERT_TRUE(frame);
    // Frames at about 30 per second, all before 0.5 s, must queue nothing; the call after the loop
    // supplies the exact moment.
    for (double t = 0; t < 0.5; t += 1.0 / 30) fx.inspect(*frame, t);
    EXPECT_EQ(fx.queue.pendingCount(), 0u);
    fx.inspect(*frame, 0.5);
    fx.queue.runUntilIdle();
    ASSERT_EQ(fx.emitted.size(), 1u);
    const VideoRefinementImage& image = fx.emitted[0];
    EXPECT_EQ(image.identity.transfer, "bt709");

    const std::string path = std::string(MORLANE_BINARY_DIR) + "/refinement-test.png";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.png.data()),
                                                static_cast<std::streamsize>(image.png.size()));
    // The content hash covers the pixels in BGRA order, so the script swaps red and blue before
    // hashing. It prints the width, height and hash on one line.
    const std::string command =
        "/usr/bin/python3 -c \"import hashlib,sys;from PIL import Image;im=Image.open(sys.argv[1]).convert('RGBA');"
        "r,g,b,a=im.split();print(im.size[0],im.size[1],hashlib.sha256(Image.merge('RGBA',(b,g,r,a)).tobytes()).hexdigest())\" " +
        path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    // A non-zero status means that the script failed.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(std::string(line), "512 512 " + image.identity.content + "\n");

    // Our own decoder checks the content too, and refuses a changed picture.
    const auto decoded = VideoRefinementPNG::decode(image);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 512);
    VideoRefinementImage changed = image;
    // Picks a digit that is sure to differ yet is still lowercase hex, so the refusal comes from
    // the hash and not from a malformed identity.
    changed.identity.content[0] = changed.identity.content[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(VideoRefinementPNG::decode(changed));
    VideoRefinementImage otherSize = image;
    otherSize.identity.roiWidth = 511;
    // Moving x along with the narrower width keeps the region's right edge in place and inside the
    // frame. What is left wrong is the picture's width of 512 against the stated 511.
    otherSize.identity.x += 1;
    EXPECT_FALSE(VideoRefinementPNG::decode(otherSize));
    VideoRefinementImage oversized = image;
    oversized.png.resize(262'145);
    EXPECT_FALSE(VideoRefinementPNG::decode(oversized));
    VideoRefinementImage truncated = image;
    truncated.png.resize(truncated.png.size() / 2);
    EXPECT_FALSE(VideoRefinementPNG::decode(truncated));
}

TEST(VideoRefinementPNG, EncodeRefusals) {
    VideoRefinementIdentity id = testing::sampleIdentity(sampleTag());
    id.roiWidth = 2;
    id.roiHeight = 2;
    // Two by two pixels of four bytes make exactly 16; one byte less is refused.
    const Bytes pixels(16, 0xFF);
    EXPECT_TRUE(VideoRefinementPNG::encode(pixels, id));
    EXPECT_FALSE(VideoRefinementPNG::encode(Bytes(15, 0xFF), id));
    id.transfer = "sRGB";
    EXPECT_FALSE(VideoRefinementPNG::encode(pixels, id));
}

TEST(VideoRefinementIdentity, ValidationAndJson) {
    const VideoRefinementIdentity good = testing::sampleIdentity(sampleTag());
    EXPECT_NO_THROW(good.validate());
    VideoRefinementIdentity one = good;
    one.width = one.height = one.roiWidth = one.roiHeight = 1;
    // The region must lie inside the frame, so the sample's offsets have to go once the frame is a
    // single pixel.
    one.x = one.y = 0;
    EXPECT_NO_THROW(one.validate());
    // One fault per copy. A width of 513 at x = 704 would still fit the 1920-pixel frame, so the
    // 512 limit rejects it; x = 1409 puts the right edge at 1921, one pixel outside.
    const std::vector<std::function<void(VideoRefinementIdentity&)>> faults = {
        [](auto& i) { i.generation[3] = 'B'; },  [](auto& i) { i.content.pop_back(); },
        [](auto& i) { i.scopeEpoch = 0; },       [](auto& i) { i.roiWidth = 513; },
        [](auto& i) { i.x = i.width - i.roiWidth + 1; }, [](auto& i) { i.transfer = "sRGB"; },
    };
    for (std::size_t k = 0; k < faults.size(); ++k) {
        VideoRefinementIdentity bad = good;
        faults[k](bad);
        EXPECT_THROW(bad.validate(), RemoteError) << k;
    }
    EXPECT_EQ(VideoRefinementIdentity::fromJson(parseJson(writeJson(good.toJson()))), good);
    // The sample's values in another key order, since reading must go by name and not by position.
    Json reordered = parseJson(R"({"transfer":"srgb","y":284,"x":704,"roiHeight":512,"roiWidth":512,"height":1080,"width":1920,"content":")" +
                               good.content + R"(","scopeEpoch":7,"geometryEpoch":3,"generation":")" + good.generation + "\"}");
    EXPECT_EQ(VideoRefinementIdentity::fromJson(reordered), good);
    Json missing = good.toJson();
    missing.erase("transfer");
    EXPECT_THROW(VideoRefinementIdentity::fromJson(missing), JsonDecodeError);
    Json wrongType = good.toJson();
    // A number written as a string is not converted but refused, just like a missing key.
    wrongType["width"] = "1920";
    EXPECT_THROW(VideoRefinementIdentity::fromJson(wrongType), JsonDecodeError);
}

}  // namespace
}  // namespace morlane
