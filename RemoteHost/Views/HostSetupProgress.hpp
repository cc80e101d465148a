/*
 * Paints the rail's steps and a row of sixteen dots between a step text and a caption. Both
 * widgets take their content through set(), which ignores equal content and otherwise stores it
 * and schedules a repaint. In the dot view an endless animation serves as a clock for the current
 * dot's opacity, and it runs only while the view is shown and motion is not reduced. Its ticks and
 * the painting share the last painted opacity level, which decides when the dot is worth
 * repainting.
 */
#pragma once

// The setup window's progress: the rail's four steps over the art and the dot progress above the
// page.

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "Foundation/Clock.hpp"
#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostQRCode.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostSymbols.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "RemoteHost/Views/HostSetupParts.hpp"
#include "RemoteHost/Views/Rules/HostSetupViewModel.hpp"

namespace morlane {

// Draws a step in one of three looks: current, complete or still ahead. Current wins over
// complete, so a step that is both shows its number on a filled marker, not the check mark.
class HostRailStepView final : public QWidget {
    Q_OBJECT
public:
    explicit HostRailStepView(QWidget* parent) : QWidget(parent) { setFixedHeight(40); }
    void set(const HostRailStepModel& model) {
        // The first model may equal the default one, so the accessible name is tested too: while
        // it is empty, the step has not been set up yet.
        if (model_ == model && !accessibleName().isEmpty()) return;
        model_ = model;
        setAccessibleName(HostSetupParts::q(model.accessibleLabel()));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel of inset centers the one pixel border on whole pixels and keeps it from
        // being cut at the edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(model_.isCurrent ? QPen(Palette::line2, 1) : Qt::NoPen);
        p.setBrush(Palette::void2);
        p.drawRoundedRect(box, 12, 12);
        const QRectF marker(10, (height() - 22) / 2.0, 22, 22);
        const bool filled = model_.isCurrent || model_.isComplete;
        if (filled) {
            p.setPen(Qt::NoPen);
            p.setBrush(Palette::bone);
        } else {
            p.setPen(QPen(Palette::line2, 1));
            p.setBrush(Qt::NoBrush);
        }
        p.drawEllipse(marker.adjusted(0.5, 0.5, -0.5, -0.5));
        const bool check = model_.isComplete && !model_.isCurrent;
        if (check) {
            HostSymbols::draw(p, "checkmark", marker.adjusted(6.5, 6.5, -6.5, -6.5), HostTheme::ink, 1.6);
        } else {
            QFont number = QFont(QStringLiteral("monospace"));
            number.setPixelSize(10);
            number.setWeight(QFont::Medium);
            p.setFont(number);
            p.setPen(model_.isCurrent ? HostTheme::ink : Palette::ash);
            // The step's value counts from zero, so value 0 is drawn as 1.
            p.drawText(marker, Qt::AlignCenter, QString::number(static_cast<int>(model_.step) + 1));
        }
        // The title starts 10 after the marker and stops 10 short of the right edge: at a width of
        // 200 it runs from 42 to 190.
        const QRectF titleBox(marker.right() + 10, 0, width() - marker.right() - 20, height());
        const QString title = HostSetupParts::q(setupPageTitle(model_.step));
        if (check) {
            p.setPen(Palette::ash);
            HostFonts::caption(12).draw(p, titleBox, Qt::AlignVCenter | Qt::AlignLeft, title.toUpper());
        } else {
            p.setPen(model_.isCurrent ? Palette::bone : Palette::ash);
            HostFonts::system(14, QFont::Medium).draw(p, titleBox, Qt::AlignVCenter | Qt::AlignLeft, title);
        }
    }

private:
    HostRailStepModel model_;
};

class HostDotProgressView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBreathLevelStep = 6;

