/*
 * Compares type at fractional sizes with Qt's own rendering, from single strings up to labels,
 * headings and laid-out runs. Drawing goes onto a canvas or through a rendered widget, and inkOf
 * reduces the image to the extent and amount of its ink, so sizes can be ordered without stored
 * reference pictures. Most tests build one face at the size below, the exact size and the size
 * above, and expect strict order. Each test makes sure of the application first, because Qt's
 * fonts and widgets depend on it.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <cmath>
#include <functional>
#include <string>

#include "RemoteHost/Views/HostTheme.hpp"
#include "ViewsTestSupport.hpp"

// Text at a fractional type size is measured and drawn at that size: its advance, its ink's width
// and its ink's amount lie strictly between those of the whole sizes around it, which Qt's own
// fonts and labels give. Whole sizes are Qt's fonts and labels unchanged.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The box and weight of what was drawn. The edges stay at -1 when the image is blank, and width()
// then gives 0.
struct Ink {
    int left = -1;   // first column with ink, in device pixels
    int right = -1;  // last column with ink
    int top = -1;
    int bottom = -1;
    double amount = 0;  // the summed difference from the background, in whole pixels of full ink
    // Both edges are inclusive: ink from column 3 to column 5 is 3 wide.
    int width() const { return left < 0 ? 0 : right - left + 1; }
};

// Counts every pixel that differs from the background in any channel, however faintly, so
// antialiased edges widen the box. The background must be the exact colour behind the drawing, or
// the whole image becomes ink.
Ink inkOf(const QImage& image, const QColor& background) {
    Ink ink;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QColor c = argb.pixelColor(x, y);
            const int d = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                          std::abs(c.blue() - background.blue()) + std::abs(c.alpha() - background.alpha());
            if (d == 0) continue;
            // A pixel that differs fully in all four channels adds 1. Opaque black on transparent
            // differs in alpha alone and adds 255 / 1020 = 0.25, so amounts compare only between
            // images with the same colours and background.
            ink.amount += d / (4.0 * 255);
            if (ink.left < 0 || x < ink.left) ink.left = x;
            if (x > ink.right) ink.right = x;
            // Rows are scanned downwards, so the first row with ink is the top and the last one
            // written is the bottom. Columns restart on each row and need the comparisons above.
            if (ink.top < 0) ink.top = y;
            ink.bottom = y;
        }
    }
    return ink;
}

// Gives draw a transparent canvas of 420 by 60 points. The device pixel ratio is set before the
// painter opens, so the same coordinates serve at either scale: at 2 the image has 840 by 120
// pixels, and inkOf reports in those.
QImage painted(int scale, const std::function<void(QPainter&)>& draw) {
    QImage image(QSize(420, 60) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    draw(painter);
    return image;
}

struct FaceCase {
    const char* name;
    // A maker rather than a font, so that a test can build the same face at the floor, the exact
    // size and the ceiling.
    std::function<HostFont(qreal)> font;
    QString text;
    // How much ink a dot-matrix face lays down at one pixel per point depends on where its dots
    // meet the pixel grid more than on its size: its width tells its size.
    bool solid = true;
};

std::vector<FaceCase> faces() {
    return {
        {"system", [](qreal s) { return HostFonts::system(s); }, QStringLiteral("Fractional sizes keep their width")},
        {"system semibold", [](qreal s) { return HostFonts::system(s, QFont::DemiBold); }, QStringLiteral("Stop sharing?")},
        // The caption upper-cases and tracks its text: both scale with the exact size.
        {"caption", [](qreal s) { return HostFonts::caption(s); }, QStringLiteral("session ended")},
        {"display", [](qreal s) { return HostFonts::display(s); }, QStringLiteral("morlane"), false},
        {"accent", [](qreal s) { return HostFonts::accent(s); }, QStringLiteral("your phone")},
    };
}

// No entry may be whole: its floor and ceiling would coincide and the strict comparisons could not
// hold. The last is 9.57, between 9 and 10.
const qreal fractionalSizes[] = {9.5, 10.5, 12.5, 13.5, 11 * 0.87};

TEST(HostText, FractionalSizesMeasureAndInkBetweenTheWholeSizesAround) {
    testing::offscreenApplication();
    for (const auto& face : faces()) {
        for (const qreal size : fractionalSizes) {
            const HostFont exact = face.font(size);
            // Qt's fonts at the whole sizes around, drawn by Qt alone.
            QFont below = face.font(std::floor(size)).drawn();
            QFont above = face.font(std::ceil(size)).drawn();
            // The bracket rests on these two: for 9.5 the fonts must really be 9 and 11 - 1 = 10
            // pixels. If either is off, the comparisons below mean nothing, so the test stops
            // here.
            ASSERT_EQ(below.pixelSize(), static_cast<int>(std::floor(size)));
            ASSERT_EQ(above.pixelSize(), static_cast<int>(std::ceil(size)));
            SCOPED_TRACE(std::string(face.name) + " at " + std::to_string(size));
            EXPECT_EQ(exact.pixelSize(), size);

            const qreal advance = HostFontMetrics(exact).horizontalAdvance(face.text);
            EXPECT_GT(advance, QFontMetricsF(below).horizontalAdvance(face.text));
            EXPECT_LT(advance, QFontMetricsF(above).horizontalAdvance(face.text));

            for (const int scale : {1, 2}) {
                SCOPED_TRACE(std::to_string(scale) + " pixels per point");
                // Starting 4 points in keeps ink that reaches left of the origin on the canvas.
                const QPointF baseline(4, 40);
                // Qt's reference ink, drawn at the same baseline, pen and scale as ours, so that
                // only the type size differs.
                auto qtInk = [&](const QFont& font) {
                    return inkOf(painted(scale, [&](QPainter& p) {
                                     p.setFont(font);
                                     p.drawText(baseline, face.text);
                                 }),
                                 Qt::transparent);
                };
                const Ink low = qtInk(below), high = qtInk(above);
                const Ink ours = inkOf(painted(scale, [&](QPainter& p) { exact.draw(p, baseline, face.text); }), Qt::transparent);
                EXPECT_GT(ours.width(), low.width());
                EXPECT_LT(ours.width(), high.width());
                // The display face skips the amount at one pixel per point, but its width is still
                // checked there, and at two pixels per point it is held to both.
                if (face.solid || scale > 1) {
                    EXPECT_GT(ours.amount, low.amount);
                    EXPECT_LT(ours.amount, high.amount);
                }
                // In a rectangle, as the views draw it: the same ink as at the baseline.
                const Ink boxed = inkOf(painted(scale, [&](QPainter& p) {
                                            exact.draw(p, QRectF(4, 0, 400, 60), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                                                       face.text);
                                        }),
                                        Qt::transparent);
                // Both drawings start at x = 4, so the widths must agree exactly. The vertical
                // centring chooses its own baseline, and the amount gets 2 per cent of leeway.
                EXPECT_EQ(boxed.width(), ours.width());
                EXPECT_NEAR(boxed.amount, ours.amount, 0.02 * ours.amount);
            }
        }
    }
}

TEST(HostText, ElidingAndWrappingHoldTheExactWidth) {
    testing::offscreenApplication();
    const QString text = QStringLiteral("Morlane keeps the phone in step with this computer while you are away");
    for (const qreal size : fractionalSizes) {
        SCOPED_TRACE(size);
        const HostFont font = HostFonts::system(size);
        const HostFontMetrics metrics(font);
        for (const qreal room : {100.0, 160.0}) {
            const QString elided = metrics.elidedText(text, Qt::ElideRight, room);
            // The ellipsis proves that the text was too long for the room and was really cut;
            // otherwise the width check after it would show little.
            EXPECT_TRUE(elided.endsWith(QChar(0x2026))) << elided.toStdString();
            EXPECT_LE(metrics.horizontalAdvance(elided), room);
            const Ink ink = inkOf(painted(2, [&](QPainter& p) { font.draw(p, QPointF(0, 30), elided); }), Qt::transparent);
            // The text starts at x = 0 and ink is counted in device pixels, two to the point, so a
            // room of 100 ends at 200.
            EXPECT_LE(ink.right, 2 * room);
            // Wrapped into the room, every line fits it.
            const QRectF wrapped = metrics.boundingRect(QRectF(0, 0, room, 1000), Qt::TextWordWrap, text);
            EXPECT_LE(wrapped.width(), room);
            // One line cannot be this tall, so the text did wrap and the width check was not met
            // by a single short line.
            EXPECT_GT(wrapped.height(), 1.5 * metrics.lineSpacing());
        }
    }
}

// The reference label, with Qt's handling alone. It has no parent, so the caller owns it; the
// tests put it in a unique_ptr.
QLabel* qtLabel(const QString& text, const QFont& font, bool wrap) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wrap);
    return label;
}

// Takes the HostFont itself, with its exact size, where qtLabel takes a QFont. Ownership passes to
// the caller in the same way.
HostLabel* hostLabel(const QString& text, const HostFont& font, bool wrap) {
    auto* label = new HostLabel(text);
    label->setHostFont(font);
    label->setWordWrap(wrap);
    return label;
}

TEST(HostLabel, AFractionalSizeSizesAndDrawsBetweenTheWholeSizesAround) {
    testing::offscreenApplication();
    // inkOf counts whatever differs from this colour, so it must be the one that renderWidget
    // leaves behind the widgets.
    const QColor background = HostTheme::popoverBackground;
    for (const auto& face : faces()) {
        for (const qreal size : fractionalSizes) {
            SCOPED_TRACE(std::string(face.name) + " at " + std::to_string(size));
            std::unique_ptr<QLabel> below(qtLabel(face.text, face.font(std::floor(size)).drawn(), false));
            std::unique_ptr<QLabel> above(qtLabel(face.text, face.font(std::ceil(size)).drawn(), false));
            std::unique_ptr<HostLabel> exact(hostLabel(face.text, face.font(size), false));
            // Size hints are whole numbers, so the strict order also needs sample texts long
            // enough for a fraction of a pixel in type size to outweigh the rounding.
            EXPECT_GT(exact->sizeHint().width(), below->sizeHint().width());
            EXPECT_LT(exact->sizeHint().width(), above->sizeHint().width());
            EXPECT_EQ(exact->minimumSizeHint(), exact->sizeHint());  // one line: its whole width
            for (const int scale : {1, 2}) {
                SCOPED_TRACE(std::to_string(scale) + " pixels per point");
                // All three labels get the same room, taken from the largest, so none is cut and
                // the ink differs by type size alone.
                const QSize room = above->sizeHint() + QSize(8, 8);
                const Ink low = inkOf(testing::renderWidget(*below, room, scale), background);
                const Ink high = inkOf(testing::renderWidget(*above, room, scale), background);
                const Ink ours = inkOf(testing::renderWidget(*exact, room, scale), background);
                EXPECT_GT(ours.width(), low.width());
                EXPECT_LT(ours.width(), high.width());
                if (face.solid || scale > 1) {
                    EXPECT_GT(ours.amount, low.amount);
                    EXPECT_LT(ours.amount, high.amount);
                }
                // Nothing is cut at the size the label asks for.
                const Ink fitted = inkOf(testing::renderWidget(*exact, exact->sizeHint(), scale), background);
                EXPECT_EQ(fitted.width(), ours.width());
                // Ink lost at an edge of the tighter image would show here or in the width.
                EXPECT_NEAR(fitted.amount, ours.amount, 0.02 * ours.amount);
            }
        }
    }
}

TEST(HostLabel, AWrappedFractionalLabelTakesTheHeightItsLinesNeed) {
    testing::offscreenApplication();
    const QColor background = HostTheme::popoverBackground;
    const QString text = QStringLiteral("Keep this computer awake while the phone is paired, so that it answers at once.");
    for (const qreal size : fractionalSizes) {
        SCOPED_TRACE(size);
        std::unique_ptr<HostLabel> label(hostLabel(text, HostFonts::system(size), true));
        const HostFontMetrics metrics(label->hostFont());
        // A wrapping label may shrink below its preferred width by breaking lines, while the
        // unwrapped one in the test before may not.
        EXPECT_LT(label->minimumSizeHint().width(), label->sizeHint().width());
        for (const int width : {120, 200, 320}) {
            SCOPED_TRACE(width);
            const int height = label->heightForWidth(width);
            // Even at 320 the text needs a second line, so each width here exercises wrapping.
            EXPECT_GT(height, 1.5 * metrics.lineSpacing());
            // Drawn at the height it asked for, it shows all its ink: as much as with room to spare.
            const Ink fitted = inkOf(testing::renderWidget(*label, QSize(width, height), 2), background);
            // The 40 extra points would reveal a last line that the requested height had cut off:
            // the fitted image would then hold less ink than this one.
            const Ink roomy = inkOf(testing::renderWidget(*label, QSize(width, height + 40), 2), background);
            EXPECT_LE(fitted.right, 2 * width);
            EXPECT_NEAR(fitted.amount, roomy.amount, 0.01 * roomy.amount);
        }
        EXPECT_GT(label->heightForWidth(120), label->heightForWidth(320));
    }
}

// Pins the whole sizes to QLabel itself, first by font and size hints, then by pixels, with and
// without wrapping.
TEST(HostLabel, AWholeSizeIsQtsLabelUnchanged) {
    testing::offscreenApplication();
    const QString text = QStringLiteral("Allow this phone to control the computer when it asks");
    for (const auto& face : faces()) {
        for (const qreal size : {9.0, 11.0, 14.0}) {
            for (const bool wrap : {false, true}) {
                SCOPED_TRACE(std::string(face.name) + " at " + std::to_string(size) + (wrap ? ", wrapped" : ""));
                const HostFont font = face.font(size);
                EXPECT_TRUE(font.isWhole());
                std::unique_ptr<QLabel> qt(qtLabel(text, font.drawn(), wrap));
                std::unique_ptr<HostLabel> ours(hostLabel(text, font, wrap));
                EXPECT_EQ(ours->font(), qt->font());
                EXPECT_EQ(ours->sizeHint(), qt->sizeHint());
                EXPECT_EQ(ours->minimumSizeHint(), qt->minimumSizeHint());
                EXPECT_EQ(ours->heightForWidth(150), qt->heightForWidth(150));
                // Wrapped labels are drawn 150 wide, unwrapped ones at their full preferred width.
                // QLabel answers heightForWidth for text without wrapping too, so one expression
                // gives both heights.
                const QSize room(wrap ? 150 : qt->sizeHint().width(), qt->heightForWidth(150));
                // No leeway here: the two images must match pixel for pixel.
                EXPECT_EQ(testing::renderWidget(*ours, room, 2), testing::renderWidget(*qt, room, 2));
            }
        }
    }
}

TEST(HostHeading, AFractionalSizeLaysOutBetweenTheWholeSizesAround) {
    testing::offscreenApplication();
    using Kind = HostHeadingPart::Kind;
    // The parts are joined as they stand: the spaces around "your" belong to its own part, and the
    // question mark follows "phone" without one.
    const std::vector<HostHeadingPart> parts = {{Kind::display, "Is this"}, {Kind::accent, " your "}, {Kind::display, "phone"},
                                                {Kind::plain, "?"}};
    // Bracketed by 10 and 11, and by 31 and 32.
    for (const qreal size : {10.5, 31.5}) {
        SCOPED_TRACE(size);
        const HostHeading below(parts, std::floor(size)), exact(parts, size), above(parts, std::ceil(size));
        EXPECT_GT(exact.sizeHint().width(), below.sizeHint().width());
        EXPECT_LT(exact.sizeHint().width(), above.sizeHint().width());
    }
}

// Expected positions are built from the measured width of a word and a space, so the cases hold
// for whatever font the system supplies. Each case is a single run of text.
TEST(HostRunLayout, BreaksAtSpacesAndLineFeedsAndHangsTrailingSpaces) {
    testing::offscreenApplication();
    const HostFont font = HostFonts::system(10.5);
    const HostFontMetrics metrics(font);
    const qreal word = metrics.horizontalAdvance(QStringLiteral("word"));
    const qreal space = metrics.horizontalAdvance(QStringLiteral(" "));
    // Line height is rounded up to a whole number, so line n has its baseline at n × line +
    // ascent.
    const qreal line = std::ceil(metrics.ascent() + metrics.descent());
    struct Case {
        const char* name;
        QString text;
        qreal width;
        std::vector<std::pair<qreal, int>> words;  // each word's x and line
    };
    // The second and third cases pin the break to the exact width: two words and a space fit, and
    // 0.01 less moves the second word down. A word is not split even at half its width. Spaces
    // before a line feed leave no trace, but the one after it is kept and shifts the next word to
    // x = space.
    const Case cases[] = {
        {"one line", "word word", 1000, {{0, 0}, {word + space, 0}}},
        {"exactly wide enough", "word word", 2 * word + space, {{0, 0}, {word + space, 0}}},
        {"a hair too narrow", "word word", 2 * word + space - 0.01, {{0, 0}, {0, 1}}},
        {"a word wider than the line keeps its own", "word word", word / 2, {{0, 0}, {0, 1}}},
        {"a line feed", "word\nword", 1000, {{0, 0}, {0, 1}}},
        {"spaces before a line feed", "word  \n word", 1000, {{0, 0}, {space, 1}}},
        {"two line feeds", "word\n\nword", 1000, {{0, 0}, {0, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRunLayout layout = layoutRuns({{c.text, font}}, c.width);
        // Only words are listed, not spaces or empty lines. A mismatch stops the test before the
        // loop indexes past the end.
        ASSERT_EQ(layout.words.size(), c.words.size());
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            EXPECT_EQ(layout.words[i].text, QStringLiteral("word"));
            EXPECT_NEAR(layout.words[i].baseline.x(), c.words[i].first, 1e-9);
            EXPECT_NEAR(layout.words[i].baseline.y(), c.words[i].second * line + metrics.ascent(), 1e-9);
        }
        EXPECT_EQ(layout.size.height(), (c.words.back().second + 1) * line);
    }
}

}  // namespace
}  // namespace morlane
