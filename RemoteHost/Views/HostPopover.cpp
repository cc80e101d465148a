#include "RemoteHost/Views/HostPopover.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <QCursor>

#include <QDateTime>
#include <QLocale>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <xcb/xcb.h>

#include "Foundation/Clock.hpp"
#include "RemoteHost/Away/HostAwayCopy.hpp"
#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostQRCode.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostSymbols.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace L = HostPopoverLayout;
namespace M = HostMotionRules;

namespace {

constexpr const char* rolePropertyName = "morlanePopoverRole";

// Painted parts of the popover are single accessible elements with the role they carry.
QAccessibleInterface* popoverAccessibleFactory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    const QVariant role = object->property(rolePropertyName);
    if (!role.isValid()) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), static_cast<QAccessible::Role>(role.toInt()));
}

void setRole(QWidget* widget, QAccessible::Role role) {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(popoverAccessibleFactory); });
    widget->setProperty(rolePropertyName, static_cast<int>(role));
}

QString q(const std::string& text) { return QString::fromStdString(text); }

QFont monospaced(qreal size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setWeight(weight);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    return font;
}

// Plain-text label in `font` and `color`, wrapping when asked.
QLabel* label(const QString& text, const QFont& font, const QColor& color, bool wrap = true, QWidget* parent = nullptr) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font);
    l->setWordWrap(wrap);
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, color);
    l->setPalette(palette);
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return l;
}

// `from` blended toward `to` by `amount` (0 → from, 1 → to).
QColor mix(const QColor& from, const QColor& to, double amount) {
    if (amount <= 0) return from;
    if (amount >= 1) return to;
    auto channel = [amount](float a, float b) { return a + static_cast<float>(amount) * (b - a); };
    return QColor::fromRgbF(channel(from.redF(), to.redF()), channel(from.greenF(), to.greenF()),
                            channel(from.blueF(), to.blueF()), channel(from.alphaF(), to.alphaF()));
}

void paintRoundedPanel(QWidget* widget, qreal radius) {
    QPainter p(widget);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(Palette::line2, 1));
    p.setBrush(Palette::panel);
    p.drawRoundedRect(r, radius, radius);
}

// A widget drawn by a callback, with a fixed height for its width.
class Painted : public QWidget {
public:
    using Paint = std::function<void(QPainter&, QSize)>;
    using Height = std::function<int(int)>;
    Painted(Paint paint, Height height, QWidget* parent = nullptr)
        : QWidget(parent), paint_(std::move(paint)), height_(std::move(height)) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return height_(width); }
    QSize sizeHint() const override { return {L::innerWidth, height_(L::innerWidth)}; }
    QSize minimumSizeHint() const override { return {1, height_(std::max(1, width()))}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        paint_(p, size());
    }

private:
    Paint paint_;
    Height height_;
};

// Text wrapped into at most `maxLines` lines of `width`; the height it takes.
int wrappedHeight(const QFont& font, const QString& text, qreal width, int maxLines) {
    const QFontMetricsF m(font);
    const QRectF r = m.boundingRect(QRectF(0, 0, std::max<qreal>(1, width), 1e6), Qt::TextWordWrap, text);
    return static_cast<int>(std::ceil(std::min(r.height(), m.lineSpacing() * maxLines)));
}

// --- header ---------------------------------------------------------------------------------

struct HeaderFonts {
    QFont title = HostFonts::system(15, QFont::DemiBold);
    QFont caption = HostFonts::caption(10.5);
    QFont elapsed = monospaced(13, QFont::Medium);
};

