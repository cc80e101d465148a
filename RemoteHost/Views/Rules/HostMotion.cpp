/*
 * Holds the arithmetic of the windows' motion, with no clock and no state of its own. An animation
 * turns elapsed seconds into a curve value, and the transition, digit and dot functions turn that
 * value into what to draw, clamping it to 0 to 1 first.
 */
#include "RemoteHost/Views/Rules/HostMotion.hpp"

#include <algorithm>
#include <cmath>

namespace morlane::HostMotionRules {

namespace {

// The end point at 0 drops out and the one at 1 leaves u cubed: 0.42 and 0.58 at u = 0.5 give
// 0.1575 + 0.2175 + 0.125 = 0.5.
double bezier(double a, double b, double u) {
    // One coordinate of the curve with end points 0 and 1 and control values a, b.
    const double v = 1 - u;
    return 3 * v * v * u * a + 3 * v * u * u * b + u * u * u;
}

double bezierSlope(double a, double b, double u) {
    const double v = 1 - u;
    return 3 * v * v * a + 6 * v * u * (b - a) + 3 * u * u * (1 - b);
}

}  // namespace

// Time is the curve's x, so this solves x(u) = t and returns y at that u.
double TimingCurve::at(double t) const {
    if (!(t > 0)) return 0;  // also NaN
    if (t >= 1) return 1;
    // x(u) is monotonic for control x values in [0, 1]: Newton steps, bisection when they stall.
    double u = t;
    for (int i = 0; i < 8; ++i) {
        const double error = bezier(x1, x2, u) - t;
        if (std::abs(error) < 1e-9) return bezier(y1, y2, u);
        const double slope = bezierSlope(x1, x2, u);
        // Dividing by a nearly flat slope would throw u far off; easeOut, for one, has slope 0 at
        // u = 0.
        if (std::abs(slope) < 1e-6) break;
        u = std::clamp(u - error / slope, 0.0, 1.0);
    }
    double lo = 0, hi = 1;
    u = t;
    // Also reached when eight Newton steps weren't enough. Each round halves the interval, so 60
    // suffice for a double.
    for (int i = 0; i < 60; ++i) {
        (bezier(x1, x2, u) < t ? lo : hi) = u;
        u = (lo + hi) / 2;
    }
    return bezier(y1, y2, u);
}

double Animation::progress(double elapsed) const {
    if (instant()) return 1;
    if (!(elapsed > 0)) return 0;
    return curve.at(elapsed / seconds);
}

int Animation::milliseconds() const { return static_cast<int>(std::lround(std::max(0.0, seconds) * 1000)); }

Animation popoverChange(bool reduceMotion) { return reduceMotion ? Animation{0.2, easeInOut} : Animation{0.32, settle}; }
Animation headlineChange() { return {0.32, settle}; }
Animation digitRoll() { return {0.32, settle}; }
Animation drainDots() { return {0.32, settle}; }
Animation codeReveal(bool reduceMotion) { return reduceMotion ? Animation{} : Animation{0.42, easeOut}; }
Animation setupPage(bool reduceMotion) { return reduceMotion ? Animation{} : Animation{0.32, settle}; }
Animation setupRail(bool reduceMotion) { return reduceMotion ? Animation{} : Animation{0.6, railSettle}; }

TransitionFrame pairingPanel(double p, bool reduceMotion) {
    p = std::clamp(p, 0.0, 1.0);
    return {p, reduceMotion ? 1.0 : 0.05 + 0.95 * p, 0};
}

TransitionFrame stopCard(double p, bool reduceMotion) {
    p = std::clamp(p, 0.0, 1.0);
    return {p, 1, reduceMotion ? 0.0 : 4 * (1 - p)};
}

double breathOpacity(double secondsShown, bool reduceMotion) {
    constexpr double bright = 0.85, faint = 0.3;
    if (reduceMotion || !(secondsShown > 0)) return bright;
    // At 3.0 s the phase is 0.6, halfway down, so the opacity is 0.575; at 4.2 s it is 1.8,
    // halfway back up, and 0.575 again.
    const double phase = std::fmod(secondsShown, 2 * breathSeconds);
    if (phase < breathSeconds) return bright + (faint - bright) * easeInOut.at(phase / breathSeconds);
    return faint + (bright - faint) * easeInOut.at((phase - breathSeconds) / breathSeconds);
}

std::vector<RollingColumn> rollDigits(const std::u32string& from, const std::u32string& to, double p) {
    p = std::clamp(p, 0.0, 1.0);
    const std::size_t columns = std::max(from.size(), to.size());
    std::vector<RollingColumn> out;
    out.reserve(columns);
    // Leftmost column first, so the result reads like the text.
    for (std::size_t k = columns; k-- > 0;) {
        RollingColumn column{static_cast<int>(k), {}};
        const bool hasOld = k < from.size(), hasNew = k < to.size();
        const char32_t oldGlyph = hasOld ? from[from.size() - 1 - k] : 0;
        const char32_t newGlyph = hasNew ? to[to.size() - 1 - k] : 0;
        if (hasOld && hasNew && oldGlyph == newGlyph) {
            column.glyphs.push_back({RollingGlyph::Kind::still, newGlyph, 0, 1});
        } else {
            if (hasOld && p < 1) column.glyphs.push_back({RollingGlyph::Kind::leaving, oldGlyph, -p, 1 - p});
            if (hasNew && p > 0) column.glyphs.push_back({RollingGlyph::Kind::entering, newGlyph, 1 - p, p});
        }
        // At p = 0 a column that only the new text has is empty, so it is left out.
        if (!column.glyphs.empty()) out.push_back(std::move(column));
    }
    return out;
}

double drainDotBone(int index, int litBefore, int litAfter, double p) {
    p = std::clamp(p, 0.0, 1.0);
    if (index < std::min(litBefore, litAfter)) return 1;
    if (index >= std::max(litBefore, litAfter)) return 0;
    // Going from 5 lit to 3 at p = 0.25, dots 3 and 4 both give 0.75.
    return litAfter < litBefore ? 1 - p : p;
}

CaptionFit fitCaption(double naturalWidth, double available, double minimumScale) {
    if (!(naturalWidth > available)) return {1, false};
    if (!(available > 0)) return {minimumScale, true};
    const double scale = available / naturalWidth;
    // With a minimum of 0.8, a width of 100 in 90 scales to 0.9; in 70 it would need 0.7, so it
    // stays at 0.8 and is cut.
    if (scale >= minimumScale) return {scale, false};
    return {minimumScale, true};
}

}  // namespace morlane::HostMotionRules
