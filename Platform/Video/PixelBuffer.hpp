#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace morlane {

// Pixel layouts the capture, the converter and the encoders exchange, tagged with the
// four-character codes the rest of the system uses for them.
enum class PixelFormat : std::uint32_t {
    bgra = 0x42475241,            // 'BGRA': one plane, 4 bytes per pixel
    nv12 = 0x34323076,            // '420v': luma plane + interleaved CbCr at half size, video range
    yuv444BiPlanar = 0x34343476,  // '444v': luma plane + interleaved CbCr at full size, video range
    yuv444BiPlanarFull = 0x34343466,  // '444f': as '444v', full range
    i420 = 0x79343230,            // 'y420': three planes, chroma at half size, video range
    i444 = 0x79343434,            // 'y444': three planes, chroma at full size, video range
};

// Attachment keys and values (the colour tags propagate with the pixels).
namespace PixelAttachment {
inline constexpr const char* colorPrimaries = "ColorPrimaries";
inline constexpr const char* transferFunction = "TransferFunction";
inline constexpr const char* yCbCrMatrix = "YCbCrMatrix";
inline constexpr const char* cleanAperture = "CleanAperture";
inline constexpr const char* itu709 = "ITU_R_709_2";
inline constexpr const char* sRGB = "sRGB";
}  // namespace PixelAttachment

// A picture in memory: planes in one shared allocation, reference counted through
// shared_ptr so that frames can be handed between threads without copies.
class PixelBuffer {
public:
    // A new buffer with rows aligned to 64 bytes; nullptr unless 1 <= width, height <= 16384.
    static std::shared_ptr<PixelBuffer> make(int width, int height, PixelFormat format);

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    int planeCount() const { return static_cast<int>(planes_.size()); }
    std::uint8_t* plane(int i) { return storage_.data() + planes_.at(static_cast<std::size_t>(i)).offset; }
    const std::uint8_t* plane(int i) const {
        return storage_.data() + planes_.at(static_cast<std::size_t>(i)).offset;
    }
    int stride(int i) const { return planes_.at(static_cast<std::size_t>(i)).stride; }
    int planeWidth(int i) const { return planes_.at(static_cast<std::size_t>(i)).width; }
    int planeHeight(int i) const { return planes_.at(static_cast<std::size_t>(i)).height; }

    // Propagated attachments: colour tags and the like.
    std::map<std::string, std::string> attachments;

    // Tags the buffer as BT.709 SDR (primaries, transfer function and matrix).
    void tagBt709();

private:
    struct Plane {
        std::size_t offset = 0;
        int stride = 0;
        int width = 0;   // in samples (pairs for interleaved chroma count once)
        int height = 0;
    };
    int width_ = 0;
    int height_ = 0;
    PixelFormat format_ = PixelFormat::bgra;
    std::vector<Plane> planes_;
    std::vector<std::uint8_t> storage_;
};

// A four-character code as text ("BGRA").
std::string fourCharCode(std::uint32_t code);

}  // namespace morlane
