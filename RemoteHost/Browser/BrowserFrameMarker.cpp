/*
 * Copies a frame into a slightly taller BGRA buffer and paints a machine-readable random token
 * below the picture. mark() brings other pixel layouts to BGRA and hands over to markBgra(), which
 * takes a buffer from the pool, draws a token, copies the rows and calls paintBand(). paintBand()
 * gets its cells from bits(), which protects the token with crc32c(). The pool and the conversion
 * picture are changed without locking, so calls on one marker must not overlap.
 */
#include "RemoteHost/Browser/BrowserFrameMarker.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <libyuv/convert_argb.h>

#include "Platform/Video/PixelConverter.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace morlane {
namespace {

// These values depend on each other: 20 x 10 cells hold the 200 payload bits, and 4 rows above
// plus 40 rows of cells leave 4 of the 48 band rows below. A reader of the band needs the same
// numbers.
constexpr std::uint8_t kMagic[4] = {'Q', 'B', 'B', '1'};
constexpr std::uint8_t kVersion = 0x01;
constexpr int kCell = 4;
constexpr int kGridColumns = 20;
constexpr int kGridRows = 10;
constexpr int kGridTop = 4;
constexpr int kGridRightMargin = 4;
constexpr std::size_t kPoolLimit = 6;

// One entry for each byte value, computed at compile time by eight shift steps. Entry 128 shifts
// down to 1 in seven steps, and the eighth turns it into 0x82F63B78.
struct CrcTable {
    std::uint32_t entries[256];
    constexpr CrcTable() : entries() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entries[i] = c;
        }
    }
};
constexpr CrcTable kCrcTable;

// Works on the raw running value; crc32c() supplies the starting value and the final inversion, as
// it does for the hardware variant.
std::uint32_t crcPortable(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) crc = kCrcTable.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// The attribute permits SSE4.2 instructions in this function alone, so the rest of the file needs
// no such build flag. Call it only after hasHardwareCrc() returned true, or the processor may meet
// an unknown instruction.
__attribute__((target("sse4.2"))) std::uint32_t crcHardware(std::uint32_t crc, const std::uint8_t* data,
                                                             std::size_t size) {
    std::uint64_t wide = crc;
    while (size >= 8) {
        std::uint64_t word;
        // memcpy because data need not be aligned for a 64-bit read.
        std::memcpy(&word, data, 8);
        wide = _mm_crc32_u64(wide, word);
        data += 8;
        size -= 8;
    }
    auto narrow = static_cast<std::uint32_t>(wide);
    while (size > 0) {
        narrow = _mm_crc32_u8(narrow, *data++);
        --size;
    }
    return narrow;
}

bool hasHardwareCrc() {
    static const bool present = __builtin_cpu_supports("sse4.2");
    return present;
}
#endif

