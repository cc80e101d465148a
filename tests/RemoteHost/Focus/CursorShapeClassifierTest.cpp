/*
 * Follows a cursor image on its way to a PointerShape. A fingerprint reduces the image to a mask,
 * tones, aspect and hot spot, and the classifier compares that with reference fingerprints. The
 * sampler joins the two, keeps the result for a cursor serial, and turns to the role of the
 * element under the pointer when there is no cursor image. Its sources are lambdas over fixture
 * fields and both its executors are the same manual one, so a role query finishes when the test
 * runs the queue.
 */
#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Focus/HostCursorShapeSampler.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// A cursor drawn as opaque pixels where `inside(x, y)` holds, of one colour.
CursorImage drawn(int w, int h, int hotX, int hotY, const std::function<bool(int, int)>& inside,
                  std::uint32_t colour = 0xff000000) {
    // Starts fully transparent. Pixels are stored row by row, so (x, y) is at y * w + x.
    CursorImage image{0, "", w, h, hotX, hotY, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h, 0)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (inside(x, y)) image.argb[static_cast<std::size_t>(y) * w + x] = colour;
    return image;
}

// A failure is recorded and an empty fingerprint returned, so the rest of the test still runs.
CursorFingerprint fingerprint(const CursorImage& image) {
    auto f = CursorFingerprint::make(image);
    EXPECT_TRUE(f);
    return f.value_or(CursorFingerprint{});
}

// A fingerprint with `n` mask pixels flipped relative to `base` (from the first pixel on).
CursorFingerprint flipped(CursorFingerprint base, int n) {
    // Toggling gives exactly n differences from the base whatever its mask holds, as long as n is
    // no larger than the mask.
    for (int i = 0; i < n; ++i) base.mask[static_cast<std::size_t>(i)] ^= 1;
    return base;
}

TEST(CursorFingerprintTest, MaskToneAspectAndHotSpot) {
    // Left half black, right half white (premultiplied), bottom rows half transparent.
    const auto image = drawn(32, 32, 8, 16, [](int, int y) { return y < 24; });
    auto img = image;
    for (int y = 0; y < 24; ++y)
        for (int x = 16; x < 32; ++x) img.argb[static_cast<std::size_t>(y) * 32 + x] = 0xffffffff;
    for (int y = 24; y < 32; ++y)
        for (int x = 0; x < 32; ++x) img.argb[static_cast<std::size_t>(y) * 32 + x] = 0x7f7f7f7f;
    // The 32 x 32 image is scaled to a 64 x 64 grid stored in rows: index 63 is the top right
    // corner and 63 * 64 the bottom left. The hot spot becomes a fraction of the size, 8/32 = 0.25
    // and 16/32 = 0.5.
    const auto f = fingerprint(img);
    EXPECT_DOUBLE_EQ(f.aspect, 1.0);
    EXPECT_DOUBLE_EQ(f.hotSpot.x, 0.25);
    EXPECT_DOUBLE_EQ(f.hotSpot.y, 0.5);
    EXPECT_EQ(f.mask[0], 1);
    EXPECT_EQ(f.tone[0], 0);                  // dark
    EXPECT_EQ(f.tone[63], 2);                 // light
    EXPECT_EQ(f.mask[63 * 64], 0);            // alpha 127: out of the mask
    EXPECT_EQ(f.tone[63 * 64], 0);
    // Grey of brightness 0.5 is the middle tone.
    const auto grey = fingerprint(drawn(8, 8, 0, 0, [](int, int) { return true; }, 0xff808080));
    EXPECT_EQ(grey.tone[0], 1);
}

TEST(CursorFingerprintTest, ImagesWithoutPixelsFail) {
    EXPECT_FALSE(CursorFingerprint::make(CursorImage{}));
    // 15 pixels for a 4 x 4 image: the count has to match the size, or indexing by row would run
    // past the end.
    CursorImage mismatched{0, "", 4, 4, 0, 0, std::vector<std::uint32_t>(15, 0)};
    EXPECT_FALSE(CursorFingerprint::make(mismatched));
}

