#include "RemoteHost/Views/HostSetupWindow.hpp"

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

namespace morlane {

namespace {

using K = HostHeadingPart::Kind;

QString q(const std::string& text) { return QString::fromStdString(text); }
// A fixed text of the product, in this platform's words.
QString words(const char* text) { return QString::fromStdString(platformText(text)); }

QLabel* textLabel(const QString& text, qreal size, const QColor& color, QWidget* parent, bool wrap = true,
                  QFont::Weight weight = QFont::Normal) {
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

void space(QVBoxLayout* layout, int points) { layout->addSpacing(points); }

// The panel look of the pages' blocks: a panel-filled rounded rectangle with a line border.
class HostPlate final : public QWidget {
public:
    explicit HostPlate(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(Palette::line, 1));
        painter.setBrush(Palette::panel);
        painter.drawRoundedRect(box, 16, 16);
    }
};

// A painted part as a fixed-size widget hidden from assistive readers.
class Painted final : public QWidget {
public:
    Painted(QSize size, std::function<void(QPainter&, QRectF)> paint, QWidget* parent)
        : QWidget(parent), paint_(std::move(paint)) {
        setFixedSize(size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paint_(painter, QRectF(rect()));
    }

private:
    std::function<void(QPainter&, QRectF)> paint_;
};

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

QAccessibleInterface* setupAccessibleFactory(const QString& className, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return nullptr;
    if (className == QLatin1String("morlane::HostDotProgressView") ||
        className == QLatin1String("morlane::HostRailStepView")) {
        return new QAccessibleWidget(widget, QAccessible::StaticText);
    }
    return nullptr;
}

void installSetupAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(setupAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace

// ---- Rail and dot progress ----

class HostRailStepView final : public QWidget {
    Q_OBJECT
public:
    explicit HostRailStepView(QWidget* parent) : QWidget(parent) { setFixedHeight(40); }
    void set(const HostRailStepModel& model) {
        if (model_ == model && !accessibleName().isEmpty()) return;
        model_ = model;
        setAccessibleName(q(model.accessibleLabel()));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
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
            p.drawText(marker, Qt::AlignCenter, QString::number(static_cast<int>(model_.step) + 1));
        }
        const QRectF titleBox(marker.right() + 10, 0, width() - marker.right() - 20, height());
        const QString title = q(setupPageTitle(model_.step));
        if (check) {
            p.setFont(HostFonts::caption(12));
            p.setPen(Palette::ash);
            p.drawText(titleBox, Qt::AlignVCenter | Qt::AlignLeft, title.toUpper());
        } else {
            p.setFont(HostFonts::system(14, QFont::Medium));
            p.setPen(model_.isCurrent ? Palette::bone : Palette::ash);
            p.drawText(titleBox, Qt::AlignVCenter | Qt::AlignLeft, title);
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
        breath_->setDuration(static_cast<int>(2 * HostMotionRules::breathSeconds * 1000));
        breath_->setLoopCount(-1);
        connect(breath_, &QVariantAnimation::valueChanged, this, [this] {
            // A repaint only for a step of 6 opacity levels (of 255): about 20 a second through
            // the breath, each a change of about five grey levels on the dark page, too small to
            // read as a step, and the window stays near the idle cost of any Qt animation.
            const int level = static_cast<int>(std::lround(currentOpacity() * 255));
            if (std::abs(level - paintedLevel_) < kBreathLevelStep) return;
            update(currentDotRect().toAlignedRect());
        });
    }
    void set(const std::string& step, int filled, const std::string& caption) {
        const QString label = q(step + ". " + caption);
        if (label == accessibleName() && filled == filled_) return;
        step_ = q(step);
        filled_ = filled;
        caption_ = q(caption);
        const QFontMetricsF metrics(font_);
        stepWidth_ = metrics.horizontalAdvance(step_.toUpper()) + 2;
        captionWidth_ = metrics.horizontalAdvance(caption_.toUpper());
        setAccessibleName(label);
        update();
    }
    // The current dot's opacity now.
    double currentOpacity() const {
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
        if (breath_->state() == QAbstractAnimation::Paused) breath_->resume();
        else if (breath_->state() == QAbstractAnimation::Stopped) breath_->start();
    }
    void hideEvent(QHideEvent*) override {
        if (breath_->state() == QAbstractAnimation::Running) breath_->pause();
    }
    void paintEvent(QPaintEvent* event) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The breathing repaints the current dot alone; the texts are drawn when their area is.
        const bool texts = event->rect().left() < stepWidth_ || event->rect().right() >= captionLeft();
        const QFont& font = font_;
        if (texts) {
            p.setFont(font);
            p.setPen(Palette::ash);
            p.drawText(QRectF(0, 0, stepWidth_, height()), Qt::AlignVCenter | Qt::AlignLeft, step_.toUpper());
        }
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 16; ++i) {
            QColor colour = Palette::dim;
            switch (dotLook(i, filled_)) {
                case HostDotLook::solid: colour = Palette::bone; break;
                case HostDotLook::current:
                    colour = Palette::bone;
                    colour.setAlphaF(static_cast<float>(currentOpacity()));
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
        const QFont fitted = fit.scale < 1 ? HostFonts::caption(11 * fit.scale) : font;
        const QString upper = caption_.toUpper();
        const QString caption = fit.truncates ? QFontMetricsF(fitted).elidedText(upper, Qt::ElideRight, width() - x) : upper;
        p.setFont(fitted);
        p.setPen(Palette::ash);
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, caption);
    }

private:
    QRectF dotRect(int i) const { return QRectF(stepWidth_ + 12 + i * 10, (height() - 6) / 2.0, 6, 6); }
    QRectF currentDotRect() const { return dotRect(std::clamp(filled_, 0, 15)).adjusted(-1, -1, 1, 1); }
    qreal captionLeft() const { return stepWidth_ + 12 + 16 * 10 - 4 + 12; }

    bool reduceMotion_;
    QVariantAnimation* breath_;
    QFont font_ = HostFonts::caption(11);
    qreal stepWidth_ = 2;
    qreal captionWidth_ = 0;
    int paintedLevel_ = -1;
    QString step_;
    int filled_ = 0;
    QString caption_;
};

// ---- Pages ----

namespace {

HostHeading* heading(std::vector<HostHeadingPart> parts, qreal size, QWidget* parent) {
    for (auto& part : parts) part.text = q(platformText(part.text.toStdString()));
    return new HostHeading(std::move(parts), size, parent);
}

class HelloPage final : public HostSetupPageView {
public:
    explicit HelloPage(QWidget* parent) : HostSetupPageView(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(heading({{K::display, "Your Mac is far"}, {K::plain, ".\n"}, {K::display, "Your reach "},
                                   {K::accent, "isn’t"}, {K::plain, "."}},
                                  32, this));
        space(layout, 12);
        layout->addWidget(bodyLabel(words("Morlane lets your iPhone see and steer this Mac from wherever you are. "
                                          "Setup takes about a minute."),
                                    this));
        space(layout, 22);
        const char* items[][3] = {{"01", "Two permissions", "One to see the screen, one to steer it."},
                                  {"02", "One code", "Scan it with Morlane on your iPhone. No accounts."},
                                  {"03", "A ready check", "Morlane checks this Mac before you head out."}};
        for (int i = 0; i < 3; ++i) {
            if (i > 0) space(layout, 10);
            auto* row = new HostPlate(this);
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(16, 12, 16, 12);
            h->setSpacing(14);
            auto* number = textLabel(words(items[i][0]), 12, Palette::ash, row, false, QFont::Medium);
            number->setFont(HostFonts::caption(12));
            h->addWidget(number, 0, Qt::AlignTop);
            auto* column = new QVBoxLayout;
            column->setSpacing(2);
            column->addWidget(textLabel(words(items[i][1]), 15, Palette::bone, row, true, QFont::DemiBold));
            column->addWidget(textLabel(words(items[i][2]), 13, Palette::ash, row));
            h->addLayout(column, 1);
            row->setAccessibleName(QStringLiteral("%1 %2. %3").arg(items[i][0], words(items[i][1]), words(items[i][2])));
            layout->addWidget(row);
        }
        layout->addStretch(1);
    }
    void apply(const HostViewState&) override {}
};

class PermissionsPage final : public HostSetupPageView {
public:
    PermissionsPage(const HostViewState& state, const HostActions& actions, Executor& executor, QWidget* parent)
        : HostSetupPageView(parent), actions_(actions), timer_(executor, [this] { rebuild(); }) {
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        state_ = state;
        timer_.update(permissionsWaitingKey(state));
        rebuild();
    }

