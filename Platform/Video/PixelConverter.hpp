#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Video/PixelBuffer.hpp"

struct SwsContext;

namespace morlane {

// Converts and scales pictures with BT.709 coefficients (video range for YCbCr targets,
// full range for BGRA sources). BGRA to NV12, I420 and I444 runs on the direct fixed-point
// converter (Bt709Converter), to a smaller size followed by libswscale's bilinear scaling of
// the converted planes; everything else on libswscale alone. BGRA shrunk to half its size or
// less is first halved as often as the target allows (with the weights libswscale's bilinear
// filter gives a halving), so that a 3840x2160 screen sent at 1280x720 is converted at
// 1920x1080. Keeps its scalers (and the picture converted before scaling) between calls with
// the same shapes, so one converter per stream avoids setting them up for every frame. Not
// thread-safe.
class PixelConverter {
public:
    // bands: same-size conversions of large pictures are cut into this many horizontal bands
    // converted in parallel (the calling thread takes the first).
    explicit PixelConverter(int bands = 1);
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;

    // Plane pointers of a picture (or of a rectangle of one) in a given layout.
    struct Planes {
        PixelFormat format = PixelFormat::bgra;
        int width = 0;
        int height = 0;
        std::uint8_t* data[3] = {};
        int stride[3] = {};
    };
    // The whole buffer, or the rectangle at (x, y) of width x height (even offsets for
    // subsampled formats); nullopt when the rectangle does not lie inside the buffer.
    static std::optional<Planes> planes(const PixelBuffer& buffer);
    static std::optional<Planes> planes(const PixelBuffer& buffer, int x, int y, int width, int height);

    // Converts src into dst (any size); false when the pair is not supported.
    bool convert(const PixelBuffer& src, PixelBuffer& dst);
    bool convert(const Planes& src, const Planes& dst);

    // A new buffer of the given size and format holding src, tagged BT.709; nullptr on failure.
    std::shared_ptr<PixelBuffer> transfer(const PixelBuffer& src, int width, int height, PixelFormat format);

private:
    struct Bands;
    bool convertOne(SwsContext*& context, const Planes& src, const Planes& dst);
    bool convertThenScale(const Planes& src, const Planes& dst);
    bool halveThenConvert(const Planes& src, const Planes& dst);
    static bool swscale(SwsContext*& context, const Planes& src, const Planes& dst, int flags);
    static bool convertDirect(const Planes& src, const Planes& dst);
    static Planes band(const Planes& planes, int top, int rows);

    SwsContext* context_ = nullptr;
    SwsContext* scaleContext_ = nullptr;
    std::shared_ptr<PixelBuffer> converted_;  // the source at its own size, before scaling
    std::vector<std::shared_ptr<PixelBuffer>> halves_;  // the BGRA source halved once, twice, ...
    std::vector<std::uint16_t> halfSums_;               // one row of the halving's vertical sums
    std::vector<std::uint32_t> rowSums_;                // one row of a shrink in height only
    std::unique_ptr<Bands> bands_;
};

}  // namespace morlane