    HostDotProgressView(bool reduceMotion, QWidget* parent)
        : QWidget(parent), reduceMotion_(reduceMotion), breath_(new QVariantAnimation(this)) {
        setObjectName(QStringLiteral("morlane.setup.dotProgress"));
        setFixedHeight(18);
        // The current dot breathes from the dots' first showing on: one endless clock, read
        // through the breathing curve; only that dot is repainted.
        breath_->setStartValue(0.0);
        breath_->setEndValue(1.0);
        // One loop lasts twice breathSeconds, here in milliseconds; currentOpacity() turns the
        // loop's time back into seconds.
        breath_->setDuration(static_cast<int>(2 * HostMotionRules::breathSeconds * 1000));
        breath_->setLoopCount(-1);
        // The animated value itself is not read; its change serves only as a tick.
        connect(breath_, &QVariantAnimation::valueChanged, this, [this] {
            // A repaint only for a step of 6 opacity levels (of 255): about 20 a second through
            // the breath, each a change of about five grey levels on the dark page, too small to
            // read as a step, and the window stays near the idle cost of any Qt animation.
            const int level = static_cast<int>(std::lround(currentOpacity() * 255));
            // The comparison is with the level last painted, not with the last tick, so small
            // changes add up: after 200, levels 203 and 205 are passed over and 206 repaints.
            if (std::abs(level - paintedLevel_) < kBreathLevelStep) return;
            update(currentDotRect().toAlignedRect());
        });
    }
    // The spoken label joins step and caption, so comparing it covers both texts; the filled count
    // is not part of it and is compared separately.
    void set(const std::string& step, int filled, const std::string& caption) {
        const QString label = HostSetupParts::q(step + ". " + caption);
        if (label == accessibleName() && filled == filled_) return;
        step_ = HostSetupParts::q(step);
        filled_ = filled;
        caption_ = HostSetupParts::q(caption);
        const HostFontMetrics metrics(font_);
        // Widths are measured in upper case because the texts are painted that way. They must be
        // renewed with the texts, since the dots and the caption are placed by them.
        stepWidth_ = metrics.horizontalAdvance(step_.toUpper()) + 2;
        captionWidth_ = metrics.horizontalAdvance(caption_.toUpper());
        setAccessibleName(label);
        update();
    }
    // The desktop's Reduce Motion, followed live: the breathing stops (the dot rests whole) or
    // starts again while shown.
    void setReduceMotion(bool reduceMotion) {
        if (reduceMotion == reduceMotion_) return;
        reduceMotion_ = reduceMotion;
        // Stopping, unlike pausing, makes currentOpacity() return the resting value. If motion
        // comes back while the view is hidden, showEvent() starts the clock later.
        if (reduceMotion_) breath_->stop();
        else if (isVisible()) breath_->start();
        update();
    }
    bool breathing() const { return breath_->state() == QAbstractAnimation::Running; }
    // The current dot's opacity now.
    double currentOpacity() const {
        // Only a stopped clock gives the resting opacity; a paused one still reports the time at
        // which it was halted.
        if (breath_->state() == QAbstractAnimation::Stopped) return HostMotionRules::breathOpacity(0, true);
        return HostMotionRules::breathOpacity(breath_->currentTime() / 1000.0, reduceMotion_);
    }
    // The caption's scale (1, or down to 0.8 before it is cut) at the present width.
    HostMotionRules::CaptionFit captionFit() const {
        return HostMotionRules::fitCaption(captionWidth_, width() - captionLeft());
    }

protected:
    void showEvent(QShowEvent*) override {
        if (reduceMotion_) return;
        // A clock paused by hiding goes on from where it was; a stopped one begins a new breath.
        if (breath_->state() == QAbstractAnimation::Paused) breath_->resume();
        else if (breath_->state() == QAbstractAnimation::Stopped) breath_->start();
    }
    void hideEvent(QHideEvent*) override {
        // The state is checked because Qt warns when a stopped animation is paused.
        if (breath_->state() == QAbstractAnimation::Running) breath_->pause();
    }
    void paintEvent(QPaintEvent* event) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The breathing repaints the current dot alone; the texts are drawn when their area is.
        const bool texts = event->rect().left() < stepWidth_ || event->rect().right() >= captionLeft();
        const HostFont& font = font_;
        if (texts) {
            p.setPen(Palette::ash);
            font.draw(p, QRectF(0, 0, stepWidth_, height()), Qt::AlignVCenter | Qt::AlignLeft, step_.toUpper());
        }
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 16; ++i) {
            QColor colour = Palette::dim;
            switch (dotLook(i, filled_)) {
                case HostDotLook::solid: colour = Palette::bone; break;
                case HostDotLook::current:
                    colour = Palette::bone;
                    colour.setAlphaF(static_cast<float>(currentOpacity()));
                    // Recorded here, where the dot is really painted, so that ticks are measured
                    // against what is on screen.
                    paintedLevel_ = static_cast<int>(std::lround(currentOpacity() * 255));
                    break;
                case HostDotLook::dim: break;
            }
            p.setBrush(colour);
            p.drawEllipse(dotRect(i));
        }
        if (!texts) return;
        // One line: the caption shrinks to 0.8 of its size before it is cut.
        const qreal x = captionLeft();
        const auto fit = captionFit();
        // A scale of 0.9 gives a font size of 9.9; at full scale the stored font is used as it is.
        const HostFont fitted = fit.scale < 1 ? HostFonts::caption(11 * fit.scale) : font;
        const QString upper = caption_.toUpper();
        // The cut is measured with the shrunken font, the one that is drawn, so that the ellipsis
        // fits in the room left.
        const QString caption = fit.truncates ? HostFontMetrics(fitted).elidedText(upper, Qt::ElideRight, width() - x) : upper;
        p.setPen(Palette::ash);
        fitted.draw(p, QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, caption);
    }

private:
    // Dots are 6 wide and 10 apart from start to start, which leaves gaps of 4; the first begins
    // 12 after the step text.
    QRectF dotRect(int i) const { return QRectF(stepWidth_ + 12 + i * 10, (height() - 6) / 2.0, 6, 6); }
    // The clamp keeps the rectangle on a real dot for any count, so 16 gives the last one. The
    // extra pixel on each side takes in the antialiased edge.
    QRectF currentDotRect() const { return dotRect(std::clamp(filled_, 0, 15)).adjusted(-1, -1, 1, 1); }
    // Sixteen dots take 156, as no gap follows the last one; with 12 on either side the caption
    // begins 180 after the step text's width. A change to the dot spacing in dotRect() must be
    // made here too.
    qreal captionLeft() const { return stepWidth_ + 12 + 16 * 10 - 4 + 12; }

    bool reduceMotion_;
    QVariantAnimation* breath_;
    HostFont font_ = HostFonts::caption(11);
    qreal stepWidth_ = 2;
    qreal captionWidth_ = 0;
    // Stays at -1, below any real level, until a current dot has been painted.
    int paintedLevel_ = -1;
    QString step_;
    int filled_ = 0;
    QString caption_;
};

}  // namespace morlane