    void apply(const HostViewState& state) override {
        state_ = state;
        timer_.update(permissionsWaitingKey(state));
        rebuild();
    }

private:
    struct Look {
        std::vector<HostPermissionRowModel> rows;
        bool skipLine = false;
        std::optional<std::string> notice;
        bool link = false;
        bool operator==(const Look&) const = default;
    };

    void rebuild() {
        Look look{permissionRows(state_), permissionsShowSkipLine(state_), permissionsUpdateNotice(state_),
                  timer_.showsLink()};
        if (shown_ && *shown_ == look) return;
        shown_ = look;
        while (auto* item = layout_->takeAt(0)) {
            if (auto* w = item->widget()) w->deleteLater();
            delete item;
        }
        layout_->addWidget(heading({{K::display, "Two permissions"}, {K::plain, ". "}, {K::accent, "Then"},
                                    {K::display, " we stop asking"}, {K::plain, "."}},
                                   30, this));
        space(layout_, 10);
        layout_->addWidget(bodyLabel(words("Your Mac checks before anything can see or steer it. Good Mac. "
                                           "Switch both on and this window notices by itself."),
                                     this));
        if (look.notice) {
            space(layout_, 10);
            auto* notice = textLabel(q(*look.notice), 12.5, Palette::bone, this, true, QFont::Medium);
            notice->setObjectName(QStringLiteral("morlane.setup.updatedMacOS"));
            layout_->addWidget(notice);
            space(layout_, 14);
        } else {
            space(layout_, 18);
        }
        for (std::size_t i = 0; i < look.rows.size(); ++i) {
            if (i > 0) space(layout_, 10);
            layout_->addWidget(row(look.rows[i], look.link));
        }
        if (look.skipLine) {
            space(layout_, 12);
            auto* line = new QHBoxLayout;
            line->setSpacing(6);
            line->addWidget(textLabel(words("Not now?"), 12.5, Palette::ash, this, false));
            auto* skip = new HostButton(words("Skip, and your iPhone can only watch"), HostButtonKind::inline_, 40, false, this);
            skip->setObjectName(QStringLiteral("morlane.setup.skipAccessibility"));
            const auto action = actions_.skipAccessibility;
            connect(skip, &QAbstractButton::clicked, this, [action] { HostActions::call(action); });
            line->addWidget(skip);
            line->addStretch(1);
            layout_->addLayout(line);
        }
        layout_->addStretch(1);
    }

