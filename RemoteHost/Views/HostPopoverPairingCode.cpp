/*
 * Draws the pairing panel: a bone square that shows a QR symbol, an expired notice or a spinner
 * according to the pairing kind, with a countdown or a button beneath it. A changed state enters
 * through setPairing, which hands it to the square and recreates the widgets below only when the
 * kind differs. Time enters through setNow, since the countdown has no clock of its own. The
 * square and the countdown are held as plain QWidget pointers and cast back to the local classes,
 * so those members must not point at anything else.
 */
#include "RemoteHost/Views/HostPopoverPairingCode.hpp"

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
#include "RemoteHost/Views/HostQRCode.hpp"

namespace morlane {

namespace L = HostPopoverLayout;
namespace M = HostMotionRules;
using namespace HostPopoverParts;

namespace {

// Paints one of three faces by pairing kind; any kind other than showingCode and expired gets the
// spinner. The reveal plays once, at the first show, while the spinner timer runs only when its
// face is visible and motion is allowed.
class PairingSquare final : public QWidget {
public:
    PairingSquare(const HostPairingState& pairing, bool reduceMotion, QWidget* parent = nullptr)
        : QWidget(parent), reduceMotion_(reduceMotion) {
        setRole(this, QAccessible::Graphic);
        reveal_.setDuration(420);
        reveal_.setStartValue(0.0);
        reveal_.setEndValue(1.0);
        // The animated value is not read here: the signal only asks for a repaint, and reveal()
        // works out the progress from the elapsed time.
        QObject::connect(&reveal_, &QVariantAnimation::valueChanged, this, [this](const QVariant&) { update(); });
        // Eight steps of 83 ms carry the bright ray once round in about 0.66 s.
        spinner_.setInterval(83);
        QObject::connect(&spinner_, &QTimer::timeout, this, [this] {
            ++spin_;
            update();
        });
        setPairing(pairing);
    }
    // The old image is dropped first, so a state without a code cannot keep the previous symbol.
    // If no image results, the accessible name is cleared and only the bare square is painted. The
    // geometry is refreshed because the size hint depends on the module count.
    void setPairing(const HostPairingState& pairing) {
        pairing_ = pairing;
        image_.reset();
        if (pairing.kind == HostPairingState::Kind::showingCode) image_ = HostQRCode::image(q(pairing.code));
        setAccessibleName(pairing.kind == HostPairingState::Kind::showingCode && image_ ? QStringLiteral("Private pairing code")
                                                                                      : QString());
        updateGeometry();
        update();
        updateSpinner();
    }
    // Eased progress while the animation runs: 210 of 420 ms gives revealEase(0.5). The cast keeps
    // the division from truncating to 0. Under reduced motion nothing runs and the result is 1.
    double reveal() const {
        if (reveal_.state() == QAbstractAnimation::Running)
            return L::revealEase(reveal_.currentTime() / static_cast<double>(reveal_.duration()));
        return revealStarted_ ? 1.0 : initialReveal_;
    }
    QSize sizeHint() const override {
        const int side = static_cast<int>(std::ceil(L::qrSquareSide(image_ ? image_->width() : 0, devicePixelRatioF())));
        return {side, side};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void showEvent(QShowEvent*) override {
        // Comes before the early return because hideEvent stops the spinner, so every later show
        // has to start it again.
        updateSpinner();
        if (revealStarted_) return;
        // Set before the reduced-motion check, so the first show uses up the reveal either way;
        // later shows and new codes appear whole.
        revealStarted_ = true;
        if (reduceMotion_) return;
        reveal_.start();
    }
    void hideEvent(QHideEvent*) override { spinner_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF square(0, 0, width(), height());
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::bone);
        p.drawRoundedRect(square, 16, 16);
        using K = HostPairingState::Kind;
        if (pairing_.kind == K::showingCode) {
            if (!image_) return;
            const double dpr = devicePixelRatioF();
            const int n = image_->width();
            const int module = L::qrModulePixels(n, dpr);
            const double inner = static_cast<double>(n * module) / dpr;
            // Snaps the symbol's corner to a whole device pixel. With 29 modules of 9 pixels at
            // ratio 2 in a 156 pt square, inner is 130.5 and the offset 12.75 becomes 13.
            const double offset = std::round((width() - inner) / 2 * dpr) / dpr;
            const double r = reveal();
            if (r < 1) {
                QPainterPath mask;
                // Rounded up so a partial cell at the right or bottom edge is covered too: 156 pt
                // gives 26 columns, 157 gives 27. Only the symbol is clipped, as the bone square
                // is already painted.
                const int columns = (width() + 5) / 6, rows = (height() + 5) / 6;
                for (int i = 0; i < rows; ++i)
                    for (int j = 0; j < columns; ++j)
                        if (L::ditherCellShown(i, j, r)) mask.addRect(6 * j, 6 * i, 6, 6);
                p.setClipPath(mask);
            }
            // The image has one pixel per module; smoothing while enlarging it would blur the
            // module edges.
            p.setRenderHint(QPainter::SmoothPixmapTransform, false);
            p.setRenderHint(QPainter::Antialiasing, false);
            p.drawImage(QRectF(offset, offset, inner, inner), *image_);
        } else if (pairing_.kind == K::expired) {
            QColor ink = HostTheme::ink;
            ink.setAlphaF(0.7f);
            const HostFont font = HostFonts::system(12.5, QFont::DemiBold);
            const HostFontMetrics m(font);
            const double total = 20 + 6 + m.height();
            const double top = (height() - total) / 2;
            const QPointF c(width() / 2.0, top + 10);
            p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
            // Starting at 120 and spanning 300 degrees leaves a 60-degree gap centred at the top
            // of the clock face.
            p.drawArc(QRectF(c.x() - 8.5, c.y() - 8.5, 17, 17), 120 * 16, 300 * 16);
            p.drawLine(c, c + QPointF(0, -5));
            p.drawLine(c, c + QPointF(4, 0));
            p.setPen(ink);
            font.draw(p, QRectF(0, top + 26, width(), m.height()), Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("Code expired"));
        } else {
            const QPointF c(width() / 2.0, height() / 2.0);
            for (int i = 0; i < 8; ++i) {
                QColor ray = HostTheme::ink;
                // Opacity runs from 0.25 to 1 across the rays. At spin_ 0 ray 7 is brightest, at 1
                // ray 6, so the light moves anticlockwise; under reduced motion spin_ stays put
                // and the rays stand still.
                ray.setAlphaF(static_cast<float>(0.25 + 0.75 * ((i + spin_) % 8) / 7.0));
                p.save();
                p.translate(c);
                p.rotate(45.0 * i);
                p.setPen(QPen(ray, 1.6, Qt::SolidLine, Qt::RoundCap));
                p.drawLine(QPointF(0, -4), QPointF(0, -7.5));
                p.restore();
            }
        }
    }

private:
    void updateSpinner() {
        const bool spins = pairing_.kind != HostPairingState::Kind::showingCode &&
                           pairing_.kind != HostPairingState::Kind::expired && isVisible() && !reduceMotion_;
        // An active timer is left alone, because starting it again would restart its current
        // interval.
        if (spins && !spinner_.isActive()) spinner_.start();
        if (!spins) spinner_.stop();
    }