TEST(CursorShapeClassifierTest, Matching) {
    using S = PointerShape;
    // A black triangle with its hot spot in the corner. The cases below change one property of it
    // at a time where they can, so that a result has a single cause.
    const auto base = fingerprint(drawn(32, 32, 0, 0, [](int x, int y) { return x <= y; }));
    // The same mask with light tones in place of dark ones, which is as far apart as the tones can
    // get without touching the mask.
    auto lighter = base;
    for (std::size_t i = 0; i < lighter.tone.size(); ++i)
        if (lighter.mask[i]) lighter.tone[i] = 2;
    auto wide = base;
    // The pixels are unchanged, so the aspect alone has to rule out the match. The shifted hot
    // spot below works the same way.
    wide.aspect = base.aspect + 0.07;
    auto shifted = base;
    shifted.hotSpot.x += 0.051;

    // The limit of 256 differing mask pixels is inclusive. Among the references that pass, those
    // close to the best mask difference stay candidates: 70 against 10 is too far, 40 against 5 is
    // not. In "tone decides", zoomOut therefore wins with 40 mask differences, because its tones
    // equal those of the probe while zoomIn's are all light.
    struct Case {
        const char* name;
        CursorFingerprint probe;
        std::vector<CursorShapeClassifier::Reference> refs;
        S expected;
    } cases[] = {
        {"exact", base, {{S::iBeam, base}}, S::iBeam},
        {"256 mask pixels apart", flipped(base, 256), {{S::iBeam, base}}, S::iBeam},
        {"257 apart", flipped(base, 257), {{S::iBeam, base}}, S::unknown},
        {"aspect 0.07 apart", wide, {{S::iBeam, base}}, S::unknown},
        {"hot spot 0.051 apart", shifted, {{S::iBeam, base}}, S::unknown},
        {"no references", base, {}, S::unknown},
        // 10 and 70 apart: only the first stays a candidate, whatever the tones.
        {"spread", base, {{S::arrow, flipped(lighter, 70)}, {S::crosshair, flipped(lighter, 10)}}, S::crosshair},
        // Within the spread, the smaller tone difference wins over the smaller mask difference.
        {"tone decides", base, {{S::zoomIn, flipped(lighter, 5)}, {S::zoomOut, flipped(base, 40)}}, S::zoomOut},
        // Equal differences: the earlier reference.
        {"tie", base, {{S::arrow, base}, {S::pointingHand, base}}, S::arrow},
    };
    for (const auto& c : cases) EXPECT_EQ(CursorShapeClassifier::classify(c.probe, c.refs), c.expected) << c.name;
}

TEST(CursorShapeClassifierTest, RoleMap) {
    using S = PointerShape;
    // A text subrole decides even when the role is a plain group. Roles without an entry, and no
    // role at all, give the arrow and not "unknown".
    struct Case {
        std::optional<std::string> role, subrole;
        S expected;
    } cases[] = {
        {"AXTextField", std::nullopt, S::iBeam},       {"AXTextArea", std::nullopt, S::iBeam},
        {"AXComboBox", std::nullopt, S::iBeam},        {"AXLink", std::nullopt, S::pointingHand},
        {"AXSplitter", std::nullopt, S::resizeLeftRight}, {"AXGroup", "AXSearchField", S::iBeam},
        {"AXGroup", "AXSecureTextField", S::iBeam},    {"AXButton", std::nullopt, S::arrow},
        {std::nullopt, std::nullopt, S::arrow},
    };
    for (const auto& c : cases) EXPECT_EQ(CursorShapeClassifier::shape(c.role, c.subrole), c.expected);
}

// The lambdas read these fields when they are called, so a test can change the cursor, the role or
// the trust between two calls. The sampler is declared last: the fields exist before it is built
// and are destroyed after it.
struct SamplerFixture : ::testing::Test {
    ManualExecutor main;
    std::optional<CursorImage> cursor;
    int roleQueries = 0;
    std::optional<std::string> roleAnswer = "AXTextField";
    bool trusted = true;
    std::shared_ptr<HostCursorShapeSampler> sampler = std::make_shared<HostCursorShapeSampler>(
        HostCursorShapeSampler::Sources{
            [this] { return cursor; },
            [](const std::string& name) -> std::optional<CursorImage> {
                // These two names are the only ones that yield a reference, a vertical bar with a
                // centred hot spot and a triangle with its hot spot in the corner. A cursor that
                // resembles neither stays unmatched.
                if (name == "xterm") return drawn(16, 16, 8, 8, [](int x, int) { return x == 8; });
                if (name == "left_ptr") return drawn(16, 16, 0, 0, [](int x, int y) { return x <= y; });
                return std::nullopt;
            },
            [this](Point) -> std::pair<std::optional<std::string>, std::optional<std::string>> {
                ++roleQueries;
                return {roleAnswer, std::nullopt};
            },
            [this] { return trusted; }},
        main, main);
};

