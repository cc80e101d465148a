/*
 * Marks pictures with a band that carries 25 bytes and checks the band's checksum, bit order,
 * pixel layout, size limits and buffer reuse, along with the text form of the token inside it.
 * Most of the picture tests run a gradient through the marker, sample the band back into bytes and
 * compare them with the token the marker returned. The checksum and bit tests need no picture.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/Video/PixelConverter.hpp"
#include "RemoteHost/Browser/BrowserFrameMarker.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Values wrap at 256: blue at x = 37 is 259, stored as 3. Neighbouring rows differ in green and
// red, so a misplaced row shows up in a comparison.
std::shared_ptr<PixelBuffer> gradient(int width, int height) {
    auto buffer = PixelBuffer::make(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer->plane(0) + static_cast<std::ptrdiff_t>(y) * buffer->stride(0);
        for (int x = 0; x < width; ++x) {
            row[4 * x] = static_cast<std::uint8_t>(x * 7);
            row[4 * x + 1] = static_cast<std::uint8_t>(y * 3);
            row[4 * x + 2] = static_cast<std::uint8_t>(x + y);
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

// Reads the payload back out of the band by sampling every cell's centre, as a browser would.
std::vector<std::uint8_t> readBand(const PixelBuffer& marked, int sourceHeight) {
    std::vector<std::uint8_t> payload(25, 0);
    // Twenty cells of 4 pixels take 80 columns and 4 more stay clear on the right, hence 84. A
    // narrower picture would give a negative column.
    const int left = marked.width() - 84;
    for (int i = 0; i < 200; ++i) {
        const int row = sourceHeight + 4 + (i / 20) * 4 + 2;
        const int column = left + (i % 20) * 4 + 2;
        const std::uint8_t* pixel = marked.plane(0) + static_cast<std::ptrdiff_t>(row) * marked.stride(0) + 4 * column;
        // Cells are black or white, so green alone decides, with the midpoint as the limit. Bits
        // fill a byte from the top: cell 10 sets 0x80 >> 2 = 0x20 in byte 1.
        if (pixel[1] > 127) payload[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    return payload;
}

TEST(BrowserFrameMarker, Crc32cMatchesTheCheckValues) {
    const std::string digits = "123456789";
    EXPECT_EQ(BrowserFrameMarker::crc32c(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()),
              0xE3069283u);
    EXPECT_EQ(BrowserFrameMarker::crc32c(nullptr, 0), 0u);
    // The value 1 and 16 zeros stand for payload bytes 4 to 20, the span the band's checksum
    // covers; the four tag bytes before it are left out. ZeroTokenBits expects the same result in
    // its last 32 bits.
    std::uint8_t zeroToken[17] = {0x01};
    EXPECT_EQ(BrowserFrameMarker::crc32c(zeroToken, sizeof zeroToken), 0x85097FB6u);
    // Lengths across the word boundary agree with a bitwise reference.
    std::vector<std::uint8_t> data(37);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 29 + 1);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        std::uint32_t crc = 0xFFFFFFFF;
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= data[i];
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        }
        EXPECT_EQ(BrowserFrameMarker::crc32c(data.data(), n), n == 0 ? 0u : ~crc) << n;
    }
}

TEST(BrowserFrameMarker, ZeroTokenBits) {
    const auto bits = BrowserFrameMarker::bits(BrowserFrameToken{});
    // Q = 0x51 = 01010001.
    const std::uint8_t q[8] = {0, 1, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bits[static_cast<std::size_t>(i)], q[i]) << i;
    std::uint8_t tail[4] = {};
    // Bits 168 to 199 are payload bytes 21 to 24. As 168 is a multiple of 8, bit 168 lands in the
    // top place of tail[0].
    for (int i = 168; i < 200; ++i) tail[(i - 168) / 8] |= static_cast<std::uint8_t>(bits[static_cast<std::size_t>(i)] << (7 - i % 8));
    EXPECT_EQ(tail[0], 0x85);
    EXPECT_EQ(tail[1], 0x09);
    EXPECT_EQ(tail[2], 0x7F);
    EXPECT_EQ(tail[3], 0xB6);
}

TEST(BrowserFrameMarker, MarksA1080pFrame) {
    auto source = gradient(1920, 1080);
    BrowserFrameMarker marker;
    auto marked = marker.mark(*source);
    ASSERT_EQ(marked.buffer->width(), 1920);
    ASSERT_EQ(marked.buffer->height(), 1128);
    for (int y = 0; y < 1080; ++y) {
        ASSERT_EQ(std::memcmp(marked.buffer->plane(0) + static_cast<std::ptrdiff_t>(y) * marked.buffer->stride(0),
                              source->plane(0) + static_cast<std::ptrdiff_t>(y) * source->stride(0), 1920 * 4),
                  0)
            << y;
    }
    // Outside the grid the band is opaque black; inside, only black or white.
    for (int r = 0; r < 48; ++r) {
        const std::uint8_t* row = marked.buffer->plane(0) + static_cast<std::ptrdiff_t>(1080 + r) * marked.buffer->stride(0);
        for (int c = 0; c < 1920; ++c) {
            // The first grid column is 1920 - 84 = 1836 and the last 1836 + 79 = 1915; rows 4 to
            // 43 are ten cells of 4 lines.
            const bool inGrid = r >= 4 && r <= 43 && c >= 1836 && c <= 1915;
            const std::uint8_t* p = row + 4 * c;
            ASSERT_EQ(p[3], 255);
            if (!inGrid) ASSERT_EQ(p[0] | p[1] | p[2], 0) << r << "," << c;
            else ASSERT_TRUE((p[0] == 0 && p[1] == 0 && p[2] == 0) || (p[0] == 255 && p[1] == 255 && p[2] == 255));
        }
    }
    const auto payload = readBand(*marked.buffer, 1080);
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + 4), "QBB1");
    EXPECT_EQ(payload[4], 1);
    EXPECT_TRUE(std::equal(marked.token.bytes.begin(), marked.token.bytes.end(), payload.begin() + 5));
    const std::string text = marked.token.text();
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::uint32_t crc = BrowserFrameMarker::crc32c(payload.data() + 4, 17);
    // The checksum is stored high byte first. The shifted bytes promote to int, so the expected
    // value is cast to int too.
    EXPECT_EQ(payload[21] << 24 | payload[22] << 16 | payload[23] << 8 | payload[24], static_cast<int>(crc));

    // Two frames get different tokens.
    EXPECT_NE(marker.mark(*source).token, marked.token);
}

TEST(BrowserFrameMarker, SizeLimits) {
    struct Case {
        int width;
        int height;
        bool accepted;
    };
    // Width 88 is the 84 columns counted from the right edge plus 4 clear ones on the left. The
    // limits apply to the source: 4096 lines pass although the output then has 4144.
    const Case cases[] = {{87, 10, false}, {4097, 10, false}, {100, 4097, false},
                          {88, 0, true},   {88, 10, true},    {4096, 4096, true}};
    BrowserFrameMarker marker;
    for (const Case& c : cases) {
        // The 4 spare bytes keep the vector from being empty at height 0, where data() could be
        // null.
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(c.width) * 4 * static_cast<std::size_t>(c.height) + 4);
        if (c.accepted) {
            auto marked = marker.markBgra(rows.data(), c.width * 4, c.width, c.height);
            EXPECT_EQ(marked.buffer->height(), c.height + 48);
            if (c.width == 88) {
                // The grid spans columns 4 to 83 of the minimum width.
                EXPECT_EQ(readBand(*marked.buffer, c.height)[0], 'Q');
            }
        } else {
            try {
                marker.markBgra(rows.data(), c.width * 4, c.width, c.height);
                ADD_FAILURE() << c.width << "x" << c.height;
            } catch (const RemoteError& error) {
                EXPECT_EQ(error.kind(), RemoteError::Kind::invalidMessage);
            }
        }
    }
}

TEST(BrowserFrameMarker, Nv12SourceGetsTheSameBand) {
    auto bgra = gradient(256, 64);
    PixelConverter converter;
    auto nv12 = converter.transfer(*bgra, 256, 64, PixelFormat::nv12);
    ASSERT_TRUE(nv12);
    BrowserFrameMarker marker;
    auto marked = marker.mark(*nv12);
    ASSERT_EQ(marked.buffer->height(), 112);
    const auto payload = readBand(*marked.buffer, 64);
    EXPECT_TRUE(std::equal(marked.token.bytes.begin(), marked.token.bytes.end(), payload.begin() + 5));
    // The picture is the converted source, close to the original.
    const std::uint8_t* a = marked.buffer->plane(0) + 30 * marked.buffer->stride(0) + 4 * 100;
    // At (100, 30) the source holds blue 188, green 90 and red 130. Blue next wraps at x = 110, so
    // the chroma that NV12 shares between neighbouring pixels mixes in no sudden jump here.
    const std::uint8_t* b = bgra->plane(0) + 30 * bgra->stride(0) + 4 * 100;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 12);
}

TEST(BrowserFrameMarker, ReusesOutputBuffersOnceReleased) {
    auto source = gradient(128, 32);
    BrowserFrameMarker marker;
    const PixelBuffer* first = nullptr;
    {
        auto marked = marker.mark(*source);
        // Kept for its address alone. Leaving the scope drops this test's hold on the buffer,
        // which lets the marker hand it out again.
        first = marked.buffer.get();
    }
    auto again = marker.mark(*source);
    EXPECT_EQ(again.buffer.get(), first);
    // A buffer still held elsewhere (the encoder) is not painted over.
    auto other = marker.mark(*source);
    EXPECT_NE(other.buffer.get(), again.buffer.get());
}

TEST(BrowserFrameToken, ParsesOnlyLowerCaseHex) {
    BrowserFrameToken token;
    EXPECT_TRUE(BrowserFrameToken::parse("000102030405060708090a0b0c0d0e0f", token));
    EXPECT_EQ(token.bytes[15], 0x0f);
    EXPECT_EQ(token.text(), "000102030405060708090a0b0c0d0e0f");
    for (const char* bad : {"000102030405060708090A0B0C0D0E0F", "00", "000102030405060708090a0b0c0d0e0f00",
                            "g00102030405060708090a0b0c0d0e0f"}) {
        EXPECT_FALSE(BrowserFrameToken::parse(bad, token)) << bad;
    }
}

}  // namespace
}  // namespace morlane