    QWidget* row(const HostPermissionRowModel& model, bool link) {
        auto* plate = new HostPlate(this);
        plate->setObjectName(q(model.identifier));
        auto* column = new QVBoxLayout(plate);
        column->setContentsMargins(16, 14, 16, 14);
        column->setSpacing(10);
        auto* main = new QHBoxLayout;
        main->setSpacing(14);
        const std::string symbol = model.symbol;
        main->addWidget(new Painted(QSize(40, 40), [symbol](QPainter& p, QRectF r) { paintHostIconTile(p, r, symbol); }, plate));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        texts->addWidget(textLabel(words(model.title.c_str()), 15, Palette::bone, plate, false, QFont::DemiBold));
        texts->addWidget(textLabel(words(model.reason.c_str()), 12.5, Palette::ash, plate));
        main->addLayout(texts, 1);
        main->addSpacing(8);
        if (model.status == HostPermissionStatus::granted) {
            main->addWidget(new HostGrantedBadge(QStringLiteral("Granted"), plate));
        } else {
            auto* open = new HostArrowButton(QStringLiteral("Open Settings"), plate);
            open->setAccessibleName(q(platformText(model.openAccessibleLabel())));
            const auto action = actions_.openSystemSettings;
            const auto pane = model.pane;
            connect(open, &QAbstractButton::clicked, plate, [action, pane] { HostActions::call(action, pane); });
            main->addWidget(open);
        }
        column->addLayout(main);
        if (model.showsStatusLine()) {
            auto* status = new QVBoxLayout;
            status->setContentsMargins(54, 0, 0, 0);
            status->setSpacing(6);
            auto* line = new QHBoxLayout;
            line->setSpacing(8);
            if (model.waiting) {
                line->addWidget(spinner(plate, 14));
                line->addWidget(captionLabel(QStringLiteral("Watching for the switch"), 10.5, Palette::bone, plate));
            } else {
                line->addWidget(captionLabel(QStringLiteral("Skipped · view only for now"), 10.5, Palette::ash, plate));
            }
            line->addStretch(1);
            if (model.waiting && model.offersRelaunch) {
                auto* relaunch = new HostButton(QStringLiteral("Quit & Reopen"), HostButtonKind::inline_, 40, false, plate);
                const auto action = actions_.relaunch;
                connect(relaunch, &QAbstractButton::clicked, plate, [action] { HostActions::call(action); });
                line->addWidget(relaunch);
            }
            if (model.showsRecoveryLink(link)) {
                auto* still = new HostButton(QStringLiteral("Still not detected?"), HostButtonKind::inline_, 40, false, plate);
                const QString recovery = q(model.recovery);
                connect(still, &QAbstractButton::clicked, still, [still, recovery] {
                    auto* popup = new QLabel(recovery, still, Qt::Popup);
                    popup->setAttribute(Qt::WA_DeleteOnClose);
                    popup->setTextFormat(Qt::PlainText);
                    popup->setWordWrap(true);
                    popup->setFixedWidth(280 + 32);
                    popup->setContentsMargins(16, 16, 16, 16);
                    popup->setFont(HostFonts::system(13));
                    popup->setStyleSheet(QStringLiteral("QLabel { background: #161616; color: #ede8df; }"));
                    popup->adjustSize();
                    popup->move(still->mapToGlobal(QPoint(0, -popup->height() - 4)));
                    popup->show();
                });
                line->addWidget(still);
            }
            status->addLayout(line);
            if (model.waiting) status->addWidget(textLabel(q(model.instruction), 12, Palette::ash, plate));
            column->addLayout(status);
        }
        return plate;
    }

    HostActions actions_;
    HostViewState state_;
    HostRecoveryTimer timer_;
    QVBoxLayout* layout_;
    std::optional<Look> shown_;
};

class QRPlate final : public QWidget {
public:
    QRPlate(const HostViewState& state, const HostActions& actions, QWidget* parent)
        : QWidget(parent), kind_(state.pairing.kind), copy_(actions.copyPairingCode) {
        setFixedSize(176, 176);
        if (kind_ == HostPairingState::Kind::showingCode) {
            image_ = HostQRCode::image(q(state.pairing.code));
            setAccessibleName(QStringLiteral("Private pairing code"));
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::bone);
        p.drawRoundedRect(QRectF(rect()), 20, 20);
        QColor ink = HostTheme::ink;
        ink.setAlphaF(0.7f);
        switch (kind_) {
            case HostPairingState::Kind::showingCode:
                if (image_) {
                    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
                    p.drawImage(QRectF(14, 14, 148, 148), *image_);
                }
                break;
            case HostPairingState::Kind::expired:
                HostSymbols::draw(p, "clock.arrow.circlepath", QRectF(77, 62, 22, 22), ink);
                p.setPen(ink);
                p.setFont(HostFonts::system(13, QFont::DemiBold));
                p.drawText(QRectF(0, 90, 176, 20), Qt::AlignCenter, QStringLiteral("Code expired"));
                break;
            default:
                p.setPen(QPen(HostTheme::ink, 2));
                p.drawArc(QRectF(76, 76, 24, 24), 90 * 16, -270 * 16);
                break;
        }
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (kind_ != HostPairingState::Kind::showingCode) return;
        QMenu menu(this);
        const auto copy = copy_;
        menu.addAction(QStringLiteral("Copy Pairing Code"), [copy] { HostActions::call(copy); });
        menu.exec(event->globalPos());
    }

private:
    HostPairingState::Kind kind_;
    HostActions::Action copy_;
    std::optional<QImage> image_;
};

class PairingPage final : public HostSetupPageView {
public:
    PairingPage(const HostViewState& state, const HostActions& actions, Executor& executor, QWidget* parent)
        : HostSetupPageView(parent), actions_(actions), executor_(executor), alive_(std::make_shared<bool>(true)),
          requests_(state, [begin = actions.beginPairing] { HostActions::call(begin); }) {
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        state_ = state;
        rebuild();
    }
    ~PairingPage() override {
        *alive_ = false;
        tick_.cancel();
    }

    void apply(const HostViewState& state) override {
        state_ = state;
        rebuild();
        requests_.apply(state);
    }
    QAbstractButton* defaultButton() const override { return default_; }

private:
    // What the shown panel depends on; the typed address survives snapshots that leave it alone.
    struct Look {
        HostPairingPanel panel = HostPairingPanel::code;
        HostPairingState pairing;
        bool hasPairedPhone = false;
        std::optional<std::string> comparison;
        std::optional<std::string> phone;
        bool allowControl = false;
        std::optional<std::string> refusal;
        bool operator==(const Look&) const = default;
    };

    void clear() {
        tick_.cancel();
        countdown_ = nullptr;
        default_ = nullptr;
        while (auto* item = layout_->takeAt(0)) {
            if (auto* w = item->widget()) w->deleteLater();
            if (auto* l = item->layout()) clearLayout(l);
            delete item;
        }
    }
    static void clearLayout(QLayout* layout) {
        while (auto* item = layout->takeAt(0)) {
            if (auto* w = item->widget()) w->deleteLater();
            if (auto* l = item->layout()) clearLayout(l);
            delete item;
        }
    }

    HostButton* button(const char* title, HostButtonKind kind, qreal height, const char* id, HostActions::Action action) {
        auto* b = new HostButton(words(title), kind, height, false, this);
        if (id != nullptr) b->setObjectName(QString::fromLatin1(id));
        connect(b, &QAbstractButton::clicked, this, [action] { HostActions::call(action); });
        return b;
    }

