#pragma once

// The brand mark: an arrow pointer of dots on a square grid, tip at the top-left; the mark as a
// view, the wordmark, and the tray icon that shows the host's state through the tip dot, a
// breathing halo, a wave along the dots and a flash ring.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/Rules/HostMarkFrame.hpp"

namespace morlane {

namespace HostMark {

struct Dot {
    int column = 0;
    int row = 0;
    bool operator==(const Dot&) const = default;
};

// Row strings, top first; "#" is a dot, anything else a gap.
const std::vector<QString>& compact();  // 9 rows, 6 columns, 28 dots
const std::vector<QString>& full();     // 16 rows, 10 columns, 74 dots

// Every "#" with its position (user-perceived characters), row by row, left to right.
std::vector<Dot> dots(const std::vector<QString>& rows);
// The widest row in user-perceived characters; 0 for no rows.
int columns(const std::vector<QString>& rows);

// The pattern and cell size for a mark `height` points high: compact below 30, full from 30.
struct Layout {
    const std::vector<QString>* rows;
    qreal cell;
    qreal width;
};
Layout layoutFor(qreal height);

// Paints the mark with its top-left at `origin`; the tip in ember when `tipLit`.
void paint(QPainter& painter, QPointF origin, qreal height, bool tipLit);

}  // namespace HostMark

// The mark as a decorative widget, centred.
class HostMarkView final : public QWidget {
    Q_OBJECT
public:
    HostMarkView(qreal height, bool tipLit, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal height_;
    bool tipLit_;
};

// "morlane" in the display face at 1.6 × height, bone; read as "Morlane".
class HostWordmark final : public QWidget {
    Q_OBJECT
public:
    explicit HostWordmark(qreal height, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HostFont font_;
};


namespace HostTrayIcon {

// The mark is 14 × 20 points.
inline constexpr qreal markWidth = 14;
inline constexpr qreal markHeight = 20;
// The square pixmap sizes of the icon.
const std::vector<int>& sizes();

// The frame drawn for `state`: the given one while live, the rest frame otherwise.
HostMarkFrame effectiveFrame(HostMarkState state, const HostMarkFrame& frame);
// Radius of non-tip dot `index` of `count` (points).
qreal dotRadius(int index, int count, const HostMarkFrame& frame);
// Radius and opacity of the flash ring for a flash progress.
qreal flashRadius(double flash);
double flashOpacity(double flash);

// Tray panels here do not tint their icons: the mark takes an ink that stands out from the
// panel it sits on. A dark panel (most desktops' default) and a light one, as the desktop's
// light or dark preference suggests them.
inline constexpr QColor darkPanel = QColor(30, 30, 30);
inline constexpr QColor lightPanel = QColor(240, 240, 240);
// The panel the desktop's appearance suggests: light only when it prefers a light look.
QColor panelFor(bool prefersLight);
// The contrast ratio of two opaque colours (relative luminance, 1 to 21).
double contrast(const QColor& a, const QColor& b);
// The ink for the mark on `panel`: bone, or a near-black ink where that stands out more; at
// least 3:1 against any panel.
QColor inkFor(const QColor& panel);

// One square pixmap `side` pixels wide: the mark centred at the largest whole number of pixels
// per point that fits (a fraction where none does), inked for `panel`.
QImage image(HostMarkState state, const HostMarkFrame& frame, int side, const QColor& panel = darkPanel);
// Every size in one icon.
QIcon icon(HostMarkState state, const HostMarkFrame& frame, const QColor& panel = darkPanel);

// The application's own icon, `side` pixels square: the live mark on a dark rounded tile, for
// launchers and window lists (the desktop entry's icon files are drawn by it).
QImage applicationImage(int side);

}  // namespace HostTrayIcon

}  // namespace morlane
