/*
 * Makes the labels, headings and waiting spinner that the setup pages put in their layouts. Labels
 * are set to plain text, so markup in a string shows as typed, and take their color through their
 * own palette. The spinner paints from an angle that its timer moves on. Showing, hiding and a
 * change of the motion preference all lead to follow(), the one place that starts or stops that
 * timer.
 */
#include "RemoteHost/Views/HostSetupParts.hpp"

#include <cmath>

#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane::HostSetupParts {

HostLabel* textLabel(const QString& text, qreal size, const QColor& color, QWidget* parent, bool wrap,
                  QFont::Weight weight) {
    auto* label = new HostLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setHostFont(HostFonts::system(size, weight));
    label->setWordWrap(wrap);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

HostLabel* bodyLabel(const QString& text, QWidget* parent) { return textLabel(text, 14, Palette::ash, parent); }

HostLabel* captionLabel(const QString& text, qreal size, const QColor& color, QWidget* parent) {
    auto* label = new HostLabel(text.toUpper(), parent);
    label->setTextFormat(Qt::PlainText);
    label->setHostFont(HostFonts::caption(size));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setAccessibleName(text.toUpper());
    return label;
}

HostSpinner::HostSpinner(qreal side, const QColor& ink, const QColor& track, qreal lineWidth, QWidget* parent)
    : QWidget(parent), ink_(ink), track_(track), lineWidth_(lineWidth) {
    setFixedSize(static_cast<int>(std::ceil(side)), static_cast<int>(std::ceil(side)));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(33);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Qt measures angles counterclockwise, so the step is subtracted; adding 360 first keeps
        // the remainder from going negative, as 0 becomes 348.
        angle_ = (angle_ + 360 - 12) % 360;  // clockwise, a turn in about 1 s
        update();
    });
    // The preferences object is shared, so the connection is kept for the destructor, which cuts
    // it before timer_ is destroyed.
    motion_ = connect(&HostMotionPreferences::shared(), &HostMotionPreferences::changed, this, [this] { follow(); });
}

HostSpinner::~HostSpinner() { disconnect(motion_); }

void HostSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half the pen falls outside the path; a width of 1.5 gives an inset of 1.75, which keeps the
    // stroke inside the widget.
    const qreal inset = lineWidth_ / 2 + 1;
    const QRectF ring = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    if (track_.alpha() > 0) {
        p.setPen(QPen(track_, lineWidth_));
        p.drawEllipse(ring);
    }
    p.setPen(QPen(ink_, lineWidth_, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree, and a negative span runs clockwise: from 90 the
    // arc reaches to -10.
    p.drawArc(ring, angle_ * 16, -100 * 16);
}

void HostSpinner::showEvent(QShowEvent*) { follow(); }
void HostSpinner::hideEvent(QHideEvent*) { follow(); }

void HostSpinner::follow() {
    const bool spins = isVisible() && !HostMotionPreferences::shared().reduceMotion();
    // A running timer is left alone, since starting it again would restart its interval.
    if (spins && !timer_.isActive()) timer_.start();
    if (!spins) timer_.stop();
}

QWidget* spinner(QWidget* parent, qreal size) { return new HostSpinner(size, Palette::bone, Palette::line2, 1.5, parent); }

HostHeading* heading(std::vector<HostHeadingPart> parts, qreal size, QWidget* parent) {
    for (auto& part : parts) part.text = q(platformText(part.text.toStdString()));
    return new HostHeading(std::move(parts), size, parent);
}

}  // namespace morlane::HostSetupParts
