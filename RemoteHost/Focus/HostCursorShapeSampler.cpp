/*
 * Works out the pointer shape from the cursor's pixels, then from its theme name, and from the
 * accessible element under the pointer when no cursor can be read. systemShape fingerprints a
 * changed cursor, classifies it against references loaded once from the theme and caches the
 * result. Without a cursor, currentShape returns the last accessibility answer and at most starts
 * a look-up whose result serves a later call, so it never waits for one. The look-up runs on the
 * accessibility executor but posts its result to main, where all the sampler's state is changed;
 * that is why there is no lock.
 */
#include "RemoteHost/Focus/HostCursorShapeSampler.hpp"

#include <algorithm>
#include <cmath>

#include "Foundation/Clock.hpp"
#include "Platform/Accessibility/AtspiAccessibility.hpp"
#include "RemoteHost/Focus/HostAXBroker.hpp"

namespace morlane {

namespace {
constexpr int kSamples = 4;  // per axis, per target pixel
// Largest difference in width divided by height: 24 x 24 (1.0) and 24 x 26 (0.92) are too far
// apart to match.
constexpr double kAspectTolerance = 0.06;
// A fraction of the image's size, so about 1.2 pixels on a 24 pixel cursor.
constexpr double kHotSpotTolerance = 0.05;
// Out of 64 x 64 = 4096 cells, so up to one in sixteen may differ.
constexpr int kMaxMaskDifference = 256;
constexpr int kCandidateSpread = 48;
constexpr double kAccessibilityInterval = 0.15;
constexpr double kAccessibilityTimeout = 0.1;
}  // namespace

std::optional<CursorFingerprint> CursorFingerprint::make(const CursorImage& image) {
    // The sides are widened before they are multiplied, so a huge size cannot overflow int and
    // pass the check. The pixel reads below rely on this match.
    if (image.width <= 0 || image.height <= 0 ||
        image.argb.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
        return std::nullopt;
    }
    CursorFingerprint f;
    const double w = image.width;
    const double h = image.height;
    for (int ty = 0; ty < kSide; ++ty) {
        for (int tx = 0; tx < kSide; ++tx) {
            std::uint32_t sum[4] = {0, 0, 0, 0};  // a, r, g, b (premultiplied)
            for (int sy = 0; sy < kSamples; ++sy) {
                // Samples sit at the centres of quarter steps. With a height of 24, target row 10
                // samples source row 3 three times and row 4 once. The min keeps rounding from
                // stepping past the last row.
                const int y = std::min(image.height - 1,
                                       static_cast<int>((ty + (sy + 0.5) / kSamples) * h / kSide));
                for (int sx = 0; sx < kSamples; ++sx) {
                    const int x = std::min(image.width - 1,
                                           static_cast<int>((tx + (sx + 0.5) / kSamples) * w / kSide));
                    const std::uint32_t p = image.argb[static_cast<std::size_t>(y) * image.width + x];
                    sum[0] += p >> 24;
                    sum[1] += (p >> 16) & 0xff;
                    sum[2] += (p >> 8) & 0xff;
                    sum[3] += p & 0xff;
                }
            }
            constexpr std::uint32_t n = kSamples * kSamples;
            // Adding half of n rounds to the nearest integer: a sum of 2040 gives 128 and counts
            // as opaque, 2039 gives 127 and does not. Skipped cells keep mask and tone 0, and the
            // division by a below never meets zero.
            const std::uint32_t a = (sum[0] + n / 2) / n;
            if (a < 128) continue;
            const double r = (sum[1] + n / 2) / n;
            const double g = (sum[2] + n / 2) / n;
            const double b = (sum[3] + n / 2) / n;
            // The colours are premultiplied, so dividing by alpha restores the real brightness:
            // half-transparent white (128 in all four channels) still gives 1.0.
            const double brightness = (0.2126 * r + 0.7152 * g + 0.0722 * b) / a;
            const std::size_t i = static_cast<std::size_t>(ty) * kSide + tx;
            f.mask[i] = 1;
            // Three coarse levels, dark, middle and light: black gives 0, a grey of 128 at full
            // alpha (0.50) gives 1 and white gives 2.
            f.tone[i] = brightness < 0.35 ? 0 : (brightness < 0.8 ? 1 : 2);
        }
    }
    f.aspect = w / h;
    // Relative, so one cursor drawn at two sizes compares equal: 12 of 24 and 24 of 48 are both
    // 0.5.
    f.hotSpot = {image.hotX / w, image.hotY / h};
    return f;
}

namespace CursorShapeClassifier {

// Outline decides first and tone second. With candidates of mask 10 tone 200, mask 40 tone 5 and
// mask 70 tone 0, the limit is 10 + 48 = 58, so the third drops out and the second wins on tone.
PointerShape classify(const CursorFingerprint& fingerprint, const std::vector<Reference>& references) {
    struct Candidate {
        std::size_t index;
        int mask;
        int tone;
    };
    std::vector<Candidate> candidates;
    for (std::size_t r = 0; r < references.size(); ++r) {
        const auto& ref = references[r].fingerprint;
        if (std::abs(ref.aspect - fingerprint.aspect) > kAspectTolerance ||
            std::abs(ref.hotSpot.x - fingerprint.hotSpot.x) > kHotSpotTolerance ||
            std::abs(ref.hotSpot.y - fingerprint.hotSpot.y) > kHotSpotTolerance) {
            continue;
        }
        int mask = 0;
        int tone = 0;
        for (std::size_t i = 0; i < fingerprint.mask.size(); ++i) {
            // A cell counts once: as a mask difference when only one image covers it, as a tone
            // difference when both do.
            if (ref.mask[i] != fingerprint.mask[i]) {
                ++mask;
            } else if (ref.mask[i] && ref.tone[i] != fingerprint.tone[i]) {
                ++tone;
            }
        }
        if (mask <= kMaxMaskDifference) candidates.push_back({r, mask, tone});
    }
    if (candidates.empty()) return PointerShape::unknown;
    int smallest = candidates.front().mask;
    for (const auto& c : candidates) smallest = std::min(smallest, c.mask);
    // Never null after the loop, because the candidate with the smallest mask difference always
    // passes the limit.
    const Candidate* best = nullptr;
    for (const auto& c : candidates) {
        if (c.mask > smallest + kCandidateSpread) continue;
        // On a full tie the earlier reference stays, so the order of standardNames matters.
        if (!best || c.tone < best->tone || (c.tone == best->tone && c.mask < best->mask)) best = &c;
    }
    return references[best->index].shape;
}

// Serves both the pixel references and the look-up by name, so a new entry affects both. Each name
// the theme can load becomes a reference of its own, even when several share a shape.
const std::vector<NamedShape>& standardNames() {
    using S = PointerShape;
    // One or more names of the freedesktop cursor set (and their X core font aliases) per shape.
    static const std::vector<NamedShape> names = {
        {"left_ptr", S::arrow},
        {"default", S::arrow},
        {"xterm", S::iBeam},
        {"text", S::iBeam},
        {"vertical-text", S::iBeamVertical},
        {"hand2", S::pointingHand},
        {"pointer", S::pointingHand},
        {"openhand", S::openHand},
        {"grab", S::openHand},
        {"closedhand", S::closedHand},
        {"grabbing", S::closedHand},
        {"crosshair", S::crosshair},
        {"cross", S::crosshair},
        {"not-allowed", S::notAllowed},
        {"crossed_circle", S::notAllowed},
        {"context-menu", S::contextualMenu},
        {"copy", S::dragCopy},
        {"dnd-copy", S::dragCopy},
        {"alias", S::dragLink},
        {"dnd-link", S::dragLink},
        {"pirate", S::disappearingItem},
        {"zoom-in", S::zoomIn},
        {"zoom-out", S::zoomOut},
        {"sb_h_double_arrow", S::resizeLeftRight},
        {"col-resize", S::resizeLeftRight},
        {"ew-resize", S::resizeLeftRight},
        {"left_side", S::resizeLeftRight},
        {"right_side", S::resizeLeftRight},
        {"sb_v_double_arrow", S::resizeUpDown},
        {"row-resize", S::resizeUpDown},
        {"ns-resize", S::resizeUpDown},
        {"top_side", S::resizeUpDown},
        {"bottom_side", S::resizeUpDown},
        {"top_left_corner", S::resizeNorthWestSouthEast},
        {"bottom_right_corner", S::resizeNorthWestSouthEast},
        {"nwse-resize", S::resizeNorthWestSouthEast},
        {"top_right_corner", S::resizeNorthEastSouthWest},
        {"bottom_left_corner", S::resizeNorthEastSouthWest},
        {"nesw-resize", S::resizeNorthEastSouthWest},
    };
    return names;
}

std::optional<PointerShape> shapeForName(const std::string& name) {
    for (const auto& n : standardNames()) {
        if (name == n.name) return n.shape;
    }
    return std::nullopt;
}

std::vector<Reference> standardReferences(const std::function<std::optional<CursorImage>(const std::string&)>& load) {
    std::vector<Reference> references;
    for (const auto& n : standardNames()) {
        auto image = load(n.name);
        // A theme may lack some names. If none load, the list is empty and classify answers
        // unknown.
        if (!image) continue;
        if (auto f = CursorFingerprint::make(*image)) references.push_back({n.shape, std::move(*f)});
    }
    return references;
}

// The role is tested before the subrole, so an AXLink with subrole AXSearchField gives the
// pointing hand. An absent value equals no string, and with both absent the result is the arrow.
PointerShape shape(const std::optional<std::string>& role, const std::optional<std::string>& subrole) {
    if (role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox") return PointerShape::iBeam;
    if (role == "AXLink") return PointerShape::pointingHand;
    if (role == "AXSplitter") return PointerShape::resizeLeftRight;
    if (subrole == "AXSearchField" || subrole == "AXSecureTextField") return PointerShape::iBeam;
    return PointerShape::arrow;
}

}  // namespace CursorShapeClassifier

HostCursorShapeSampler::Sources HostCursorShapeSampler::desktopSources(std::shared_ptr<X11Pointer> pointer,
                                                                      PointSpace space) {
    // trusted is left empty, which refreshAccessibilityShape takes as permission to ask.
    Sources sources;
    sources.currentCursor = [pointer] { return pointer->currentCursor(); };
    sources.themeCursor = [pointer](const std::string& name) { return pointer->themeCursor(name); };
    sources.roleAt = [space](Point location) -> std::pair<std::optional<std::string>, std::optional<std::string>> {
        thread_local std::unique_ptr<AtspiAccessibility> accessibility;
        // The connection is kept for the thread's later look-ups; a failed attempt is repeated on
        // the next one.
        if (!accessibility) accessibility = AtspiAccessibility::connect(kAccessibilityTimeout, space);
        if (!accessibility) return {};
        // The whole look-up, not each call, is bounded.
        HostAXBudget budget(kAccessibilityTimeout, [] { return Clock::system().uptimeSeconds(); });
        // The hit test and both attribute reads draw on the same budget, so a slow hit test leaves
        // less for the others.
        const AXTimeoutSource timeout = [&budget] { return budget.nextCallTimeout(); };
        const auto hit = accessibility->elementAtPosition(location.x, location.y, timeout).value;
        if (!hit) return {};
        return {accessibility->stringAttribute(*hit, "AXRole", timeout).value,
                accessibility->stringAttribute(*hit, "AXSubrole", timeout).value};
    };
    return sources;
}

HostCursorShapeSampler::HostCursorShapeSampler(Sources sources, Executor& main, Executor& accessibility)
    : sources_(std::move(sources)), main_(main), accessibility_(accessibility) {}

// Empty only when no cursor can be read. A cursor that matches nothing gives unknown, which is a
// value and so does not start the accessibility fallback.
std::optional<PointerShape> HostCursorShapeSampler::systemShape() {
    auto cursor = sources_.currentCursor ? sources_.currentCursor() : std::nullopt;
    if (!cursor) return std::nullopt;
    if (cache_ && cache_->serial == cursor->serial && cache_->hotX == cursor->hotX && cache_->hotY == cursor->hotY) {
        return cache_->shape;
    }
    ++classifications_;
    PointerShape found = PointerShape::unknown;
    if (auto f = CursorFingerprint::make(*cursor)) {
        // Built at the first need and kept, even when empty, since loading every theme cursor
        // again for each change would be costly.
        if (!references_) {
            references_ = sources_.themeCursor ? CursorShapeClassifier::standardReferences(sources_.themeCursor)
                                               : std::vector<CursorShapeClassifier::Reference>{};
        }
        found = CursorShapeClassifier::classify(*f, *references_);
    }
    // A themed cursor carries its name: it decides when the pixels match no reference (another
    // theme than the references', or a size whose drawing differs).
    if (found == PointerShape::unknown) found = CursorShapeClassifier::shapeForName(cursor->name).value_or(found);
    // An unknown result is cached too, so an unrecognised cursor is not classified again on each
    // call.
    cache_ = Cached{cursor->serial, cursor->hotX, cursor->hotY, found};
    return found;
}

std::optional<PointerShape> HostCursorShapeSampler::actualSystemShape() { return systemShape(); }

PointerShape HostCursorShapeSampler::currentShape(std::optional<Point> location, double now) {
    if (auto s = systemShape()) {
        usingFallback_ = false;
        return *s;
    }
    usingFallback_ = true;
    // Without a location no look-up starts and the last known shape stands, the arrow at first.
    if (location) refreshAccessibilityShape(*location, now);
    return accessibilityShape_;
}

void HostCursorShapeSampler::refreshAccessibilityShape(Point location, double now) {
    // Holds look-ups to one at a time, 0.15 s apart and only for a new point: after one at 1.00, a
    // call at 1.10 is dropped, while one at 1.16 passes if the pointer has moved.
    if (accessibilityInFlight_ || !sources_.roleAt || (sources_.trusted && !sources_.trusted()) ||
        now - lastAccessibilityAt_ < kAccessibilityInterval || lastAccessibilityPoint_ == location) {
        return;
    }
    // Set before posting, so calls made while the look-up is queued or running are turned away;
    // the reply on main clears it.
    accessibilityInFlight_ = true;
    lastAccessibilityAt_ = now;
    lastAccessibilityPoint_ = location;
    // Takes a copy of roleAt and a weak pointer, so the sampler may be destroyed during the
    // look-up. The main executor is held by reference and must outlive it.
    accessibility_.post([weak = weak_from_this(), roleAt = sources_.roleAt, location, &main = main_] {
        const auto [role, subrole] = roleAt(location);
        const PointerShape found = CursorShapeClassifier::shape(role, subrole);
        main.post([weak, found] {
            if (auto self = weak.lock()) {
                self->accessibilityInFlight_ = false;
                self->accessibilityShape_ = found;
            }
        });
    });
}

// The references and the classification count survive. The in-flight flag is left alone because
// the pending look-up clears it itself.
void HostCursorShapeSampler::reset() {
    cache_.reset();
    accessibilityShape_ = PointerShape::arrow;
    lastAccessibilityPoint_.reset();
    // Minus infinity makes the elapsed time infinite, so the next look-up need not wait out the
    // interval.
    lastAccessibilityAt_ = -std::numeric_limits<double>::infinity();
    usingFallback_ = false;
}

}  // namespace morlane
