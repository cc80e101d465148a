/*
 * Builds the settings rows, the hairline list and the small painted marks from labels, layouts and
 * direct painting. The toggle row has no child widgets: one geometry function serves its size
 * hints, its height and its painting, so the three agree. A click on it only reports the wanted
 * value to the callback, and setOn then changes the state. The list derives both its margins and
 * its lines from the rows that are not hidden. The live dot widget feeds the phase of a looping
 * animation through the opacity curve into the free painting function.
 */
#include "RemoteHost/Views/HostRows.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "RemoteHost/Views/HostSymbols.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace {

constexpr qreal titleSize = 14;
constexpr qreal subtitleSize = 12;
constexpr int titleGap = 2;
constexpr int rowSpacing = 12;
constexpr int minimumSpacer = 12;

QLabel* plainLabel(const QString& text, qreal size, const QColor& color, QWidget* parent) {
    // Created empty so that the plain format is in place before the text arrives.
    auto* label = new HostLabel(QString(), parent);
    label->setTextFormat(Qt::PlainText);  // outside text is never read as markup
    label->setText(text);
    label->setHostFont(HostFonts::system(size));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

}  // namespace

HostTitleBlock::HostTitleBlock(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(titleGap);
    title_ = plainLabel(title, titleSize, Palette::bone, this);
    layout->addWidget(title_);
    // Without a subtitle no label is made, so the layout adds no gap under the title.
    if (!subtitle.isEmpty()) {
        subtitle_ = plainLabel(subtitle, subtitleSize, Palette::ash, this);
        subtitle_->setWordWrap(true);
        layout->addWidget(subtitle_);
    }
}