class Header final : public Painted {
public:
    Header(HostPopoverPresentation p, std::function<std::optional<std::string>()> elapsed)
        : Painted([this](QPainter& painter, QSize size) { draw(painter, size); }, [this](int w) { return heightFor(w); }),
          presentation_(std::move(p)),
          elapsed_(std::move(elapsed)) {
        setRole(this, QAccessible::StaticText);
        setAccessibleName(q(L::headerLabel(presentation_)));
    }

private:
    qreal textWidth(int width) const {
        const auto e = elapsed_();
        const qreal trailing = e ? 12 + 12 + QFontMetricsF(fonts_.elapsed).horizontalAdvance(q(*e)) : 12;
        return std::max<qreal>(1, width - 40 - 12 - trailing);
    }
    int stackHeight(int width) const {
        int h = static_cast<int>(std::ceil(QFontMetricsF(fonts_.title).height()));
        if (presentation_.caption) h += 4 + wrappedHeight(fonts_.caption, q(*presentation_.caption), textWidth(width), 2);
        return h;
    }
    int heightFor(int width) const { return std::max(40, stackHeight(width)); }
    void draw(QPainter& p, QSize size) const {
        const int h = size.height();
        paintHostIconTile(p, QRectF(0, (h - 40) / 2.0, 40, 40), presentation_.symbol);
        const qreal tw = textWidth(size.width());
        qreal y = (h - stackHeight(size.width())) / 2.0;
        const QFontMetricsF tm(fonts_.title);
        p.setFont(fonts_.title);
        p.setPen(Palette::bone);
        p.drawText(QRectF(52, y, tw, tm.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   tm.elidedText(q(presentation_.title), Qt::ElideRight, tw));
        y += tm.height() + 4;
        if (presentation_.caption) {
            p.setFont(fonts_.caption);
            p.setPen(Palette::ash);
            const int ch = wrappedHeight(fonts_.caption, q(*presentation_.caption), tw, 2);
            p.save();
            p.setClipRect(QRectF(52, y, tw, ch));
            p.drawText(QRectF(52, y, tw, ch), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, q(*presentation_.caption));
            p.restore();
        }
        if (const auto e = elapsed_()) {
            p.setFont(fonts_.elapsed);
            p.setPen(Palette::bone);
            p.drawText(QRectF(0, 0, size.width(), h), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, q(*e));
        }
    }

    HostPopoverPresentation presentation_;
    std::function<std::optional<std::string>()> elapsed_;
    HeaderFonts fonts_;
};

// --- live readout ---------------------------------------------------------------------------

// The value text of a meter and its colour: the number in bone, the dash in ash.
QString meterText(const L::Meter& meter) { return meter.value ? q(*meter.value) : QStringLiteral("—"); }

class MeterView final : public Painted {
public:
    // `from`: the meter shown before this one; a different value rolls its digits into place.
    MeterView(L::Meter meter, std::optional<L::Meter> from)
        : Painted([this](QPainter& p, QSize s) { draw(p, s); }, [this](int) { return heightFor(); }),
          meter_(std::move(meter)),
          roll_(new HostAnimationRun(this, [this] { update(); })) {
        setObjectName(QStringLiteral("morlane.popover.meter"));
        setRole(this, QAccessible::StaticText);
        setAccessibleName(q(meter_.accessibleLabel()));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        if (from && from->value != meter_.value) {
            from_ = *from;
            roll_->start(M::digitRoll());
        } else {
            roll_->finish();
        }
    }
    double rollValue() const { return roll_->value(); }
    QSize sizeHint() const override { return {60, heightFor()}; }
    QSize minimumSizeHint() const override { return {40, heightFor()}; }

private:
    int heightFor() const {
        return static_cast<int>(std::ceil(8 + QFontMetricsF(labelFont_).height() + 4 + QFontMetricsF(valueFont_).height() + 8));
    }
    void draw(QPainter& p, QSize size) const {
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::panel);
        p.drawRoundedRect(QRectF(0, 0, size.width(), size.height()), 10, 10);
        const QFontMetricsF lm(labelFont_);
        p.setFont(labelFont_);
        p.setPen(Palette::ash);
        p.drawText(QRectF(10, 8, size.width() - 20, lm.height()), Qt::AlignLeft | Qt::AlignVCenter, q(meter_.label));
        const QFontMetricsF vm(valueFont_);
        const qreal top = 8 + lm.height() + 4;
        const qreal baseline = top + vm.ascent();
        const QString value = meterText(meter_);
        const QColor colour = meter_.value ? Palette::bone : Palette::ash;
        p.setFont(valueFont_);
        qreal valueWidth = vm.horizontalAdvance(value);
        if (roll_->running() && from_) {
            // The digits roll column by column from the right, inside the value's line.
            const double r = roll_->value();
            const QString old = meterText(*from_);
            const std::u32string before = old.toStdU32String(), after = value.toStdU32String();
            const qreal advance = vm.horizontalAdvance(QLatin1Char('0'));
            const QColor oldColour = from_->value ? Palette::bone : Palette::ash;
            p.save();
            p.setClipRect(QRectF(0, top, size.width(), vm.height()));
            for (const auto& column : M::rollDigits(before, after, r)) {
                for (const auto& glyph : column.glyphs) {
                    const bool leaving = glyph.kind == M::RollingGlyph::Kind::leaving;
                    const bool still = glyph.kind == M::RollingGlyph::Kind::still;
                    const double slotBefore = static_cast<double>(before.size()) - 1 - column.column;
                    const double slotAfter = static_cast<double>(after.size()) - 1 - column.column;
                    const double slot = still ? slotBefore + (slotAfter - slotBefore) * r : (leaving ? slotBefore : slotAfter);
                    QColor c = leaving ? oldColour : colour;
                    c.setAlphaF(static_cast<float>(c.alphaF() * glyph.opacity));
                    p.setPen(c);
                    p.drawText(QPointF(10 + slot * advance, baseline + glyph.offset * vm.height()),
                               QString::fromUcs4(&glyph.character, 1));
                }
            }
            p.restore();
            const qreal oldWidth = vm.horizontalAdvance(old);
            valueWidth = oldWidth + (valueWidth - oldWidth) * r;
        } else {
            p.setPen(colour);
            p.drawText(QPointF(10, baseline), value);
        }
        if (meter_.value && meter_.unit) {
            p.setFont(labelFont_);
            p.setPen(Palette::ash);
            p.drawText(QPointF(10 + valueWidth + 3, baseline), q(*meter_.unit));
        }
    }
    L::Meter meter_;
    std::optional<L::Meter> from_;
    HostAnimationRun* roll_;
    QFont labelFont_ = HostFonts::caption(9.5);
    QFont valueFont_ = monospaced(15, QFont::DemiBold);
};

