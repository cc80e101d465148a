#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

class PixelConverter;

// A frame token: 16 random bytes painted into the band of one frame sent to a browser.
struct BrowserFrameToken {
    std::array<std::uint8_t, 16> bytes{};

    // 32 lower-case hexadecimal digits.
    std::string text() const;
    // The token of a 32-digit lower-case hexadecimal text; false for anything else.
    static bool parse(std::string_view text, BrowserFrameToken& out);

    bool operator==(const BrowserFrameToken&) const = default;
};

// Appends a 48-row band under every frame sent to a browser and paints into it a grid of 4 x 4
// cells holding "QBB1", a version byte, a fresh random token and the CRC-32C of version and
// token. The browser quotes the token with its input; the input gate admits input only for
// tokens of recent frames, so a browser that does not see the live picture cannot steer.
//
// Layout of the band (band row = output row - source height): cells of 4 x 4 pixels, 20 across
// and 10 down, in band rows 4 to 43 and output columns width - 84 to width - 5; bit i of the
// 200 payload bits (bytes in order, each most significant bit first) is the cell of grid row
// i / 20 and grid column i % 20; 1 is white, 0 and every other band pixel is opaque black.
//
// One marker per media run, used on the capture path one frame at a time. Output buffers come
// from a small pool and are reused once nobody else holds them, so steady marking allocates
// nothing.
class BrowserFrameMarker {
public:
    static constexpr int bandRows = 48;
    static constexpr int minimumWidth = 88;
    static constexpr int maximumWidth = 4096;
    static constexpr int maximumHeight = 4096;
    static constexpr std::size_t payloadBits = 200;

    BrowserFrameMarker();
    ~BrowserFrameMarker();
    BrowserFrameMarker(const BrowserFrameMarker&) = delete;
    BrowserFrameMarker& operator=(const BrowserFrameMarker&) = delete;

    struct Marked {
        std::shared_ptr<PixelBuffer> buffer;  // BGRA, width x (height + 48)
        BrowserFrameToken token;
    };

    // Marks a copy of the frame (BGRA, or any layout the converter turns into BGRA). The source
    // is not changed. Throws RemoteError::invalidMessage for a size out of range or a failed
    // conversion, RemoteError::random when the random source fails.
    Marked mark(const PixelBuffer& source);
    // The same for raw BGRA rows (height may be 0: the output is only the band).
    Marked markBgra(const std::uint8_t* rows, int stride, int width, int height);

    // CRC-32C (Castagnoli, reflected 0x82F63B78, initial and final XOR 0xFFFFFFFF); 0 for
    // nothing. Uses the processor's instruction where it has one.
    static std::uint32_t crc32c(const std::uint8_t* data, std::size_t size);
    static std::uint32_t crc32c(ByteView bytes) { return crc32c(bytes.data(), bytes.size()); }
    // The 200 payload bits, each 0 or 1.
    static std::array<std::uint8_t, payloadBits> bits(const BrowserFrameToken& token);
    // Paints the band for `token` into `rows` (48 rows of `width` BGRA pixels).
    static void paintBand(std::uint8_t* rows, int stride, int width, const BrowserFrameToken& token);

private:
    std::shared_ptr<PixelBuffer> pooled(int width, int height);

    std::vector<std::shared_ptr<PixelBuffer>> pool_;
    std::vector<std::shared_ptr<PixelBuffer>> converted_;
    std::unique_ptr<PixelConverter> converter_;
};

}  // namespace morlane
