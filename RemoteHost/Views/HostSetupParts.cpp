#include "RemoteHost/Views/HostSetupParts.hpp"

#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane::HostSetupParts {

QLabel* textLabel(const QString& text, qreal size, const QColor& color, QWidget* parent, bool wrap,
                  QFont::Weight weight) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(HostFonts::system(size, weight));
    label->setWordWrap(wrap);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QLabel* bodyLabel(const QString& text, QWidget* parent) { return textLabel(text, 14, Palette::ash, parent); }

QLabel* captionLabel(const QString& text, qreal size, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text.toUpper(), parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(HostFonts::caption(size));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setAccessibleName(text.toUpper());
    return label;
}

QWidget* spinner(QWidget* parent, qreal size) {
    return new Painted(QSize(int(size), int(size)),
                       [](QPainter& p, QRectF r) {
                           p.setPen(QPen(Palette::line2, 1.5));
                           p.drawEllipse(r.adjusted(2, 2, -2, -2));
                           p.setPen(QPen(Palette::bone, 1.5));
                           p.drawArc(r.adjusted(2, 2, -2, -2), 90 * 16, -100 * 16);
                       },
                       parent);
}

HostHeading* heading(std::vector<HostHeadingPart> parts, qreal size, QWidget* parent) {
    for (auto& part : parts) part.text = q(platformText(part.text.toStdString()));
    return new HostHeading(std::move(parts), size, parent);
}

}  // namespace morlane::HostSetupParts