    void rebuild() {
        const Look look{pairingPanel(state_), state_.pairing, state_.hasPairedPhone, state_.pairingComparisonCode,
                        state_.pendingPairingPhoneName, state_.allowControl, state_.pairingRefusal};
        if (shown_ && *shown_ == look) return;
        shown_ = look;
        clear();
        switch (look.panel) {
            case HostPairingPanel::code: codePanel(); break;
            case HostPairingPanel::approval: approvalPanel(); break;
            case HostPairingPanel::replace: replacePanel(); break;
            case HostPairingPanel::service: servicePanel(); break;
            case HostPairingPanel::paired: pairedPanel(); break;
        }
        layout_->addStretch(1);
    }

    void codePanel() {
        using PK = HostPairingState::Kind;
        layout_->addWidget(heading({{K::display, "One code"}, {K::plain, ". "}, {K::accent, "No"}, {K::display, " accounts"},
                                    {K::plain, "."}},
                                   32, this));
        space(layout_, 10);
        layout_->addWidget(bodyLabel(words("Open Morlane on your iPhone, scan this, then approve the phone here. "
                                           "That’s the whole pairing."),
                                     this));
        space(layout_, 20);
        auto* row = new QHBoxLayout;
        row->setSpacing(22);
        row->addWidget(new QRPlate(state_, actions_, this), 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(12);
        const char* steps[] = {"Open Morlane on your iPhone", "Scan this code", "Allow the phone here"};
        for (int i = 0; i < 3; ++i) {
            auto* step = new QHBoxLayout;
            step->setSpacing(10);
            const QString number = QString::number(i + 1);
            step->addWidget(new Painted(QSize(22, 22),
                                        [number](QPainter& p, QRectF r) {
                                            p.setPen(QPen(Palette::line2, 1));
                                            p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
                                            p.setPen(Palette::ash);
                                            p.setFont(HostFonts::caption(10));
                                            p.drawText(r, Qt::AlignCenter, number);
                                        },
                                        this));
            step->addWidget(textLabel(words(steps[i]), 14, Palette::bone, this, false));
            step->addStretch(1);
            column->addLayout(step);
        }
        column->addSpacing(4);
        const PK kind = state_.pairing.kind;
        if (kind == PK::showingCode) {
            countdown_ = captionLabel(QString(), 10.5, Palette::ash, this);
            countdown_->setWordWrap(true);
            column->addWidget(countdown_);
            column->addWidget(button("Copy code instead", HostButtonKind::inline_, 40, "morlane.setup.copyCode",
                                     actions_.copyPairingCode),
                              0, Qt::AlignLeft);
            tickCountdown();
        } else if (kind == PK::expired) {
            column->addWidget(textLabel(words("This code no longer works. Make a new one when your iPhone is ready."), 12.5,
                                        Palette::ash, this));
            default_ = button("New Code", HostButtonKind::primary, 34, "morlane.setup.newCode", actions_.beginPairing);
            column->addWidget(default_, 0, Qt::AlignLeft);
        } else if (state_.pairingRefusal) {
            column->addWidget(refusalLabel());
        } else {
            column->addWidget(captionLabel(QStringLiteral("Getting a fresh code"), 10.5, Palette::ash, this));
        }
        column->addStretch(1);
        row->addLayout(column, 1);
        layout_->addLayout(row);
        if (!state_.hasPairedPhone) {
            space(layout_, 18);
            auto* skip = new QHBoxLayout;
            skip->setSpacing(6);
            skip->addWidget(textLabel(words("No iPhone to hand?"), 12.5, Palette::ash, this, false));
            skip->addWidget(button("Skip for now, and pair later from the menu bar", HostButtonKind::inline_, 40,
                                   "morlane.setup.skipPairing", actions_.skipPairing));
            skip->addStretch(1);
            layout_->addLayout(skip);
        }
    }

    // Why the model made no code (a browser views the computer): said in place of the wait.
    QLabel* refusalLabel() {
        auto* label = textLabel(q(*state_.pairingRefusal), 12.5, Palette::ash, this);
        label->setObjectName(QStringLiteral("morlane.setup.pairingRefusal"));
        label->setAccessibleName(q(*state_.pairingRefusal));
        return label;
    }

    // The countdown follows the wall clock once a second while the code is shown.
    void tickCountdown() {
        if (countdown_ == nullptr) return;
        // The snapshot's dates are wall dates (seconds since 2001), as the clock gives them.
        const QString text = q(pairingCountdownText(state_.pairing.expires, Clock::system().wallDate())).toUpper();
        countdown_->setText(text);
        countdown_->setAccessibleName(text);
        auto alive = alive_;
        tick_ = executor_.postAfter(std::chrono::seconds(1), [this, alive] {
            if (*alive) tickCountdown();
        });
    }

    void approvalPanel() {
        layout_->addWidget(heading({{K::display, "Is this"}, {K::accent, " your "}, {K::display, "phone"}, {K::plain, "?"}}, 32,
                                   this));
        space(layout_, 10);
        layout_->addWidget(bodyLabel(words("Check that the code below matches the code on the phone in your hand. Then choose "
                                           "Allow here. A device name alone doesn’t identify your phone."),
                                     this));
        if (state_.pairingComparisonCode) {
            space(layout_, 16);
            auto* code = new QLabel(q(*state_.pairingComparisonCode), this);
            code->setTextFormat(Qt::PlainText);
            QFont font(QStringLiteral("monospace"));
            font.setPixelSize(36);
            font.setWeight(QFont::DemiBold);
            code->setFont(font);
            QPalette palette = code->palette();
            palette.setColor(QPalette::WindowText, Palette::bone);
            code->setPalette(palette);
            code->setTextInteractionFlags(Qt::NoTextInteraction);
            code->setObjectName(QStringLiteral("morlane.setup.comparisonCode"));
            code->setAccessibleName(QStringLiteral("Comparison code: ") + q(*state_.pairingComparisonCode));
            layout_->addWidget(code);
            space(layout_, 6);
            layout_->addWidget(textLabel(state_.pendingPairingPhoneName ? q(*state_.pendingPairingPhoneName)
                                                                        : QStringLiteral("Phone requesting pairing"),
                                         13, Palette::ash, this));
        }
        space(layout_, 10);
        layout_->addWidget(bodyLabel(state_.allowControl
                                         ? words("Once allowed, this phone can see this screen and use the mouse and keyboard.")
                                         : words("Once allowed, this phone can see this screen."),
                                     this));
        space(layout_, 22);
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        default_ = button("Decline", HostButtonKind::plate, 40, "morlane.setup.declinePhone", actions_.declinePhone);
        row->addWidget(default_);
        auto* allow = button("Allow", HostButtonKind::primary, 40, "morlane.setup.allowPhone", actions_.approvePhone);
        allow->setEnabled(state_.pairingComparisonCode.has_value());
        row->addWidget(allow);
        row->addStretch(1);
        layout_->addLayout(row);
        space(layout_, 14);
        layout_->addWidget(textLabel(words("Codes don’t match? Decline, then scan a new code."), 12.5, Palette::ash, this));
    }

    void replacePanel() {
        layout_->addWidget(heading({{K::display, "Pair a"}, {K::accent, " new "}, {K::display, "phone"}, {K::plain, "?"}}, 32,
                                   this));
        space(layout_, 10);
        layout_->addWidget(bodyLabel(words("Your current iPhone will stop working with this Mac. You can pair it again later."),
                                     this));
        if (state_.pairingRefusal) {
            space(layout_, 14);
            layout_->addWidget(refusalLabel());
        }
        space(layout_, 22);
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(button("Cancel", HostButtonKind::plate, 40, "morlane.setup.cancelPairing", actions_.cancelPairing));
        default_ = button("Replace Phone", HostButtonKind::primary, 40, "morlane.setup.replacePhone", actions_.beginPairing);
        row->addWidget(default_);
        row->addStretch(1);
        layout_->addLayout(row);
    }

    void servicePanel() {
        layout_->addWidget(heading({{K::display, "One address"}, {K::plain, ", "}, {K::accent, "please"}, {K::plain, "."}}, 32,
                                   this));
        space(layout_, 10);
        layout_->addWidget(bodyLabel(words("This test build doesn’t include a connection service yet. Enter the private "
                                           "service address you were given."),
                                     this));
        space(layout_, 20);
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* field = new QLineEdit(this);
        field->setPlaceholderText(QStringLiteral("wss://relay.example.net/signal"));
        field->setAccessibleName(QStringLiteral("Service address"));
        auto* go = new HostButton(QStringLiteral("Continue"), HostButtonKind::primary, 30, false, this);
        go->setEnabled(false);
        const auto set = actions_.setServiceAddress;
        connect(field, &QLineEdit::textChanged, go,
                [go](const QString& text) { go->setEnabled(serviceAddressAcceptable(text.toStdString())); });
        connect(field, &QLineEdit::returnPressed, field, [field, set] { HostActions::call(set, field->text().toStdString()); });
        connect(go, &QAbstractButton::clicked, field, [field, set] { HostActions::call(set, field->text().toStdString()); });
        row->addWidget(field, 1);
        row->addWidget(go);
        layout_->addLayout(row);
    }

    void pairedPanel() {
        layout_->addWidget(heading({{K::display, "Your iPhone is"}, {K::accent, " paired"}, {K::plain, "."}}, 32, this));
        space(layout_, 10);
        layout_->addWidget(bodyLabel(words("It can connect whenever sharing is on. Pairing a different phone replaces this one."),
                                     this));
        space(layout_, 20);
        layout_->addWidget(button("Pair a Different Phone…", HostButtonKind::plate, 34, nullptr, actions_.pairNewPhone), 0,
                           Qt::AlignLeft);
    }

    HostActions actions_;
    Executor& executor_;
    std::shared_ptr<bool> alive_;
    HostPairingRequests requests_;
    HostViewState state_;
    QVBoxLayout* layout_;
    std::optional<Look> shown_;
    QLabel* countdown_ = nullptr;
    HostButton* default_ = nullptr;
    TimerHandle tick_;
};

class ReadyPage final : public HostSetupPageView {
public:
    ReadyPage(const HostViewState& state, const HostActions& actions, QWidget* parent)
        : HostSetupPageView(parent), actions_(actions), model_(state, actions) {
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        state_ = state;
        rebuild();
    }

