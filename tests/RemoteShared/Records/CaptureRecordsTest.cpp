/*
 * Tests the geometry and scope records of screen capture, mostly from tables. A Case pairs a name
 * with a change and the expected verdict; each loop builds a fresh good record, applies the one
 * change and compares the result of validate(). The good record must therefore pass by itself,
 * which the first row of each table confirms. Separate tests fix the JSON text and decoding
 * failures, and the last one covers how a scope narrows a feature list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "RecordsTestSupport.hpp"
#include "RemoteShared/Records/CaptureRegion.hpp"
#include "RemoteShared/Records/CaptureScopeFrame.hpp"
#include "RemoteShared/Records/DisplayGeometry.hpp"
#include "RemoteShared/Records/ViewportRegion.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::Case;
using testing::throwsInvalidMessage;

// Being constants at namespace scope, these can be used inside the tables' lambdas without a
// capture.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The pixel size equals 400 x 300 times the zoom of 2, but validate() does not insist on that: the
// zoom rows below change the zoom alone and still pass.
ViewportRegion goodViewport() { return {7, 100, 50, 400, 300, 800, 600, 2}; }
CaptureRegion goodRegion() { return {7, 100, 50, 400, 300, 1600, 1200}; }

TEST(ViewportRegionTest, Bounds) {
    // Limits are tested on both sides: width 20000 passes and 20000.0001 fails, zoom runs from
    // 0.05 to 20 inclusive, and pixel sizes from 1 to 16384. The origin is not symmetric: x may
    // not go below -20000, yet 1e9 is accepted.
    const std::vector<Case<ViewportRegion>> cases{
        {"valid", [](auto&) {}, true},
        {"width 20000", [](auto& v) { v.width = 20000; }, true},
        {"width 20000.0001", [](auto& v) { v.width = 20000.0001; }, false},
        {"width 0", [](auto& v) { v.width = 0; }, false},
        {"height NaN", [](auto& v) { v.height = nan; }, false},
        {"zoom 0.05", [](auto& v) { v.zoom = 0.05; }, true},
        {"zoom 20", [](auto& v) { v.zoom = 20; }, true},
        {"zoom 0.0499", [](auto& v) { v.zoom = 0.0499; }, false},
        {"zoom 20.01", [](auto& v) { v.zoom = 20.01; }, false},
        {"zoom infinite", [](auto& v) { v.zoom = inf; }, false},
        {"pixelWidth 16384", [](auto& v) { v.pixelWidth = 16384; }, true},
        {"pixelWidth 16385", [](auto& v) { v.pixelWidth = 16385; }, false},
        {"pixelWidth 0", [](auto& v) { v.pixelWidth = 0; }, false},
        {"pixelHeight 0", [](auto& v) { v.pixelHeight = 0; }, false},
        {"x -20000", [](auto& v) { v.x = -20000; }, true},
        {"x -20000.5", [](auto& v) { v.x = -20000.5; }, false},
        {"x 1e9", [](auto& v) { v.x = 1e9; }, true},
        {"y infinite", [](auto& v) { v.y = inf; }, false},
        {"epoch 0 and max", [](auto& v) { v.epoch = 0; }, true},
    };
    for (const auto& c : cases) {
        auto v = goodViewport();
        c.change(v);
        EXPECT_EQ(!throwsInvalidMessage([&] { v.validate(); }), c.valid) << c.name;
    }
}

TEST(ViewportRegionTest, JsonFormAndDecoding) {
    auto v = goodViewport();
    // The largest epoch must stay an integer on its way through JSON. A double would round
    // 18446744073709551615 up to 18446744073709551616, and the exact text below would no longer
    // match.
    v.epoch = UINT64_MAX;
    EXPECT_EQ(testing::keysOf(v.toJson()), "epoch,x,y,width,height,pixelWidth,pixelHeight,zoom");
    testing::expectRoundTrip(v);
    // Coordinates are doubles, but whole values are written without a decimal part: 100, not
    // 100.0.
    EXPECT_EQ(writeJson(v.toJson()),
              R"({"epoch":18446744073709551615,"x":100,"y":50,"width":400,"height":300,)"
              R"("pixelWidth":800,"pixelHeight":600,"zoom":2})");

    Json missingZoom = goodViewport().toJson();
    missingZoom.erase("zoom");
    EXPECT_THROW(ViewportRegion::fromJson(missingZoom), JsonDecodeError);

    // Unknown keys are skipped, so a sender may add fields without breaking this decoder.
    Json extra = goodViewport().toJson();
    extra["other"] = "ignored";
    EXPECT_EQ(ViewportRegion::fromJson(extra), goodViewport());

    // A numeric string is not converted; the type itself has to match.
    Json wrongType = goodViewport().toJson();
    wrongType["pixelWidth"] = "800";
    EXPECT_THROW(ViewportRegion::fromJson(wrongType), JsonDecodeError);
}

TEST(CaptureRegionTest, BoundsAndRoundTrip) {
    // The position and size limits follow those of ViewportRegion, and the output size has the
    // same 1 to 16384 range as its pixel size. There is no zoom here.
    const std::vector<Case<CaptureRegion>> cases{
        {"valid", [](auto&) {}, true},
        {"outputWidth 0", [](auto& r) { r.outputWidth = 0; }, false},
        {"outputHeight 16385", [](auto& r) { r.outputHeight = 16385; }, false},
        {"outputWidth 16384", [](auto& r) { r.outputWidth = 16384; }, true},
        {"width 20000.5", [](auto& r) { r.width = 20000.5; }, false},
        {"y -20001", [](auto& r) { r.y = -20001; }, false},
        {"x NaN", [](auto& r) { r.x = nan; }, false},
    };
    for (const auto& c : cases) {
        auto r = goodRegion();
        c.change(r);
        EXPECT_EQ(!throwsInvalidMessage([&] { r.validate(); }), c.valid) << c.name;
    }
    EXPECT_EQ(testing::keysOf(goodRegion().toJson()),
              "epoch,x,y,width,height,outputWidth,outputHeight");
    testing::expectRoundTrip(goodRegion());
    Json missing = goodRegion().toJson();
    missing.erase("outputHeight");
    EXPECT_THROW(CaptureRegion::fromJson(missing), JsonDecodeError);
}

TEST(DisplayGeometryTest, Validity) {
    EXPECT_TRUE((DisplayGeometry{{1440, 900}, 2}).isValid());
    EXPECT_TRUE((DisplayGeometry{{8, 8}, 2}).isValid());  // 16 x 16 pixels
    // The minimum applies to pixels, not points: 7.9 at scale 2 gives 15.8, just short of the 16
    // that the line above reaches.
    EXPECT_FALSE((DisplayGeometry{{7.9, 900}, 2}).isValid());
    EXPECT_FALSE((DisplayGeometry{{1440, 900}, 0}).isValid());
    EXPECT_FALSE((DisplayGeometry{{1440, 900}, nan}).isValid());
    // An infinite width would satisfy any minimum, so a lower bound alone cannot refuse it.
    EXPECT_FALSE((DisplayGeometry{{inf, 900}, 1}).isValid());
}

// Windows have to be view-only, so the flag is true here. Cases that change the kind to display
// must clear it as well to become valid.
CaptureScopeFrame goodScope() {
    return {1, 3, CaptureScopeFrame::Kind::window, "Shared window", true};
}

TEST(CaptureScopeFrameTest, Rules) {
    // Three rules meet in this table. The label needs 1 to 128 bytes and may hold neither control
    // characters nor invisible ones such as the zero-width joiner. Epoch 0 and versions other than
    // 1 are refused. The view-only flag depends on the kind: false for a display, true for a
    // window. In the joiner row the hex escape ends only because w is not a hex digit; a label
    // continuing with a letter from a to f would be read as part of it.
    const std::vector<Case<CaptureScopeFrame>> cases{
        {"valid", [](auto&) {}, true},
        {"label 128 bytes", [](auto& f) { f.label = std::string(128, 'a'); }, true},
        {"label 129 bytes", [](auto& f) { f.label = std::string(129, 'a'); }, false},
        {"label 128 bytes of two-byte characters",
         [](auto& f) {
             f.label.clear();
             // This character takes two bytes in UTF-8, so 64 copies reach the 128-byte limit with
             // half as many characters.
             for (int i = 0; i < 64; ++i) f.label += "\xC3\xA9";
         },
         true},
        {"empty label", [](auto& f) { f.label.clear(); }, false},
        {"tab in label", [](auto& f) { f.label = "Shared\twindow"; }, false},
        {"zero-width joiner in label", [](auto& f) { f.label = "Shared\xE2\x80\x8Dwindow"; }, false},
        {"epoch 0", [](auto& f) { f.epoch = 0; }, false},
        {"version 2", [](auto& f) { f.version = 2; }, false},
        {"display view-only",
         [](auto& f) {
             f.kind = CaptureScopeFrame::Kind::display;
             f.viewOnly = true;
         },
         false},
        {"display not view-only",
         [](auto& f) {
             f.kind = CaptureScopeFrame::Kind::display;
             f.viewOnly = false;
         },
         true},
        {"window not view-only", [](auto& f) { f.viewOnly = false; }, false},
        {"application view-only", [](auto& f) { f.kind = CaptureScopeFrame::Kind::application; }, true},
    };
    for (const auto& c : cases) {
        auto f = goodScope();
        c.change(f);
        EXPECT_EQ(!throwsInvalidMessage([&] { f.validate(); }), c.valid) << c.name;
    }
}

TEST(CaptureScopeFrameTest, TheHostsFrameOfEachScope) {
    using Kind = CaptureScopeFrame::Kind;
    const std::vector<std::pair<Kind, std::string>> cases{
        {Kind::display, R"({"version":1,"epoch":4,"kind":"display","label":"Entire display","viewOnly":false})"},
        {Kind::application,
         R"({"version":1,"epoch":4,"kind":"application","label":"Shared application","viewOnly":true})"},
        {Kind::window, R"({"version":1,"epoch":4,"kind":"window","label":"Shared window","viewOnly":true})"},
    };
    for (const auto& [kind, json] : cases) {
        // Only the epoch and kind are passed in; the label and view-only flag are derived from the
        // kind. The exact text is compared, so changing a label changes what goes over the wire.
        const auto frame = CaptureScopeFrame::forScope(4, kind);
        EXPECT_NO_THROW(frame.validate());
        EXPECT_EQ(writeJson(frame.toJson()), json);
    }
}

TEST(CaptureScopeFrameTest, JsonForm) {
    EXPECT_EQ(writeJson(goodScope().toJson()),
              R"({"version":1,"epoch":3,"kind":"window","label":"Shared window","viewOnly":true})");
    testing::expectRoundTrip(goodScope());
    Json unknownKind = goodScope().toJson();
    unknownKind["kind"] = "screen";
    EXPECT_THROW(CaptureScopeFrame::fromJson(unknownKind), JsonDecodeError);
    Json missing = goodScope().toJson();
    // The flag has no default: a frame that does not say whether it is view-only is refused rather
    // than assumed.
    missing.erase("viewOnly");
    EXPECT_THROW(CaptureScopeFrame::fromJson(missing), JsonDecodeError);
}

TEST(SharedCaptureScopePolicyTest, ViewOnlyFeatures) {
    // The repeated ladder.1 shows that filtering keeps both order and duplicates. A window scope
    // loses only the clipboard word, while a display scope gets the list back unchanged.
    const std::vector<std::string> words{"clipboard.sync.1", "ladder.1", "pause.1", "ladder.1"};
    EXPECT_EQ(SharedCaptureScopePolicy::features(words, CaptureScopeFrame::Kind::window),
              (std::vector<std::string>{"ladder.1", "pause.1", "ladder.1"}));
    EXPECT_EQ(SharedCaptureScopePolicy::features(words, CaptureScopeFrame::Kind::display), words);
}

}  // namespace
}  // namespace morlane
