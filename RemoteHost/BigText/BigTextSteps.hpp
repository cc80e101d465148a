#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace morlane {

// One display mode as big text sees it. On X11 `ioModeID` is the RandR mode's XID, the pixel
// size is the mode's size, and the logical size is the pixel size divided by the desktop's
// whole-number scale (Xft.dpi / 96).
struct DisplayModeInfo {
    std::int64_t ioModeID = 0;
    int width = 0;  // logical points
    int height = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double refreshRate = 0;  // hertz
    bool usableForDesktopGUI = false;

    bool operator==(const DisplayModeInfo&) const = default;
};

// The arithmetic of big text's size ladder.
namespace BigTextSteps {

// At most four modes of the baseline's density, shape and refresh rate, narrower than the
// baseline, one per size, largest first.
std::vector<DisplayModeInfo> steps(const DisplayModeInfo& baseline,
                                   const std::vector<DisplayModeInfo>& modes);

// At most `count` items spread evenly over `items`, first and last always among them.
template <typename T>
std::vector<T> spread(const std::vector<T>& items, std::size_t count) {
    const std::size_t n = items.size();
    std::vector<T> out;
    if (count > 1 && count < n) {
        for (std::size_t i = 0; i < count; ++i) {
            const double p = std::round(static_cast<double>(n - 1) * static_cast<double>(i) /
                                        static_cast<double>(count - 1));
            out.push_back(items[static_cast<std::size_t>(p)]);
        }
        return out;
    }
    for (std::size_t i = 0; i < n && i < count; ++i) out.push_back(items[i]);
    return out;
}

// The step nearest to a requested logical width when it lies within ten percent of the request;
// ties go to the earlier (wider) step.
std::optional<DisplayModeInfo> nearest(double width, const std::vector<DisplayModeInfo>& steps);

}  // namespace BigTextSteps

}  // namespace morlane