class ActivityLights final : public QWidget {
public:
    ActivityLights(bool enabled, bool reduceMotion, QWidget* parent = nullptr)
        : QWidget(parent), enabled_(enabled), reduceMotion_(reduceMotion) {
        setRole(this, QAccessible::Grouping);
        setAccessibleName(q(L::lightsLabel(enabled)));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        for (std::size_t i = 0; i < 3; ++i) {
            auto* a = new QVariantAnimation(this);
            a->setStartValue(1.0);
            a->setEndValue(0.0);
            a->setEasingCurve(QEasingCurve::OutCubic);
            connect(a, &QVariantAnimation::valueChanged, this, [this, i](const QVariant& v) {
                glow_[i] = v.toDouble();
                update();
            });
            glowAnimation_[i] = a;
        }
    }
    // A new pulse serial of a kind relights it (an enabled light only).
    void pulse(std::size_t index) {
        if (!enabled_) return;
        auto* a = glowAnimation_[index];
        a->stop();
        a->setDuration(reduceMotion_ ? 150 : 420);
        glow_[index] = 1;
        a->start();
        update();
    }
    double glow(std::size_t index) const { return glow_[index]; }
    QSize sizeHint() const override {
        int w = 0;
        const QFontMetrics m(font_);
        for (const char* n : names_) w += 7 + 6 + m.horizontalAdvance(QString::fromLatin1(n));
        return {w + 16 * 2, std::max(14, m.height())};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QFontMetricsF m(font_);
        qreal x = 0;
        const qreal cy = height() / 2.0;
        for (std::size_t i = 0; i < 3; ++i) {
            const double g = glow_[i];
            const qreal scale = reduceMotion_ ? 1 : 1 + 0.6 * g;
            if (g > 0.02) {
                QColor halo = Palette::ember;
                halo.setAlphaF(static_cast<float>(g * 0.8 * 0.5));
                p.setPen(Qt::NoPen);
                p.setBrush(halo);
                p.drawEllipse(QPointF(x + 3.5, cy), 3.5 * scale + 4, 3.5 * scale + 4);
            }
            p.setPen(Qt::NoPen);
            p.setBrush(g > 0.02 ? Palette::ember : (enabled_ ? Palette::ash : Palette::dim));
            p.drawEllipse(QPointF(x + 3.5, cy), 3.5 * scale, 3.5 * scale);
            x += 7 + 6;
            const QString name = QString::fromLatin1(names_[i]);
            p.setFont(font_);
            p.setPen(enabled_ ? Palette::ash : Palette::dim);
            p.drawText(QRectF(x, 0, m.horizontalAdvance(name) + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, name);
            x += m.horizontalAdvance(name) + 16;
        }
    }

private:
    bool enabled_;
    bool reduceMotion_;
    std::array<double, 3> glow_{0, 0, 0};
    std::array<QVariantAnimation*, 3> glowAnimation_{};
    const std::array<const char*, 3> names_{"Taps", "Keys", "Scroll"};
    QFont font_ = monospaced(11, QFont::Normal);
};

class Sparkline final : public QWidget {
public:
    explicit Sparkline(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(96, 14); }
    void setValues(std::vector<std::int64_t> values) {
        if (values == values_) return;
        values_ = std::move(values);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (const auto& c : L::sparkColumns(values_, width())) {
            for (int i = 0; i < c.dots; ++i) {
                const bool top = i == c.dots - 1;
                p.setBrush(c.newest ? Palette::bone : (top ? Palette::ash : Palette::dim));
                p.drawEllipse(QPointF(c.x, height() - 1.5 - 3.4 * i), 1.2, 1.2);
            }
        }
    }

private:
    std::vector<std::int64_t> values_;
};

// --- pairing --------------------------------------------------------------------------------

class PairingSquare final : public QWidget {
public:
    PairingSquare(const HostPairingState& pairing, bool reduceMotion, QWidget* parent = nullptr)
        : QWidget(parent), reduceMotion_(reduceMotion) {
        setRole(this, QAccessible::Graphic);
        reveal_.setDuration(420);
        reveal_.setStartValue(0.0);
        reveal_.setEndValue(1.0);
        QObject::connect(&reveal_, &QVariantAnimation::valueChanged, this, [this](const QVariant&) { update(); });
        spinner_.setInterval(83);
        QObject::connect(&spinner_, &QTimer::timeout, this, [this] {
            ++spin_;
            update();
        });
        setPairing(pairing);
    }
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
        updateSpinner();
        if (revealStarted_) return;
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
            const double offset = std::round((width() - inner) / 2 * dpr) / dpr;
            const double r = reveal();
            if (r < 1) {
                QPainterPath mask;
                const int columns = (width() + 5) / 6, rows = (height() + 5) / 6;
                for (int i = 0; i < rows; ++i)
                    for (int j = 0; j < columns; ++j)
                        if (L::ditherCellShown(i, j, r)) mask.addRect(6 * j, 6 * i, 6, 6);
                p.setClipPath(mask);
            }
            p.setRenderHint(QPainter::SmoothPixmapTransform, false);
            p.setRenderHint(QPainter::Antialiasing, false);
            p.drawImage(QRectF(offset, offset, inner, inner), *image_);
        } else if (pairing_.kind == K::expired) {
            QColor ink = HostTheme::ink;
            ink.setAlphaF(0.7f);
            const QFont font = HostFonts::system(12.5, QFont::DemiBold);
            const QFontMetricsF m(font);
            const double total = 20 + 6 + m.height();
            const double top = (height() - total) / 2;
            const QPointF c(width() / 2.0, top + 10);
            p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            p.drawArc(QRectF(c.x() - 8.5, c.y() - 8.5, 17, 17), 120 * 16, 300 * 16);
            p.drawLine(c, c + QPointF(0, -5));
            p.drawLine(c, c + QPointF(4, 0));
            p.setFont(font);
            p.setPen(ink);
            p.drawText(QRectF(0, top + 26, width(), m.height()), Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("Code expired"));
        } else {
            const QPointF c(width() / 2.0, height() / 2.0);
            for (int i = 0; i < 8; ++i) {
                QColor ray = HostTheme::ink;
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
        if (spins && !spinner_.isActive()) spinner_.start();
        if (!spins) spinner_.stop();
    }

    HostPairingState pairing_;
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
    explicit Countdown(double remaining)
        : Painted([this](QPainter& p, QSize s) { draw(p, s); },
                  [this](int) { return static_cast<int>(std::ceil(5 + 6 + QFontMetricsF(font_).height())); }) {
        setObjectName(QStringLiteral("morlane.popover.countdown"));
        setRole(this, QAccessible::StaticText);
        setRemaining(remaining);
    }
    void setRemaining(double remaining) {
        const QString text = q(L::pairingCaption(remaining)).toUpper();
        const int lit = L::drainDotsLit(remaining);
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
        p.setFont(font_);
        p.setPen(Palette::ash);
        p.drawText(QRectF(0, 11, size.width(), size.height() - 11), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, text_);
    }
    QFont font_ = HostFonts::caption(10);
    QString text_;
    int lit_ = -1;
    int litBefore_ = 0;
    HostAnimationRun* dots_ = new HostAnimationRun(this, [this] { update(); });
};

HostButton* makeButton(const QString& title, HostButtonKind kind, qreal height, bool fullWidth, const char* identifier,
                       std::function<void()> action) {
    auto* b = new HostButton(title, kind, height, fullWidth);
    b->setObjectName(QString::fromLatin1(identifier));
    QObject::connect(b, &QAbstractButton::clicked, b, [action = std::move(action)] {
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
    layout->addStretch();
    return row;
}

}  // namespace

double hostPopoverWallNow() { return Clock::system().wallDate(); }

HostPopoverPresentation::TimeText hostPopoverTimeText() {
    return [](double wall) {
        const auto at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((wall + kUnixToReferenceDateSeconds) * 1000));
        return QLocale().toString(at.time(), QLocale::ShortFormat).toStdString();
    };
}

// --- strip ----------------------------------------------------------------------------------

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
    if (activity_ && observer_) activity_->removeObserver(observer_);
}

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
        const QPointF centre(x, 0.42 * h + 11 * std::sin(0.05 * x) + 1.2 * std::sin(0.21 * x));
        const double wallNow = hostPopoverWallNow(), clockNow = HostArtBackdrop::clockNow();
        for (double tap : activity_->recentTaps()) ripples.push_back(HostArtView::tapRipple(centre, clockNow - (wallNow - tap)));
    }
    backdrop_->setRipples(std::move(ripples));
    update();
}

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
        lingerLive_ = true;
        ++powerDowns_;
        powerDownClock_.start();
        powerDownTimer_.start();
        QTimer::singleShot(static_cast<int>(L::lingerLiveSeconds * 1000), this, [this] {
            lingerLive_ = false;
            updateScene();
        });
    }
    updateScene();
}

