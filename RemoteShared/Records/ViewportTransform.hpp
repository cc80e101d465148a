#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "Foundation/Defaults.hpp"
#include "RemoteShared/Records/Geometry.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// How the picture sits on the canvas at zoom 1.
enum class ViewportMode { fill, fit };

template <>
struct EnumWords<ViewportMode> {
    static constexpr std::array<std::string_view, 2> words{"fill", "fit"};
};

inline ViewportMode toggled(ViewportMode mode) { return mode == ViewportMode::fill ? ViewportMode::fit : ViewportMode::fill; }

struct ViewportInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    static ViewportInsets zero() { return {}; }
    bool operator==(const ViewportInsets&) const = default;
};

// The phone viewer's geometry: places the picture of a display (the source) on the viewer's area
// (the canvas), fitted or filled, zoomed and panned, and converts points between the two. Origins
// are top left. A plain value; the host carries it for the viewer but never uses it.
class ViewportTransform {
public:
    // The setting "QuillboxBaselineFillCrop" (off when absent), read once per process.
    static bool baselineFillCropSetting(const Defaults& defaults);

    ViewportTransform(Size sourceSize, Size canvasSize, ViewportMode mode = ViewportMode::fit, double zoom = 1,
                      Point offset = {}, ViewportInsets safeInsets = {}, bool baselineFillCrop = false);

    Size sourceSize() const { return sourceSize_; }
    Size canvasSize() const { return canvasSize_; }
    ViewportInsets safeInsets() const { return safeInsets_; }
    ViewportMode mode() const { return mode_; }
    double zoom() const { return zoom_; }
    Point offset() const { return offset_; }
    bool baselineFillCrop() const { return baselineFillCrop_; }

    Rect safeRect() const;
    double fitScale() const;
    double fillScale() const;
    double baselineScale() const;
    double scale() const;
    // Lowest and highest zoom.
    std::pair<double, double> zoomRange() const;
    Rect contentRect() const;
    bool isAtBaseline() const { return zoom_ == 1 && offset_ == Point{}; }
    Rect visibleSourceRect() const;
    bool isCropped() const;

    std::optional<Point> sourcePoint(Point view) const;
    Point viewPoint(Point source) const;

    void pan(Point delta);
    void setZoom(double zoom, Point anchor);
    void toggleZoom(Point anchor);
    void setMode(ViewportMode mode);
    void fit() { setMode(ViewportMode::fit); }
    void fill() { setMode(ViewportMode::fill); }
    bool settleZoom();
    void center(Point sourcePoint);
    bool reveal(Point sourcePoint, const Rect& visible, double margin);
    bool reveal(const Rect& sourceRect, const Rect& visible, double margin, bool transient);
    void resize(Size sourceSize, Size canvasSize);
    void resize(Size sourceSize, Size canvasSize, ViewportInsets safeInsets);
    void updateSafeInsets(ViewportInsets insets);

private:
    struct InsetReturn {
        ViewportInsets insets;
        Point offset;
        double zoom = 1;
        Point resultingOffset;
        double resultingZoom = 1;
        ViewportMode mode = ViewportMode::fit;
    };

    static Size sanitized(Size size);
    static ViewportInsets sanitized(ViewportInsets insets);
    double clampedZoom(double zoom) const;
    Point baselineOrigin() const;
    Point clampedOffset(Point proposed) const;
    Point clampedOffset(Point proposed, const Rect& bounds) const;
    Point anchoredOffset(Point source, Point view) const;
    Point safeCenter() const;
    bool scaleValid() const { return scale() > 0; }

    Size sourceSize_;
    Size canvasSize_;
    ViewportInsets safeInsets_;
    ViewportMode mode_ = ViewportMode::fit;
    double zoom_ = 1;
    bool baselineFillCrop_ = false;
    Point offset_;
    std::optional<InsetReturn> insetReturn_;
};

}  // namespace morlane
