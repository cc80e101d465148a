/*
 * Supplies the popover's shared pieces: accessible roles, fonts, labels, colour blending, panel
 * painting, text heights and buttons. They are free functions without common state, apart from one
 * accessibility factory, installed at the first setRole, which reads the role stored on each
 * widget. Buttons and rows come back without a parent, so the caller has to place them in a layout
 * or otherwise own them.
 */
#include "RemoteHost/Views/HostPopoverParts.hpp"

#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "RemoteShared/Views/Palette.hpp"

namespace morlane::HostPopoverParts {

namespace {

constexpr const char* rolePropertyName = "morlanePopoverRole";

// Painted parts of the popover are single accessible elements with the role they carry.
QAccessibleInterface* popoverAccessibleFactory(const QString&, QObject* object) {
    // A null result lets Qt try its other factories, so widgets without a stored role keep their
    // usual interface.
    if (!object || !object->isWidgetType()) return nullptr;
    const QVariant role = object->property(rolePropertyName);
    if (!role.isValid()) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

// Call this while building the widget: the role is read when its accessible interface is created,
// and Qt then keeps that interface.
void setRole(QWidget* widget, QAccessible::Role role) {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(popoverAccessibleFactory); });
    widget->setProperty(rolePropertyName, static_cast<int>(role));
}

QString q(const std::string& text) { return QString::fromStdString(text); }

HostFont monospaced(qreal size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setWeight(weight);
    return {font, size};
}

// Plain-text label in `font` and `color`, wrapping when asked.
HostLabel* label(const QString& text, const HostFont& font, const QColor& color, bool wrap, QWidget* parent) {
    auto* l = new HostLabel(QString(), parent);
    // The format is set before the text, so a string containing markup is shown literally.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setHostFont(font);
    l->setWordWrap(wrap);
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, color);
    l->setPalette(palette);
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return l;
}

// `from` blended toward `to` by `amount` (0 → from, 1 → to).
QColor mix(const QColor& from, const QColor& to, double amount) {
    // Amounts outside 0 to 1 are clamped to the end colours. In between, each channel moves
    // linearly: 0.2 toward 0.6 by 0.25 gives 0.3.
    if (amount <= 0) return from;
    if (amount >= 1) return to;
    auto channel = [amount](float a, float b) { return a + static_cast<float>(amount) * (b - a); };
    return QColor::fromRgbF(channel(from.redF(), to.redF()), channel(from.greenF(), to.greenF()),
                            channel(from.blueF(), to.blueF()), channel(from.alphaF(), to.alphaF()));
}

void paintRoundedPanel(QWidget* widget, qreal radius) {
    QPainter p(widget);
    p.setRenderHint(QPainter::Antialiasing);
    // A 1-wide pen is centred on its path, so the half-unit inset keeps the whole outline inside
    // the widget.
    const QRectF r = QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(Palette::line2, 1));
    p.setBrush(Palette::panel);
    p.drawRoundedRect(r, radius, radius);
}

int wrappedHeight(const HostFont& font, const QString& text, qreal width, int maxLines) {
    const HostFontMetrics m(font);
    const QRectF r = m.boundingRect(QRectF(0, 0, std::max<qreal>(1, width), 1e6), Qt::TextWordWrap, text);
    // Caps the full wrapped height: three lines at a spacing of 15 with maxLines 2 give 30, not
    // 45.
    return static_cast<int>(std::ceil(std::min(r.height(), m.lineSpacing() * maxLines)));
}

HostButton* makeButton(const QString& title, HostButtonKind kind, qreal height, bool fullWidth, const char* identifier,
                       std::function<void()> action) {
    auto* b = new HostButton(title, kind, height, fullWidth);
    b->setObjectName(QString::fromLatin1(identifier));
    QObject::connect(b, &QAbstractButton::clicked, b, [action = std::move(action)] {
        // Calling an empty std::function would throw, so a button without an action does nothing.
        if (action) action();
    });
    return b;
}

// A row of not-full-width buttons, left-aligned, `spacing` apart.
QWidget* buttonRow(const std::vector<QWidget*>& buttons, int spacing) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (auto* b : buttons) layout->addWidget(b);
    // The stretch absorbs the spare width, which keeps the buttons together at the left.
    layout->addStretch();
    return row;
}

}  // namespace morlane::HostPopoverParts