double HostPopoverStrip::headlineProgress() const { return headlineRun_->value(); }

L::PowerDownFrame HostPopoverStrip::frame() const {
    if (!powerDownClock_.isValid()) return {};
    return L::powerDownFrame(powerDownClock_.nsecsElapsed() / 1e9);
}

void HostPopoverStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Palette::void_);
    p.setClipRect(rect());
    const auto f = frame();
    p.save();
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
    p.restore();

    // The headline badge, 8 pt from the left and 10 pt above the bottom.
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont font = HostFonts::caption(11);
    const QFontMetricsF m(font);
    const bool live = presentation_.mood == HostArtMood::live;
    // During a change the badge's width, the live dot and the two headlines move from old to new.
    const double r = headlineRun_->value();
    const bool changing = r < 1;
    auto textWidthOf = [&](const QString& text, bool withDot) {
        return std::min<double>(m.horizontalAdvance(text.toUpper()), width() - 16 - 16 - (withDot ? 15 : 0));
    };
    const QString headline = q(presentation_.headline), before = q(previousHeadline_);
    const double textWidth = textWidthOf(headline, live);
    const double dotNow = live ? 1 : 0, dotBefore = changing ? (previousLive_ ? 1 : 0) : dotNow;
    const double dot = dotBefore + (dotNow - dotBefore) * r;  // share of the dot's room and opacity
    double textRoom = textWidth;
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
        x += dot * (7 + 8);
    }
    p.setFont(font);
    auto drawHeadline = [&](const QString& text, double width, double opacity) {
        if (opacity <= 0) return;
        QColor c = Palette::bone;
        c.setAlphaF(static_cast<float>(opacity));
        p.setPen(c);
        p.drawText(QRectF(x, badge.top() + 5, width + 1, m.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   m.elidedText(text, Qt::ElideRight, width + 1));
    };
    p.save();
    p.setClipRect(badge);
    if (changing) drawHeadline(before, textWidthOf(before, previousLive_), 1 - r);
    drawHeadline(headline, textWidth, changing ? r : 1);
    p.restore();
}

// --- live readout ---------------------------------------------------------------------------

HostLiveReadout::HostLiveReadout(const std::optional<HostSessionReadout>& session, bool allowControl,
                                 HostActivityFeed* activity, bool reduceMotion,
                                 const std::optional<std::array<L::Meter, 3>>& from, QWidget* parent)
    : QWidget(parent), activity_(activity) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* meterRow = new QHBoxLayout;
    meterRow->setSpacing(8);
    const auto meters = L::meters(session);
    for (std::size_t i = 0; i < meters.size(); ++i)
        meterRow->addWidget(new MeterView(meters[i], from ? std::optional<L::Meter>((*from)[i]) : std::nullopt), 1);
    layout->addLayout(meterRow);
    auto* activityRow = new QHBoxLayout;
    activityRow->setSpacing(16);
    auto* lights = new ActivityLights(allowControl, reduceMotion);
    auto* sparkline = new Sparkline;
    activityRow->addWidget(lights);
    activityRow->addStretch();
    activityRow->addWidget(sparkline);
    layout->addLayout(activityRow);
    if (activity_) {
        sparkline->setValues(activity_->roundTrips());
        auto serials = std::make_shared<std::array<std::int64_t, 3>>();
        for (std::size_t i = 0; i < 3; ++i) {
            const auto it = activity_->pulses().find(kHostActivityKinds[i]);
            (*serials)[i] = it == activity_->pulses().end() ? 0 : it->second.serial;
        }
        observer_ = activity_->addObserver([this, lights, sparkline, serials](HostActivityFeed::Property property) {
            if (property == HostActivityFeed::Property::roundTrips) sparkline->setValues(activity_->roundTrips());
            if (property != HostActivityFeed::Property::pulses) return;
            for (std::size_t i = 0; i < 3; ++i) {
                const auto it = activity_->pulses().find(kHostActivityKinds[i]);
                const std::int64_t serial = it == activity_->pulses().end() ? 0 : it->second.serial;
                if (serial != (*serials)[i] && serial != 0) lights->pulse(i);
                (*serials)[i] = serial;
            }
        });
    }
}

HostLiveReadout::~HostLiveReadout() {
    if (activity_ && observer_) activity_->removeObserver(observer_);
}

// --- pairing code ---------------------------------------------------------------------------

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
    rebuild();
}

double HostPopoverPairingCode::reveal() const { return static_cast<PairingSquare*>(square_)->reveal(); }