    HostPairingState pairing_;
    // Filled only for showingCode; its width is the module count that sizes both square and
    // symbol.
    std::optional<QImage> image_;
    bool reduceMotion_;
    // Drawn whole until the panel first comes on screen (an off-screen render shows the code).
    double initialReveal_ = 1.0;
    bool revealStarted_ = false;
    QVariantAnimation reveal_;
    QTimer spinner_;
    int spin_ = 0;
};

class Countdown final : public Painted {
public:
    // The callbacks reach the base before font_ and dots_ are constructed. That works because
    // Painted's constructor only stores them, so it must not call them.
    explicit Countdown(double remaining)
        : Painted([this](QPainter& p, QSize s) { draw(p, s); },
                  [this](int) { return static_cast<int>(std::ceil(5 + 6 + HostFontMetrics(font_).height())); }) {
        setObjectName(QStringLiteral("morlane.popover.countdown"));
        setRole(this, QAccessible::StaticText);
        setRemaining(remaining);
    }
    void setRemaining(double remaining) {
        const QString text = q(L::pairingCaption(remaining)).toUpper();
        const int lit = L::drainDotsLit(remaining);
        // Most ticks may change neither text nor dots, and then nothing is repainted. The initial
        // lit_ of -1 lets the first call through.
        if (text == text_ && lit == lit_) return;
        text_ = text;
        if (lit != lit_) {
            // The dot that goes out fades; the first value shows at once.
            litBefore_ = lit_ < 0 ? lit : lit_;
            lit_ = lit;
            if (isVisible()) dots_->start(M::drainDots());
            else dots_->finish();
        }
        setAccessibleName(text_);
        update();
    }

private:
    void draw(QPainter& p, QSize size) const {
        // Twelve 5 pt dots and eleven 5 pt gaps make 115; in a width of 328 the row starts at
        // 106.5, rounded to 107.
        const double total = 12 * 5 + 11 * 5;
        const double x0 = std::round((size.width() - total) / 2);
        p.setPen(Qt::NoPen);
        const double r = dots_->value();
        for (int i = 0; i < 12; ++i) {
            const double bone = M::drainDotBone(i, litBefore_, lit_, r);
            const QColor c = mix(Palette::dim, Palette::bone, bone);
            p.setBrush(c);
            p.drawEllipse(QRectF(x0 + i * 10, 0, 5, 5));
        }
        p.setPen(Palette::ash);
        font_.draw(p, QRectF(0, 11, size.width(), size.height() - 11), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, text_);
    }
    HostFont font_ = HostFonts::caption(10);
    QString text_;
    int lit_ = -1;
    int litBefore_ = 0;
    HostAnimationRun* dots_ = new HostAnimationRun(this, [this] { update(); });
};

}  // namespace

HostPopoverPairingCode::HostPopoverPairingCode(const HostPairingState& pairing, std::function<void()> copy,
                                               std::function<void()> newCode, bool reduceMotion, QWidget* parent)
    : QWidget(parent),
      pairing_(pairing),
      copy_(std::move(copy)),
      newCode_fn_(std::move(newCode)),
      reduceMotion_(reduceMotion),
      layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("morlane.popover.pairingCode"));
    setRole(this, QAccessible::Grouping);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(10);
    square_ = new PairingSquare(pairing, reduceMotion_);
    layout_->addWidget(square_, 0, Qt::AlignHCenter);
    // now_ is still 0 here, so a countdown built by this call measures from zero until setNow
    // supplies the wall time.
    rebuild();
}