    void apply(const HostViewState& state) override {
        state_ = state;
        model_.apply(state);
        rebuild();
        presentSheet();
    }

    HostConsentDialog* sheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override {
        HostSetupPageView::showEvent(event);
        presentSheet();
    }

private:
    void presentSheet() {
        const auto model = model_.sheet();
        if (!model || sheet_ != nullptr || !isVisible()) return;
        std::function<void()> cancel;
        if (model->hasCancel) cancel = [this] {
            model_.cancel();
            closeSheet();
        };
        sheet_ = new HostConsentDialog(
            model->current,
            [this](HostConsentChoices chosen) {
                model_.confirm(chosen);
                closeSheet();
            },
            cancel, window());
        sheet_->setWindowModality(Qt::WindowModal);
        connect(sheet_, &QDialog::rejected, this, [this] {
            if (sheet_ != nullptr && model_.dismiss()) closeSheet();
        });
        sheet_->open();
    }

    void closeSheet() {
        if (sheet_ == nullptr) return;
        auto* sheet = sheet_;
        sheet_ = nullptr;
        sheet->hide();
        sheet->deleteLater();
    }

    void rebuild() {
        const auto checks = HostReadyCheck::checks(state_);
        struct Look {
            std::vector<HostReadyCheck> checks;
            bool consentPending;
            bool allowControl;
            bool operator==(const Look&) const = default;
        };
        const Look look{checks, state_.consentPending, state_.allowControl};
        if (shownChecks_ == look.checks && shownPending_ == look.consentPending && shownControl_ == look.allowControl) return;
        shownChecks_ = look.checks;
        shownPending_ = look.consentPending;
        shownControl_ = look.allowControl;
        while (auto* item = layout_->takeAt(0)) {
            if (auto* w = item->widget()) w->deleteLater();
            delete item;
        }
        if (HostReadyCheck::isReady(checks)) {
            layout_->addWidget(heading({{K::display, "Ready when"}, {K::accent, " you "}, {K::display, "are"}, {K::plain, "."}},
                                       32, this));
        } else {
            layout_->addWidget(heading({{K::display, "Almost"}, {K::accent, " there"}, {K::plain, "."}}, 32, this));
        }
        space(layout_, 8);
        layout_->addWidget(bodyLabel(words("Checked just now, on this Mac. Each row updates by itself."), this));
        space(layout_, 14);
        auto* plate = new HostPlate(this);
        auto* list = new QVBoxLayout(plate);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(0);
        for (std::size_t i = 0; i < checks.size(); ++i) {
            if (i > 0) {
                auto* divider = new Painted(QSize(1, 1), [](QPainter& p, QRectF r) { p.fillRect(r, Palette::line); }, plate);
                divider->setMinimumWidth(1);
                divider->setMaximumWidth(QWIDGETSIZE_MAX);
                divider->setFixedHeight(1);
                auto* wrap = new QHBoxLayout;
                wrap->setContentsMargins(44, 0, 0, 0);
                wrap->addWidget(divider);
                list->addLayout(wrap);
            }
            list->addWidget(checkRow(checks[i], plate));
        }
        layout_->addWidget(plate);
        layout_->addStretch(1);
    }

