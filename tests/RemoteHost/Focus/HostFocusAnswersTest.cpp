/*
 * Checks how probe results become messages for the other side. The text answer turns global
 * coordinates into ones relative to the given display and leaves the rectangle out when it was not
 * asked for or not read. The pointer answer depends on the time of the previous one, which the
 * locator keeps between calls.
 */
#include "RemoteHost/Focus/HostFocusAnswers.hpp"

#include <gtest/gtest.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

const std::string kProbe = "0123456789abcdef0123456789abcdef";

TEST(HostFocusAnswersTest, TextFocusAnswerCarriesTheRectangleOnlyWhenAskedAndRead) {
    HostTextFocusResult editable;
    editable.editable = true;
    editable.frame = Rect(1500, 100, 300, 30);
    editable.anchor = Point{1400, 110};  // left of the field: moved onto its left edge
    HostTextFocusResult noFrame;
    noFrame.editable = true;
    // With the display starting at x 1440, the field's 1500 becomes 60. The anchor's 1400 is first
    // raised to 1500 and so becomes 60 too; its y of 110 is kept.
    const Rect second{1440, 0, 1920, 1080};
    struct Case {
        const char* name;
        std::optional<HostTextFocusResult> result;
        bool geometry;
        bool editable;
        std::optional<FocusGeometry> rect;
    } cases[] = {
        {"field on a second display", editable, true, true, FocusGeometry{1920, 1080, 60, 100, 300, 30, 60, 110}},
        {"geometry not asked", editable, false, true, std::nullopt},
        {"no frame read", noFrame, true, true, std::nullopt},
        {"no probe result", std::nullopt, true, false, std::nullopt},
        {"not editable", HostTextFocusResult{}, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answer = HostFocusAnswers::textFocus(kProbe, 4, c.result, true, c.geometry, second);
        EXPECT_EQ(answer.action, "heartbeat") << c.name;
        EXPECT_EQ(answer.textFocusProbe, kProbe) << c.name;
        EXPECT_EQ(answer.textFocusEditable, c.editable) << c.name;
        EXPECT_EQ(answer.textFocusSecure, true) << c.name;
        EXPECT_EQ(answer.textFocusRect, c.rect) << c.name;
        EXPECT_NO_THROW(answer.validate()) << c.name;
    }
}

// One locator serves all steps, so the times must rise. 10.020 is 20 ms after the first answer and
// is refused; 10.040 is 40 ms after it and passes, so a refused probe does not restart the
// interval.
TEST(HostFocusAnswersTest, PointerProbeAnswersAtMostOncePer30thOfASecond) {
    HostPointerLocator locator;
    const Rect display{0, 0, 1440, 900};
    struct Step {
        double at;
        std::optional<Point> cursor;
        bool answered;
        std::optional<PointerLocation> location;
    } steps[] = {
        {10.000, Point{1439.5, 10}, true, PointerLocation{1439.5, 10}},
        {10.020, Point{5, 5}, false, std::nullopt},
        {10.040, Point{1440, 10}, true, std::nullopt},  // right edge: off the display, still answered
        {10.080, std::nullopt, true, std::nullopt},     // unreadable cursor
    };
    for (const auto& s : steps) {
        const auto answer = HostFocusAnswers::pointerProbe(locator, "p1", 2, s.at, s.cursor, display);
        ASSERT_EQ(answer.has_value(), s.answered) << s.at;
        if (!answer) continue;
        EXPECT_EQ(answer->pointerProbe, "p1");
        EXPECT_EQ(answer->epoch, 2u);
        EXPECT_EQ(answer->pointerLocation, s.location) << s.at;
        EXPECT_NO_THROW(answer->validate());
    }
}

}  // namespace
}  // namespace morlane
