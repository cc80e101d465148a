/*
 * Paints the popover's top strip: animated halftone art for the current mood, a headline badge
 * over it, and a power-down run when a live mood ends. New presentations and recent taps both lead
 * to updateScene, which hands the backdrop its scene, animation flag and ripples; paintEvent then
 * combines that with the running transitions. Art and badge can disagree for a moment, because the
 * art lingers on live while the badge already changes to the new mood. Without an activity feed
 * there are simply no ripples.
 */
#include "RemoteHost/Views/HostPopoverStrip.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostPopoverParts.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"

namespace morlane {

namespace L = HostPopoverLayout;
namespace M = HostMotionRules;
using namespace HostPopoverParts;

HostPopoverStrip::HostPopoverStrip(const HostPopoverPresentation& presentation, HostActivityFeed* activity,
                                   bool reduceMotion, QWidget* parent)
    : QWidget(parent),
      presentation_(presentation),
      activity_(activity),
      reduceMotion_(reduceMotion),
      backdrop_(new HostArtBackdrop(this, HostArtView::stripStyle(), presentation.mood == HostArtMood::live ||
                                                                        presentation.mood == HostArtMood::calm,
                                    HostArtScene::popoverStrip(presentation.mood).draw())),
      headlineRun_(new HostAnimationRun(this, [this] { update(); })) {
    setRole(this, QAccessible::StaticText);
    setAccessibleName(q(presentation.headline));
    setFixedHeight(L::stripHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    powerDownTimer_.setInterval(16);
    powerDownTimer_.setTimerType(Qt::PreciseTimer);
    connect(&powerDownTimer_, &QTimer::timeout, this, [this] {
        // The 20 ms beyond the 0.80 s run let the last tick fall after its end, and the update
        // below still paints the resting frame.
        if (powerDownClock_.elapsed() > L::powerDownSeconds * 1000 + 20) powerDownTimer_.stop();
        update();
    });
    if (activity_) {
        observer_ = activity_->addObserver([this](HostActivityFeed::Property property) {
            if (property == HostActivityFeed::Property::recentTaps) updateScene();
        });
    }
    updateScene();
}

HostPopoverStrip::~HostPopoverStrip() {
    // The observer captures this, so it must not stay registered once the strip is gone.
    if (activity_ && observer_) activity_->removeObserver(observer_);
}

// Decides the art only; the badge looks at the mood itself, so its live dot does not linger.
bool HostPopoverStrip::showsLive() const { return presentation_.mood == HostArtMood::live || lingerLive_; }

void HostPopoverStrip::updateScene() {
    const bool live = showsLive();
    const HostArtMood mood = live ? HostArtMood::live : presentation_.mood;
    backdrop_->setScene(HostArtScene::popoverStrip(mood).draw());
    backdrop_->setAnimated(mood == HostArtMood::live || mood == HostArtMood::calm);
    std::vector<HalftoneRipple> ripples;
    if (live && activity_ && !reduceMotion_) {
        const double w = width() > 0 ? width() : L::width, h = L::stripHeight;
        const double x = 0.66 * w;
        // The ripples start on a wavy curve about two thirds across; at width 360 the centre is
        // near (237.6, 32.9).
        const QPointF centre(x, 0.42 * h + 11 * std::sin(0.05 * x) + 1.2 * std::sin(0.21 * x));
        const double wallNow = hostPopoverWallNow(), clockNow = HostArtBackdrop::clockNow();
        // Tap times are wall seconds while the backdrop runs on its own clock, so the tap's age is
        // carried over: a tap 0.5 s old at clock 12.0 becomes 11.5.
        for (double tap : activity_->recentTaps()) ripples.push_back(HostArtView::tapRipple(centre, clockNow - (wallNow - tap)));
    }
    // Also called with an empty list, which clears ripples left from a live scene.
    backdrop_->setRipples(std::move(ripples));
    update();
}

// The old headline and mood must be read before presentation_ is overwritten, because the
// cross-fade and the power-down both compare old with new.
void HostPopoverStrip::setPresentation(const HostPopoverPresentation& presentation) {
    const auto old = presentation_.mood;
    if (presentation.headline != presentation_.headline) {
        // The badge cross-fades from the old headline (and live dot) to the new.
        previousHeadline_ = presentation_.headline;
        previousLive_ = old == HostArtMood::live;
        if (isVisible()) headlineRun_->start(HostMotionRules::headlineChange());
        else headlineRun_->finish();
    }
    presentation_ = presentation;
    setAccessibleName(q(presentation.headline));
    if (old == HostArtMood::live && presentation.mood != HostArtMood::live && !reduceMotion_) {
        // Has to be set before the updateScene call at the end, or the live art would vanish at
        // once instead of staying for the first part of the power-down.
        lingerLive_ = true;
        ++powerDowns_;
        powerDownClock_.start();
        powerDownTimer_.start();
        // Passing this as context cancels the callback if the strip is destroyed first.
        QTimer::singleShot(static_cast<int>(L::lingerLiveSeconds * 1000), this, [this] {
            lingerLive_ = false;
            updateScene();
        });
    }
    updateScene();
}

double HostPopoverStrip::headlineProgress() const { return headlineRun_->value(); }

L::PowerDownFrame HostPopoverStrip::frame() const {
    // Before any power-down the clock is invalid and the default frame leaves the art unscaled and
    // opaque.
    if (!powerDownClock_.isValid()) return {};
    return L::powerDownFrame(powerDownClock_.nsecsElapsed() / 1e9);
}

void HostPopoverStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Palette::void_);
    p.setClipRect(rect());
    const auto f = frame();
    p.save();
    // Moves the origin to the middle so the art shrinks about its centre: at scaleY 0.5 a 96 pt
    // strip covers 24 to 72, and the fill above shows around it.
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(f.scaleX, f.scaleY);
    p.translate(-width() / 2.0, -height() / 2.0);
    p.setOpacity(f.opacity);
    backdrop_->paint(p, QSizeF(size()));
    if (f.line > 0) {
        QColor bone = Palette::bone;
        bone.setAlphaF(static_cast<float>(f.line));
        p.fillRect(rect(), bone);
    }
    // Ends the scaling and fading here, so the badge keeps its size and opacity during the
    // power-down.
    p.restore();

