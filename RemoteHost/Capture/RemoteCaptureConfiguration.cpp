/*
 * Works out which part of a display to capture and at what output size, in functions that keep no
 * state. plan first fits the whole display under a long-edge cap and fixed block limits. When a
 * zoomed viewport applies, it then narrows the capture to a crop around the visible part, with the
 * whole output's pixel count as the budget. The region held so far is passed in, so that small
 * viewport moves can keep the same source and size. The two comparisons at the end tell whether a
 * new region differs from the old one in source alone or also in output size.
 */
#include "RemoteHost/Capture/RemoteCaptureConfiguration.hpp"

#include <algorithm>
#include <cmath>

#include "RemoteShared/Records/ViewportCapturePolicy.hpp"

namespace morlane::RemoteCaptureConfiguration {

namespace {

constexpr std::int64_t kMaximumSide = 4096;
// Counted in blocks of 16 by 16 pixels, so 4096 by 2304 just fits. The rate below is tighter:
// 34560 blocks a frame at 60 fps and 17280 at 120.
constexpr std::int64_t kMaximumFrameMacroblocks = 36864;
constexpr std::int64_t kMaximumMacroblockRate = 2073600;

// Rounds towards the lower even number for negative values too: 5 gives 4 and -3 gives -4.
std::int64_t evenDown(std::int64_t v) { return v - (v % 2 + 2) % 2; }
std::int64_t multipleOf16(std::int64_t v) { return v / 16 * 16; }

bool contains(const Rect& outer, const Rect& inner) {
    return outer.minX() <= inner.minX() && outer.minY() <= inner.minY() && inner.maxX() <= outer.maxX() &&
           inner.maxY() <= outer.maxY();
}

// The part of the viewport on the display, when it has an area.
std::optional<Rect> visibleRect(const ViewportRegion& viewport, const Size& display) {
    const Rect v = Rect(viewport.x, viewport.y, viewport.width, viewport.height).standardized();
    const double x0 = std::max(v.minX(), 0.0);
    const double y0 = std::max(v.minY(), 0.0);
    const double x1 = std::min(v.maxX(), display.width);
    const double y1 = std::min(v.maxY(), display.height);
    // Written as negated comparisons so that a NaN edge is refused along with an empty overlap. A
    // viewport that only touches the display's edge has no area.
    if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

bool viewportApplies(const std::optional<ViewportRegion>& viewport, const StreamTuning& tuning,
                     const DisplayGeometry& geometry, CapturePixelDimensions whole) {
    // Epoch 0 marks the whole display in a region, so a viewport carrying it cannot ask for a
    // crop. A zoom of exactly 1 or NaN stays with the whole display too.
    if (!viewport || !tuning.viewportCapture || viewport->epoch == 0 || !(viewport->zoom > 1)) return false;
    try {
        viewport->validate();
    } catch (...) {
        return false;
    }
    return geometry.isValid() && whole.width >= 16 && whole.height >= 16;
}

// Rounding up can push the size over the pixel budget, so the caller compares the area afterwards.
CapturePixelDimensions alignedSize(double s, const ViewportCapturePolicy::PixelRect& crop) {
    return {ViewportCapturePolicy::alignedUp(s * static_cast<double>(crop.width)),
            ViewportCapturePolicy::alignedUp(s * static_cast<double>(crop.height))};
}

}  // namespace

int targetFPS(const StreamTuning& tuning, std::optional<double> displayRefreshHz) {
    // An override outside 30 to 120 is ignored, not clamped: 240 falls through to the display's
    // own rule.
    if (tuning.targetFPSOverride && *tuning.targetFPSOverride >= 30 && *tuning.targetFPSOverride <= 120)
        return static_cast<int>(*tuning.targetFPSOverride);
    if (tuning.highRefreshCapture && displayRefreshHz && *displayRefreshHz >= 100) return 120;
    return 60;
}

std::int64_t longEdgeCap(StreamQuality quality, int fps, const StreamTuning& tuning,
                         std::optional<std::int64_t> clientLongEdge) {
    std::int64_t cap = quality == StreamQuality::sharp ? (fps <= 60 ? 2560 : 2048) : (fps <= 60 ? 1920 : 1600);
    // The client's edge can only lower the cap, and values under 640 are ignored. At 60 fps with a
    // cap of 1920, an edge of 1334 gives 1334, while 2800 and 500 both leave 1920.
    if (tuning.capToClientPixels && clientLongEdge && *clientLongEdge >= 640) cap = std::min(cap, *clientLongEdge);
    return cap;
}

// Scales down to the cap, never up, and keeps both sides even. For 1280 by 720 points at scale 2
// and a cap of 1920, the pixels are 2560 by 1440, the factor is 0.75 and the result is 1920 by
// 1080.
std::optional<CapturePixelDimensions> wholeDisplayOutput(double pointWidth, double pointHeight, double scale,
                                                         std::int64_t cap, int fps) {
    if (!std::isfinite(scale) || !(scale > 0) || fps <= 0) return std::nullopt;
    const double pw = pointWidth * scale;
    const double ph = pointHeight * scale;
    if (!std::isfinite(pw) || !std::isfinite(ph) || !(pw >= 2) || !(ph >= 2)) return std::nullopt;
    const double factor = std::min(1.0, static_cast<double>(cap) / std::max(pw, ph));
    std::int64_t width = evenDown(static_cast<std::int64_t>(std::floor(pw * factor)));
    double height = std::floor(ph * factor);
    // Narrows by two pixels until all limits hold, taking the height from the original proportions
    // each time so that rounding does not add up. It ends because a side below 2 gives up. The
    // caps of longEdgeCap stay within the limits at 60 and 120 fps: a 2560 square at 60 is 25600
    // blocks, or 1536000 a second.
    while (true) {
        if (width < 2 || height < 2) return std::nullopt;
        const std::int64_t evenHeight = evenDown(static_cast<std::int64_t>(height));
        const std::int64_t macroblocks = (width + 15) / 16 * ((evenHeight + 15) / 16);
        if (width <= kMaximumSide && evenHeight <= kMaximumSide && macroblocks <= kMaximumFrameMacroblocks &&
            macroblocks * fps <= kMaximumMacroblockRate)
            return CapturePixelDimensions{width, evenHeight};
        width -= 2;
        height = std::floor(ph * static_cast<double>(width) / pw);
    }
}

CapturePixelDimensions scaled(CapturePixelDimensions size, std::optional<double> fraction) {
    // A fraction outside the open range 0 to 1, or NaN, leaves the size as it is.
    if (!fraction || !std::isfinite(*fraction) || !(*fraction > 0) || !(*fraction < 1)) return size;
    auto side = [&](std::int64_t v) {
        // Each side is rounded down by itself, so proportions can shift a little: 1920 by 1080 at
        // 0.5 becomes 960 by 528.
        return std::max<std::int64_t>(16, multipleOf16(static_cast<std::int64_t>(static_cast<double>(v) * *fraction)));
    };
    return {side(size.width), side(size.height)};
}

double minimumFrameInterval(const StreamTuning& tuning, int fps, std::optional<double> displayRefreshHz) {
    if (fps <= 60) return tuning.captureAtNativeRate ? 0 : 1.0 / 60;
    // In seconds. Frames are spaced only when the display is clearly faster than the target: for
    // 120 fps, 144 Hz gives 1/120, while 120.5 Hz gives 0, no spacing.
    if (displayRefreshHz && *displayRefreshHz > fps + 1) return 1.0 / fps;
    return 0;
}

// Gives no plan only when the whole display has no usable output size. A viewport that does not
// apply, is off the display or yields no crop falls back to the whole display.
std::optional<Plan> plan(const CaptureInputs& inputs, const DisplayGeometry& geometry, int fps,
                         const StreamTuning& tuning, const std::optional<ViewportRegion>& viewport,
                         const std::optional<CaptureRegion>& held, bool cropPhoneNative) {
    namespace P = ViewportCapturePolicy;
    const auto cap = longEdgeCap(inputs.quality, fps, tuning, inputs.clientLongEdge);
    auto whole = wholeDisplayOutput(geometry.size.width, geometry.size.height, geometry.pointPixelScale, cap, fps);
    if (!whole) return std::nullopt;
    *whole = scaled(*whole, inputs.sizeFraction);

    Plan result{*whole, CaptureRegion{0, 0, 0, geometry.size.width, geometry.size.height, whole->width, whole->height}};
    if (!viewportApplies(viewport, tuning, geometry, *whole)) return result;
    const auto visible = visibleRect(*viewport, geometry.size);
    if (!visible) return result;

    const std::int64_t budget = whole->width * whole->height;
    const double k = geometry.pointPixelScale;
    // Output pixels per screen pixel, at most 1 so that the crop is not enlarged beyond rounding.
    // At point scale 2, zoom 1.5 gives 0.75 and zoom 3 gives 1.
    const double s = std::min(viewport->zoom / k, 1.0);
    std::optional<P::PixelRect> crop;
    if (cropPhoneNative) {
        crop = P::cropExpanded(*visible, geometry, 1.16);
        // Tries margins of 1.16, 1.15 and so on down to 1.00 and stops at the first that fits the
        // budget. The crop at 1.00 is taken without a test, so the output may still need shrinking
        // below.
        for (int step = 15; crop && step >= 0; --step) {
            const auto trial = alignedSize(s, *crop);
            if (trial.width * trial.height <= budget) break;
            const auto next = P::cropExpanded(*visible, geometry, 1 + step * 0.01);
            if (!next) break;
            crop = next;
        }
    } else {
        crop = P::crop(*visible, geometry, static_cast<double>(whole->width) / static_cast<double>(whole->height));
    }
    if (!crop) return result;

    Rect source(static_cast<double>(crop->x) / k, static_cast<double>(crop->y) / k,
                static_cast<double>(crop->width) / k, static_cast<double>(crop->height) / k);
    // While the visible part stays inside the held source and the size is the same, the old
    // position is kept, so panning within the margin does not move the capture.
    if (held) {
        const Rect heldRect(held->x, held->y, held->width, held->height);
        if (held->width == source.size.width && held->height == source.size.height && contains(heldRect, *visible))
            source = heldRect;
    }

    CapturePixelDimensions output;
    if (cropPhoneNative) {
        output = alignedSize(s, *crop);
        const double area = static_cast<double>(output.width) * static_cast<double>(output.height);
        // The square root spreads the cut over both sides: an area 1.21 times the budget shrinks
        // each by about 0.909.
        if (area > static_cast<double>(budget)) output = P::shrunk(output, std::sqrt(static_cast<double>(budget) / area));
        const auto longer = std::max(output.width, output.height);
        // A long, thin crop can fit the budget and still be too long on one side.
        if (longer > kMaximumSide) output = P::shrunk(output, static_cast<double>(kMaximumSide) / static_cast<double>(longer));
        if (held) {
            const CapturePixelDimensions h{held->outputWidth, held->outputHeight};
            const auto ratioFits = [](std::int64_t next, std::int64_t old) {
                const double q = static_cast<double>(next) / static_cast<double>(old);
                // A held size is reused while both sides change little, which avoids resizing for
                // small zoom steps. Against a held 1280, a new 1200 is 0.94 and keeps it; 1424 is
                // 1.11 and replaces it. The sizes are checked first, so the division never meets a
                // zero.
                return q >= 0.9 && q < 1.1;
            };
            if (h.width >= 16 && h.height >= 16 && h.width % 16 == 0 && h.height % 16 == 0 &&
                std::max(h.width, h.height) <= kMaximumSide && h.width * h.height <= budget &&
                ratioFits(output.width, h.width) && ratioFits(output.height, h.height))
                output = h;
        }
    } else {
        std::optional<CapturePixelDimensions> heldOutput;
        if (held) heldOutput = CapturePixelDimensions{held->outputWidth, held->outputHeight};
        output = P::outputSize({crop->width, crop->height}, *whole, heldOutput);
    }
    result.region = CaptureRegion{viewport->epoch, source.origin.x, source.origin.y, source.size.width,
                                  source.size.height, output.width, output.height};
    return result;
}

bool sourceChanged(const CaptureRegion& old, const CaptureRegion& next) {
    // Only the step between whole display and crop counts here. Going from epoch 4 to 5 with the
    // same rectangle is no change, from 0 to 4 it is.
    if ((old.epoch == 0) != (next.epoch == 0)) return true;
    return old.x != next.x || old.y != next.y || old.width != next.width || old.height != next.height;
}

// Unlike sourceChanged, this also reports a new output size for the same source rectangle.
bool regionChanged(const CaptureRegion& old, const CaptureRegion& next) {
    if ((old.epoch == 0) != (next.epoch == 0)) return true;
    return old.x != next.x || old.y != next.y || old.width != next.width || old.height != next.height ||
           old.outputWidth != next.outputWidth || old.outputHeight != next.outputHeight;
}

}  // namespace morlane::RemoteCaptureConfiguration