double HostPopoverPairingCode::reveal() const { return static_cast<PairingSquare*>(square_)->reveal(); }

void HostPopoverPairingCode::setPairing(const HostPairingState& pairing) {
    if (pairing == pairing_) return;
    const bool sameKind = pairing.kind == pairing_.kind;
    pairing_ = pairing;
    static_cast<PairingSquare*>(square_)->setPairing(pairing);
    // A fresh code of the same kind keeps its countdown and button; setNow then recomputes the
    // time left from the new expiry and the last known time.
    if (!sameKind) rebuild();
    else setNow(now_);
}

void HostPopoverPairingCode::setNow(double wallNow) {
    now_ = wallNow;
    if (auto* c = static_cast<Countdown*>(countdown_)) c->setRemaining(pairing_.expires - now_);
}

void HostPopoverPairingCode::rebuild() {
    // Later: the new state may come from a click of New Code itself.
    for (QWidget* w : {countdown_, copyButton_, static_cast<QWidget*>(newCode_)}) {
        if (!w) continue;
        // Detaching takes the widget out of the layout at once, before its successors are added,
        // while the deletion itself waits for the event loop.
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
    }
    // setNow and defaultButton() read these pointers, so they must not keep pointing at widgets
    // awaiting deletion.
    countdown_ = copyButton_ = nullptr;
    newCode_ = nullptr;
    using K = HostPairingState::Kind;
    if (pairing_.kind == K::showingCode) {
        countdown_ = new Countdown(pairing_.expires - now_);
        layout_->addWidget(countdown_);
        // The callbacks are passed as copies, since a later rebuild needs them again.
        copyButton_ = makeButton(QStringLiteral("Copy code instead"), HostButtonKind::inline_, 40, false,
                                 "morlane.popover.copyCode", copy_);
        layout_->addWidget(copyButton_, 0, Qt::AlignHCenter);
    } else if (pairing_.kind == K::expired) {
        newCode_ = makeButton(QStringLiteral("New Code"), HostButtonKind::primary, 30, false, "morlane.popover.newCode", newCode_fn_);
        layout_->addWidget(newCode_, 0, Qt::AlignHCenter);
    }
}

}  // namespace morlane