void HostPopoverPairingCode::setPairing(const HostPairingState& pairing) {
    if (pairing == pairing_) return;
    const bool sameKind = pairing.kind == pairing_.kind;
    pairing_ = pairing;
    static_cast<PairingSquare*>(square_)->setPairing(pairing);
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
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
    }
    countdown_ = copyButton_ = nullptr;
    newCode_ = nullptr;
    using K = HostPairingState::Kind;
    if (pairing_.kind == K::showingCode) {
        countdown_ = new Countdown(pairing_.expires - now_);
        layout_->addWidget(countdown_);
        copyButton_ = makeButton(QStringLiteral("Copy code instead"), HostButtonKind::inline_, 40, false,
                                 "morlane.popover.copyCode", copy_);
        layout_->addWidget(copyButton_, 0, Qt::AlignHCenter);
    } else if (pairing_.kind == K::expired) {
        newCode_ = makeButton(QStringLiteral("New Code"), HostButtonKind::primary, 30, false, "morlane.popover.newCode", newCode_fn_);
        layout_->addWidget(newCode_, 0, Qt::AlignHCenter);
    }
}

// --- stop confirmation ----------------------------------------------------------------------

HostStopConfirm::HostStopConfirm(const std::string& phoneName, std::function<void()> keep, std::function<void()> stop,
                                 QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("morlane.popover.stopConfirm"));
    setRole(this, QAccessible::Grouping);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(4);
    layout->addWidget(label(q(L::stopQuestion(phoneName)), HostFonts::system(13.5, QFont::DemiBold), Palette::bone));
    layout->addWidget(label(QStringLiteral("It disconnects right away. You can share again from here."),
                            HostFonts::system(12), Palette::ash));
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->setSpacing(8);
    keep_ = makeButton(QStringLiteral("Keep Sharing"), HostButtonKind::plate, 30, true, "morlane.popover.keepSharing", std::move(keep));
    buttons->addWidget(keep_, 1);
    buttons->addWidget(makeButton(QStringLiteral("Stop Sharing"), HostButtonKind::ember, 30, true, "morlane.popover.confirmStop",
                                  std::move(stop)),
                       1);
    layout->addLayout(buttons);
}

void HostStopConfirm::paintEvent(QPaintEvent*) { paintRoundedPanel(this, 12); }

// --- lock warning ---------------------------------------------------------------------------

HostLockWarningBlock::HostLockWarningBlock(const HostLockWarning& warning, bool awayAvailable, const QString& prefix,
                                           std::function<void()> openLockScreenSettings, std::function<void()> dismiss,
                                           QWidget* parent)
    : QWidget(parent) {
    setRole(this, QAccessible::Grouping);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    auto* lock = new Painted([](QPainter& p, QSize) { HostSymbols::draw(p, "lock.fill", QRectF(0, 2, 12, 12), Palette::ash); },
                             [](int) { return 14; });
    lock->setFixedWidth(12);
    top->addWidget(lock, 0, Qt::AlignTop);
    auto* text = label(q(HostAwayCopy::lockWarningText(warning, awayAvailable)), HostFonts::system(12.5), Palette::bone);
    text->setObjectName(prefix + QStringLiteral(".lockWarning"));
    top->addWidget(text, 1);
    layout->addLayout(top);
    std::vector<QWidget*> buttons;
    if (warning.kind == HostLockWarning::Case::screenSaverLocked) {
        auto* b = makeButton(QStringLiteral("Lock Screen Settings…"), HostButtonKind::plate, 30, false, "", std::move(openLockScreenSettings));
        b->setObjectName(prefix + QStringLiteral(".lockScreenSettings"));
        buttons.push_back(b);
    }
    auto* d = makeButton(QStringLiteral("Dismiss"), HostButtonKind::plate, 30, false, "", std::move(dismiss));
    d->setObjectName(prefix + QStringLiteral(".dismissLockWarning"));
    buttons.push_back(d);
    layout->addWidget(buttonRow(buttons, 8));
}

void HostLockWarningBlock::paintEvent(QPaintEvent*) { paintRoundedPanel(this, 12); }

// --- the popover ----------------------------------------------------------------------------

HostPopoverView::HostPopoverView(HostViewState state, HostActions actions, std::optional<double> now,
                                 HostActivityFeed* activity, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), actions_(std::move(actions)), fixedNow_(now), activity_(activity) {
    setObjectName(QStringLiteral("morlane.popover"));
    setAttribute(Qt::WA_StyledBackground, false);
    setFixedWidth(L::width);
    reduceMotion_ = HostMotionPreferences::shared().reduceMotion();
    presentation_ = HostPopoverPresentation::make(state_, this->now(), hostPopoverTimeText());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The height follows the width (wrapped text), not the layout's width-blind minimum.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    strip_ = new HostPopoverStrip(presentation_, activity_, reduceMotion_);
    outer->addWidget(strip_);
    column_ = new QWidget;
    columnLayout_ = new QVBoxLayout(column_);
    columnLayout_->setContentsMargins(L::sidePadding, 14, L::sidePadding, 14);
    columnLayout_->setSpacing(0);
    outer->addWidget(column_);
    outer->addStretch();

    auto* settings = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    connect(settings, &QShortcut::activated, this, [this] { dismissThen(actions_.openSettings); });
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quit, &QShortcut::activated, this, [this] { HostActions::call(actions_.quit); });

    ticker_.setSingleShot(true);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, [this] {
        tick();
        scheduleTick();
    });
    rebuild();
}

HostPopoverView::~HostPopoverView() = default;

double HostPopoverView::now() const { return fixedNow_ ? *fixedNow_ : hostPopoverWallNow(); }

void HostPopoverView::setReduceMotion(bool reduceMotion) {
    if (reduceMotion == reduceMotion_) return;
    reduceMotion_ = reduceMotion;
    delete strip_;
    strip_ = new HostPopoverStrip(presentation_, activity_, reduceMotion_);
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, strip_);
    delete pairing_;
    rebuild();
}

void HostPopoverView::setNow(std::optional<double> now) {
    fixedNow_ = now;
    const auto p = HostPopoverPresentation::make(state_, this->now(), hostPopoverTimeText());
    if (!(p == presentation_)) {
        presentation_ = p;
        strip_->setPresentation(presentation_);
        rebuild();
    } else {
        tick();
        scheduleTick();
    }
}

