#include "RemoteHost/BigText/BigTextSteps.hpp"

#include <algorithm>

namespace morlane::BigTextSteps {

std::vector<DisplayModeInfo> steps(const DisplayModeInfo& baseline,
                                   const std::vector<DisplayModeInfo>& modes) {
    if (baseline.height <= 0 || baseline.width <= 0) return {};
    // A step keeps the baseline's density, so the picture stays as sharp and only grows: on a 2×
    // desktop double-density modes, on an ordinary 1× one modes of as many pixels as points (a
    // lower resolution, so larger text). The desktop's scale is whole, as X11's is.
    const int density = baseline.pixelWidth / baseline.width;
    if (density < 1 || baseline.pixelWidth != density * baseline.width || baseline.pixelHeight != density * baseline.height) {
        return {};
    }
    const double aspect = static_cast<double>(baseline.width) / baseline.height;
    std::vector<DisplayModeInfo> kept;
    for (const DisplayModeInfo& mode : modes) {
        if (!mode.usableForDesktopGUI) continue;
        if (mode.pixelWidth != density * mode.width || mode.pixelHeight != density * mode.height) continue;
        if (mode.width >= baseline.width || mode.height <= 0) continue;
        const double shape = static_cast<double>(mode.width) / mode.height;
        if (std::abs(shape - aspect) > aspect * 0.005) continue;
        if (!(std::abs(mode.refreshRate - baseline.refreshRate) < 0.5)) continue;
        kept.push_back(mode);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const DisplayModeInfo& a, const DisplayModeInfo& b) { return a.width > b.width; });
    std::vector<DisplayModeInfo> unique;
    for (const DisplayModeInfo& mode : kept) {
        const bool seen = std::any_of(unique.begin(), unique.end(), [&](const DisplayModeInfo& u) {
            return u.width == mode.width && u.height == mode.height;
        });
        if (!seen) unique.push_back(mode);
    }
    return spread(unique, 4);
}

std::optional<DisplayModeInfo> nearest(double width, const std::vector<DisplayModeInfo>& steps) {
    if (!(width > 0) || steps.empty()) return std::nullopt;
    const DisplayModeInfo* best = nullptr;
    double bestDistance = 0;
    for (const DisplayModeInfo& step : steps) {
        const double distance = std::abs(static_cast<double>(step.width) - width);
        if (best == nullptr || distance < bestDistance) {
            best = &step;
            bestDistance = distance;
        }
    }
    if (bestDistance <= 0.1 * width) return *best;
    return std::nullopt;
}

}  // namespace morlane::BigTextSteps
