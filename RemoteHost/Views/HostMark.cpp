/*
 * Draws the mark, the wordmark and the tray icons. The mark is stored as rows of text in which
 * each "#" is a dot; dots turns them into positions, and layoutFor picks a pattern and cell size
 * for a height. The widgets draw those dots with QPainter, while tray images place the compact
 * pattern's dots through DotCanvas, which writes pixels directly. A state and a frame decide how a
 * tray image looks, and icon collects one such image for each size.
 */
#include "RemoteHost/Views/HostMark.hpp"

#include <QPainter>
#include <QTextBoundaryFinder>
#include <cmath>

#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace HostMark {

// Nine rows, six columns at the widest. The list is a static, so the pointer that layoutFor
// returns stays valid.
const std::vector<QString>& compact() {
    static const std::vector<QString> rows{"#", "##", "###", "####", "#####", "######", "###", "#.##", "...#"};
    return rows;
}

// Sixteen rows, ten columns at the widest, for heights of 30 and up.
const std::vector<QString>& full() {
    static const std::vector<QString> rows{"#",          "##",     "###",   "####",   "#####",   "######",
                                           "#######",    "########", "#########", "##########", "######", "##.##",
                                           "#...##",     "....##", ".....##", ".....##"};
    return rows;
}

namespace {
// The user-perceived characters of a row.
std::vector<QString> graphemes(const QString& row) {
    std::vector<QString> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, row);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        // Cuts the text between one boundary and the next. An empty row has no next boundary and
        // gives an empty list.
        if (end > start) out.push_back(row.mid(start, end - start));
        start = end;
    }
    return out;
}
}  // namespace

// Only "#" makes a dot; any other character just takes up its column, so "#.##" gives columns 0, 2
// and 3. The result runs row by row from the left, which puts the tip at index 0 for both
// patterns, and image relies on that.
std::vector<Dot> dots(const std::vector<QString>& rows) {
    std::vector<Dot> out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto characters = graphemes(rows[r]);
        for (std::size_t c = 0; c < characters.size(); ++c)
            if (characters[c] == QLatin1String("#")) out.push_back({static_cast<int>(c), static_cast<int>(r)});
    }
    return out;
}

int columns(const std::vector<QString>& rows) {
    std::size_t widest = 0;
    for (const auto& row : rows) widest = std::max(widest, graphemes(row).size());
    return static_cast<int>(widest);
}

// The height is divided evenly over the rows. 18 gives the compact pattern with a cell of 2 and a
// width of 12; 32 gives the full one with a cell of 2 and a width of 20.
Layout layoutFor(qreal height) {
    const auto* rows = height < 30 ? &compact() : &full();
    const qreal cell = height / static_cast<qreal>(rows->size());
    return {rows, cell, cell * columns(*rows)};
}

void paint(QPainter& painter, QPointF origin, qreal height, bool tipLit) {
    const auto layout = layoutFor(height);
    const qreal c = layout.cell;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (const Dot& dot : dots(*layout.rows)) {
        const bool tip = dot.column == 0 && dot.row == 0;
        painter.setBrush(tip && tipLit ? Palette::ember : Palette::bone);
        // With a cell of 2 the tip has radius 1 and fills its cell, while the others have 0.84 and
        // leave a gap between neighbours.
        const qreal r = (tip ? 0.5 : 0.42) * c;
        painter.drawEllipse(origin + QPointF(c * (dot.column + 0.5), c * (dot.row + 0.5)), r, r);
    }
    painter.restore();
}

}  // namespace HostMark

HostMarkView::HostMarkView(qreal height, bool tipLit, QWidget* parent)
    : QWidget(parent), height_(height), tipLit_(tipLit) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize HostMarkView::sizeHint() const {
    // Rounded up so that a fractional width is not cut off; paintEvent centres the mark in
    // whatever room it gets.
    return {static_cast<int>(std::ceil(HostMark::layoutFor(height_).width)), static_cast<int>(std::ceil(height_))};
}

void HostMarkView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const qreal width = HostMark::layoutFor(height_).width;
    HostMark::paint(painter, QPointF((this->width() - width) / 2, (height() - height_) / 2), height_, tipLit_);
}

HostWordmark::HostWordmark(qreal height, QWidget* parent) : QWidget(parent), font_(HostFonts::display(1.6 * height)) {
    installHostAccessibility();
    setAccessibleName(QStringLiteral("Morlane"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize HostWordmark::sizeHint() const {
    // Measures the same lower-case text that paintEvent draws, so the two must stay alike. The
    // hint follows the font's metrics, not the height passed in.
    const HostFontMetrics metrics(font_);
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("morlane")))),
            static_cast<int>(std::ceil(metrics.height()))};
}

