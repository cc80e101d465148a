/*
 * Chooses which pixel rectangle of a display to capture for a viewport, and how large the output
 * should be. Both crop functions convert points to pixels, enlarge the viewport, enforce a minimum
 * size, align the sides to 16 and centre the result on the viewport as far as the display edges
 * allow. cropExpanded clips its sides to the display and then checks containment, while crop fits
 * an aspect ratio and refuses sides that do not fit. The functions keep no state between calls;
 * the last size is passed in as held.
 */
#include "RemoteShared/Records/ViewportCapturePolicy.hpp"

#include <algorithm>
#include <cmath>

namespace morlane::ViewportCapturePolicy {

namespace {

bool positive(double value) { return std::isfinite(value) && value > 0; }

// Pixel sizes beyond any display: the crops answer absent rather than converting them to integers.
constexpr double kMaxPixels = 1 << 30;

bool finiteOrigin(const Rect& r) { return std::isfinite(r.origin.x) && std::isfinite(r.origin.y); }

bool usableDisplay(double pixelWidth, double pixelHeight) {
    return positive(pixelWidth) && positive(pixelHeight) && pixelWidth <= kMaxPixels && pixelHeight <= kMaxPixels;
}

// Scales (w, h) up together so that the longer side is at least a quarter of the display's
// long pixel side.
void applyMinimum(double& w, double& h, double pixelWidth, double pixelHeight) {
    // On a 2560 by 1600 display the minimum is 640, so 320 by 200 doubles to 640 by 400. Callers
    // ensure both sides are positive, which keeps the division below valid.
    const double minimum = std::max(pixelWidth, pixelHeight) * 0.25;
    const double longer = std::max(w, h);
    if (longer < minimum) {
        const double scale = minimum / longer;
        w *= scale;
        h *= scale;
    }
}

}  // namespace

std::int64_t alignedUp(double value) {
    // The small subtraction absorbs floating-point noise: 1280.0000001 stays 1280 instead of
    // jumping to 1296, while 1281 does become 1296.
    const auto v = static_cast<std::int64_t>(std::ceil(value - 0.000001));
    return ((v + 15) / 16) * 16;
}

// Callers pass a length no greater than limit; otherwise the second clamp would make the origin
// negative.
std::int64_t placed(double center, std::int64_t length, double limit) {
    double origin = center - static_cast<double>(length) / 2;
    if (origin < 0) origin = 0;
    if (origin > limit - static_cast<double>(length)) origin = limit - static_cast<double>(length);
    const auto floored = static_cast<std::int64_t>(std::floor(origin));
    // Clearing the low bit rounds down to an even pixel: centre 1001 with length 640 gives 681,
    // then 680.
    return floored & ~std::int64_t{1};
}

std::optional<PixelRect> cropExpanded(const Rect& r, const DisplayGeometry& display, double expansion) {
    const double k = display.pointPixelScale;
    const double pixelWidth = k * display.size.width;
    const double pixelHeight = k * display.size.height;
    if (!usableDisplay(pixelWidth, pixelHeight) || !finiteOrigin(r)) return std::nullopt;
    double w = expansion * (k * r.size.width);
    double h = expansion * (k * r.size.height);
    if (!positive(w) || !positive(h)) return std::nullopt;
    applyMinimum(w, h, pixelWidth, pixelHeight);
    // Beyond the display the side is the display's anyway; limiting first keeps the integer
    // conversion in range.
    w = std::min(w, pixelWidth + 16);
    h = std::min(h, pixelHeight + 16);
    // Clipping after alignment can leave a side that is no multiple of 16: on a 1080-pixel-high
    // display, 1075 aligns to 1088 and is cut to 1080.
    const std::int64_t cw = std::min(alignedUp(w), static_cast<std::int64_t>(std::floor(pixelWidth)));
    const std::int64_t ch = std::min(alignedUp(h), static_cast<std::int64_t>(std::floor(pixelHeight)));
    if (cw < 16 || ch < 16) return std::nullopt;
    // A crop must cover less than 95% of the display's area: on 1920 by 1080, 1920 by 1024 passes
    // and 1920 by 1040 does not.
    if (!(static_cast<double>(cw) * static_cast<double>(ch) < 0.95 * pixelWidth * pixelHeight)) {
        return std::nullopt;
    }
    const std::int64_t ox = placed(k * r.midX(), cw, pixelWidth);
    const std::int64_t oy = placed(k * r.midY(), ch, pixelHeight);
    // The crop must contain the viewport's pixel rectangle, shrunk by 0.000001 on every side.
    const double left = k * r.minX() + 0.000001;
    const double top = k * r.minY() + 0.000001;
    const double right = k * r.maxX() - 0.000001;
    const double bottom = k * r.maxY() - 0.000001;
    // Placement keeps the crop inside the display, so a viewport hanging over an edge fails here.
    if (left < static_cast<double>(ox) || top < static_cast<double>(oy) ||
        right > static_cast<double>(ox + cw) || bottom > static_cast<double>(oy + ch)) {
        return std::nullopt;
    }
    return PixelRect{ox, oy, cw, ch};
}

std::optional<PixelRect> crop(const Rect& r, const DisplayGeometry& display, double aspect) {
    if (!positive(aspect)) return std::nullopt;
    const double k = display.pointPixelScale;
    const double pixelWidth = k * display.size.width;
    const double pixelHeight = k * display.size.height;
    if (!usableDisplay(pixelWidth, pixelHeight) || !finiteOrigin(r)) return std::nullopt;
    double w = k * r.size.width * 1.16;
    double h = k * r.size.height * 1.16;
    if (!positive(w) || !positive(h)) return std::nullopt;
    // Only the side that is short for the aspect grows, so the enlarged viewport stays covered:
    // 800 by 600 at 16:9 becomes about 1067 by 600.
    if (w / h < aspect) {
        w = aspect * h;
    } else {
        h = w / aspect;
    }
    applyMinimum(w, h, pixelWidth, pixelHeight);
    // A side more than a pixel beyond the display can never fit (and must not be converted).
    if (!(w <= pixelWidth + 1) || !(h <= pixelHeight + 1)) return std::nullopt;
    const std::int64_t cw = alignedUp(w);
    const std::int64_t ch = alignedUp(h);
    // Alignment alone can push a side past the display, as when 1075 becomes 1088 on 1080 rows;
    // that is refused, not clipped.
    if (!(pixelWidth >= static_cast<double>(cw) && pixelHeight >= static_cast<double>(ch))) return std::nullopt;
    if (!(static_cast<double>(cw) * static_cast<double>(ch) < 0.95 * pixelWidth * pixelHeight)) {
        return std::nullopt;
    }
    return PixelRect{placed(k * r.midX(), cw, pixelWidth), placed(k * r.midY(), ch, pixelHeight), cw, ch};
}

CapturePixelDimensions shrunk(CapturePixelDimensions size, double factor) {
    const auto side = [factor](std::int64_t value) {
        // The cast truncates and the result is rounded down to a multiple of 16, with 16 as the
        // floor: 1080 at factor 0.5 gives 540, then 528.
        const auto scaled = static_cast<std::int64_t>(factor * static_cast<double>(value));
        return scaled < 16 ? std::int64_t{16} : scaled / 16 * 16;
    };
    return {side(size.width), side(size.height)};
}

CapturePixelDimensions outputSize(CapturePixelDimensions source, CapturePixelDimensions whole,
                                  std::optional<CapturePixelDimensions> held) {
    CapturePixelDimensions result = whole;
    if (!(source.width >= whole.width && source.height >= whole.height)) {
        // Each side is limited by the source, so nothing is scaled up: source 1280 by 800 within
        // whole 1920 by 1080 gives 1280 by 800.
        result = {std::min(whole.width / 16 * 16, source.width), std::min(whole.height / 16 * 16, source.height)};
    }
    // The held size is a candidate only if it fits within whole, differs from it and has sides of
    // at least 1, which also guards the divisions.
    if (held && whole.width >= held->width && held->width >= 1 && whole.height >= held->height &&
        held->height >= 1 && !(*held == whole)) {
        const double q = std::min(static_cast<double>(source.width) / static_cast<double>(held->width),
                                  static_cast<double>(source.height) / static_cast<double>(held->height));
        // Keeps the output size steady through small source changes: held 1280 by 800 with source
        // 1344 by 832 gives q = 1.04, so held is returned.
        if (q >= 0.9 && q < 1.1) return *held;
    }
    return result;
}

std::optional<double> deliveredSharpness(const CaptureRegion& region,
                                         const std::optional<ViewportRegion>& viewport,
                                         const DisplayGeometry& display) {
    if (!viewport) return std::nullopt;
    // Epoch 0 selects the full display width instead of the region's own. An output of 1920 over a
    // source width of 960 at zoom 2 gives a sharpness of 1.
    const double sourceWidth = region.epoch != 0 ? region.width : display.size.width;
    if (!positive(viewport->zoom) || !positive(sourceWidth) || region.outputWidth < 1) return std::nullopt;
    const double sharpness = static_cast<double>(region.outputWidth) / sourceWidth / viewport->zoom;
    // Very small positive divisors can still overflow the quotient to infinity.
    if (!std::isfinite(sharpness)) return std::nullopt;
    return sharpness;
}

}  // namespace morlane::ViewportCapturePolicy