    QWidget* checkRow(const HostReadyCheck& check, QWidget* parent) {
        using R = HostReadyCheck::Result;
        auto* row = new QWidget(parent);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(14, 8, 14, 8);
        h->setSpacing(12);
        const R result = check.result;
        h->addWidget(new Painted(QSize(18, 18),
                                 [result](QPainter& p, QRectF r) {
                                     switch (result) {
                                         case R::pass:
                                             p.setPen(Qt::NoPen);
                                             p.setBrush(Palette::bone);
                                             p.drawEllipse(r);
                                             HostSymbols::draw(p, "checkmark", r.adjusted(5, 5, -5, -5), HostTheme::ink, 1.6);
                                             break;
                                         case R::waiting:
                                             p.setPen(QPen(Palette::bone, 1.5));
                                             p.drawArc(r.adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
                                             break;
                                         case R::optional:
                                             p.setPen(QPen(Palette::line2, 1.2));
                                             p.drawEllipse(r.adjusted(0.6, 0.6, -0.6, -0.6));
                                             break;
                                         case R::fail:
                                             p.setPen(QPen(Palette::bone, 1.2));
                                             p.drawEllipse(r.adjusted(0.6, 0.6, -0.6, -0.6));
                                             HostSymbols::draw(p, "exclamationmark", r.adjusted(5, 5, -5, -5), Palette::bone, 1.6);
                                             break;
                                     }
                                 },
                                 row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(textLabel(q(check.title), 13.5, Palette::bone, row, false, QFont::DemiBold));
        auto* detail = textLabel(q(check.detail), 12, Palette::ash, row, false);
        detail->setMinimumWidth(10);
        detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(detail);
        h->addLayout(texts, 1);
        const char* word = result == R::pass ? "Passed" : result == R::waiting ? "Checking" : result == R::optional ? "Optional" : "Needs attention";
        row->setAccessibleName(q(check.title));
        row->setAccessibleDescription(QString::fromLatin1(word));
        h->addSpacing(8);
        if (check.fix) h->addWidget(fixControl(*check.fix, row));
        return row;
    }

    QWidget* fixControl(const HostReadyCheck::Fix& fix, QWidget* parent) {
        using FK = HostReadyCheck::Fix::Kind;
        auto make = [parent](const QString& title, std::function<void()> press) {
            auto* b = new HostButton(title, HostButtonKind::plate, 28, false, parent);
            QObject::connect(b, &QAbstractButton::clicked, parent, std::move(press));
            return b;
        };
        const HostActions& a = actions_;
        switch (fix.kind) {
            case FK::openSettings: {
                const auto open = a.openSystemSettings;
                const auto pane = fix.pane;
                return make(QStringLiteral("Open Settings"), [open, pane] { HostActions::call(open, pane); });
            }
            case FK::allowControl: {
                const auto set = a.setAllowControl;
                return new HostSwitch(QStringLiteral("Allow control"), state_.allowControl,
                                      [set](bool on) { HostActions::call(set, on); }, parent);
            }
            case FK::resumeSharing:
            case FK::tryAgain: {
                const auto resume = a.resumeSharing;
                return make(fix.kind == FK::tryAgain ? QStringLiteral("Try Again") : QStringLiteral("Resume"),
                            [resume] { HostActions::call(resume); });
            }
            case FK::pairPhone: {
                const auto pair = a.pairNewPhone;
                return make(QStringLiteral("Pair"), [pair] { HostActions::call(pair); });
            }
            case FK::reviewChoices: {
                auto* b = make(state_.consentPending ? QStringLiteral("Choose…") : QStringLiteral("Change…"), [this] {
                    model_.reviewChoices();
                    presentSheet();
                });
                b->setObjectName(QStringLiteral("morlane.setup.reviewChoices"));
                return b;
            }
            case FK::openLoginItems: {
                const auto open = a.openLoginItems;
                auto* b = make(QStringLiteral("Allow…"), [open] { HostActions::call(open); });
                b->setAccessibleName(words("Open Login Items in System Settings"));
                b->setObjectName(QStringLiteral("morlane.setup.allowLoginItem"));
                return b;
            }
        }
        return new QWidget(parent);
    }

    HostActions actions_;
    HostReadyPageModel model_;
    HostViewState state_;
    QVBoxLayout* layout_;
    std::optional<std::vector<HostReadyCheck>> shownChecks_;
    bool shownPending_ = false;
    bool shownControl_ = false;
    HostConsentDialog* sheet_ = nullptr;
};

}  // namespace

// ---- The window ----

HostSetupWindow::HostSetupWindow(HostViewState state, HostActions actions, Executor& executor, bool reduceMotion,
                                 QWidget* parent)
    : HostSetupWindow(state, HostSetupFlow::initialPage(state), std::move(actions), executor, reduceMotion, parent) {}

HostSetupWindow::HostSetupWindow(HostViewState state, HostSetupPage page, HostActions actions, Executor& executor,
                                 bool reduceMotion, QWidget* parent)
    : QWidget(parent), shell_(std::move(state), page), actions_(std::move(actions)), executor_(executor),
      reduceMotion_(reduceMotion) {
    installHostAccessibility();
    installSetupAccessibility();
    setObjectName(QStringLiteral("setup"));
    setWindowTitle(QStringLiteral("Set Up Morlane"));
    setFixedSize(800, 520);
    setAutoFillBackground(false);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* rail = new QWidget(this);
    rail_ = rail;
    rail->setObjectName(QStringLiteral("morlane.setup.rail"));
    rail->setFixedWidth(280);
    HalftoneStyle style{2, 1.1, 0, Palette::bone, Palette::ember, QColor::fromRgbF(0.97f, 0.65f, 0.5f, 1.0f)};
    art_ = new HostArtView(style, false, HostArtScene::setupRail(shell_.railReach(), shell_.railContact()).draw(), rail);
    // The art fills the rail (left of its 1-pt border); the steps sit over it at the bottom.
    auto* railGrid = new QGridLayout(rail);
    railGrid->setContentsMargins(0, 0, 1, 0);
    railGrid->addWidget(art_, 0, 0);
    auto* stepsBox = new QWidget(rail);
    auto* railLayout = new QVBoxLayout(stepsBox);
    railLayout->setContentsMargins(18, 18, 18, 18);
    railLayout->setSpacing(6);
    railLayout->addStretch(1);
    for (int i = 0; i < 4; ++i) {
        auto* step = new HostRailStepView(stepsBox);
        steps_.push_back(step);
        railLayout->addWidget(step);
    }
    railGrid->addWidget(stepsBox, 0, 0);
    row->addWidget(rail);

    auto* column = new QWidget(this);
    column_ = column;
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(30, 28, 30, 22);
    columnLayout->setSpacing(0);
    dots_ = new HostDotProgressView(reduceMotion_, column);
    columnLayout->addWidget(dots_);
    columnLayout->addSpacing(22);
    pageSlot_ = new QVBoxLayout;
    pageSlot_->setContentsMargins(0, 0, 0, 0);
    columnLayout->addLayout(pageSlot_, 1);
    columnLayout->addSpacing(12);
    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footerText_ = textLabel(QString(), 12.5, Palette::ash, column);
    footer->addWidget(footerText_, 1);
    footer->addSpacing(12);
    back_ = new HostButton(QStringLiteral("Back"), HostButtonKind::plate, 34, false, column);
    back_->setObjectName(QStringLiteral("morlane.setup.back"));
    continue_ = new HostButton(QStringLiteral("Continue"), HostButtonKind::primary, 34, false, column);
    continue_->setObjectName(QStringLiteral("morlane.setup.continue"));
    // A Continue that cannot be used is drawn as a plate (and refuses clicks).
    continuePlate_ = new HostButton(QStringLiteral("Continue"), HostButtonKind::plate, 34, false, column);
    continuePlate_->setObjectName(QStringLiteral("morlane.setup.continue"));
    continuePlate_->setEnabled(false);
    done_ = new HostButton(QStringLiteral("Done"), HostButtonKind::primary, 34, false, column);
    done_->setObjectName(QStringLiteral("morlane.setup.done"));
    footer->addWidget(back_);
    footer->addWidget(continue_);
    footer->addWidget(continuePlate_);
    footer->addWidget(done_);
    columnLayout->addLayout(footer);
    row->addWidget(column, 1);

    connect(back_, &QAbstractButton::clicked, this, [this] {
        if (shell_.pressBack()) showPage();
    });
    connect(continue_, &QAbstractButton::clicked, this, [this] {
        if (shell_.pressContinue()) showPage();
    });
    connect(done_, &QAbstractButton::clicked, this, [this] { HostActions::call(actions_.finishSetup); });
    showPage();
}

HostSetupWindow::~HostSetupWindow() = default;

void HostSetupWindow::apply(HostViewState state) {
    const bool moved = shell_.apply(std::move(state));
    if (moved) {
        showPage();
        return;
    }
    page_->apply(shell_.state());
    refreshChrome();
}

void HostSetupWindow::showPage() {
    // A new page cross-fades with the old one, and so does everything around it in the column.
    const bool pageChanges = shownPage_ != shell_.page();
    HostFadeOverlay* fade = nullptr;
    if (pageChanges && shownPage_)
        fade = HostFadeOverlay::capture(this, column_, HostTheme::windowBackground, HostMotionRules::setupPage(reduceMotion_));
    if (pageChanges) {
        shownPage_ = shell_.page();
        if (page_ != nullptr) {
            pageSlot_->removeWidget(page_);
            page_->hide();
            page_->deleteLater();
        }
        const HostViewState& s = shell_.state();
        switch (shell_.page()) {
            case HostSetupPage::hello: page_ = new HelloPage(this); break;
            case HostSetupPage::permissions: page_ = new PermissionsPage(s, actions_, executor_, this); break;
            case HostSetupPage::pair: page_ = new PairingPage(s, actions_, executor_, this); break;
            case HostSetupPage::ready: page_ = new ReadyPage(s, actions_, this); break;
        }
        ++pagesMade_;
        pageSlot_->addWidget(page_);
        page_->show();
    }
    refreshChrome(pageChanges && fade);
    if (fade) fade->play();
}

void HostSetupWindow::refreshChrome(bool pageChanged) {
    const auto rail = shell_.rail();
    const auto scene = HostArtScene::setupRail(shell_.railReach(), shell_.railContact());
    const bool sceneChanges = scene.reach != shownReach_ || scene.contact != shownContact_;
    // The rail restyles with the page's curve, or with its own slower one when its art changes.
    HostFadeOverlay* fade = nullptr;
    if (shownReach_ >= 0 && (sceneChanges || pageChanged))
        fade = HostFadeOverlay::capture(rail_, rail_, HostTheme::railBackground,
                                        sceneChanges ? HostMotionRules::setupRail(reduceMotion_)
                                                     : HostMotionRules::setupPage(reduceMotion_));
    for (std::size_t i = 0; i < steps_.size(); ++i) steps_[i]->set(rail[i]);
    if (sceneChanges) {
        shownReach_ = scene.reach;
        shownContact_ = scene.contact;
        art_->backdrop().setScene(scene.draw());
        art_->update();
    }
    dots_->set(shell_.stepLabel(), shell_.filledDot(), shell_.dotCaption());
    const QString footer = q(platformText(shell_.footerText()));
    if (footerText_->text() != footer) footerText_->setText(footer);
    back_->setVisible(shell_.backShown());
    continue_->setVisible(shell_.continueShown() && shell_.continueEnabled());
    continuePlate_->setVisible(shell_.continueShown() && !shell_.continueEnabled());
    done_->setVisible(shell_.doneShown());
    if (fade) fade->play();
}

void HostSetupWindow::pressDefault() {
    if (auto* own = page_ != nullptr ? page_->defaultButton() : nullptr; own != nullptr && own->isEnabled()) {
        own->click();
        return;
    }
    if (shell_.continueShown() && shell_.continueEnabled()) {
        continue_->click();
    } else if (shell_.doneShown()) {
        done_->click();
    }
}

void HostSetupWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        pressDefault();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HostSetupWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), HostTheme::windowBackground);
    p.fillRect(QRect(0, 0, 280, height()), HostTheme::railBackground);
    p.fillRect(QRectF(279, 0, 1, height()), Palette::line);
}

// ---- Consent sheet ----

HostConsentDialog::HostConsentDialog(HostConsentChoices current, std::function<void(HostConsentChoices)> confirm,
                                     std::function<void()> cancel, QWidget* parent)
    : QDialog(parent), sheet_(current, std::move(confirm), std::move(cancel)) {
    installHostAccessibility();
    setObjectName(QStringLiteral("morlane.consent"));
    setWindowTitle(QStringLiteral("Two choices"));
    setFixedWidth(640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(0);
    layout->addWidget(heading({{K::display, "Two choices"}, {K::plain, ". "}, {K::accent, "Both"}, {K::display, " yours"},
                               {K::plain, "."}},
                              26, this));
    layout->addSpacing(6);
    layout->addWidget(textLabel(QStringLiteral("Your current settings are filled in. Nothing changes until Continue."), 13.5,
                                Palette::ash, this));
    layout->addSpacing(16);
    struct Choice {
        const char* symbol;
        const char* title;
        const char* body;
        const char* note;
        const char* identifier;
        bool on;
        std::function<void(bool)> set;
    };
    const Choice choices[] = {
        {"power", "Open at login",
         "Morlane opens by itself when you log in, so your iPhone can reach this Mac without you opening Morlane first. "
         "macOS may show a notification that a login item was added. Change it later in Morlane’s Settings or in System "
         "Settings.",
         nullptr, "morlane.consent.openAtLogin", current.openAtLogin, [this](bool on) { sheet_.setOpenAtLogin(on); }},
        {"moon.zzz", "Keep this Mac awake while sharing",
         "While sharing is on and no phone is connected, Morlane stops this Mac from going to sleep when it’s idle, so your "
         "iPhone can still reach it. The screen still turns off as usual. On battery this pauses until you plug in.",
         "Either way, while your iPhone is connected and not paused, Morlane keeps the screen on. Morlane never unlocks this "
         "Mac: if it locks, sharing stops until someone unlocks it here. Closing the lid or choosing Sleep still sleeps it.",
         "morlane.consent.keepAwake", current.keepAwake, [this](bool on) { sheet_.setKeepAwake(on); }},
    };
    for (int i = 0; i < 2; ++i) {
        if (i > 0) layout->addSpacing(10);
        const Choice& c = choices[i];
        auto* row = new QHBoxLayout;
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(14);
        const std::string symbol = c.symbol;
        row->addWidget(new Painted(QSize(34, 34), [symbol](QPainter& p, QRectF r) { paintHostIconTile(p, r, symbol); }, this),
                       0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        texts->addWidget(textLabel(words(c.title), 14.5, Palette::bone, this, true, QFont::DemiBold));
        texts->addWidget(textLabel(words(c.body), 12.5, Palette::ash, this));
        if (c.note != nullptr) {
            texts->addSpacing(2);
            texts->addWidget(textLabel(words(c.note), 12.5, Palette::bone, this));
        }
        row->addLayout(texts, 1);
        row->addSpacing(8);
        auto* toggle = new HostSwitch(words(c.title), c.on, {}, this);
        const auto set = c.set;
        // The drawing follows the working copy, which the flip writes.
        auto* switchPtr = toggle;
        connect(toggle, &QAbstractButton::clicked, this, [switchPtr, set] {
            const bool on = !switchPtr->isOn();
            switchPtr->setOn(on);
            set(on);
        });
        toggle->setObjectName(QString::fromLatin1(c.identifier));
        row->addWidget(toggle, 0, Qt::AlignTop);
        layout->addLayout(row);
    }
    layout->addSpacing(16);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    if (sheet_.hasCancel()) {
        auto* cancelButton = new HostButton(QStringLiteral("Cancel"), HostButtonKind::plate, 34, false, this);
        connect(cancelButton, &QAbstractButton::clicked, this, [this] { sheet_.pressCancel(); });
        buttons->addWidget(cancelButton);
    } else {
        auto* keep = new HostButton(QStringLiteral("Keep current settings"), HostButtonKind::plate, 34, false, this);
        keep->setObjectName(QStringLiteral("morlane.consent.keepCurrent"));
        connect(keep, &QAbstractButton::clicked, this, [this] { sheet_.pressKeepCurrent(); });
        buttons->addWidget(keep);
    }
    auto* go = new HostButton(QStringLiteral("Continue"), HostButtonKind::primary, 34, false, this);
    go->setObjectName(QStringLiteral("morlane.consent.continue"));
    connect(go, &QAbstractButton::clicked, this, [this] { sheet_.pressContinue(); });
    buttons->addWidget(go);
    layout->addLayout(buttons);
}

void HostConsentDialog::reject() {
    // The system's own ways out end the sheet only when it has a cancel.
    if (sheet_.hasCancel()) QDialog::reject();
}

void HostConsentDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        sheet_.pressEscape();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        sheet_.pressContinue();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void HostConsentDialog::closeEvent(QCloseEvent* event) {
    if (!sheet_.hasCancel()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void HostConsentDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), HostTheme::windowBackground);
}

}  // namespace morlane

#include "HostSetupWindow.moc"
