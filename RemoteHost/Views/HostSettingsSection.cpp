/*
 * Stacks an optional caption, a rounded card of rows and an optional footer. The section passes
 * its rows on to the card, whose layout leaves a 1-pt gap between them. The card works out its
 * hairlines from the laid-out rows at each paint, so they follow rows that are hidden or change
 * size.
 */
#include "RemoteHost/Views/HostSettingsSection.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace {
constexpr int hairlineInset = 14;
constexpr qreal cardRadius = 16;

// Wraps `inner` with 4 pt on the leading and trailing sides.
QWidget* padded(QWidget* inner, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(4, 0, 4, 0);
    // The layout makes the box the parent of `inner`, so callers can create their labels without
    // one.
    layout->addWidget(inner);
    return box;
}
}  // namespace

HostSectionCard::HostSectionCard(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(1);  // the hairline between two rows
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void HostSectionCard::addRow(QWidget* row) {
    rows_.push_back(row);
    layout_->addWidget(row);
}

std::vector<QRect> HostSectionCard::hairlines() const {
    std::vector<QRect> lines;
    bool first = true;
    for (QWidget* row : rows_) {
        if (row->isHidden()) continue;
        // The line fills the gap above each shown row but the first: with a 44-pt row on top the
        // next starts at 45 and its line is at 44. It is inset on the left only and runs to the
        // right edge.
        if (!first) lines.emplace_back(hairlineInset, row->geometry().top() - 1, width() - hairlineInset, 1);
        first = false;
    }
    return lines;
}

void HostSectionCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), cardRadius, cardRadius);
    painter.fillPath(card, Palette::panel);
    for (const QRect& line : hairlines()) painter.fillRect(line, Palette::line);
    // Drawn after the hairlines, so the outline lies over their right ends.
    painter.setPen(QPen(Palette::line, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cardRadius - 0.5, cardRadius - 0.5);
}

HostSettingsSection::HostSettingsSection(const QString& title, const QString& footer, QWidget* parent)
    : QWidget(parent), card_(new HostSectionCard(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    if (!title.isEmpty()) {
        auto* caption = new HostCaptionLabel(title, 11, Palette::ash, true);
        title_ = caption;
        layout->addWidget(padded(caption, this));
    }
    layout->addWidget(card_);
    if (!footer.isEmpty()) {
        auto* label = new HostLabel;
        footer_ = label;
        // Set before the text, so that the footer is not read as markup.
        footer_->setTextFormat(Qt::PlainText);
        footer_->setText(footer);
        footer_->setWordWrap(true);
        label->setHostFont(HostFonts::system(12));
        QPalette palette = footer_->palette();
        palette.setColor(QPalette::WindowText, Palette::ash);
        footer_->setPalette(palette);
        layout->addWidget(padded(footer_, this));
    }
}

void HostSettingsSection::addRow(QWidget* row) { card_->addRow(row); }

}  // namespace morlane