void HostPopoverView::setState(const HostViewState& state) {
    if (state == state_) return;
    const bool wasLive = L::isLive(state_);
    const HostStatus before = state_.status;
    const bool wasConfirming = confirmingStop_;
    std::vector<HostFadeOverlay*> fades;
    if (before != state.status) {
        // The pairing panel leaves when pairing ends; the stop card when the session does.
        QWidget* leaving = nullptr;
        if (pairing_ && (state.status != HostStatus::pairing || L::isLive(state))) leaving = pairing_;
        else if (confirmingStop_ && !L::isLive(state)) leaving = findChild<HostStopConfirm*>();
        fades = beginChange(leaving);
    }
    state_ = state;
    if (wasLive && !L::isLive(state_)) confirmingStop_ = false;
    if (!L::isLive(state_)) shownMeters_.reset();
    presentation_ = HostPopoverPresentation::make(state_, now(), hostPopoverTimeText());
    strip_->setPresentation(presentation_);
    animatingChange_ = before != state_.status || wasConfirming != confirmingStop_;
    rebuild();
    animatingChange_ = false;
    for (auto* fade : fades) fade->play();
}

void HostPopoverView::setConfirmingStop(bool confirming) {
    if (confirming == confirmingStop_) return;
    const auto fades = beginChange(confirming ? nullptr : findChild<HostStopConfirm*>());
    confirmingStop_ = confirming;
    animatingChange_ = true;
    rebuild();
    animatingChange_ = false;
    for (auto* fade : fades) fade->play();
}

std::vector<HostFadeOverlay*> HostPopoverView::beginChange(QWidget* leaving) {
    const auto animation = HostMotionRules::popoverChange(reduceMotion_);
    std::vector<HostFadeOverlay*> fades;
    if (auto* column = HostFadeOverlay::capture(this, column_, HostTheme::popoverBackground, animation, leaving))
        fades.push_back(column);
    if (leaving) {
        const bool reduced = reduceMotion_;
        const bool card = leaving != pairing_;
        if (auto* element = HostFadeOverlay::captureLeaving(this, leaving, animation, [reduced, card](double p) {
                return card ? HostMotionRules::stopCard(p, reduced) : HostMotionRules::pairingPanel(p, reduced);
            }))
            fades.push_back(element);  // played last, so it lies above the column's picture
    }
    return fades;
}

void HostPopoverView::dismissThen(const std::function<void()>& action) {
    if (dismiss_) dismiss_();
    if (action) action();
}

QAbstractButton* HostPopoverView::defaultButton() const { return default_; }

