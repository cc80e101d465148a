/*
 * Checks the QR image builder through its pixels alone: repeatable, square, two-coloured output,
 * and no image for text that is empty or too long.
 */
#include <gtest/gtest.h>

#include <set>

#include "RemoteHost/Views/HostQRCode.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(HostQRCode, SameTextSamePixelsInTwoColours) {
    for (const QString& text : {QStringLiteral("morlane"), QStringLiteral("Zoë ✓")}) {
        const auto first = HostQRCode::image(text);
        const auto second = HostQRCode::image(text);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, *second);
        EXPECT_EQ(first->width(), first->height());
        // A QR symbol has 17 + 4 × version modules a side, 21 for version 1, so this fits one
        // pixel per module with no margin around it.
        EXPECT_EQ((first->width() - 17) % 4, 0);
        std::set<QRgb> colours;
        for (int y = 0; y < first->height(); ++y)
            for (int x = 0; x < first->width(); ++x) colours.insert(first->pixel(x, y));
        EXPECT_EQ(colours, (std::set<QRgb>{qRgb(5, 5, 5), qRgb(237, 232, 223)}));
        // The top-left finder pattern: dark corner, light ring inside it.
        EXPECT_EQ(first->pixel(0, 0), qRgb(5, 5, 5));
        EXPECT_EQ(first->pixel(1, 1), qRgb(237, 232, 223));
    }
}

TEST(HostQRCode, TextBeyondTheLargestSymbolGivesNothing) {
    // Lower-case letters need byte mode, where the largest symbol holds 2953 characters.
    EXPECT_FALSE(HostQRCode::image(QString(3000, QChar('a'))));
    EXPECT_FALSE(HostQRCode::image(QString()));
}

}  // namespace
}  // namespace morlane