TEST_F(SamplerFixture, ClassifiesOncePerCursorSerialAndNamesDecideUnknownPixels) {
    cursor = drawn(16, 16, 8, 8, [](int x, int) { return x == 8; });
    // The serial is the cache key: two calls with serial 5 make one classification.
    cursor->serial = 5;
    EXPECT_EQ(sampler->actualSystemShape(), PointerShape::iBeam);
    EXPECT_EQ(sampler->actualSystemShape(), PointerShape::iBeam);
    EXPECT_EQ(sampler->classifications(), 1u);
    cursor->serial = 6;  // a new cursor with the same pixels is classified again
    EXPECT_EQ(sampler->currentShape(Point{1, 1}, 0), PointerShape::iBeam);
    EXPECT_EQ(sampler->classifications(), 2u);
    EXPECT_FALSE(sampler->usingFallback());
    // Pixels no reference matches: the cursor's name decides, else "unknown".
    cursor = drawn(16, 16, 15, 0, [](int x, int y) { return x + y == 15; });
    // A diagonal with its hot spot at the top right, 15/16 across, far from the hot spots of both
    // references.
    cursor->serial = 7;
    EXPECT_EQ(sampler->actualSystemShape(), PointerShape::unknown);
    // The new serial makes the sampler look at the cursor again, now with a name. The pixels still
    // match nothing, so the name gives the shape.
    cursor->serial = 8;
    cursor->name = "sb_h_double_arrow";
    EXPECT_EQ(sampler->actualSystemShape(), PointerShape::resizeLeftRight);
}

TEST_F(SamplerFixture, FallbackAsksTheElementUnderThePointerAtMostEvery150ms) {
    // The fixture starts without a cursor image, which is what sends currentShape to the fallback.
    EXPECT_FALSE(sampler->actualSystemShape());
    // This call only queues the role query. Its answer is there after the queue has run, so the
    // first result is the default arrow.
    EXPECT_EQ(sampler->currentShape(Point{10, 10}, 100.0), PointerShape::arrow);  // initial answer
    EXPECT_TRUE(sampler->usingFallback());
    main.runUntilIdle();
    EXPECT_EQ(sampler->currentShape(Point{10, 10}, 100.5), PointerShape::iBeam);
    EXPECT_EQ(roleQueries, 1);  // same location: no new query
    roleAnswer = "AXButton";
    // A new location, 0.6 s after the query at 100.0, so both conditions for another query hold.
    sampler->currentShape(Point{20, 10}, 100.6);
    main.runUntilIdle();
    EXPECT_EQ(roleQueries, 2);
    sampler->currentShape(Point{30, 10}, 100.7);  // under 0.15 s since the last query
    main.runUntilIdle();
    // Still 0.14 s after the query at 100.6, so the pointer has moved but no query is made. The
    // arrow comes from the AXButton answer.
    EXPECT_EQ(sampler->currentShape(Point{30, 10}, 100.74), PointerShape::arrow);
    EXPECT_EQ(roleQueries, 2);
    // Without accessibility the answer stays as it was ("arrow" after a reset).
    sampler->reset();
    // The location is new and the last query long past, so the missing trust alone stops this one.
    // A query would have turned the AXLink answer into a pointing hand.
    trusted = false;
    roleAnswer = "AXLink";
    sampler->currentShape(Point{40, 10}, 200.0);
    main.runUntilIdle();
    EXPECT_EQ(sampler->currentShape(Point{40, 10}, 200.1), PointerShape::arrow);
    EXPECT_EQ(roleQueries, 2);
}

}  // namespace
}  // namespace morlane