void HostWordmark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Palette::bone);
    font_.draw(painter, rect(), Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("morlane"));
}

namespace HostTrayIcon {

const std::vector<int>& sizes() {
    static const std::vector<int> all{16, 22, 24, 32, 44, 48};
    return all;
}

// Only the live state is animated. For the others the given frame is replaced, so a leftover wave
// or flash does not show.
HostMarkFrame effectiveFrame(HostMarkState state, const HostMarkFrame& frame) {
    return state == HostMarkState::live ? frame : HostMarkFrame::rest();
}

qreal dotRadius(int index, int count, const HostMarkFrame& frame) {
    if (!frame.wave || count < 2) return 0.84;
    const double x = (static_cast<double>(index) / (count - 1) - *frame.wave) / 0.18;
    return 0.84 + 0.45 * std::exp(-x * x);
}

qreal flashRadius(double flash) { return flash + 1.4; }
double flashOpacity(double flash) { return (1 - flash) * 0.95; }

namespace {

// Draws antialiased discs and rings straight into a small premultiplied image: the coverage of a
// pixel is its centre's distance to the edge, clamped to [0, 1]. Far cheaper than the general
// path rasterizer for a couple of dozen tiny shapes a frame.
class DotCanvas {
public:
    // Callers use the mark's own units; origin and scale turn them into pixels. The image is held
    // by reference and must outlive the canvas.
    DotCanvas(QImage& image, qreal scale, QPointF origin) : image_(image), scale_(scale), origin_(origin) {}

    void disc(QPointF centre, qreal radius, const QColor& colour) {
        // The extra half pixel of reach covers the soft edge. With radius 1 at scale 2 the edge is
        // 2 pixels out: a pixel centre at 1.5 is fully covered, at 2 half covered and at 2.5 not
        // at all.
        shade(centre, radius + 0.5 / scale_, colour, [&](qreal d) { return radius * scale_ - d + 0.5; });
    }
    void ring(QPointF centre, qreal radius, qreal width, const QColor& colour) {
        // Measures from the middle of the stroke, so coverage falls off on both the inner and the
        // outer side.
        const qreal half = width * scale_ / 2;
        shade(centre, radius + width / 2 + 0.5 / scale_, colour,
              [&](qreal d) { return half - std::abs(d - radius * scale_) + 0.5; });
    }

private:
    template <typename Coverage>
    void shade(QPointF centre, qreal reach, const QColor& colour, Coverage coverage) {
        const QPointF c = origin_ + centre * scale_;
        const qreal r = reach * scale_;
        // Limits the box to the image, so scanLine and the pixel index stay in range. A shape that
        // lies wholly outside leaves an empty loop.
        const int x0 = std::max(0, static_cast<int>(std::floor(c.x() - r)));
        const int x1 = std::min(image_.width() - 1, static_cast<int>(std::ceil(c.x() + r)));
        const int y0 = std::max(0, static_cast<int>(std::floor(c.y() - r)));
        const int y1 = std::min(image_.height() - 1, static_cast<int>(std::ceil(c.y() + r)));
        const qreal alpha = colour.alphaF();
        // The image stores premultiplied colour, so the channels are scaled by alpha once here and
        // can then be mixed like alpha itself.
        const qreal red = colour.redF() * alpha, green = colour.greenF() * alpha, blue = colour.blueF() * alpha;
        for (int y = y0; y <= y1; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image_.scanLine(y));
            for (int x = x0; x <= x1; ++x) {
                const qreal d = std::hypot(x + 0.5 - c.x(), y + 0.5 - c.y());
                const qreal cover = std::clamp(coverage(d), 0.0, 1.0);
                if (cover <= 0) continue;
                // Draws over what is there: the new colour adds its covered part and the old pixel
                // keeps the rest. Full coverage at alpha 0.5 on an empty pixel gives an alpha of
                // about 128, and a second such disc brings it to about 192.
                const qreal keep = 1 - cover * alpha;
                const QRgb under = line[x];
                auto mixed = [&](qreal top, int below) {
                    return static_cast<int>(std::lround(top * cover * 255 + below * keep));
                };
                line[x] = qRgba(mixed(red, qRed(under)), mixed(green, qGreen(under)), mixed(blue, qBlue(under)),
                                mixed(alpha, qAlpha(under)));
            }
        }
    }