void HostPopoverView::rebuild() {
    ++rebuilds_;
    // The pairing panel stays while pairing lasts, so its reveal plays once per popover.
    QPointer<HostPopoverPairingCode> kept;
    if (pairing_ && state_.status == HostStatus::pairing && !L::isLive(state_)) {
        columnLayout_->removeWidget(pairing_);
        kept = pairing_;
    } else {
        pairing_ = nullptr;
    }
    while (auto* item = columnLayout_->takeAt(0)) {
        if (auto* w = item->widget()) {
            // Later: a rebuild may come from a click of a button inside. Out of the tree at once.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    default_ = nullptr;
    QWidget* entering = nullptr;  // the pairing panel or the stop card, when it comes with this change
    rows_ = L::rows(state_, presentation_);
    for (const auto& placed : rows_) {
        if (placed.topPadding > 0) columnLayout_->addSpacing(placed.topPadding);
        QWidget* w = nullptr;
        switch (placed.row) {
            case L::Row::header: w = header(); break;
            case L::Row::liveReadout:
            {
                const auto session = HostSessionReadout::parse(state_.session.value_or(""));
                // Values roll only from what someone saw.
                w = new HostLiveReadout(session, state_.status == HostStatus::controlling, activity_, reduceMotion_,
                                        isVisible() ? shownMeters_ : std::nullopt);
                shownMeters_ = L::meters(session);
            }
                break;
            case L::Row::pairingCode:
                if (kept) {
                    pairing_->setPairing(state_.pairing);
                } else {
                    pairing_ = new HostPopoverPairingCode(
                        state_.pairing, [this] { HostActions::call(actions_.copyPairingCode); },
                        [this] { HostActions::call(actions_.beginPairing); }, reduceMotion_);
                    entering = pairing_;
                }
                pairing_->setNow(now());
                w = pairing_;
                break;
            case L::Row::message: {
                auto* m = label(q(*presentation_.message), HostFonts::system(13), Palette::ash);
                m->setObjectName(QStringLiteral("morlane.popover.message"));
                w = m;
                break;
            }
            case L::Row::lockWarning:
                w = new HostLockWarningBlock(*state_.lockWarning, state_.away.available, QStringLiteral("morlane.popover"),
                                             [this] { dismissThen(actions_.openLockScreenSettings); },
                                             [this] { HostActions::call(actions_.dismissLockWarning); });
                break;
            case L::Row::awayStatus: w = awayStatus(); break;
            case L::Row::sessionToggles: w = sessionToggles(); break;
            case L::Row::bigTextRow: {
                auto* list = new HostHairlineList;
                list->addRow(bigTextRow(*state_.bigTextStatus));
                w = list;
                break;
            }
            case L::Row::actionRow:
                w = actionRow();
                if (confirmingStop_ && L::isLive(state_)) entering = w;
                break;
            case L::Row::footer: w = footer(); break;
        }
        columnLayout_->addWidget(w);
        w->show();
    }
    // An expired code's New Code takes Return before the row's default action.
    if (pairing_ && pairing_->defaultButton()) default_ = pairing_->defaultButton();
    if (layout()) layout()->activate();
    if (entering && animatingChange_) {
        const bool reduced = reduceMotion_;
        const bool card = entering != pairing_;
        hostPlayEntrance(entering, HostMotionRules::popoverChange(reduced), [reduced, card](double p) {
            return card ? HostMotionRules::stopCard(p, reduced) : HostMotionRules::pairingPanel(p, reduced);
        });
    }
    updateGeometry();
    if (auto* w = qobject_cast<HostPopoverWindow*>(window()); w && w->isVisible())
        QMetaObject::invokeMethod(w, &HostPopoverWindow::fitToContent, Qt::QueuedConnection);
    scheduleTick();
    update();
}

QWidget* HostPopoverView::header() {
    auto* h = new Header(presentation_, [this]() -> std::optional<std::string> {
        if (!L::isLive(state_) || !state_.sessionStartedAt) return std::nullopt;
        return L::elapsedText(now() - *state_.sessionStartedAt);
    });
    h->setObjectName(QStringLiteral("morlane.popover.header"));
    headerWidget_ = h;
    return h;
}

QWidget* HostPopoverView::actionRow() {
    if (confirmingStop_ && L::isLive(state_)) {
        auto* card = new HostStopConfirm(
            state_.phoneName, [this] { setConfirmingStop(false); },
            [this] {
                setConfirmingStop(false);
                HostActions::call(actions_.stopSharing);
            });
        default_ = card->keepButton();
        return card;
    }
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("morlane.popover.actions"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(L::actionSpacing);
    const auto& actions = presentation_.actions;
    const auto defaultAction = presentation_.defaultAction();
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto action = actions[i];
        auto* b = makeButton(q(std::string(title(action))), L::buttonKind(presentation_.emphasis(action)), 40, true, "", [this, action] {
            L::perform(action, L::isLive(state_), actions_, dismiss_, [this] { setConfirmingStop(true); });
        });
        b->setObjectName(QStringLiteral("morlane.popover.") + q(std::string(identifier(action))));
        if (actions.size() >= 2 && i == 0) b->setFixedWidth(L::firstActionWidth);
        layout->addWidget(b, i == 0 && actions.size() >= 2 ? 0 : 1);
        if (defaultAction && *defaultAction == action) default_ = b;
    }
    if (actions.empty()) row->setFixedHeight(0);
    return row;
}

QWidget* HostPopoverView::footer() {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("morlane.popover.footer"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeButton(QStringLiteral("Settings…"), HostButtonKind::link, 40, false, "morlane.popover.settings",
                                 [this] { dismissThen(actions_.openSettings); }));
    layout->addStretch();
    layout->addWidget(makeButton(QStringLiteral("Pair a phone…"), HostButtonKind::link, 40, false, "morlane.popover.pairAPhone",
                                 [this] { dismissThen(actions_.pairNewPhone); }));
    layout->addStretch();
    auto* quit = makeButton(QStringLiteral("Quit"), HostButtonKind::link, 40, false, "morlane.popover.quit",
                            [this] { HostActions::call(actions_.quit); });
    quit->setAccessibleName(QStringLiteral("Quit Morlane"));
    layout->addWidget(quit);
    return row;
}

QWidget* HostPopoverView::awayStatus() {
    auto* box = new QWidget;
    setRole(box, QAccessible::Grouping);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* line = label({}, HostFonts::system(13, QFont::Medium), Palette::bone);
    line->setObjectName(QStringLiteral("morlane.popover.awayStatus"));
    layout->addWidget(line);
    awayLine_ = line;
    if (state_.away.phase == HostAwayReadout::Phase::armed) {
        layout->addWidget(buttonRow({makeButton(QStringLiteral("Cover now"), HostButtonKind::plate, 30, false,
                                                "morlane.popover.awayCoverNow", [this] { HostActions::call(actions_.coverNow); }),
                                     makeButton(QStringLiteral("Turn off"), HostButtonKind::plate, 30, false,
                                                "morlane.popover.awayTurnOff",
                                                [this] { HostActions::call(actions_.setAwayMode, false); })},
                                    8));
    }
    auto* warning = label({}, HostFonts::system(12), Palette::ash);
    warning->setObjectName(QStringLiteral("morlane.popover.awayWarning"));
    layout->addWidget(warning);
    awayWarning_ = warning;
    tick();
    return box;
}

QWidget* HostPopoverView::bigTextRow(const std::string& status) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* text = label(q(status), HostFonts::system(14), Palette::bone);
    text->setObjectName(QStringLiteral("morlane.popover.bigTextStatus"));
    layout->addWidget(text, 1);
    layout->addSpacing(12);
    if (L::bigTextShowsRestore(status)) {
        layout->addWidget(makeButton(QStringLiteral("Restore normal size"), HostButtonKind::plate, 30, false,
                                     "morlane.popover.restoreNormalSize", [this] { HostActions::call(actions_.restoreNormalSize); }));
    }
    return row;
}

QWidget* HostPopoverView::sessionToggles() {
    auto* list = new HostHairlineList;
    auto group = [](std::vector<QWidget*> parts) {
        auto* g = new QWidget;
        auto* l = new QVBoxLayout(g);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(6);
        for (auto* p : parts) l->addWidget(p, 0, p->inherits("morlane::HostButton") ? Qt::Alignment(Qt::AlignLeft) : Qt::Alignment());
        return g;
    };
    auto toggle = [](const char* title, const std::string& subtitle, bool on, std::function<void(bool)> set, const char* id) {
        auto* row = new HostToggleRow(QString::fromUtf8(title), q(subtitle), on, std::move(set));
        row->setObjectName(QString::fromLatin1(id));
        return row;
    };
    const auto& s = state_;
    std::vector<QWidget*> control{toggle("Allow control", L::controlSubtitle(s), s.allowControl, actions_.setAllowControl,
                                         "morlane.popover.allowControl")};
    if (L::showsAllowAccessibility(s)) {
        control.push_back(makeButton(QStringLiteral("Allow in System Settings…"), HostButtonKind::inline_, 40, false,
                                     "morlane.popover.allowAccessibility", [this] {
                                         dismissThen([this] {
                                             HostActions::call(actions_.openSystemSettings, HostSystemSettingsPane::accessibility);
                                         });
                                     }));
    }
    list->addRow(group(control));
    list->addRow(toggle("Chime when a phone connects", "So you always know", s.chimeOnConnect, actions_.setChimeOnConnect,
                        "morlane.popover.chime"));
    list->addRow(toggle("Hide this computer’s screen", L::curtainSubtitle(s), s.privacyCurtain, actions_.setPrivacyCurtain,
                        "morlane.popover.privacyCurtain"));
    if (s.bigTextStatus) list->addRow(bigTextRow(*s.bigTextStatus));
    std::vector<QWidget*> login{toggle("Open at login", L::openAtLoginSubtitle(s.openAtLogin, s.loginItem), s.openAtLogin,
                                       actions_.setOpenAtLogin, "morlane.popover.openAtLogin")};
    if (L::showsReviewBackgroundChoices(s)) {
        login.push_back(makeButton(QStringLiteral("Review open at login and keep awake…"), HostButtonKind::inline_, 40, false,
                                   "morlane.popover.reviewBackgroundChoices", [this] { dismissThen(actions_.openSetup); }));
    }
    if (L::showsAllowLoginItem(s)) {
        login.push_back(makeButton(QStringLiteral("Allow in System Settings…"), HostButtonKind::inline_, 40, false,
                                   "morlane.popover.allowLoginItem", [this] { dismissThen(actions_.openLoginItems); }));
    }
    list->addRow(group(login));
    return list;
}

bool HostPopoverView::needsTicks() const {
    return (L::isLive(state_) && state_.sessionStartedAt) || state_.status == HostStatus::pairing ||
           (state_.away.available && state_.awayMode);
}

void HostPopoverView::tick() {
    const double t = now();
    if (headerWidget_) headerWidget_->update();
    if (pairing_) pairing_->setNow(t);
    if (awayLine_) {
        const auto line = L::awayStatusLine(state_.away, L::awayDate(t));
        awayLine_->setText(line ? q(*line) : QString());
        awayLine_->setVisible(line.has_value());
    }
    if (awayWarning_) {
        const auto warning = HostAwayCopy::warningLine(state_.away, L::awayDate(t));
        awayWarning_->setText(warning ? q(*warning) : QString());
        awayWarning_->setVisible(warning.has_value());
    }
}

void HostPopoverView::scheduleTick() {
    // The clock runs only while someone can see it.
    if (!isVisible() || fixedNow_ || !needsTicks()) {
        ticker_.stop();
        return;
    }
    const double t = now();
    const double since = L::isLive(state_) && state_.sessionStartedAt ? t - *state_.sessionStartedAt : t;
    ticker_.start(L::millisecondsToNextSecond(since));
}

void HostPopoverView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    tick();
    scheduleTick();
}

