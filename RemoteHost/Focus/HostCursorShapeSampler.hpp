#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Executor.hpp"
#include "Platform/Pointer/X11Pointer.hpp"
#include "RemoteShared/Records/Geometry.hpp"
#include "RemoteShared/Records/PointerSync.hpp"

namespace morlane {

// A cursor image reduced to a 64 x 64 mask and tone map, with its aspect and relative hot spot.
struct CursorFingerprint {
    static constexpr int kSide = 64;
    double aspect = 0;
    Point hotSpot;
    std::array<std::uint8_t, kSide * kSide> mask{};
    std::array<std::uint8_t, kSide * kSide> tone{};

    // Nothing when the image has no pixels or its size does not match its pixel count. The
    // image is resampled to 64 x 64 by averaging 4 x 4 sample points per pixel (deterministic).
    static std::optional<CursorFingerprint> make(const CursorImage& image);
    bool operator==(const CursorFingerprint&) const = default;
};

namespace CursorShapeClassifier {
struct Reference {
    PointerShape shape;
    CursorFingerprint fingerprint;
};
PointerShape classify(const CursorFingerprint& fingerprint, const std::vector<Reference>& references);
// The theme cursor names standing for each shape, in reference order.
struct NamedShape {
    const char* name;
    PointerShape shape;
};
const std::vector<NamedShape>& standardNames();
// The shape a cursor name stands for, when it is one of the standard names.
std::optional<PointerShape> shapeForName(const std::string& name);
// References from the theme: every standard name the theme provides.
std::vector<Reference> standardReferences(const std::function<std::optional<CursorImage>(const std::string&)>& load);
// The shape shown over an element with this role and subrole.
PointerShape shape(const std::optional<std::string>& role, const std::optional<std::string>& subrole);
}  // namespace CursorShapeClassifier

// Finds the current cursor's shape word. Lives on the main thread; the accessibility fallback
// runs on `accessibility` (one query at a time) and reports back through `main`. Owned by a
// shared_ptr (the look-up holds it weakly).
class HostCursorShapeSampler : public std::enable_shared_from_this<HostCursorShapeSampler> {
public:
    struct Sources {
        // The current cursor; nothing when none can be read.
        std::function<std::optional<CursorImage>()> currentCursor;
        // A cursor of the theme, by name.
        std::function<std::optional<CursorImage>(const std::string&)> themeCursor;
        // The role and subrole of the element at a global point (runs on `accessibility`).
        std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(Point)> roleAt;
        // Accessibility is reachable.
        std::function<bool()> trusted;
    };
    HostCursorShapeSampler(Sources sources, Executor& main, Executor& accessibility);

    // This desktop's sources: the current cursor and the theme through `pointer` (used on the
    // main thread), the element under a point through the accessibility bus (a connection of
    // the accessibility queue's own, the look-up bounded at 0.1 s), global points of `space`.
    static Sources desktopSources(std::shared_ptr<X11Pointer> pointer, PointSpace space = {});

    // The classified current cursor, or nothing when no cursor can be read.
    std::optional<PointerShape> actualSystemShape();
    // The current cursor's shape, falling back to the element under `location`.
    PointerShape currentShape(std::optional<Point> location, double now);
    void reset();
    bool usingFallback() const { return usingFallback_; }
    // Classifications made so far (the cache answers repeated asks for one cursor).
    std::uint64_t classifications() const { return classifications_; }

private:
    std::optional<PointerShape> systemShape();
    void refreshAccessibilityShape(Point location, double now);

    Sources sources_;
    Executor& main_;
    Executor& accessibility_;
    std::optional<std::vector<CursorShapeClassifier::Reference>> references_;
    struct Cached {
        std::uint64_t serial;
        int hotX, hotY;
        PointerShape shape;
    };
    std::optional<Cached> cache_;
    bool accessibilityInFlight_ = false;
    PointerShape accessibilityShape_ = PointerShape::arrow;
    std::optional<Point> lastAccessibilityPoint_;
    double lastAccessibilityAt_ = -std::numeric_limits<double>::infinity();
    bool usingFallback_ = false;
    std::uint64_t classifications_ = 0;
};

}  // namespace morlane