    QImage& image_;
    qreal scale_;
    QPointF origin_;
};

}  // namespace

QColor panelFor(bool prefersLight) { return prefersLight ? lightPanel : darkPanel; }

namespace {
double luminance(const QColor& c) {
    // Undoes the sRGB curve to get linear light before the channels are weighted. The weights add
    // up to 1, so black gives 0 and white gives 1.
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// The dark ink: the window background's near-black.
constexpr QColor darkInk = QColor(16, 16, 16);
}  // namespace

// The order of the two colours does not matter. Equal colours give 1, and black against white
// gives 1.05 / 0.05 = 21.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Takes whichever ink stands out more against the panel; a tie goes to the light one.
QColor inkFor(const QColor& panel) {
    return contrast(Palette::bone, panel) >= contrast(darkInk, panel) ? QColor(Palette::bone) : darkInk;
}

// The panel colour only selects the ink. It is not painted, so the background stays transparent.
QImage image(HostMarkState state, const HostMarkFrame& given, int side, const QColor& panel) {
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    const qreal fit = std::min(side / markWidth, side / markHeight);
    // A whole scale puts every dot on the same pixel fractions, so they look alike: 2.4 becomes 2
    // and the rest turns into margin. Below 1 the fraction is kept, as rounding down would give 0.
    const qreal scale = fit >= 1 ? std::floor(fit) : fit;
    DotCanvas canvas(out, scale, QPointF((side - markWidth * scale) / 2, (side - markHeight * scale) / 2));

    const HostMarkFrame frame = effectiveFrame(state, given);
    QColor ink = inkFor(panel);
    if (state == HostMarkState::paused) ink.setAlphaF(0.42f);
    static const auto all = HostMark::dots(HostMark::compact());
    const int n = static_cast<int>(all.size());
    // Starts at 1 because dot 0 is the tip, drawn separately below according to the state. Dots
    // are 2 units apart from (2, 2), so column 3 of row 7 lies at (8, 16).
    for (int i = 1; i < n; ++i)
        canvas.disc(QPointF(2 + 2 * all[i].column, 2 + 2 * all[i].row), dotRadius(i, n, frame), ink);
    const QPointF tip(2, 2);
    switch (state) {
    case HostMarkState::idle:
    case HostMarkState::paused: canvas.disc(tip, 1.0, ink); break;
    case HostMarkState::attention: canvas.ring(tip, 1.3, 0.8, ink); break;
    case HostMarkState::live: {
        QColor halo = Palette::ember;
        halo.setAlphaF(static_cast<float>(std::clamp(frame.halo, 0.0, 1.0)));
        // The halo goes down first and the solid tip over it; the other way round the halo would
        // tint the tip.
        canvas.disc(tip, 2.1, halo);
        canvas.disc(tip, 1.2, Palette::ember);
        if (frame.flash) {
            QColor ring = Palette::ember;
            ring.setAlphaF(static_cast<float>(std::clamp(flashOpacity(*frame.flash), 0.0, 1.0)));
            if (ring.alpha() > 0) canvas.ring(tip, flashRadius(*frame.flash), 0.6, ring);
        }
        break;
    }
    }
    return out;
}

QImage applicationImage(int side) {
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
        // The inner block ends this painter before the second one starts, since only one painter
        // may be active on an image at a time.
        QPainter painter(&out);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::panel);
        const qreal radius = side * 0.22;
        painter.drawRoundedRect(QRectF(0, 0, side, side), radius, radius);
    }
    // The mark fills about two thirds of the tile.
    const int inner = std::max(8, static_cast<int>(std::lround(side * 0.68)));
    // For a side of 64, 43.52 rounds to an inner side of 44, which leaves a margin of 10 at the
    // left and top.
    const QImage mark = image(HostMarkState::live, HostMarkFrame{}, inner);
    QPainter painter(&out);
    painter.drawImage(QPoint((side - inner) / 2, (side - inner) / 2), mark);
    return out;
}

QIcon icon(HostMarkState state, const HostMarkFrame& frame, const QColor& panel) {
    QIcon out;
    // Each size is rendered on its own, so Qt can pick a close match and needs to scale less.
    for (int side : sizes()) out.addPixmap(QPixmap::fromImage(image(state, frame, side, panel)));
    return out;
}

}  // namespace HostTrayIcon

}  // namespace morlane