void HostPopoverView::hideEvent(QHideEvent* event) {
    ticker_.stop();
    QWidget::hideEvent(event);
}

void HostPopoverView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), HostTheme::popoverBackground);
}

int HostPopoverView::heightForWidth(int) const {
    return layout() ? layout()->totalHeightForWidth(L::width) : L::stripHeight;
}

QSize HostPopoverView::sizeHint() const { return {L::width, heightForWidth(L::width)}; }

bool HostPopoverView::handleKey(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (event->modifiers() & ~Qt::KeypadModifier) return false;
        if (default_) default_->click();
        return true;
    }
    if (event->key() == Qt::Key_Escape && confirmingStop_) {
        setConfirmingStop(false);
        return true;
    }
    return false;
}

void HostPopoverView::keyPressEvent(QKeyEvent* event) {
    if (handleKey(event)) return event->accept();
    QWidget::keyPressEvent(event);
}

// --- the window -----------------------------------------------------------------------------

HostPopoverWindow::HostPopoverWindow(HostPopoverView* view)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), view_(view) {
    setWindowTitle(QStringLiteral("Morlane"));
    setFixedWidth(L::width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette palette = scroll_->palette();
    palette.setColor(QPalette::Window, HostTheme::popoverBackground);
    scroll_->setPalette(palette);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(view_);
    layout->addWidget(scroll_);
    view_->setDismiss([this] { hide(); });
    closedAt_.invalidate();
}

void HostPopoverWindow::fitToContent() {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const int available = s ? s->availableGeometry().height() : 10000;
    const int content = view_->heightForWidth(L::width);
    view_->resize(L::width, content);
    setFixedHeight(std::min(content, available));
}

void HostPopoverWindow::showAt(const QRect& icon) {
    fitToContent();
    const QPoint cursor = QCursor::pos();
    QScreen* s = QGuiApplication::screenAt(icon.isEmpty() ? cursor : icon.center());
    if (!s) s = QGuiApplication::primaryScreen();
    const QRect placed = L::placement(icon, cursor, s->geometry(), s->availableGeometry(), size());
    setFixedHeight(placed.height());
    move(placed.topLeft());
    show();
    markUtility();
    raise();
    activateWindow();
}

void HostPopoverWindow::toggleAt(const QRect& icon) {
    if (isVisible()) {
        hide();
        closedAt_.start();
        return;
    }
    // The click on the tray icon that took the activation away must not reopen it at once.
    if (closedAt_.isValid() && closedAt_.elapsed() < reopenGuardMs) return;
    showAt(icon);
}

bool HostPopoverWindow::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::WindowDeactivate:
            if (isVisible()) {
                hide();
                closedAt_.start();
            }
            break;
        default: break;
    }
    return QWidget::event(event);
}

void HostPopoverWindow::keyPressEvent(QKeyEvent* event) {
    // Keys reach the window when no control inside the popover has the focus.
    if (view_->handleKey(event)) return;
    if (event->key() == Qt::Key_Escape) {
        hide();
        closedAt_.start();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HostPopoverWindow::markUtility() {
    // Qt marks a tool window as a utility that stays above; taskbars and pagers leave it out too.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    auto atom = [c](const char* name) {
        auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
        const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    const xcb_atom_t state = atom("_NET_WM_STATE");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = static_cast<xcb_window_t>(winId());
        message.type = state;
        message.data.data32[0] = 1;  // add
        message.data.data32[1] = atom(name);
        message.data.data32[3] = 1;  // from an application
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    }
    xcb_flush(c);
}

}  // namespace morlane
