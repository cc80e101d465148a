/*
 * Checks the rules for describing a host's displays, from raw display entries to the message
 * fields that select one. Most tests are tables: each row changes one thing in a valid value, and
 * a loop compares the outcome with the row's expectation. The catalog tests turn raw entries into
 * descriptors, which covers order, duplicates, the limit on the list and the cleaning of names.
 * Limits are tested on both sides where possible, so moving a bound by one step makes a row fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Foundation/Text.hpp"
#include "RecordsTestSupport.hpp"
#include "RemoteShared/Records/DisplayDescriptor.hpp"
#include "RemoteShared/Records/DisplaySelection.hpp"
#include "RemoteShared/Records/HostDisplayCatalog.hpp"
#include "RemoteShared/Records/ScaleStep.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::Case;
using testing::throwsInvalidMessage;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A descriptor that passes validation as it stands, with no scale fields. Tests alter a fresh
// copy, so a refusal can only come from the change they made.
DisplayDescriptor goodDescriptor(std::uint32_t id = 1) {
    DisplayDescriptor d;
    d.id = id;
    d.name = "Studio Display";
    d.width = 1512;
    d.height = 982;
    d.pixelWidth = 3024;
    d.pixelHeight = 1964;
    d.main = true;
    return d;
}

// Fills the scale fields as a group. The baseline equals the good descriptor's width of 1512, and
// each step's height is 0.65 of its width, so 1352 gives 878.8, well inside the height limits. The
// emplace makes the list present even when no widths are given, because an empty list and an
// absent one are judged differently.
void withScale(DisplayDescriptor& d, std::vector<double> widths, std::optional<double> current) {
    d.scaleBaselineWidth = 1512;
    d.scaleSteps.emplace();
    for (double w : widths) d.scaleSteps->push_back({w, w * 0.65});
    d.scaleCurrentWidth = current;
}

TEST(DisplayDescriptorTest, Rules) {
    // The rows fix these scale rules: steps and baseline come together or not at all, there are at
    // most four steps, no step equals the baseline, and the current width, if given, must match a
    // step or the baseline. With steps 1352, 1147 and 1024, a current width of 1147 or 1512 passes
    // while 1148 fails, so there is no rounding to the nearest step.
    const std::vector<Case<DisplayDescriptor>> cases{
        {"valid", [](auto&) {}, true},
        {"id 0", [](auto& d) { d.id = 0; }, false},
        {"empty name", [](auto& d) { d.name.clear(); }, false},
        {"name 64 bytes", [](auto& d) { d.name = std::string(64, 'a'); }, true},
        {"name 65 bytes", [](auto& d) { d.name = std::string(65, 'a'); }, false},
        {"name with BEL", [](auto& d) { d.name = "Dis\aplay"; }, false},
        {"width 0.5", [](auto& d) { d.width = 0.5; }, false},
        {"width 20000.5", [](auto& d) { d.width = 20000.5; }, false},
        {"width 1", [](auto& d) { d.width = 1; }, true},
        {"width 20000", [](auto& d) { d.width = 20000; }, true},
        {"height infinite", [](auto& d) { d.height = inf; }, false},
        {"height NaN", [](auto& d) { d.height = nan; }, false},
        {"pixelWidth 0", [](auto& d) { d.pixelWidth = 0; }, false},
        {"pixelWidth 40001", [](auto& d) { d.pixelWidth = 40001; }, false},
        {"pixelWidth 40000", [](auto& d) { d.pixelWidth = 40000; }, true},
        {"pixel size absent",
         [](auto& d) {
             // Both pixel sizes are dropped together; a descriptor without them is still valid,
             // although a present value of 0 is not.
             d.pixelWidth.reset();
             d.pixelHeight.reset();
         },
         true},
        // Scale fields.
        {"only current width", [](auto& d) { d.scaleCurrentWidth = 1512; }, false},
        {"steps, current on a step", [](auto& d) { withScale(d, {1352, 1147, 1024}, 1147); }, true},
        {"current 1148", [](auto& d) { withScale(d, {1352, 1147, 1024}, 1148); }, false},
        {"current at baseline", [](auto& d) { withScale(d, {1352, 1147, 1024}, 1512); }, true},
        {"step equal to baseline", [](auto& d) { withScale(d, {1512}, std::nullopt); }, false},
        {"step height 0.5",
         [](auto& d) {
             // The current width is left out here so that the height is the only thing wrong.
             withScale(d, {1352}, std::nullopt);
             d.scaleSteps->front().height = 0.5;
         },
         false},
        {"step height 20000.5",
         [](auto& d) {
             withScale(d, {1352}, std::nullopt);
             d.scaleSteps->front().height = 20000.5;
         },
         false},
        {"step height 20000",
         [](auto& d) {
             // The upper bound itself is accepted; together with the 20000.5 row this pins the
             // limit for step heights to the one used for widths.
             withScale(d, {1352}, std::nullopt);
             d.scaleSteps->front().height = 20000;
         },
         true},
        {"five steps", [](auto& d) { withScale(d, {1400, 1352, 1147, 1024, 900}, std::nullopt); }, false},
        {"four steps", [](auto& d) { withScale(d, {1400, 1352, 1147, 1024}, std::nullopt); }, true},
        {"empty steps, no current", [](auto& d) { withScale(d, {}, std::nullopt); }, true},
        {"empty steps, current at baseline", [](auto& d) { withScale(d, {}, 1512); }, true},
        {"empty steps, current elsewhere", [](auto& d) { withScale(d, {}, 1000); }, false},
        {"steps without baseline",
         [](auto& d) {
             // All scale fields are filled first and one is then removed, so the row tests the
             // missing partner and not a bad value.
             withScale(d, {1352}, std::nullopt);
             d.scaleBaselineWidth.reset();
         },
         false},
        {"baseline without steps",
         [](auto& d) {
             withScale(d, {1352}, std::nullopt);
             d.scaleSteps.reset();
         },
         false},
        {"baseline NaN",
         [](auto& d) {
             // With no steps and no current width, nothing else is compared with the baseline, so
             // the NaN must be caught by a check of its own. Comparisons with NaN are false, which
             // is why a range test written as two rejections would let it through.
             withScale(d, {}, std::nullopt);
             d.scaleBaselineWidth = nan;
         },
         false},
    };
    for (const auto& c : cases) {
        auto d = goodDescriptor();
        c.change(d);
        // Only the invalid-message error counts as a refusal, and the row's name is printed
        // because every row shares this line.
        EXPECT_EQ(!throwsInvalidMessage([&] { d.validate(); }), c.valid) << c.name;
    }
}

TEST(DisplayDescriptorTest, JsonForm) {
    // The largest 32-bit id shows that ids are written as unsigned numbers; a signed conversion
    // would print -1.
    auto plain = goodDescriptor(4294967295u);
    // The text is compared whole, so the order of keys matters, whole widths must print without a
    // decimal part, and absent scale fields must be left out and not written as null.
    EXPECT_EQ(writeJson(plain.toJson()),
              R"({"id":4294967295,"name":"Studio Display","width":1512,"height":982,)"
              R"("pixelWidth":3024,"pixelHeight":1964,"main":true})");
    testing::expectRoundTrip(plain);

    auto scaled = goodDescriptor();
    withScale(scaled, {1352, 1147}, 1147);
    // The three scale keys follow the plain ones, with the steps ahead of the baseline.
    EXPECT_EQ(testing::keysOf(scaled.toJson()),
              "id,name,width,height,pixelWidth,pixelHeight,main,scaleSteps,scaleBaselineWidth,"
              "scaleCurrentWidth");
    testing::expectRoundTrip(scaled);

    Json stepWithoutHeight = scaled.toJson();
    // A step needs both of its numbers. The fault is placed inside a full descriptor as well as in
    // a lone step, to show that the nested failure reaches the caller.
    stepWithoutHeight["scaleSteps"][0].erase("height");
    EXPECT_THROW(DisplayDescriptor::fromJson(stepWithoutHeight), JsonDecodeError);
    EXPECT_THROW(ScaleStep::fromJson(parseJson(R"({"width":1024})")), JsonDecodeError);

    Json nullPixels = plain.toJson();
    // An explicit null for an optional field reads the same as a missing key.
    nullPixels["pixelWidth"] = nullptr;
    EXPECT_FALSE(DisplayDescriptor::fromJson(nullPixels).pixelWidth.has_value());
    Json idTooLarge = plain.toJson();
    // This is one past the 32-bit maximum. It has to be refused, since cutting it to 32 bits would
    // give id 0.
    idTooLarge["id"] = 4294967296ULL;
    EXPECT_THROW(DisplayDescriptor::fromJson(idTooLarge), JsonDecodeError);
}

TEST(BigTextErrorTest, Words) {
    EXPECT_EQ(rawValue(BigTextError::noAccessibility), "noAccessibility");
    EXPECT_EQ(fromRaw<BigTextError>("failed"), BigTextError::failed);
    // The lookup is case-sensitive, and an unknown word gives an empty result, not an exception.
    EXPECT_FALSE(fromRaw<BigTextError>("Failed").has_value());
}

// Builds a raw catalog entry with sizes that pass validation, so a test decides the outcome
// through id, main flag and name alone.
HostDisplayCatalog::Display display(std::uint32_t id, bool main = false, std::string name = "Display") {
    return {id, std::move(name), 1920, 1080, 3840, 2160, main};
}

// Reduces a list to its ids, so that order and membership can be checked in one comparison.
std::vector<std::uint32_t> ids(const std::vector<DisplayDescriptor>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
}

TEST(HostDisplayCatalogTest, OrderAndDeduplication) {
    // Main first even with the largest id; then unsigned id order; id 0 skipped.
    EXPECT_EQ(ids(HostDisplayCatalog::descriptors(
                  {display(4294967295u), display(1), display(9, true), display(0)})),
              (std::vector<std::uint32_t>{9, 1, 4294967295u}));

    // Same id twice: the main one wins.
    auto list = HostDisplayCatalog::descriptors({display(5, false, "Side"), display(5, true, "Main")});
    // A fatal assertion, because the next line reads the first element and must not run on an
    // empty list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Main");
    // Same id, neither main: the first in input order.
    list = HostDisplayCatalog::descriptors({display(5, false, "First"), display(5, false, "Second")});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "First");
    // An invalid first one still claims its id.
    auto bad = display(5, true, "Bad");
    bad.width = 0.5;
    // Duplicates are settled before validation: the main entry wins id 5, then fails on its width
    // of 0.5, and the valid entry with the same id is not brought back in its place.
    EXPECT_TRUE(HostDisplayCatalog::descriptors({bad, display(5)}).empty());
}

TEST(HostDisplayCatalogTest, AtMostSixteen) {
    std::vector<HostDisplayCatalog::Display> displays;
    for (std::uint32_t id = 1; id <= 17; ++id) displays.push_back(display(id));
    // Ids 1 to 17 are all valid, so one has to go; the last kept is 16, which means the highest id
    // is dropped.
    auto list = HostDisplayCatalog::descriptors(displays);
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.back().id, 16u);

    // The limit must count valid descriptors only. Three invalid entries with low ids sort ahead
    // of sixteen valid ones, so cutting to sixteen before validating would leave just 13.
    displays.clear();
    for (std::uint32_t id = 1; id <= 3; ++id) {
        auto invalid = display(id);
        invalid.pixelWidth = 40001;
        displays.push_back(invalid);
    }
    for (std::uint32_t id = 10; id < 26; ++id) displays.push_back(display(id));
    EXPECT_EQ(HostDisplayCatalog::descriptors(displays).size(), 16u);
}

TEST(HostDisplayCatalogTest, CleanName) {
    // Each raw name is cleaned with id 7, which is where the fallback "Display 7" comes from when
    // nothing printable is left. Control and format characters are removed without a space in
    // their place, so "Desk\aTop" becomes "DeskTop", while a real space beside one is kept.
    struct Row {
        std::string raw;
        std::string cleaned;
    };
    const std::string seventy(70, 'A');
    // 63 ASCII bytes then "é" (2 bytes) crosses 64: the name ends before it.
    const std::string acute = std::string(63, 'b') + "\xC3\xA9" + "z";
    // 60 bytes then a thumbs-up with a skin-tone modifier: one 8-byte cluster that cannot fit.
    const std::string thumbs = std::string(60, 'c') + "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    // The joiners of a family sequence are format characters: removed, the people stay apart.
    const std::string family = std::string(56, 'd') +
                               "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::vector<Row> rows{
        {" \t\x01\x02 ", "Display 7"},
        {"", "Display 7"},
        {seventy, std::string(64, 'A')},
        {acute, std::string(63, 'b')},
        {thumbs, std::string(60, 'c')},
        {family, std::string(56, 'd') + "\xF0\x9F\x91\xA8\xF0\x9F\x91\xA9"},
        {"Left\a Right", "Left Right"},
        {"Desk\aTop", "DeskTop"},
        {"  Studio  ", "Studio"},
        {"Zero\xE2\x80\x8BWidth", "ZeroWidth"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(HostDisplayCatalog::cleanName(row.raw, 7), row.cleaned) << row.raw;
    }
    // A long name of two-byte characters is cut to whole characters within 64 bytes and the
    // resulting descriptor is valid.
    std::string longName;
    // Forty letters take 80 bytes; 64 bytes hold exactly 32 of them.
    for (int i = 0; i < 40; ++i) longName += "\xC3\xA9";
    const std::string cleaned = HostDisplayCatalog::cleanName(longName, 3);
    EXPECT_EQ(cleaned.size(), 64u);
    EXPECT_EQ(text::graphemeCount(cleaned), 32u);
    EXPECT_EQ(HostDisplayCatalog::descriptors({display(3, true, longName)}).size(), 1u);
}

// The result has three outcomes: true for a valid display message, false for an acceptable message
// of another kind, and nullopt for one that is refused.
struct SelectionRow {
    std::string name;
    DisplaySelectionFields fields;
    std::optional<bool> result;  // nullopt: invalid
};

TEST(DisplaySelectionTest, Rules) {
    // The fields refer to these lists by pointer, so the lists must outlive the rows that point to
    // them.
    static const std::vector<DisplayDescriptor> one{goodDescriptor(1)};
    static const std::vector<DisplayDescriptor> duplicate{goodDescriptor(1), goodDescriptor(1)};
    static const std::vector<DisplayDescriptor> seventeen = [] {
        std::vector<DisplayDescriptor> list;
        for (std::uint32_t id = 1; id <= 17; ++id) list.push_back(goodDescriptor(id));
        return list;
    }();
    // The fields are taken by value, so every row starts from the same untouched base.
    const auto with = [](DisplaySelectionFields f, auto change) {
        change(f);
        return f;
    };
    const DisplaySelectionFields base{};
    // A display number may accompany "capture", which still yields false, but not "pointer". For
    // "displayScale" the width must be given: zero of either sign is accepted, 1 is accepted, and
    // 0.5 between them is refused, so zero is a special case and not the low end of the range.
    const std::vector<SelectionRow> rows{
        {"phone asks for the list", with(base, [](auto& f) { f.action = "displays"; }), true},
        {"host list", with(base, [&](auto& f) { f.action = "displays"; f.displays = &one; f.display = 1; }), true},
        {"17 descriptors", with(base, [&](auto& f) { f.action = "displays"; f.displays = &seventeen; }), std::nullopt},
        {"duplicate ids", with(base, [&](auto& f) { f.action = "displays"; f.displays = &duplicate; }), std::nullopt},
        {"displays on capture", with(base, [&](auto& f) { f.action = "capture"; f.displays = &one; }), std::nullopt},
        {"display on capture", with(base, [](auto& f) { f.action = "capture"; f.display = 2; }), false},
        {"display on pointer", with(base, [](auto& f) { f.action = "pointer"; f.display = 2; }), std::nullopt},
        {"display 0", with(base, [](auto& f) { f.action = "display"; f.display = 0; }), std::nullopt},
        {"display", with(base, [](auto& f) { f.action = "display"; f.display = 2; }), true},
        {"display without display", with(base, [](auto& f) { f.action = "display"; }), std::nullopt},
        {"display with displays", with(base, [&](auto& f) { f.action = "display"; f.display = 1; f.displays = &one; }), std::nullopt},
        {"display with x 1", with(base, [](auto& f) { f.action = "display"; f.display = 2; f.x = 1; }), std::nullopt},
        {"display with text", with(base, [](auto& f) { f.action = "display"; f.display = 2; f.textEmpty = false; }), std::nullopt},
        {"display with other payload", with(base, [](auto& f) { f.action = "display"; f.display = 2; f.otherPayloadAbsent = false; }), std::nullopt},
        {"displayScale 0", with(base, [](auto& f) { f.action = "displayScale"; f.display = 2; f.looksLikeWidth = 0.0; }), true},
        {"displayScale -0", with(base, [](auto& f) { f.action = "displayScale"; f.display = 2; f.looksLikeWidth = -0.0; }), true},
        {"displayScale 1", with(base, [](auto& f) { f.action = "displayScale"; f.display = 2; f.looksLikeWidth = 1.0; }), true},
        {"displayScale 0.5", with(base, [](auto& f) { f.action = "displayScale"; f.display = 2; f.looksLikeWidth = 0.5; }), std::nullopt},
        {"displayScale 20000.5", with(base, [](auto& f) { f.action = "displayScale"; f.display = 2; f.looksLikeWidth = 20000.5; }), std::nullopt},
        {"displayScale NaN", with(base, [](auto& f) { f.action = "displayScale"; f.display = 2; f.looksLikeWidth = nan; }), std::nullopt},
        {"displayScale without width", with(base, [](auto& f) { f.action = "displayScale"; f.display = 2; }), std::nullopt},
        {"displayScale without display", with(base, [](auto& f) { f.action = "displayScale"; f.looksLikeWidth = 1200.0; }), std::nullopt},
        {"other action, no fields", with(base, [](auto& f) { f.action = "click"; }), false},
    };
    for (const auto& row : rows) {
        // Declared inside the loop so that it starts empty for each row. A throw leaves it empty,
        // which lets one comparison cover both returned values and refusals.
        std::optional<bool> result;
        try {
            result = validateDisplaySelection(row.fields);
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.kind(), RemoteError::Kind::invalidMessage) << row.name;
        }
        EXPECT_EQ(result, row.result) << row.name;
    }
}

}  // namespace
}  // namespace morlane
