#pragma once

#include <cstdint>
#include <optional>

#include "RemoteHost/Capture/CaptureInputs.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"
#include "RemoteShared/Records/CaptureRegion.hpp"
#include "RemoteShared/Records/DisplayGeometry.hpp"
#include "RemoteShared/Records/ViewportRegion.hpp"

namespace morlane {

// Pure sizing rules of a capture stream: frame rate, long-edge cap, whole-display output size
// (within the H.264 level 5.2 limits), the ladder's size fraction and the viewport crop.
namespace RemoteCaptureConfiguration {

// The tuning capture assumes when its owner passes none: the stream switches off, the viewport
// crop on.
inline StreamTuning defaultCaptureTuning() {
    StreamTuning tuning;
    tuning.viewportCapture = true;
    return tuning;
}

// The session's frame rate: a tuning override within 30...120, else 120 on a display of at
// least 100 Hz when high-refresh capture is on, else 60.
int targetFPS(const StreamTuning& tuning, std::optional<double> displayRefreshHz);

// The longest output side in pixels for a quality at a frame rate, capped by the phone's long
// edge (when it is at least 640) with capToClientPixels.
std::int64_t longEdgeCap(StreamQuality quality, int targetFPS, const StreamTuning& tuning,
                         std::optional<std::int64_t> clientLongEdge);

// The whole-display output size of a content of `points` at `scale` pixels per point: even
// width and height, the long edge within `cap`, at most 4096 a side, 36864 macroblocks a frame
// and 2073600 a second at `targetFPS`. Nothing when no valid size exists.
std::optional<CapturePixelDimensions> wholeDisplayOutput(double pointWidth, double pointHeight, double scale,
                                                         std::int64_t cap, int targetFPS);

// Each side times the fraction (when finite and in (0, 1)), truncated, at least 16 and a
// multiple of 16.
CapturePixelDimensions scaled(CapturePixelDimensions size, std::optional<double> fraction);

// Seconds between frames at most (0: no minimum).
double minimumFrameInterval(const StreamTuning& tuning, int fps, std::optional<double> displayRefreshHz);

// What one configuration update delivers: the whole-display output size and the captured region.
struct Plan {
    CapturePixelDimensions whole;
    CaptureRegion region;
    bool operator==(const Plan&) const = default;
};

// The configuration for `inputs` and `viewport` on a display of `geometry`: the whole display,
// or a crop around the viewport (kept at the `held` region while it still fits). Nothing when the
// whole-display size is invalid. `held` is the viewport region the stream delivers now, if any.
std::optional<Plan> plan(const CaptureInputs& inputs, const DisplayGeometry& geometry, int targetFPS,
                         const StreamTuning& tuning, const std::optional<ViewportRegion>& viewport,
                         const std::optional<CaptureRegion>& held, bool cropPhoneNative);

// Whether a new region needs another stream configuration than the old one: whole versus
// viewport, or another rectangle or output size (a new epoch alone is no change).
bool regionChanged(const CaptureRegion& old, const CaptureRegion& next);
// Whether a new region shows another part of the screen: whole versus viewport, or another
// rectangle. Another output size of the same rectangle shows the same content.
bool sourceChanged(const CaptureRegion& old, const CaptureRegion& next);

}  // namespace RemoteCaptureConfiguration

}  // namespace morlane
