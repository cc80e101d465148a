/*
 * Reduces a captured frame to 64 luma samples and judges from them whether the frame is almost
 * entirely dark, and separately computes the area a cover needs during a display mode change. The
 * functions keep no state, so the results depend on the arguments alone.
 */
#include "RemoteHost/Capture/CurtainVerification.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

std::optional<CaptureLumaSignature> CaptureLumaSignature::make(const PixelBuffer& buffer) {
    const bool biPlanar = buffer.format() == PixelFormat::nv12;
    if (!biPlanar && buffer.format() != PixelFormat::bgra) return std::nullopt;
    const int width = biPlanar ? buffer.planeWidth(0) : buffer.width();
    const int height = biPlanar ? buffer.planeHeight(0) : buffer.height();
    const std::uint8_t* base = buffer.plane(0);
    if (base == nullptr || width < 1 || height < 1) return std::nullopt;
    const auto stride = static_cast<std::size_t>(buffer.stride(0));

    CaptureLumaSignature signature;
    signature.samples.reserve(64);
    for (int i = 0; i < 8; ++i) {
        // Sampling at odd sixteenths hits the middle of each eighth: a height of 1080 gives rows
        // 67, 202 and so on to 1012. The product is formed in 64 bits so that it cannot overflow
        // an int.
        const auto y = static_cast<std::size_t>(
            std::min(static_cast<int>(static_cast<long long>(height) * (2 * i + 1) / 16), height - 1));
        const std::uint8_t* row = base + y * stride;
        for (int j = 1; j < 16; j += 2) {
            const auto x = static_cast<std::size_t>(
                std::min(static_cast<int>(static_cast<long long>(width) * j / 16), width - 1));
            if (biPlanar) {
                signature.samples.push_back(row[x]);
            } else {
                const std::uint8_t* pixel = row + 4 * x;
                // Bytes come in the order blue, green, red. The weights add up to 256, so the
                // shift by 8 scales back exactly and white stays 255.
                const unsigned luma = (29u * pixel[0] + 150u * pixel[1] + 77u * pixel[2]) >> 8;
                signature.samples.push_back(static_cast<std::uint8_t>(luma));
            }
        }
    }
    return signature;
}

// With 64 samples the threshold is 57.6, so 58 must be dark: six bright samples still pass, seven
// do not. The signature must hold samples, since an empty one would pass as 0 >= 0.
bool CurtainCanary::looksLikeCurtain(const CaptureLumaSignature& signature) {
    const auto dark = std::count_if(signature.samples.begin(), signature.samples.end(),
                                    [](std::uint8_t value) { return value <= darkLuma; });
    return static_cast<double>(dark) * 1.0 >= 0.9 * static_cast<double>(signature.samples.size());
}

Rect rectUnion(const Rect& a, const Rect& b) {
    const double minX = std::min(a.minX(), b.minX());
    const double minY = std::min(a.minY(), b.minY());
    return Rect(minX, minY, std::max(a.maxX(), b.maxX()) - minX, std::max(a.maxY(), b.maxY()) - minY);
}

std::optional<Rect> CurtainDisplayCoverage::envelope(const std::vector<Rect>& frames, Size currentSize,
                                                     Size targetSize) {
    std::optional<Rect> result;
    // The first frame is standardized here because a lone frame never goes through rectUnion.
    for (const Rect& frame : frames) result = result ? rectUnion(*result, frame) : frame.standardized();
    if (!result) return std::nullopt;
    // Going from 1920 to 1280 wide gives a margin of 2 * 640 + 1 = 1281 on the left and again on
    // the right. Growing by the same amount gives the same margin, and an unchanged size still
    // leaves 1.
    const double dx = 2 * std::fabs(targetSize.width - currentSize.width) + 1;
    const double dy = 2 * std::fabs(targetSize.height - currentSize.height) + 1;
    return Rect(result->minX() - dx, result->minY() - dy, result->width() + 2 * dx, result->height() + 2 * dy);
}

}  // namespace morlane
