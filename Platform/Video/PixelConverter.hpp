#pragma once

#include <memory>

#include "Platform/Video/PixelBuffer.hpp"

struct SwsContext;

namespace morlane {

// Converts and scales pictures with BT.709 coefficients (video range for YCbCr targets,
// full range for BGRA sources). Keeps its scaler between calls with the same shapes, so
// one converter per stream avoids setting up the scaler for every frame. Not thread-safe.
class PixelConverter {
public:
    PixelConverter() = default;
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;

    // Converts src into dst (any size); false when the pair is not supported.
    bool convert(const PixelBuffer& src, PixelBuffer& dst);

    // A new buffer of the given size and format holding src, tagged BT.709; nullptr on failure.
    std::shared_ptr<PixelBuffer> transfer(const PixelBuffer& src, int width, int height, PixelFormat format);

private:
    SwsContext* context_ = nullptr;
};

}  // namespace morlane
