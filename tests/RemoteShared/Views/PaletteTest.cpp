#include <gtest/gtest.h>

#include "RemoteShared/Views/Palette.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The palette's colours as 8-bit sRGB with their opacity, read back through QColor's own
// conversions (the constants are kept at 16 bits a channel).
TEST(Palette, EightBitValuesAndOpacities) {
    struct Case {
        const char* name;
        QColor colour;
        int r, g, b;
        double opacity;
    };
    const Case cases[] = {
        {"void", Palette::void_, 5, 5, 5, 1},         {"void2", Palette::void2, 11, 11, 11, 1},
        {"panel", Palette::panel, 18, 18, 18, 1},     {"panel2", Palette::panel2, 25, 25, 25, 1},
        {"bone", Palette::bone, 237, 232, 223, 1},    {"ash", Palette::ash, 140, 135, 127, 1},
        {"dim", Palette::dim, 74, 71, 66, 1},         {"line", Palette::line, 237, 232, 223, 0.12},
        {"line2", Palette::line2, 237, 232, 223, 0.22}, {"ember", Palette::ember, 255, 91, 31, 1},
        {"emberDeep", Palette::emberDeep, 194, 61, 14, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.colour.isValid());
        EXPECT_EQ(c.colour.spec(), QColor::Rgb);
        EXPECT_EQ(c.colour.red(), c.r);
        EXPECT_EQ(c.colour.green(), c.g);
        EXPECT_EQ(c.colour.blue(), c.b);
        EXPECT_NEAR(c.colour.alphaF(), c.opacity, 1.0 / 65535);
        EXPECT_EQ(c.colour.redF(), c.r / 255.0f);
    }
}

}  // namespace
}  // namespace morlane
