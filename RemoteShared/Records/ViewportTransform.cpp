/*
 * Places a source picture on a canvas by a scale and an offset, and maps points both ways between
 * them. The scale is the mode's baseline scale times the zoom; the offset is measured from the
 * position that centres the scaled picture. The methods that change sizes, mode or zoom do so
 * first and derive the offset last, because its limits depend on the scale. A scale of 0 stands
 * for a geometry that cannot be drawn.
 */
#include "RemoteShared/Records/ViewportTransform.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

namespace morlane {

namespace {

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
// False for NaN too, since no comparison with NaN holds.
bool positive(double v) { return v > 0 && std::isfinite(v); }

// The intersection of two rectangles; nothing when it has no area.
std::optional<Rect> intersection(const Rect& a, const Rect& b) {
    const double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
    const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
    // Rectangles that merely touch give nothing; the negated form also turns away a NaN edge.
    if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace

bool ViewportTransform::baselineFillCropSetting(const Defaults& defaults) {
    // Later calls ignore their `defaults` argument. A stored value that is not a bool counts as
    // off.
    static const bool on = [&] {
        const auto value = defaults.value("QuillboxBaselineFillCrop");
        return value && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
    }();
    return on;
}

ViewportTransform::ViewportTransform(Size sourceSize, Size canvasSize, ViewportMode mode, double zoom, Point offset,
                                     ViewportInsets safeInsets, bool baselineFillCrop)
    : sourceSize_(sanitized(sourceSize)),
      canvasSize_(sanitized(canvasSize)),
      safeInsets_(sanitized(safeInsets)),
      mode_(mode),
      baselineFillCrop_(baselineFillCrop) {
    // The zoom limits need the sanitized sizes, insets and mode set above, and the offset limits
    // need the final zoom, so this order must stay.
    zoom_ = clampedZoom(zoom);
    offset_ = clampedOffset(finite(offset) ? offset : Point{});
}

// One unusable side discards both, which lets the scale functions test the width alone.
Size ViewportTransform::sanitized(Size size) {
    if (positive(size.width) && positive(size.height)) return size;
    return {};
}

ViewportInsets ViewportTransform::sanitized(ViewportInsets insets) {
    // Each side is judged on its own: a negative or non-finite one becomes 0 and the others stay.
    auto side = [](double v) { return std::isfinite(v) && v >= 0 ? v : 0.0; };
    return {side(insets.top), side(insets.left), side(insets.bottom), side(insets.right)};
}

Rect ViewportTransform::safeRect() const {
    const Rect inset(safeInsets_.left, safeInsets_.top, canvasSize_.width - safeInsets_.left - safeInsets_.right,
                     canvasSize_.height - safeInsets_.top - safeInsets_.bottom);
    // Insets that leave 1 point or less on either axis are ignored altogether: 150 left and 150
    // right on a canvas 300 wide give the whole canvas.
    if (inset.size.width > 1 && inset.size.height > 1) return inset;
    return Rect(0, 0, canvasSize_.width, canvasSize_.height);
}

double ViewportTransform::fitScale() const {
    const Rect safe = safeRect();
    if (!positive(sourceSize_.width) || !positive(safe.size.width) || !positive(safe.size.height)) return 0;
    // The smaller ratio shows the whole picture: a 1600 x 1000 source in a 400 x 800 safe area
    // gives min(0.25, 0.8) = 0.25.
    const double s = std::min(safe.size.width / sourceSize_.width, safe.size.height / sourceSize_.height);
    return positive(s) ? s : 0;
}

double ViewportTransform::fillScale() const {
    if (!positive(sourceSize_.width) || !positive(canvasSize_.width)) return 0;
    // The larger ratio leaves no bars, and the insets play no part: 1600 x 1000 on a 400 x 800
    // canvas gives max(0.25, 0.8) = 0.8.
    const double s = std::max(canvasSize_.width / sourceSize_.width, canvasSize_.height / sourceSize_.height);
    return positive(s) ? s : 0;
}

double ViewportTransform::baselineScale() const { return mode_ == ViewportMode::fit ? fitScale() : fillScale(); }

double ViewportTransform::scale() const {
    const double s = baselineScale() * zoom_;
    return positive(s) ? s : 0;
}

// Zoom is relative to the mode's baseline, yet both modes span the same scales, from fit to three
// times fill. With fit 0.25 and fill 0.8, fit mode allows zoom 1 to 9.6 and fill mode 0.3125 to 3,
// which is scale 0.25 to 2.4 either way.
std::pair<double, double> ViewportTransform::zoomRange() const {
    const double fit = fitScale(), fill = fillScale();
    if (!positive(baselineScale()) || !positive(fit)) return {1, 3};
    if (mode_ == ViewportMode::fit) return {1, std::max(3 * fill / fit, 3.0)};
    return {std::min(fit / fill, 1.0), 3};
}

double ViewportTransform::clampedZoom(double zoom) const {
    // A NaN would pass through std::clamp unchanged. Infinity also gives 1 here, not the highest
    // zoom.
    if (!std::isfinite(zoom)) return 1;
    const auto [low, high] = zoomRange();
    return std::clamp(zoom, low, high);
}

// Top left of the picture when centred at the current scale, zoom included. A new zoom moves this
// point, so an old offset then means a different place and has to be derived again.
Point ViewportTransform::baselineOrigin() const {
    const double s = scale();
    const Rect bounds = mode_ == ViewportMode::fit ? safeRect() : Rect(0, 0, canvasSize_.width, canvasSize_.height);
    return {bounds.origin.x + (bounds.size.width - sourceSize_.width * s) / 2,
            bounds.origin.y + (bounds.size.height - sourceSize_.height * s) / 2};
}

Rect ViewportTransform::contentRect() const {
    const double s = scale();
    const Point origin = baselineOrigin();
    return Rect(origin.x + offset_.x, origin.y + offset_.y, sourceSize_.width * s, sourceSize_.height * s);
}

Point ViewportTransform::clampedOffset(Point proposed) const { return clampedOffset(proposed, safeRect()); }

Point ViewportTransform::clampedOffset(Point proposed, const Rect& bounds) const {
    if (!scaleValid()) return {};
    const double s = scale();
    const Point base = baselineOrigin();
    auto axis = [](double baseline, double offset, double content, double low, double high) {
        double origin = baseline + offset;
        // Content that fits is centred and the proposed offset dropped; larger content must keep
        // covering the bounds. In bounds 0 to 400, content 300 wide starts at 50, and content 640
        // wide may start from -240 to 0.
        if (content <= (high - low) + 0.000001) origin = low + ((high - low) - content) / 2;
        else origin = std::clamp(origin, high - content, low);
        const double result = origin - baseline;
        // Rounding residue becomes an exact 0, because isAtBaseline() compares the offset exactly.
        return std::fabs(result) < 0.0000001 ? 0.0 : result;
    };
    return {axis(base.x, proposed.x, sourceSize_.width * s, bounds.minX(), bounds.maxX()),
            axis(base.y, proposed.y, sourceSize_.height * s, bounds.minY(), bounds.maxY())};
}

// Solves view = base + offset + source * scale for the offset. The clamping can still keep
// `source` from landing on `view` near the picture's edges.
Point ViewportTransform::anchoredOffset(Point source, Point view) const {
    const double s = scale();
    const Point base = baselineOrigin();
    return clampedOffset({view.x - base.x - source.x * s, view.y - base.y - source.y * s});
}

Point ViewportTransform::safeCenter() const {
    const Rect safe = safeRect();
    return {safe.midX(), safe.midY()};
}

// Clips against the whole canvas, so what lies under the insets counts as visible, then divides by
// the scale to get back to source units.
Rect ViewportTransform::visibleSourceRect() const {
    if (!scaleValid()) return {};
    const Rect content = contentRect();
    const auto visible = intersection(content, Rect(0, 0, canvasSize_.width, canvasSize_.height));
    if (!visible) return {};
    const double s = scale();
    return Rect((visible->origin.x - content.origin.x) / s, (visible->origin.y - content.origin.y) / s,
                visible->size.width / s, visible->size.height / s);
}

bool ViewportTransform::isCropped() const {
    if (!positive(sourceSize_.width)) return false;
    const Rect v = visibleSourceRect();
    if (!(v.size.width > 0) || !(v.size.height > 0)) return false;
    // Up to half a source point may be hidden before the picture counts as cropped, which absorbs
    // rounding.
    return v.size.width < sourceSize_.width - 0.5 || v.size.height < sourceSize_.height - 0.5;
}

std::optional<Point> ViewportTransform::sourcePoint(Point view) const {
    if (!finite(view) || !scaleValid()) return std::nullopt;
    if (view.x < 0 || view.y < 0 || view.x > canvasSize_.width || view.y > canvasSize_.height) return std::nullopt;
    const Rect content = contentRect();
    // Points on the bars beside the picture have no source point, even though they are on the
    // canvas.
    if (view.x < content.minX() || view.x > content.maxX() || view.y < content.minY() || view.y > content.maxY())
        return std::nullopt;
    // The division can round slightly past the picture's edge, hence the clamps.
    const double s = scale();
    return Point{std::clamp((view.x - content.origin.x) / s, 0.0, sourceSize_.width),
                 std::clamp((view.y - content.origin.y) / s, 0.0, sourceSize_.height)};
}

// The result may lie outside the canvas; reveal() needs that to measure how far to move.
Point ViewportTransform::viewPoint(Point source) const {
    if (!finite(source) || !scaleValid()) return {};
    const Rect content = contentRect();
    const Point p{content.origin.x + source.x * scale(), content.origin.y + source.y * scale()};
    return finite(p) ? p : Point{};
}

void ViewportTransform::pan(Point delta) {
    if (!finite(delta)) return;
    offset_ = clampedOffset({offset_.x + delta.x, offset_.y + delta.y});
}

void ViewportTransform::setZoom(double zoom, Point anchor) {
    // Must be read before zoom_ changes, since it uses the current scale. The same source point is
    // then put back under the anchor; an anchor off the picture only gets the old offset clamped
    // again.
    const auto source = sourcePoint(anchor);
    zoom_ = clampedZoom(zoom);
    offset_ = source ? anchoredOffset(*source, anchor) : clampedOffset(offset_);
}

void ViewportTransform::toggleZoom(Point anchor) {
    if (!finite(anchor) || !positive(baselineScale()) || !sourcePoint(anchor)) return;
    if (zoom_ <= 1.05) {
        // Doubles the scale, or goes to fill if that is larger. With fit 0.25 and fill 0.8 at zoom
        // 1 in fit mode, the target is max(0.5, 0.8) = 0.8, so the zoom becomes 3.2.
        const double target = std::max(2 * scale(), fillScale());
        setZoom(target / baselineScale(), anchor);
    } else {
        // Any larger zoom returns to fit, even when the mode was fill.
        setMode(ViewportMode::fit);
    }
}

// The old zoom factor would mean another size under the new baseline, so zoom and offset start
// over, and the saved inset state no longer applies.
void ViewportTransform::setMode(ViewportMode mode) {
    mode_ = mode;
    zoom_ = clampedZoom(1);
    offset_ = clampedOffset({});
    insetReturn_.reset();
}

// Snaps a scale near a baseline to that baseline. The result is true only when the mode changed.
bool ViewportTransform::settleZoom() {
    const double s = scale(), fit = fitScale(), fill = fillScale();
    if (!positive(s) || !positive(fit) || !positive(fill)) return false;
    if (mode_ == ViewportMode::fit) {
        // With fit and fill within 2 % of each other a switch would hardly show.
        if (fill <= 1.02 * fit) return false;
        const double ratio = s / fill;
        // With fill at 0.8, scales between 0.752 and 0.864 snap to fill mode.
        if (ratio > 0.94 && ratio < 1.08) {
            setMode(ViewportMode::fill);
            return true;
        }
        return false;
    }
    if (zoom_ >= 1) return false;
    // Below the fill baseline the nearer baseline wins: with fit 0.25 and fill 0.8 the middle is
    // 0.525, so 0.5 goes to fit and 0.6 back to fill.
    if (s < (fit + fill) / 2) {
        setMode(ViewportMode::fit);
        return true;
    }
    // The zoom changes here but the mode does not, hence false.
    setZoom(1, safeCenter());
    return false;
}

// A point off the picture moves to its nearest edge. The offset limits can still keep it from
// reaching the middle of the safe area.
void ViewportTransform::center(Point sourcePoint) {
    if (!finite(sourcePoint)) return;
    const Point p{std::clamp(sourcePoint.x, 0.0, sourceSize_.width), std::clamp(sourcePoint.y, 0.0, sourceSize_.height)};
    insetReturn_.reset();
    if (scaleValid()) offset_ = anchoredOffset(p, safeCenter());
}

bool ViewportTransform::reveal(Point p, const Rect& visible, double margin) {
    // A picture no larger than fitted is left where it is.
    if (!(scale() > 1.001 * fitScale()) || !finite(p) || p.x < 0 || p.y < 0 || p.x > sourceSize_.width ||
        p.y > sourceSize_.height || !std::isfinite(margin) || margin < 0)
        return false;
    const auto area = intersection(visible.standardized(), Rect(0, 0, canvasSize_.width, canvasSize_.height));
    if (!area) return false;
    // The cap of a quarter keeps at least half the area between the margins: height 40 with margin
    // 30 uses 10 and leaves 20.
    const double mx = std::min(margin, area->size.width / 4), my = std::min(margin, area->size.height / 4);
    const Point v = viewPoint(p);
    auto shift = [](double at, double low, double high) {
        const double d = at < low ? low - at : (at > high ? high - at : 0.0);
        return std::fabs(d) < 0.000001 ? 0.0 : d;
    };
    const double dx = shift(v.x, area->minX() + mx, area->maxX() - mx);
    const double dy = shift(v.y, area->minY() + my, area->maxY() - my);
    if (dx == 0 && dy == 0) return false;
    const Point before = offset_;
    // Limits come from the visible area, not the safe area, so the picture's edge can be brought
    // into the part that shows.
    offset_ = clampedOffset({offset_.x + dx, offset_.y + dy}, *area);
    // Clamping may undo the whole shift, so the offsets are compared, not the shift.
    return std::fabs(offset_.x - before.x) > 0.000001 || std::fabs(offset_.y - before.y) > 0.000001;
}

bool ViewportTransform::reveal(const Rect& sourceRect, const Rect& visible, double margin, bool transient) {
    if (!scaleValid() || !std::isfinite(margin) || margin < 0 || !finite(sourceRect.origin) ||
        !std::isfinite(sourceRect.size.width) || !std::isfinite(sourceRect.size.height))
        return false;
    const auto cut = intersection(sourceRect.standardized(), Rect(0, 0, sourceSize_.width, sourceSize_.height));
    const auto area = intersection(visible.standardized(), Rect(0, 0, canvasSize_.width, canvasSize_.height));
    if (!cut || !area) return false;
    const double mx = std::min(margin, area->size.width / 4), my = std::min(margin, area->size.height / 4);
    const Rect inner(area->minX() + mx, area->minY() + my, area->size.width - 2 * mx, area->size.height - 2 * my);
    const double s = scale();
    const Rect content = contentRect();
    const Rect view(content.origin.x + cut->minX() * s, content.origin.y + cut->minY() * s, cut->size.width * s,
                    cut->size.height * s);
    auto shift = [](double start, double length, double low, double span) {
        double d = 0;
        // A rectangle longer than the span is aligned at its start; otherwise the move is the
        // shortest one. For a span of 100 from 20, start 90 with length 50 shifts by -20, and with
        // length 150 by -70.
        if (start < low || length > span) d = low - start;
        else if (start + length > low + span) d = low + span - (start + length);
        return std::fabs(d) <= 0.000001 ? 0.0 : d;
    };
    const double dx = shift(view.minX(), view.size.width, inner.minX(), inner.size.width);
    const double dy = shift(view.minY(), view.size.height, inner.minY(), inner.size.height);
    if (dx == 0 && dy == 0) return false;
    const Point before = offset_;
    offset_ = clampedOffset({offset_.x + dx, offset_.y + dy}, *area);
    const bool changed = std::fabs(offset_.x - before.x) > 0.000001 || std::fabs(offset_.y - before.y) > 0.000001;
    // Carries a transient move into the saved inset state, so updateSafeInsets() still recognises
    // the view and can restore the earlier one. If something else moved the view before, `before`
    // does not match and the state stays as it is.
    if (transient && changed && insetReturn_ && insetReturn_->resultingOffset == before &&
        insetReturn_->resultingZoom == zoom_)
        insetReturn_->resultingOffset = offset_;
    return changed;
}

void ViewportTransform::resize(Size sourceSize, Size canvasSize) { resize(sourceSize, canvasSize, safeInsets_); }

void ViewportTransform::resize(Size sourceSize, Size canvasSize, ViewportInsets safeInsets) {
    // This and the focus describe the old geometry, so both are taken before the sizes change.
    const bool wasBaseline = isAtBaseline();
    std::optional<Point> focus;
    if (const auto p = sourcePoint(safeCenter()); p && positive(sourceSize_.width))
        focus = Point{p->x / sourceSize_.width, p->y / sourceSize_.height};
    sourceSize_ = sanitized(sourceSize);
    canvasSize_ = sanitized(canvasSize);
    safeInsets_ = sanitized(safeInsets);
    insetReturn_.reset();
    zoom_ = clampedZoom(zoom_);
    if (!wasBaseline && focus && scaleValid())
        offset_ = anchoredOffset({focus->x * sourceSize_.width, focus->y * sourceSize_.height}, safeCenter());
    else
        offset_ = clampedOffset({});
}

void ViewportTransform::updateSafeInsets(ViewportInsets insets) {
    insets = sanitized(insets);
    if (insets == safeInsets_) return;
    // Going back to the previous insets restores the exact old zoom and offset, provided nothing
    // else has changed the view. Anchoring a second time could not promise that, since clamping
    // may have shifted the view.
    if (insetReturn_ && insetReturn_->insets == insets && insetReturn_->mode == mode_ &&
        insetReturn_->resultingOffset == offset_ && insetReturn_->resultingZoom == zoom_) {
        // A copy, because reset() destroys the stored value before its zoom and offset are used.
        const InsetReturn back = *insetReturn_;
        safeInsets_ = insets;
        insetReturn_.reset();
        zoom_ = clampedZoom(back.zoom);
        offset_ = clampedOffset(back.offset);
        return;
    }
    const ViewportInsets oldInsets = safeInsets_;
    const Point oldOffset = offset_;
    const double oldZoom = zoom_;
    // Taken under the old insets, because the safe centre moves with them.
    const auto focus = sourcePoint(safeCenter());
    safeInsets_ = insets;
    zoom_ = clampedZoom(zoom_);
    if ((mode_ == ViewportMode::fit && zoom_ == 1) || !focus || !scaleValid()) offset_ = clampedOffset({});
    else offset_ = anchoredOffset(*focus, safeCenter());
    // Holds the view before and after this change; the next call compares the second with the
    // current view.
    insetReturn_ = InsetReturn{oldInsets, oldOffset, oldZoom, offset_, zoom_, mode_};
}

}  // namespace morlane
