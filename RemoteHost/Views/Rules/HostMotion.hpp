#pragma once

// The windows' motion as values: the timing curves, how long each animation runs with and
// without Reduce Motion, and what a transition looks like at a given progress. Widgets run a
// linear 0→1 clock (a QVariantAnimation) and ask these functions for what to draw, so the
// timing and the curves are tested on a manual clock. Qt-free.

#include <string>
#include <vector>

namespace morlane::HostMotionRules {

// A cubic Bézier timing curve from (0, 0) to (1, 1) with control points (x1, y1) and (x2, y2).
struct TimingCurve {
    double x1 = 0, y1 = 0, x2 = 1, y2 = 1;
    // The curve's value at time fraction `t` (clamped to [0, 1]).
    double at(double t) const;
};

inline constexpr TimingCurve linear{0, 0, 1, 1};
inline constexpr TimingCurve easeOut{0, 0, 0.58, 1};
inline constexpr TimingCurve easeInOut{0.42, 0, 0.58, 1};
// The kit's quick settle: fast start, long soft landing.
inline constexpr TimingCurve settle{0.16, 1, 0.3, 1};
// The setup rail's slower settle.
inline constexpr TimingCurve railSettle{0.22, 1, 0.36, 1};

// One animation: how long it runs and its curve. Zero seconds means the change shows at once.
struct Animation {
    double seconds = 0;
    TimingCurve curve = linear;
    bool instant() const { return seconds <= 0; }
    // The curve's value `elapsed` seconds after the start: 0 before it, 1 from its end on.
    double progress(double elapsed) const;
    int milliseconds() const;
};

// The popover's status and stop-confirmation changes.
Animation popoverChange(bool reduceMotion);
// The strip's headline cross-fade, the meters' digit roll and the drain dots (one curve each, also
// under Reduce Motion: they change opacity and digits, not places).
Animation headlineChange();
Animation digitRoll();
Animation drainDots();
// The pairing code's dither reveal: ease-out over 0.42 s, at once under Reduce Motion.
Animation codeReveal(bool reduceMotion);
// The setup window: page cross-fade and rail restyling; none under Reduce Motion.
Animation setupPage(bool reduceMotion);
Animation setupRail(bool reduceMotion);

// An element entering at `p` (the curve's value, 0 → 1); leaving runs the same values from 1 to 0.
struct TransitionFrame {
    double opacity = 1;
    double scale = 1;    // about the element's centre
    double offsetY = 0;  // points, downwards
    bool operator==(const TransitionFrame&) const = default;
};
// The pairing panel: opacity with a scale from 0.05 (a plain fade under Reduce Motion).
TransitionFrame pairingPanel(double p, bool reduceMotion);
// The stop card: opacity with a move up from 4 pt below (a plain fade under Reduce Motion).
TransitionFrame stopCard(double p, bool reduceMotion);

// The setup window's current dot breathes between opacity 0.85 and 0.3: ease-in-out over 1.2 s,
// then back, for ever, from when the dots are first shown. Still at 0.85 under Reduce Motion.
inline constexpr double breathSeconds = 1.2;
double breathOpacity(double secondsShown, bool reduceMotion);

// One character of a rolling number. `offset` is in line heights, downwards: a new digit comes up
// from below (0 < offset ≤ 1) while the old one leaves upwards (−1 ≤ offset < 0).
struct RollingGlyph {
    enum class Kind { still, leaving, entering };
    Kind kind = Kind::still;
    char32_t character = 0;
    double offset = 0;
    double opacity = 1;
    bool operator==(const RollingGlyph&) const = default;
};
// The glyphs of a change from `from` to `to` at curve value `p`, right-aligned column by column
// (units stay put, tens move only when they change): for every column, the old glyph (absent when
// the old text is shorter) and the new one; equal columns give one still glyph. `column` counts
// from the right, 0 for the last character.
struct RollingColumn {
    int column = 0;
    std::vector<RollingGlyph> glyphs;
    bool operator==(const RollingColumn&) const = default;
};
std::vector<RollingColumn> rollDigits(const std::u32string& from, const std::u32string& to, double p);

// How far a drain dot shows bone during a change of the lit count: 1 lit, 0 out; the dot that
// goes out (or comes on) fades with the curve value `p`.
double drainDotBone(int index, int litBefore, int litAfter, double p);

// A one-line caption that may shrink to `minimumScale` of its size before it truncates: the scale
// to draw it at (1 when it fits), and whether it must still be cut with an ellipsis at that scale.
struct CaptionFit {
    double scale = 1;
    bool truncates = false;
    bool operator==(const CaptionFit&) const = default;
};
CaptionFit fitCaption(double naturalWidth, double available, double minimumScale = 0.8);

}  // namespace morlane::HostMotionRules
