/*
 * Runs table-driven and single checks over the pointer, pencil, click and text-field records that
 * travel as JSON. A typical table row takes a valid record, changes a field or two and states
 * whether validate() should accept the result; throwsInvalidMessage turns the thrown error into
 * that verdict. The JSON tests pin key order, omitted optional fields and decode errors, which
 * arise in fromJson before validate() is reached. The geometry tests also follow coordinates
 * through clipping, shifting, scaling and rounding to 1/64 point. Apart from HostPointerLocator's
 * probe timing, the checks need no particular call order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "RecordsTestSupport.hpp"
#include "RemoteShared/Records/FocusGeometry.hpp"
#include "RemoteShared/Records/NativeInteraction.hpp"
#include "RemoteShared/Records/PencilFrame.hpp"
#include "RemoteShared/Records/PhonePointerRecords.hpp"
#include "RemoteShared/Records/PointerLocation.hpp"
#include "RemoteShared/Records/PointerSync.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::Case;
using testing::throwsInvalidMessage;

// Comparisons such as < and > are false for NaN, so a range check written as "too small or too
// large" would let it through. The NaN rows catch such a check.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Limits are probed on both sides: 0.1 and 2.0 pass while 0.099 and 2.01 fail, 3 clicks pass while
// 0 and 4 fail, and 64 characters pass while 65 fail. An empty hold or stream is an error,
// although leaving either one out is allowed. Phase names are case-sensitive, so "Began" fails.
TEST(NativeInteractionTest, Bounds) {
    const std::vector<Case<NativeInteraction>> cases{
        {"version only", [](auto&) {}, true},
        {"version 2", [](auto& i) { i.version = 2; }, false},
        {"clickCount 0", [](auto& i) { i.clickCount = 0; }, false},
        {"clickCount 4", [](auto& i) { i.clickCount = 4; }, false},
        {"clickCount 3", [](auto& i) { i.clickCount = 3; }, true},
        {"interval 0.1", [](auto& i) { i.doubleClickInterval = 0.1; }, true},
        {"interval 2.0", [](auto& i) { i.doubleClickInterval = 2.0; }, true},
        {"interval 0.099", [](auto& i) { i.doubleClickInterval = 0.099; }, false},
        {"interval 2.01", [](auto& i) { i.doubleClickInterval = 2.01; }, false},
        {"interval NaN", [](auto& i) { i.doubleClickInterval = nan; }, false},
        {"token 64", [](auto& i) { i.token = std::string(64, 'T'); }, true},
        {"token 65", [](auto& i) { i.token = std::string(65, 'T'); }, false},
        {"empty hold", [](auto& i) { i.hold = ""; }, false},
        {"empty stream", [](auto& i) { i.stream = ""; }, false},
        {"stream 65", [](auto& i) { i.stream = std::string(65, 's'); }, false},
        {"phase momentum", [](auto& i) { i.phase = "momentum"; }, true},
        {"phase momentumEnded", [](auto& i) { i.phase = "momentumEnded"; }, true},
        {"phase Began", [](auto& i) { i.phase = "Began"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh record per row keeps one row's change from leaking into the next. The row name
        // goes into the failure text because the loop shares one EXPECT.
        NativeInteraction i;
        c.change(i);
        EXPECT_EQ(!throwsInvalidMessage([&] { i.validate(); }), c.valid) << c.name;
    }
}

TEST(NativeInteractionTest, JsonForm) {
    NativeInteraction minimal;
    EXPECT_EQ(writeJson(minimal.toJson()), R"({"version":1})");
    // The initializer is positional, so its values follow the member order, which is also the key
    // order expected below. Reordering the members breaks both.
    NativeInteraction full{1, "TOKEN", "hold-1", 2, "began", "s1", 0.5};
    EXPECT_EQ(testing::keysOf(full.toJson()),
              "version,token,hold,clickCount,phase,stream,doubleClickInterval");
    testing::expectRoundTrip(minimal);
    testing::expectRoundTrip(full);
    // A missing version is a decode error and does not fall back to the default of 1 that a new
    // record has. An explicit null for an optional field, as on the next line, reads the same as a
    // missing key.
    EXPECT_THROW(NativeInteraction::fromJson(parseJson(R"({"token":"a"})")), JsonDecodeError);
    EXPECT_EQ(NativeInteraction::fromJson(parseJson(R"({"version":1,"hold":null})")), minimal);
}

// Exactly 32 lowercase hex characters. It serves both as the frame's stream and as the default
// hold of stroke(), so the two match unless a row changes one of them.
const std::string kStream = "0123456789abcdef0123456789abcdef";

// With no arguments this gives the interaction that a pencil contact needs: a hold equal to the
// frame's stream and a click count of 1. Rows override one argument to break one of those
// conditions.
NativeInteraction stroke(std::string hold = kStream, std::int64_t clicks = 1) {
    NativeInteraction i;
    i.hold = std::move(hold);
    i.clickCount = clicks;
    return i;
}

// A frame is judged together with the action that carries it and that action's interaction, so a
// row holds all three.
struct PencilRow {
    std::string name;
    PencilFrame frame;
    std::string action;
    std::optional<NativeInteraction> interaction;
    bool valid;
};

// The version is fixed at 1 and the stream is valid, leaving pressure and tilt at zero, which
// suits hover, ended and cancelled frames.
PencilFrame frame(PencilFrame::Phase phase, double pressure = 0, double tiltX = 0, double tiltY = 0) {
    return {1, kStream, phase, pressure, tiltX, tiltY};
}

// Each phase is tied to an action: hover and moved go with moveTo, began with dragDown, ended and
// cancelled with dragUp. The contact phases are shown with a single-click interaction whose hold
// equals the stream, while hover has none. Pressure must be zero for hover and ended.
TEST(PencilFrameTest, Rules) {
    using P = PencilFrame::Phase;
    auto withStream = [](std::string stream) {
        auto f = frame(P::hover);
        f.stream = std::move(stream);
        return f;
    };
    auto version2 = frame(P::hover);
    version2.version = 2;
    // Pressure 1.0 passes and 1.0000001 fails, so the upper limit has no tolerance. Negative zero
    // passes because -0.0 equals 0, whereas -0.1 fails. Tilts of 1.0 and -1.0 pass together in the
    // moved row. The stream is checked for length and letter case: 31 or 33 characters fail, and
    // so do uppercase hex digits.
    const std::vector<PencilRow> rows{
        {"hover on moveTo", frame(P::hover), "moveTo", std::nullopt, true},
        {"hover with pressure", frame(P::hover, 0.1), "moveTo", std::nullopt, false},
        {"hover on dragDown", frame(P::hover), "dragDown", std::nullopt, false},
        {"began on moveTo", frame(P::began, 0.5), "moveTo", stroke(), false},
        {"began on dragDown", frame(P::began, 0.5), "dragDown", stroke(), true},
        {"began without interaction", frame(P::began, 0.5), "dragDown", std::nullopt, false},
        {"began other hold", frame(P::began, 0.5), "dragDown", stroke("other"), false},
        {"began double click", frame(P::began, 0.5), "dragDown", stroke(kStream, 2), false},
        {"moved on moveTo", frame(P::moved, 1.0, 1.0, -1.0), "moveTo", stroke(), true},
        {"ended on dragUp", frame(P::ended), "dragUp", stroke(), true},
        {"cancelled on dragUp", frame(P::cancelled), "dragUp", stroke(), true},
        {"ended with pressure", frame(P::ended, 0.2), "dragUp", stroke(), false},
        {"uppercase stream", withStream("0123456789ABCDEF0123456789ABCDEF"), "moveTo", std::nullopt, false},
        {"31 characters", withStream(kStream.substr(1)), "moveTo", std::nullopt, false},
        {"33 characters", withStream(kStream + "0"), "moveTo", std::nullopt, false},
        {"pressure 1.0000001", frame(P::moved, 1.0000001), "moveTo", stroke(), false},
        {"negative zero pressure", frame(P::hover, -0.0), "moveTo", std::nullopt, true},
        {"negative pressure", frame(P::moved, -0.1), "moveTo", stroke(), false},
        {"tilt -1.5", frame(P::moved, 0.5, -1.5), "moveTo", stroke(), false},
        {"tilt NaN", frame(P::moved, 0.5, 0, nan), "moveTo", stroke(), false},
        {"pressure infinite", frame(P::moved, inf), "moveTo", stroke(), false},
        {"version 2", version2, "moveTo", std::nullopt, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(!throwsInvalidMessage([&] { row.frame.validate(row.action, row.interaction); }),
                  row.valid)
            << row.name;
    }
}

TEST(PencilFrameTest, JsonForm) {
    const auto f = frame(PencilFrame::Phase::moved, 0.25, 0.5, -0.5);
    // The numbers are sums of powers of two, so they have exact short decimal forms and the whole
    // text can be compared.
    EXPECT_EQ(writeJson(f.toJson()),
              R"({"version":1,"stream":"0123456789abcdef0123456789abcdef","phase":"moved",)"
              R"("pressure":0.25,"tiltX":0.5,"tiltY":-0.5})");
    testing::expectRoundTrip(f);
    // Here phase is an enum, so an unknown name already fails in fromJson. In NativeInteraction it
    // is a string, and a bad name is only caught by validate().
    Json badPhase = f.toJson();
    badPhase["phase"] = "drawn";
    EXPECT_THROW(PencilFrame::fromJson(badPhase), JsonDecodeError);
    // Tilt is required in the JSON even when it would be zero; the zero defaults belong to the
    // frame() helper alone.
    Json missing = f.toJson();
    missing.erase("tiltY");
    EXPECT_THROW(PencilFrame::fromJson(missing), JsonDecodeError);
    EXPECT_EQ(fromRaw<AuxiliaryMouseButton>("forward"), AuxiliaryMouseButton::forward);
    EXPECT_EQ(allCases<PrecisionTapTrigger>().size(), 3u);
}

// A complete report for the "pointer" action, with move and overlay left unset because that action
// refuses overlay. The x value is 100 + 1/64, which a double holds exactly, so its JSON text is
// predictable.
PointerSync sample() {
    PointerSync s;
    s.videoCursor = false;
    s.x = 100.015625;
    s.y = 20;
    s.visible = true;
    s.shape = "iBeam";
    s.applied = 4;
    s.sample = 1;
    return s;
}

struct SyncRow {
    std::string name;
    std::string action;
    std::function<void(PointerSync&)> make;
    bool valid;
};

// The action decides which fields may be present. A heartbeat needs overlay and refuses x, the two
// move actions take a move number above 0, capture takes videoCursor without move, and pointer
// takes the cursor report. In that report applied may be missing, but visible and sample may not.
// A click refuses even a lone overlay.
TEST(PointerSyncTest, Rules) {
    // A shape is checked as 1 to 32 ASCII letters and not against PointerShape, which is why 32
    // times 'a' passes. The non-ASCII literal is split in two because a hex escape takes in as
    // many hex digits as follow: without the split, the "c" of "che" would become part of the
    // escape.
    const std::vector<SyncRow> rows{
        {"heartbeat overlay", "heartbeat", [](auto& s) { s.overlay = true; }, true},
        {"heartbeat without overlay", "heartbeat", [](auto&) {}, false},
        {"heartbeat with x", "heartbeat", [](auto& s) { s.overlay = false; s.x = 1.0; }, false},
        {"move", "move", [](auto& s) { s.move = 3; }, true},
        {"moveTo", "moveTo", [](auto& s) { s.move = 3; }, true},
        {"move 0", "move", [](auto& s) { s.move = 0; }, false},
        {"move with overlay", "move", [](auto& s) { s.move = 3; s.overlay = true; }, false},
        {"capture", "capture", [](auto& s) { s.videoCursor = true; }, true},
        {"capture with move", "capture", [](auto& s) { s.videoCursor = true; s.move = 2; }, false},
        {"pointer sample", "pointer", [](auto& s) { s = sample(); }, true},
        {"pointer without applied", "pointer", [](auto& s) { s = sample(); s.applied.reset(); }, true},
        {"pointer unknown shape", "pointer", [](auto& s) { s = sample(); s.shape = "unknown"; }, true},
        {"pointer 32-letter shape", "pointer", [](auto& s) { s = sample(); s.shape = std::string(32, 'a'); }, true},
        {"pointer 33-letter shape", "pointer", [](auto& s) { s = sample(); s.shape = std::string(33, 'a'); }, false},
        {"pointer shape with digit", "pointer", [](auto& s) { s = sample(); s.shape = "arrow2"; }, false},
        {"pointer non-ASCII shape", "pointer", [](auto& s) { s = sample(); s.shape = "fl\xC3\xA8" "che"; }, false},
        {"pointer empty shape", "pointer", [](auto& s) { s = sample(); s.shape = ""; }, false},
        {"pointer x -0.5", "pointer", [](auto& s) { s = sample(); s.x = -0.5; }, false},
        {"pointer x 20000.5", "pointer", [](auto& s) { s = sample(); s.x = 20000.5; }, false},
        {"pointer y NaN", "pointer", [](auto& s) { s = sample(); s.y = nan; }, false},
        {"pointer visible absent", "pointer", [](auto& s) { s = sample(); s.visible.reset(); }, false},
        {"pointer sample absent", "pointer", [](auto& s) { s = sample(); s.sample.reset(); }, false},
        {"pointer with overlay", "pointer", [](auto& s) { s = sample(); s.overlay = true; }, false},
        {"click", "click", [](auto& s) { s.overlay = true; }, false},
        {"version 2", "heartbeat", [](auto& s) { s.overlay = true; s.version = 2; }, false},
    };
    for (const auto& row : rows) {
        PointerSync s;
        // A pointer row replaces the whole record with sample() and then alters it; the other rows
        // start from the default record.
        row.make(s);
        EXPECT_EQ(!throwsInvalidMessage([&] { s.validate(row.action); }), row.valid) << row.name;
    }
}

TEST(PointerSyncTest, JsonForm) {
    EXPECT_EQ(writeJson(sample().toJson()),
              R"({"version":1,"videoCursor":false,"x":100.015625,"y":20,"visible":true,)"
              R"("shape":"iBeam","applied":4,"sample":1})");
    testing::expectRoundTrip(sample());
    PointerSync move;
    // The largest 64-bit value has no exact double form and would round up to 2^64. The round trip
    // therefore fails if the JSON layer passes integers through floating point.
    move.move = UINT64_MAX;
    testing::expectRoundTrip(move);
    EXPECT_EQ(rawValue(PointerShape::resizeNorthEastSouthWest), "resizeNorthEastSouthWest");
    // An unknown raw name gives an empty optional and is not mapped to PointerShape::unknown,
    // which is a named case of its own and must stay last.
    EXPECT_FALSE(fromRaw<PointerShape>("hand").has_value());
    EXPECT_EQ(allCases<PointerShape>().back(), PointerShape::unknown);
}

// Both coordinates run from 0 to 20000, with the upper end included: 20000 passes and 20000.5 does
// not.
TEST(PointerLocationTest, BoundsAndLocator) {
    EXPECT_TRUE(throwsInvalidMessage([] { PointerLocation{-1, 0}.validate(); }));
    EXPECT_TRUE(throwsInvalidMessage([] { PointerLocation{0, 20000.5}.validate(); }));
    EXPECT_TRUE(throwsInvalidMessage([] { PointerLocation{nan, 0}.validate(); }));
    EXPECT_FALSE(throwsInvalidMessage([] { PointerLocation{0, 20000}.validate(); }));
    testing::expectRoundTrip(PointerLocation{12.5, 0});
    EXPECT_THROW(PointerLocation::fromJson(parseJson(R"({"x":1})")), JsonDecodeError);

    // This frame covers x from 1440 up to but not including 3360. A point at 3359.5 becomes 3359.5
    // - 1440 = 1919.5, while 3360 lies outside. The bottom edge at 1080 is left out in the same
    // way, and the top left corner maps to 0, 0.
    const Rect frame(1440, 0, 1920, 1080);
    EXPECT_FALSE(HostPointerLocator::location({3360, 10}, frame).has_value());
    EXPECT_EQ(HostPointerLocator::location({3359.5, 10}, frame), (PointerLocation{1919.5, 10}));
    EXPECT_EQ(HostPointerLocator::location({1440, 0}, frame), (PointerLocation{0, 0}));
    EXPECT_FALSE(HostPointerLocator::location({1500, 1080}, frame).has_value());
    EXPECT_FALSE(HostPointerLocator::location({0, 0}, Rect(0, 0, 0, 100)).has_value());
    EXPECT_FALSE(HostPointerLocator::location({nan, 0}, frame).has_value());
    // The point is inside this frame, but its result would be 25000, beyond what PointerLocation
    // accepts, so the locator returns nothing.
    EXPECT_FALSE(HostPointerLocator::location({25000, 5}, Rect(0, 0, 30000, 100)).has_value());

    // The locator remembers the last admitted time, so these calls depend on their order. A probe
    // 20 ms after an admitted one is refused, yet the probe at 10.040 passes although it is only
    // 20 ms after the refused one: a refusal does not restart the wait. A negative time is
    // refused.
    HostPointerLocator locator;
    EXPECT_TRUE(locator.admitsProbe(10.000));
    EXPECT_FALSE(locator.admitsProbe(10.020));
    EXPECT_TRUE(locator.admitsProbe(10.040));
    EXPECT_FALSE(locator.admitsProbe(-1));
}

// Positions go to the nearest 1/64 point, halves away from zero; truncating is off by up to a
// whole step.
TEST(FocusGeometryTest, QuantizesToTheNearestStep) {
    struct Row {
        double fieldX;
        double anchorX;
        double x;
        double quantizedAnchorX;
    };
    // In steps of 1/64, 100.01 is 6400.64 and goes to 6401, while 100.007 is 6400.448 and goes to
    // 6400. The second row holds exact halves, 6400.5 and 9600.5; rounding halves to even would
    // give 6400 and 9600 and fail.
    const std::vector<Row> rows = {
        {100.01, 150.999, 6401.0 / 64, 151},
        {100 + 1.0 / 128, 150 + 1.0 / 128, 6401.0 / 64, 9601.0 / 64},
        {100.007, 150.001, 100, 150},
        {100.999, 150.995, 101, 151},
    };
    const Rect display(0, 0, 1440, 900);
    for (const auto& row : rows) {
        // The display starts at the origin and has the same size as the output, so neither shift
        // nor scale hides the rounding.
        auto g = FocusGeometry::make(Rect(row.fieldX, 50, 200, 20), Point{row.anchorX, 60}, display, Size{1440, 900});
        ASSERT_TRUE(g) << row.fieldX;
        EXPECT_EQ(g->x, row.x) << row.fieldX;
        EXPECT_EQ(g->anchorX, row.quantizedAnchorX) << row.anchorX;
    }
}

// make() cuts the field to the display, moves it to the display's own origin, scales it to the
// given size and rounds the result. It returns an empty optional when no usable field remains.
TEST(FocusGeometryTest, Make) {
    const Rect display(0, 0, 1440, 900);
    const Size size{1440, 900};
    auto g = FocusGeometry::make(Rect(100, 50, 200, 20), std::nullopt, display, size);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (FocusGeometry{1440, 900, 100, 50, 200, 20, std::nullopt, std::nullopt}));

    // The field spans 1400 to 1500 and the display ends at 1440, so 40 points of width are left.
    g = FocusGeometry::make(Rect(1400, 10, 100, 20), std::nullopt, display, size);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->x, 1400);
    EXPECT_EQ(g->width, 40);

    // A display that starts at x 1440 has its offset taken off: 1500 - 1440 = 60.
    g = FocusGeometry::make(Rect(1500, 100, 300, 30), std::nullopt, Rect(1440, 0, 1920, 1080),
                            Size{1920, 1080});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->x, 60);
    EXPECT_EQ(g->y, 100);

    // Only 0.5 point of the field is visible here, which is too little; starting at 1439 leaves 1
    // point and is enough.
    EXPECT_FALSE(FocusGeometry::make(Rect(1439.5, 10, 100, 20), std::nullopt, display, size));
    EXPECT_TRUE(FocusGeometry::make(Rect(1439, 10, 100, 20), std::nullopt, display, size));
    EXPECT_FALSE(FocusGeometry::make(Rect(2000, 10, 100, 20), std::nullopt, display, size));

    // The output is half the display size, so 101 becomes 50.5, the width 201 becomes 100.5 and
    // the anchor 151 becomes 75.5.
    g = FocusGeometry::make(Rect(101, 51, 201, 21), Point{151, 61}, display, Size{720, 450});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->x, 50.5);
    EXPECT_EQ(g->y, 25.5);
    EXPECT_EQ(g->width, 100.5);
    EXPECT_EQ(g->anchorX, 75.5);
    for (double v : {g->x, g->y, g->width, g->height, *g->anchorX, *g->anchorY}) {
        EXPECT_EQ(v * 64, std::round(v * 64));
    }
    // The scale of 1000/1440 puts x at about 4457.8 steps of 1/64. Only rounding after the scaling
    // makes it whole; rounding first would leave a fraction.
    g = FocusGeometry::make(Rect(100.3, 50, 200, 20), std::nullopt, Rect(0, 0, 1440, 900), Size{1000, 700});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->x * 64, std::round(g->x * 64));

    // The anchor lies left of the field, which spans 100 to 300, so x is pulled to 100 while y
    // stays at 55. An infinite anchor, tested next, loses both coordinates but the field itself is
    // kept.
    g = FocusGeometry::make(Rect(100, 50, 200, 20), Point{20, 55}, display, size);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->anchorX, 100);
    EXPECT_EQ(g->anchorY, 55);
    g = FocusGeometry::make(Rect(100, 50, 200, 20), Point{inf, 55}, display, size);
    ASSERT_TRUE(g);
    // These are optionals, so the condition tests presence; an anchor at 0 would still count as
    // set.
    EXPECT_FALSE(g->anchorX || g->anchorY);

    EXPECT_FALSE(FocusGeometry::make(Rect(100, 50, 200, 20), std::nullopt, display, Size{0.5, 900}));
    EXPECT_FALSE(FocusGeometry::make(Rect(100, 50, 200, 20), std::nullopt, display, Size{20001, 900}));
    EXPECT_FALSE(FocusGeometry::make(Rect(nan, 50, 200, 20), std::nullopt, display, size));
}

// Edges have a tolerance of half a point. With width 200, x 1240.5 ends at 1440.5 and passes on a
// 1440 display, but 1240.51 does not. Likewise an anchor may sit at 99.5 for a field starting at
// 100, while 70.6 is too far below a field ending at 70. The two anchor coordinates must be set
// together.
TEST(FocusGeometryTest, Validate) {
    const FocusGeometry base{1440, 900, 100, 50, 200, 20, std::nullopt, std::nullopt};
    const std::vector<Case<FocusGeometry>> cases{
        {"valid", [](auto&) {}, true},
        {"right edge at width + 0.5", [](auto& g) { g.x = 1240.5; }, true},
        {"right edge at width + 0.51", [](auto& g) { g.x = 1240.51; }, false},
        {"anchorX without anchorY", [](auto& g) { g.anchorX = 150.0; }, false},
        {"anchorY without anchorX", [](auto& g) { g.anchorY = 60.0; }, false},
        {"anchor inside", [](auto& g) { g.anchorX = 150.0; g.anchorY = 60.0; }, true},
        {"anchor 0.5 left", [](auto& g) { g.anchorX = 99.5; g.anchorY = 60.0; }, true},
        {"anchor 0.6 left", [](auto& g) { g.anchorX = 99.4; g.anchorY = 60.0; }, false},
        {"anchor below", [](auto& g) { g.anchorX = 150.0; g.anchorY = 70.6; }, false},
        {"anchor NaN", [](auto& g) { g.anchorX = nan; g.anchorY = 60.0; }, false},
        {"width 0", [](auto& g) { g.width = 0; }, false},
        {"x negative", [](auto& g) { g.x = -0.1; }, false},
        {"display width 0.5", [](auto& g) { g.displayWidth = 0.5; }, false},
        {"display height 20001", [](auto& g) { g.displayHeight = 20001; }, false},
    };
    for (const auto& c : cases) {
        auto g = base;
        c.change(g);
        EXPECT_EQ(!throwsInvalidMessage([&] { g.validate(); }), c.valid) << c.name;
    }
    auto anchored = base;
    anchored.anchorX = 150;
    anchored.anchorY = 60;
    // The anchor keys are appended when set and left out otherwise, not written as null.
    EXPECT_EQ(testing::keysOf(anchored.toJson()),
              "displayWidth,displayHeight,x,y,width,height,anchorX,anchorY");
    EXPECT_EQ(testing::keysOf(base.toJson()), "displayWidth,displayHeight,x,y,width,height");
    testing::expectRoundTrip(anchored);
    testing::expectRoundTrip(base);
}

// A heartbeat may carry the rectangle if it also has a probe and editable is true. Click and text
// instead ask for geometry, which takes a probe plus a geometry flag that is true; a probe alone
// is refused for text. Scroll takes neither, but passes with the fields absent.
TEST(FocusGeometryTest, ActionFields) {
    const FocusGeometry rect{1440, 900, 100, 50, 200, 20, std::nullopt, std::nullopt};
    const std::optional<std::string> probe = "p1";
    // Returns true when the combination is accepted, so the expectations below read as a truth
    // table.
    const auto check = [](std::string_view action, std::optional<std::string> p, std::optional<bool> editable,
                          std::optional<bool> geometry, std::optional<FocusGeometry> r) {
        return !throwsInvalidMessage(
            [&] { FocusGeometry::validateActionFields(action, p, editable, geometry, r); });
    };
    EXPECT_TRUE(check("heartbeat", probe, true, std::nullopt, rect));
    EXPECT_FALSE(check("heartbeat", probe, false, std::nullopt, rect));
    EXPECT_FALSE(check("heartbeat", std::nullopt, true, std::nullopt, rect));
    EXPECT_FALSE(check("click", probe, true, std::nullopt, rect));
    EXPECT_TRUE(check("click", probe, std::nullopt, true, std::nullopt));
    EXPECT_FALSE(check("click", probe, std::nullopt, false, std::nullopt));
    EXPECT_FALSE(check("click", std::nullopt, std::nullopt, true, std::nullopt));
    EXPECT_FALSE(check("text", probe, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(check("text", probe, std::nullopt, true, std::nullopt));
    EXPECT_FALSE(check("scroll", probe, std::nullopt, true, std::nullopt));
    EXPECT_TRUE(check("scroll", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace morlane