    // The headline badge, 8 pt from the left and 10 pt above the bottom.
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const HostFont font = HostFonts::caption(11);
    const HostFontMetrics m(font);
    const bool live = presentation_.mood == HostArtMood::live;
    // During a change the badge's width, the live dot and the two headlines move from old to new.
    const double r = headlineRun_->value();
    const bool changing = r < 1;
    auto textWidthOf = [&](const QString& text, bool withDot) {
        // Leaves 8 pt outside and 8 pt inside the badge on each side, plus 15 for the dot: at
        // width 360 the text gets at most 328, or 313 with the dot.
        return std::min<double>(m.horizontalAdvance(text.toUpper()), width() - 16 - 16 - (withDot ? 15 : 0));
    };
    const QString headline = q(presentation_.headline), before = q(previousHeadline_);
    const double textWidth = textWidthOf(headline, live);
    const double dotNow = live ? 1 : 0, dotBefore = changing ? (previousLive_ ? 1 : 0) : dotNow;
    const double dot = dotBefore + (dotNow - dotBefore) * r;  // share of the dot's room and opacity
    double textRoom = textWidth;
    // Going from live to another mood at r 0.25, dot is 0.75; with text widths 80 and 120 the room
    // is 90, so the badge is 8 + 11.25 + 90 + 8 = 117.25 wide.
    if (changing) textRoom = textWidthOf(before, previousLive_) + (textWidth - textWidthOf(before, previousLive_)) * r;
    const double badgeW = 8 + dot * (7 + 8) + textRoom + 8;
    const double badgeH = 5 + m.height() + 5;
    const QRectF badge(8, height() - 10 - badgeH, badgeW, badgeH);
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::void_);
    p.drawRoundedRect(badge, 6, 6);
    double x = badge.left() + 8;
    if (dot > 0) {
        const double phase = std::fmod(HostArtBackdrop::clockNow(), 2.0) / 2.0;
        // The dot pulses with the running art; a still strip (off screen, covered) shows it whole.
        p.save();
        p.setOpacity(dot);
        paintHostLiveDot(p, QPointF(x + 3.5, badge.center().y()), 7,
                         backdrop_->running() && !reduceMotion_ ? hostLiveDotOpacity(phase) : 1);
        p.restore();
        // drawHeadline captures x by reference, so this shift must come before it is called; the
        // text slides as the dot's room opens or closes.
        x += dot * (7 + 8);
    }
    auto drawHeadline = [&](const QString& text, double width, double opacity) {
        if (opacity <= 0) return;
        QColor c = Palette::bone;
        c.setAlphaF(static_cast<float>(opacity));
        p.setPen(c);
        font.draw(p, QRectF(x, badge.top() + 5, width + 1, m.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                  m.elidedText(text, Qt::ElideRight, width + 1));
    };
    p.save();
    // Each headline is drawn at its own full width while the badge is between the two, so the
    // longer one would otherwise spill out.
    p.setClipRect(badge);
    if (changing) drawHeadline(before, textWidthOf(before, previousLive_), 1 - r);
    drawHeadline(headline, textWidth, changing ? r : 1);
    p.restore();
}

}  // namespace morlane