void randomToken(BrowserFrameToken& token) {
    std::size_t filled = 0;
    while (filled < token.bytes.size()) {
        // getrandom() may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from the bytes already filled. Other errors throw, so no partly random token
        // is used.
        ssize_t got = ::getrandom(token.bytes.data() + filled, token.bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw RemoteError::random();
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string BrowserFrameToken::text() const { return hexEncode(bytes); }

// Bytes are written to out as they are decoded, so after false it may hold a mix of old and new
// bytes and must not be used.
bool BrowserFrameToken::parse(std::string_view text, BrowserFrameToken& out) {
    if (text.size() != 32) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 16; ++i) {
        int high = nibble(text[2 * i]);
        int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

BrowserFrameMarker::BrowserFrameMarker() = default;
// Defined here because the header only declares PixelConverter, and destroying the unique_ptr
// needs the complete type.
BrowserFrameMarker::~BrowserFrameMarker() = default;

std::uint32_t BrowserFrameMarker::crc32c(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
#if defined(__x86_64__)
    if (hasHardwareCrc()) return ~crcHardware(0xFFFFFFFFu, data, size);
#endif
    return ~crcPortable(0xFFFFFFFFu, data, size);
}

// The 25 bytes are 4 magic, 1 version, 16 token and 4 CRC, highest CRC byte first. The CRC leaves
// out the magic. For example, 'Q' is 0x51, so the first eight bits are 0 1 0 1 0 0 0 1.
std::array<std::uint8_t, BrowserFrameMarker::payloadBits> BrowserFrameMarker::bits(const BrowserFrameToken& token) {
    std::uint8_t checked[17];
    checked[0] = kVersion;
    std::memcpy(checked + 1, token.bytes.data(), 16);
    const std::uint32_t crc = crc32c(checked, sizeof checked);

    std::uint8_t payload[25];
    std::memcpy(payload, kMagic, 4);
    std::memcpy(payload + 4, checked, 17);
    payload[21] = static_cast<std::uint8_t>(crc >> 24);
    payload[22] = static_cast<std::uint8_t>(crc >> 16);
    payload[23] = static_cast<std::uint8_t>(crc >> 8);
    payload[24] = static_cast<std::uint8_t>(crc);

    std::array<std::uint8_t, payloadBits> out{};
    for (std::size_t i = 0; i < payloadBits; ++i) out[i] = (payload[i / 8] >> (7 - i % 8)) & 1;
    return out;
}

// Checks nothing itself: below a width of 84 gridLeft would be negative and cells would land
// before the row. At width 1920 the cells cover columns 1836 to 1915. Stride padding is not
// written.
void BrowserFrameMarker::paintBand(std::uint8_t* rows, int stride, int width, const BrowserFrameToken& token) {
    const auto payload = bits(token);
    const int gridLeft = width - kGridRightMargin - kGridColumns * kCell;
    for (int r = 0; r < bandRows; ++r) {
        std::uint8_t* row = rows + static_cast<std::ptrdiff_t>(r) * stride;
        // Opaque black everywhere, then the white cells of this row.
        for (int c = 0; c < width; ++c) {
            row[4 * c] = 0;
            row[4 * c + 1] = 0;
            row[4 * c + 2] = 0;
            row[4 * c + 3] = 255;
        }
        if (r < kGridTop || r >= kGridTop + kGridRows * kCell) continue;
        // Four pixel rows share one grid row: band rows 4 to 7 give 0, and row 43 gives 39 / 4 =
        // 9.
        const int gridRow = (r - kGridTop) / kCell;
        for (int column = 0; column < kGridColumns; ++column) {
            if (payload[static_cast<std::size_t>(gridRow * kGridColumns + column)] == 0) continue;
            // Filling all 16 bytes with 255 makes four white pixels and keeps alpha opaque.
            std::memset(row + 4 * (gridLeft + column * kCell), 255, 4 * kCell);
        }
    }
}

// Finds a buffer nobody outside the pool holds, which a use count of 1 shows. The returned pointer
// raises the count, so the same buffer is not handed out again until its holder releases it.
// Returns null when allocation fails.
std::shared_ptr<PixelBuffer> BrowserFrameMarker::pooled(int width, int height) {
    for (auto& buffer : pool_) {
        if (buffer->width() != width || buffer->height() != height) {
            // A new size: the old buffers go once their holders let go.
            if (buffer.use_count() == 1) buffer = PixelBuffer::make(width, height, PixelFormat::bgra);
            else continue;
            // The failed allocation left a null entry in the pool; leaving the loop lets the erase
            // below remove it, so later calls can dereference every entry.
            if (!buffer) break;
            return buffer;
        }
        if (buffer.use_count() == 1) {
            // Attachments of the frame that used this buffer before must not travel with the new
            // one.
            buffer->attachments.clear();
            return buffer;
        }
    }
    auto fresh = PixelBuffer::make(width, height, PixelFormat::bgra);
    // With six buffers kept already, the new one is still returned but not stored, and is freed
    // when its last holder lets go.
    if (fresh && pool_.size() < kPoolLimit) pool_.push_back(fresh);
    std::erase(pool_, nullptr);
    return fresh;
}

BrowserFrameMarker::Marked BrowserFrameMarker::markBgra(const std::uint8_t* rows, int stride, int width,
                                                        int height) {
    // The width limit also bounds 4 * width to 16384. Null rows are accepted only at height 0,
    // where the copy loop does not run.
    if (width < minimumWidth || width > maximumWidth || height < 0 || height > maximumHeight ||
        (height > 0 && (rows == nullptr || stride < 4 * width))) {
        throw RemoteError::invalidMessage();
    }
    auto out = pooled(width, height + bandRows);
    if (!out) throw RemoteError::invalidMessage();

    Marked marked;
    randomToken(marked.token);

    std::uint8_t* base = out->plane(0);
    const int outStride = out->stride(0);
    // Copied row by row because the two strides may differ. A 1920 x 1080 frame fills rows 0 to
    // 1079 of a 1128-row output, and the band starts at row 1080.
    for (int i = 0; i < height; ++i) {
        std::memcpy(base + static_cast<std::ptrdiff_t>(i) * outStride, rows + static_cast<std::ptrdiff_t>(i) * stride,
                    static_cast<std::size_t>(width) * 4);
    }
    paintBand(base + static_cast<std::ptrdiff_t>(height) * outStride, outStride, width, marked.token);
    marked.buffer = std::move(out);
    return marked;
}

BrowserFrameMarker::Marked BrowserFrameMarker::mark(const PixelBuffer& source) {
    const int width = source.width();
    const int height = source.height();
    // Checked before any conversion, so an oversized source does not cause an allocation.
    if (width < minimumWidth || width > maximumWidth || height > maximumHeight) throw RemoteError::invalidMessage();
    if (source.format() == PixelFormat::bgra) return markBgra(source.plane(0), source.stride(0), width, height);

    // Any other layout goes through the converter into a reused BGRA picture first.
    std::shared_ptr<PixelBuffer> bgra;
    for (auto& buffer : converted_) {
        if (buffer->width() == width && buffer->height() == height) bgra = buffer;
    }
    if (!bgra) {
        bgra = PixelBuffer::make(width, height, PixelFormat::bgra);
        if (!bgra) throw RemoteError::invalidMessage();
        // Replaces the old picture, so converted_ holds at most one. It can be overwritten with
        // each frame because markBgra() copies from it and it is not given to callers.
        converted_.assign(1, bgra);
    }
    if (source.format() == PixelFormat::nv12) {
        // libyuv's SIMD path (BT.709, video range); its "ARGB" is B, G, R, A in memory.
        if (libyuv::NV12ToARGBMatrix(source.plane(0), source.stride(0), source.plane(1), source.stride(1), bgra->plane(0),
                                     bgra->stride(0), &libyuv::kYuvH709Constants, width, height) != 0) {
            throw RemoteError::invalidMessage();
        }
    } else {
        // Created at the first frame that is neither BGRA nor NV12, then kept for later frames.
        if (!converter_) converter_ = std::make_unique<PixelConverter>();
        if (!converter_->convert(source, *bgra)) throw RemoteError::invalidMessage();
    }
    return markBgra(bgra->plane(0), bgra->stride(0), width, height);
}

}  // namespace morlane
