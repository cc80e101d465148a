/*
 * Converts a text field's rectangle from global coordinates to those of a display of a given size,
 * and checks such records together with the action fields that accompany them. make() clips,
 * scales, rounds and clamps, then validates its own result, so a caller gets a valid record or
 * nothing. A record from fromJson() has had no such check; validateActionFields() applies it when
 * a rectangle is present.
 */
#include "RemoteShared/Records/FocusGeometry.hpp"

#include <algorithm>
#include <cmath>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    using R = FocusGeometry;
    static const auto table = wire::makeTable<R>(
        wire::field<&R::displayWidth>("displayWidth"),
        wire::field<&R::displayHeight>("displayHeight"),
        wire::field<&R::x>("x"),
        wire::field<&R::y>("y"),
        wire::field<&R::width>("width"),
        wire::field<&R::height>("height"),
        wire::field<&R::anchorX>("anchorX"),
        wire::field<&R::anchorY>("anchorY"));
    return table;
}

// Rounds to a multiple of 1/64, halves away from zero.
double quantize(double value) { return std::round(value * 64) / 64; }

// NaN fails both comparisons and would pass through unchanged, so callers test for finite input
// first.
double limit(double value, double low, double high) {
    if (value <= low) return low;
    if (value > high) return high;
    return value;
}

bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

std::optional<FocusGeometry> FocusGeometry::make(const Rect& field, std::optional<Point> anchor,
                                                 const Rect& displayFrame, Size geometrySize) {
    // The anchor is left out of this test: a non-finite one is dropped further down and does not
    // cost the whole rectangle.
    if (!finite({field.origin.x, field.origin.y, field.size.width, field.size.height,
                 displayFrame.origin.x, displayFrame.origin.y, displayFrame.size.width,
                 displayFrame.size.height, geometrySize.width, geometrySize.height})) {
        return std::nullopt;
    }
    // The display's sides become divisors in the scales below, so zero has to be ruled out here.
    if (displayFrame.size.width <= 0 || displayFrame.size.height <= 0) return std::nullopt;
    const double targetWidth = geometrySize.width;
    const double targetHeight = geometrySize.height;
    if (targetWidth < 1 || targetWidth > 20000 || targetHeight < 1 || targetHeight > 20000) {
        return std::nullopt;
    }

    const Rect fieldRect = field.standardized();
    const Rect display = displayFrame.standardized();
    const double clipMinX = std::max(fieldRect.minX(), display.minX());
    const double clipMaxX = std::min(fieldRect.maxX(), display.maxX());
    const double clipMinY = std::max(fieldRect.minY(), display.minY());
    const double clipMaxY = std::min(fieldRect.maxY(), display.maxY());
    // A null intersection: the rectangles do not overlap (touching edges give a zero size,
    // which the one-point minimum refuses as well).
    if (clipMaxX < clipMinX || clipMaxY < clipMinY) return std::nullopt;
    if (clipMaxX - clipMinX < 1 || clipMaxY - clipMinY < 1) return std::nullopt;

    // With a display 1000 wide starting at 0 and a target width of 500, the scale is 0.5, and a
    // field from 100 to 300 gets the edges 50 and 150.
    const double scaleX = targetWidth / display.width();
    const double scaleY = targetHeight / display.height();
    // The edges are rounded, and the size is later taken as their difference, so position plus
    // size leads back to the rounded far edge.
    const double left = limit(quantize((clipMinX - display.minX()) * scaleX), 0, targetWidth);
    const double right = limit(quantize((clipMaxX - display.minX()) * scaleX), 0, targetWidth);
    const double top = limit(quantize((clipMinY - display.minY()) * scaleY), 0, targetHeight);
    const double bottom = limit(quantize((clipMaxY - display.minY()) * scaleY), 0, targetHeight);
    // A field that met the one-point minimum can still collapse: at scale 0.001, edges 0 and 1
    // both round to 0.
    if (!(left < right) || !(top < bottom)) return std::nullopt;

    FocusGeometry geometry;
    geometry.displayWidth = targetWidth;
    geometry.displayHeight = targetHeight;
    geometry.x = left;
    geometry.y = top;
    geometry.width = right - left;
    geometry.height = bottom - top;
    // Both coordinates must be finite, so the anchor is set as a pair or not at all, as validate()
    // demands.
    if (anchor && std::isfinite(anchor->x) && std::isfinite(anchor->y)) {
        double ax = limit(quantize((anchor->x - display.minX()) * scaleX), 0, targetWidth);
        double ay = limit(quantize((anchor->y - display.minY()) * scaleY), 0, targetHeight);
        // An anchor outside the field moves to the nearest edge: 180 against a field from 50 to
        // 150 becomes 150.
        geometry.anchorX = std::clamp(ax, left, right);
        geometry.anchorY = std::clamp(ay, top, bottom);
    }
    try {
        geometry.validate();
    } catch (const RemoteError&) {
        return std::nullopt;
    }
    return geometry;
}

void FocusGeometry::validate() const {
    using records::require;
    require(finite({displayWidth, displayHeight, x, y, width, height}));
    require((!anchorX || std::isfinite(*anchorX)) && (!anchorY || std::isfinite(*anchorY)));
    require(displayWidth >= 1 && displayWidth <= 20000 && displayHeight >= 1 && displayHeight <= 20000);
    require(x >= 0 && y >= 0 && width > 0 && height > 0);
    // Half a unit of slack is allowed: on a display 1000 wide, x 900 with width 100.5 passes and
    // width 101 fails.
    require(x + width <= displayWidth + 0.5 && y + height <= displayHeight + 0.5);
    if (!anchorY) {
        require(!anchorX);
        return;
    }
    require(anchorX.has_value());
    require(*anchorX >= x - 0.5 && *anchorX <= x + width + 0.5);
    require(*anchorY >= y - 0.5 && *anchorY <= y + height + 0.5);
}

void FocusGeometry::validateActionFields(std::string_view action,
                                         const std::optional<std::string>& textFocusProbe,
                                         std::optional<bool> textFocusEditable,
                                         std::optional<bool> textFocusGeometry,
                                         const std::optional<FocusGeometry>& textFocusRect) {
    using records::require;
    if (textFocusRect) {
        // Comparing the optional with true refuses an absent flag as well as a false one.
        require(action == "heartbeat" && textFocusProbe.has_value() && textFocusEditable == true);
        textFocusRect->validate();
    }
    if (textFocusGeometry) {
        // A present flag must be true; "no" is expressed by leaving it out.
        require(*textFocusGeometry && textFocusProbe.has_value());
        require(action == "click" || action == "double" || action == "text" || action == "key");
    } else if (textFocusProbe) {
        // A probe may accompany text or key input only with the geometry flag, which takes the
        // branch above.
        require(action != "text" && action != "key");
    }
}

Json FocusGeometry::toJson() const { return fields().encode(*this); }

FocusGeometry FocusGeometry::fromJson(const Json& json) {
    return fields().decode(json, "textFocusRect");
}

}  // namespace morlane