HostSettingsRow::HostSettingsRow(const QString& title, const QString& subtitle, std::string symbol, QWidget* accessory,
                                 QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), layout_(new QHBoxLayout(this)) {
    // The icon is painted in the leading margin: it is decoration, not a child.
    const int icon = symbol_.empty() ? 0 : 20 + rowSpacing;
    // With a symbol the left margin is 14 + 20 + 12 = 46, which keeps the title clear of the
    // painted icon; without one it is 14.
    layout_->setContentsMargins(14 + icon, 11, 14, 11);
    layout_->setSpacing(rowSpacing);
    layout_->addWidget(new HostTitleBlock(title, subtitle, this), 0, Qt::AlignVCenter);
    layout_->addSpacerItem(new QSpacerItem(minimumSpacer, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    if (accessory) layout_->addWidget(accessory, 0, Qt::AlignVCenter);
    setMinimumHeight(44);
}

void HostSettingsRow::paintEvent(QPaintEvent*) {
    if (symbol_.empty()) return;
    QPainter painter(this);
    const QRectF column(14, 0, 20, height());
    // The 14-pt glyph is centred in the 20-pt column, so its left edge lies at 14 + 10 - 7 = 17.
    HostSymbols::draw(painter, symbol_, QRectF(column.center() - QPointF(7, 7), QSizeF(14, 14)), Palette::ash);
}

HostToggleRow::HostToggleRow(const QString& title, const QString& subtitle, bool isOn, std::function<void(bool)> set,
                             QWidget* parent)
    : QAbstractButton(parent), subtitle_(subtitle), set_(std::move(set)), on_(this, HostMotion::pressMilliseconds) {
    setText(title);
    setAccessibleDescription(subtitle);
    setCheckable(true);
    setChecked(isOn);
    on_.setTarget(isOn ? 1 : 0);
    setFocusPolicy(Qt::StrongFocus);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // The subtitle wraps, so the height a layout must reserve depends on the width it gives.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    askOwnerOnAccessibleToggle(*this, applying_, set_);
}

HostToggleRow::~HostToggleRow() = default;

void HostToggleRow::setOn(bool on) {
    // The flag, which the constructor also hands to askOwnerOnAccessibleToggle, is up only while
    // setChecked runs and marks the change as the owner's.
    applying_ = true;
    setChecked(on);
    applying_ = false;
    update();
}

void HostToggleRow::setSubtitle(const QString& subtitle) {
    if (subtitle == subtitle_) return;
    subtitle_ = subtitle;
    setAccessibleDescription(subtitle);
    // The new text may wrap to another number of lines, so the layout has to ask for the height
    // again; the update below repaints even if the size stays.
    updateGeometry();
    update();
}

// QAbstractButton calls this on a click, and its own version would flip the checked state. Here
// the state stays as it is and the callback gets the opposite value; without a callback a click
// changes nothing.
void HostToggleRow::nextCheckState() {
    if (set_) set_(!isChecked());
}

// Works from the width alone. The taller of text block and switch sets the height and the other is
// centred in it: a title 17 high over a subtitle 30 high makes a block of 17 + 2 + 30 = 49, and a
// lower switch sits in its middle.
HostToggleRow::Geometry HostToggleRow::geometryFor(int width) const {
    const HostFontMetrics title(HostFonts::system(titleSize));
    const HostFontMetrics subtitle(HostFonts::system(subtitleSize));
    // Takes off the switch and 2 × 12 + 12 = 36 of space; at least 1 is kept so that word wrap has
    // a positive width in a very narrow row.
    const qreal textWidth = std::max<qreal>(1, width - hostSwitchWidth - 2 * rowSpacing - minimumSpacer);
    const qreal titleHeight = std::ceil(title.height());
    qreal subtitleHeight = 0;
    // The rectangle's height of 1e6 leaves room for all lines, so the result is the full wrapped
    // height.
    if (!subtitle_.isEmpty())
        subtitleHeight = std::ceil(subtitle.boundingRect(QRectF(0, 0, textWidth, 1e6), Qt::TextWordWrap, subtitle_).height());
    const qreal blockHeight = titleHeight + (subtitle_.isEmpty() ? 0 : titleGap + subtitleHeight);
    const qreal height = std::max(blockHeight, hostSwitchHeight);
    Geometry g;
    const qreal top = (height - blockHeight) / 2;
    g.title = QRectF(0, top, textWidth, titleHeight);
    // Without a subtitle this rectangle stays empty, which heightForWidth and paintEvent test for.
    if (!subtitle_.isEmpty()) g.subtitle = QRectF(0, top + titleHeight + titleGap, textWidth, subtitleHeight);
    g.track = QRectF(width - hostSwitchWidth, (height - hostSwitchHeight) / 2, hostSwitchWidth, hostSwitchHeight);
    return g;
}

int HostToggleRow::heightForWidth(int width) const {
    const auto g = geometryFor(width);
    // The taller part reaches the row's lower edge, so the larger bottom is the height; rounding
    // up keeps a fraction from being cut off.
    const qreal bottom = std::max(g.track.bottom(), g.subtitle.isEmpty() ? g.title.bottom() : g.subtitle.bottom());
    return static_cast<int>(std::ceil(bottom));
}

// Only the title asks for width, since the subtitle can wrap; short titles still get 320.
QSize HostToggleRow::sizeHint() const {
    const HostFontMetrics title(HostFonts::system(titleSize));
    const int width = static_cast<int>(std::ceil(title.horizontalAdvance(text()))) + 2 * rowSpacing + minimumSpacer +
                      static_cast<int>(hostSwitchWidth);
    const int preferred = std::max(width, 320);
    return {preferred, heightForWidth(preferred)};
}

QSize HostToggleRow::minimumSizeHint() const {
    // Leaves the text about 40 wide once geometryFor has taken off the switch and the spacing; the
    // title is elided to fit and the subtitle wraps.
    const int width = static_cast<int>(hostSwitchWidth) + 2 * rowSpacing + minimumSpacer + 40;
    return {width, heightForWidth(width)};
}

void HostToggleRow::paintEvent(QPaintEvent*) {
    // The tween takes its target from the checked state at each paint, so a state change reaches
    // the switch with the next repaint.
    on_.setTarget(isChecked() ? 1 : 0);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto g = geometryFor(width());
    const HostFont title = HostFonts::system(titleSize);
    painter.setPen(Palette::bone);
    title.draw(painter, g.title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               HostFontMetrics(title).elidedText(text(), Qt::ElideRight, g.title.width()));
    if (!g.subtitle.isEmpty()) {
        painter.setPen(Palette::ash);
        HostFonts::system(subtitleSize).draw(painter, g.subtitle, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, subtitle_);
    }
    paintHostSwitch(painter, g.track.topLeft(), on_.value(), isEnabled());
    if (hasFocus()) {
        painter.setPen(QPen(Palette::bone, 1));
        painter.setBrush(Qt::NoBrush);
        // Moved out by half a unit, the 1-wide pen runs just outside the track.
        painter.drawRoundedRect(g.track.adjusted(-0.5, -0.5, 0.5, 0.5), 12.5, 12.5);
    }
}

HostHairlineList::HostHairlineList(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    // 10 under the upper row, 1 for the hairline and 10 over the lower row.
    layout_->setSpacing(10 + 1 + 10);
    updateMargins();
}

void HostHairlineList::addRow(QWidget* row) {
    // The same order as in the layout; hairlines() relies on it to find the last shown row.
    rows_.push_back(row);
    layout_->addWidget(row);
    updateMargins();
}

void HostHairlineList::updateMargins() {
    // Tests isHidden, not isVisible: a row that only waits for its parent to be shown must count
    // already.
    const bool any = std::any_of(rows_.begin(), rows_.end(), [](QWidget* row) { return !row->isHidden(); });
    // The outer margins hold the first and last hairline with their 10-pt gaps; with no row shown,
    // 1 pt is left for the single line.
    if (any) layout_->setContentsMargins(0, 1 + 10, 0, 10 + 1);
    else layout_->setContentsMargins(0, 1, 0, 0);
}

bool HostHairlineList::event(QEvent* event) {
    // Showing or hiding a row sends a layout request here, which may switch the margins. QLayout
    // ignores margins equal to its present ones, so this does not keep causing new requests.
    if (event->type() == QEvent::LayoutRequest) updateMargins();
    return QWidget::event(event);
}

std::vector<QRect> HostHairlineList::hairlines() const {
    std::vector<QRect> lines;
    const QWidget* last = nullptr;
    for (QWidget* row : rows_) {
        if (row->isHidden()) continue;
        // Two rows 40 high lie at 11 and 72: the lines above them are at 0 and 61, the closing one
        // at 72 + 40 + 10 = 122.
        lines.emplace_back(0, row->geometry().top() - 10 - 1, width(), 1);
        last = row;
    }
    // Uses top plus height because QRect::bottom() is one less than the lower edge.
    if (last) lines.emplace_back(0, last->geometry().top() + last->geometry().height() + 10, width(), 1);
    else lines.emplace_back(0, 0, width(), 1);
    return lines;
}

void HostHairlineList::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    for (const QRect& line : hairlines()) painter.fillRect(line, Palette::line);
}

HostGrantedBadge::HostGrantedBadge(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    installHostAccessibility();
    setAccessibleName(text.toUpper());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize HostGrantedBadge::sizeHint() const {
    const HostFontMetrics metrics(HostFonts::caption(11));
    // The disc and its gap take 18 + 8 = 26, the x at which paintEvent starts the text.
    return {18 + 8 + static_cast<int>(std::ceil(metrics.horizontalAdvance(text_.toUpper()))),
            std::max(18, static_cast<int>(std::ceil(metrics.height())))};
}

void HostGrantedBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(0, (height() - 18) / 2.0, 18, 18);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::bone);
    painter.drawEllipse(disc);
    HostSymbols::draw(painter, "checkmark", QRectF(disc.center() - QPointF(4.5, 4.5), QSizeF(9, 9)), HostTheme::ink, 1.8);
    painter.setPen(Palette::bone);
    HostFonts::caption(11).draw(painter, QRectF(26, 0, width() - 26, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
}

void paintHostIconTile(QPainter& painter, const QRectF& square, std::string_view symbol) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal size = std::min(square.width(), square.height());
    // For a 40-pt square the corners are 12 and the glyph is 16 wide.
    const qreal radius = size * 0.3;
    QPainterPath tile;
    tile.addRoundedRect(square, radius, radius);
    painter.fillPath(tile, Palette::panel2);
    painter.setPen(QPen(Palette::line2, 1));
    painter.setBrush(Qt::NoBrush);
    // Half a unit inwards keeps the 1-wide outline within the tile; the radius shrinks by the same
    // amount so the corners stay concentric.
    painter.drawRoundedRect(square.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    const qreal glyph = size * 0.4;
    HostSymbols::draw(painter, symbol, QRectF(square.center() - QPointF(glyph / 2, glyph / 2), QSizeF(glyph, glyph)),
                      Palette::bone);
    painter.restore();
}

void paintHostLiveDot(QPainter& painter, QPointF centre, qreal size, qreal opacity) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Multiplied, so a fade already set on the painter still applies.
    painter.setOpacity(painter.opacity() * opacity);
    const qreal r = size / 2;
    const qreal glow = r + size * 0.7;
    QRadialGradient gradient(centre, glow);
    QColor inner = Palette::ember;
    inner.setAlphaF(0.9f);
    QColor outer = Palette::ember;
    outer.setAlpha(0);
    gradient.setColorAt(0, inner);
    // Full strength up to the disc's rim, then fading out: at size 10, r is 5 and glow 12, so the
    // fade begins at 5 / 12. The outer colour is ember with zero alpha, which keeps the hue along
    // the fade.
    gradient.setColorAt(r / glow, inner);
    gradient.setColorAt(1, outer);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(centre, glow, glow);
    painter.setBrush(Palette::ember);
    painter.drawEllipse(centre, r, r);
    painter.restore();
}

qreal hostLiveDotOpacity(qreal phase) {
    // Keeps only the fraction, so a phase of 1.25 counts as 0.25. There leg is 0.5 and eased 0.5,
    // giving 1 - 0.275 = 0.725; at 0.5 both are 1 and the opacity is lowest, 0.45.
    const qreal p = phase - std::floor(phase);
    const qreal leg = p < 0.5 ? p * 2 : (1 - p) * 2;  // 0 → 1 → 0
    const qreal eased = leg < 0.5 ? 2 * leg * leg : 1 - std::pow(-2 * leg + 2, 2) / 2;
    return 1 - 0.55 * eased;
}

HostLiveDot::HostLiveDot(qreal size, bool reduceMotion, QWidget* parent)
    : QWidget(parent), size_(size), reduceMotion_(reduceMotion) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void HostLiveDot::hideEvent(QHideEvent* event) {
    // Nobody sees it: the pulse's timer stops until it shows again.
    if (pulse_) pulse_->stop();
    QWidget::hideEvent(event);
}

bool HostLiveDot::pulsing() const { return pulse_ && pulse_->state() == QAbstractAnimation::Running; }

QSize HostLiveDot::sizeHint() const {
    // Twice the glow's radius, so the glow is not clipped: 24 for a size of 10.
    const int side = static_cast<int>(std::ceil(size_ + 2 * size_ * 0.7));
    return {side, side};
}

void HostLiveDot::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // With reduced motion the animation is never created, so pulsing() stays false and the dot is
    // painted at full opacity.
    if (reduceMotion_) return;
    // Later shows restart the animation that hideEvent stopped; a second one is not made.
    if (pulse_) {
        pulse_->start();
        return;
    }
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(2000);
    // Loops until stopped.
    pulse_->setLoopCount(-1);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    pulse_->start();
}

void HostLiveDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const qreal opacity = pulsing() ? hostLiveDotOpacity(pulse_->currentValue().toReal()) : 1;
    paintHostLiveDot(painter, QRectF(rect()).center(), size_, opacity);
}

HostPaintedBox::HostPaintedBox(QSize size, std::function<void(QPainter&)> paint, QWidget* parent)
    : QWidget(parent), size_(size), paint_(std::move(paint)) {
    setFixedSize(size);
}

void HostPaintedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The callback draws in the box's own coordinates, from (0, 0) to the fixed size, and must not
    // be empty: calling an empty std::function throws.
    paint_(painter);
}

}  // namespace morlane
