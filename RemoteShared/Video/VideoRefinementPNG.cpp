/*
 * Turns a region's BGRA pixels into a size-limited PNG in memory and back, using libpng for the
 * format and OpenSSL for SHA-256. encode() checks identity and pixel count, then hands row
 * pointers to encodeInto(). decode() lets decodeInto() fill a new buffer and returns it when the
 * hash of its pixels equals identity.content. libpng errors arrive as long jumps, so the objects
 * that own memory live in encode() and decode(), outside the functions that are jumped into.
 */
#include "RemoteShared/Video/VideoRefinementPNG.hpp"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <png.h>

#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane::VideoRefinementPNG {

namespace {

// Collects one encoding's output, refusing any write that would pass the size bound.
struct BoundedPNGOutput {
    Bytes bytes;
    bool overflow = false;
};

// libpng calls this with successive pieces of the file. png_error() does not return: it reaches
// failError(), which jumps back to the setjmp in encodeInto(), so the insert runs only while the
// total stays within maximumBytes.
void writeBounded(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<BoundedPNGOutput*>(png_get_io_ptr(png));
    if (out->bytes.size() + length > maximumBytes) {
        out->overflow = true;
        png_error(png, "refinement picture too large");
    }
    out->bytes.insert(out->bytes.end(), data, data + length);
}

// A real function is passed because libpng's default flush would treat the io pointer as a FILE.
void flushNothing(png_structp) {}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// The subtraction cannot wrap, as at never passes size. A PNG that ends early jumps out through
// failError() instead of reading beyond the input.
void readInput(png_structp png, png_bytep data, png_size_t length) {
    auto* in = static_cast<Input*>(png_get_io_ptr(png));
    if (in->size - in->at < length) png_error(png, "truncated");
    std::memcpy(data, in->data + in->at, length);
    in->at += length;
}

void quietWarning(png_structp, png_const_charp) {}
void failError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Turns the exception from validate() into a result, since encode() and decode() report failure by
// an empty return value.
bool validIdentity(const VideoRefinementIdentity& identity) {
    try {
        identity.validate();
        return true;
    } catch (const RemoteError&) {
        return false;
    }
}

// Encodes with libpng; every libpng error lands in the setjmp below. No C++ object with a
// destructor is created between setjmp and the calls that may jump.
bool encodeInto(BoundedPNGOutput& out, int width, int height, bool opaque, bool srgb,
                const std::vector<png_bytep>& rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failError, quietWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // A later libpng error returns here with a nonzero value. png and info were set before this
    // point and are not reassigned by the calls that may jump, so they are still valid for the
    // cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, writeBounded, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (srgb) {
        png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    } else {
        // ITU-R BT.709: the sRGB primaries and white point, transfer close to a 1/1.96 power.
        png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
        png_set_gAMA_fixed(png, info, 51020);
    }
    png_write_info(png, info);
    png_set_bgr(png);
    if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops the alpha byte of each pixel
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::string hashRows(const std::uint8_t* first, std::size_t stride, std::size_t rowBytes, std::size_t rows) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    // Only rowBytes of a row enter the digest, so padding up to stride has no effect and a padded
    // frame hashes the same as a packed copy.
    for (std::size_t r = 0; ok && r < rows; ++r) ok = EVP_DigestUpdate(ctx, first + r * stride, rowBytes) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    // The empty string tells the caller that hashing failed; inspect() tests for it.
    if (!ok) return {};
    return hexEncode(ByteView(digest, length));
}

std::optional<Bytes> encode(ByteView pixels, const VideoRefinementIdentity& identity) {
    if (!validIdentity(identity)) return std::nullopt;
    const auto width = static_cast<std::size_t>(identity.roiWidth);
    const auto height = static_cast<std::size_t>(identity.roiHeight);
    if (pixels.size() != width * height * 4) return std::nullopt;
    bool opaque = true;
    // One alpha byte other than 255 is enough to keep the alpha channel; otherwise the file is
    // written as plain RGB.
    for (std::size_t i = 3; i < pixels.size() && opaque; i += 4) opaque = pixels[i] == 255;
    std::vector<png_bytep> rows(height);
    for (std::size_t r = 0; r < height; ++r) rows[r] = const_cast<png_bytep>(pixels.data() + r * width * 4);
    BoundedPNGOutput out;
    out.bytes.reserve(64 * 1024);
    if (!encodeInto(out, static_cast<int>(width), static_cast<int>(height), opaque,
                    identity.transfer == "srgb", rows)) {
        return std::nullopt;
    }
    if (out.bytes.empty()) return std::nullopt;
    return std::move(out.bytes);
}

namespace {

// rows and made belong to the caller, so they are destroyed normally even after a jump. On failure
// made may already be set, so the return value decides, not the pointer.
bool decodeInto(Input& in, std::vector<png_bytep>& rows, png_uint_32 expectWidth,
                png_uint_32 expectHeight, std::shared_ptr<PixelBuffer> (*make)(int, int, PixelFormat),
                std::shared_ptr<PixelBuffer>& made) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failError, quietWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &in, readInput);
    // These are the same bounds validate() sets for roiWidth and roiHeight; a header with a larger
    // size raises a libpng error.
    png_set_user_limits(png, 512, 512);
    png_read_info(png, info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int colour = 0;
    int interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    // Comparing before make() means a picture of another size costs no pixel buffer.
    if (width != expectWidth || height != expectHeight) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // These steps bring the PNG colour types to four bytes per pixel in BGRA order: 16-bit samples
    // shrink to 8, palette and grey become RGB, transparency becomes alpha, and pixels without
    // alpha get 255. That last value lets an opaque picture stored as RGB hash like the pixels it
    // was made from.
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // libpng will write this many bytes into a row, for example 2048 for a width of 512, so any
    // other count must stop here, before the read.
    if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 4) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    made = make(static_cast<int>(width), static_cast<int>(height), PixelFormat::bgra);
    if (!made) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    rows.resize(height);
    for (png_uint_32 r = 0; r < height; ++r) {
        rows[r] = made->plane(0) + static_cast<std::size_t>(r) * static_cast<std::size_t>(made->stride(0));
    }
    png_read_image(png, rows.data());
    // Reading on to the end chunk makes a file that is cut off after its pixel data fail too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

std::shared_ptr<PixelBuffer> makeBuffer(int w, int h, PixelFormat f) { return PixelBuffer::make(w, h, f); }

}  // namespace

std::shared_ptr<PixelBuffer> decode(const VideoRefinementImage& image) {
    const VideoRefinementIdentity& identity = image.identity;
    if (!validIdentity(identity)) return nullptr;
    if (image.png.empty() || image.png.size() > maximumBytes) return nullptr;
    if (image.png.size() < 8 || png_sig_cmp(image.png.data(), 0, 8) != 0) return nullptr;
    Input in{image.png.data(), image.png.size()};
    std::vector<png_bytep> rows;
    std::shared_ptr<PixelBuffer> made;
    if (!decodeInto(in, rows, static_cast<png_uint_32>(identity.roiWidth),
                    static_cast<png_uint_32>(identity.roiHeight), makeBuffer, made)) {
        return nullptr;
    }
    const std::string content = hashRows(made->plane(0), static_cast<std::size_t>(made->stride(0)),
                                         static_cast<std::size_t>(identity.roiWidth) * 4,
                                         static_cast<std::size_t>(identity.roiHeight));
    if (content != identity.content) return nullptr;
    return made;
}

}  // namespace morlane::VideoRefinementPNG
