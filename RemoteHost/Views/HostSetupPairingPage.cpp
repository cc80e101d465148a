/*
 * Shows the pairing step of setup as one of five panels: the code, the approval of a phone, the
 * replacement of a paired one, the service address, or the paired state. Each snapshot is stored
 * and reduced to the facts the panels depend on; the panel is torn down and built again when those
 * facts differ from the ones on screen. Buttons change nothing here themselves: they run a host
 * action, and the page moves on when a later snapshot says so. A one-second timer refreshes the
 * countdown between snapshots, and has to be cancelled before its label goes.
 */
#include "RemoteHost/Views/HostSetupPages.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"

#include <QAccessible>
#include <QApplication>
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
#include "Foundation/LaunchTrace.hpp"
#include "RemoteHost/Views/HostQRCode.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostSymbols.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "RemoteHost/Views/HostSetupParts.hpp"

namespace morlane {

using namespace HostSetupParts;

namespace {

// The square plate that holds the pairing symbol, a spinner or the expired notice. It takes its
// kind and image once, at construction, and has no way to update them; a change in the pairing
// state reaches the screen because the page builds a new plate.
class QRPlate final : public QWidget {
public:
    QRPlate(const HostViewState& state, const HostActions& actions, QWidget* parent)
        : QWidget(parent), kind_(state.pairing.kind), copy_(actions.copyPairingCode) {
        setFixedSize(176, 176);
        // The symbol is encoded here, so a repaint just draws the finished image.
        if (kind_ == HostPairingState::Kind::showingCode) {
            image_ = HostQRCode::image(q(state.pairing.code));
            setAccessibleName(QStringLiteral("Private pairing code"));
        } else if (kind_ != HostPairingState::Kind::expired) {
            // Kinds other than a shown or an expired code count as waiting and get the spinner, a
            // child widget that paintEvent() leaves to draw itself.
            QColor ink = HostTheme::ink;
            ink.setAlphaF(0.7f);
            auto* spinning = new HostSpinner(28, ink, Qt::transparent, 2, this);
            spinning->move((width() - spinning->width()) / 2, (height() - spinning->height()) / 2);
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
                // Without an image the plate stays blank, and the launch step is not marked.
                if (image_) {
                    // Smoothing would blur the edges of the symbol's modules when it is scaled,
                    // and a camera needs them sharp. The 148-pixel square leaves a margin of 14 on
                    // each side of the 176-pixel plate: 14 + 148 + 14.
                    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
                    p.drawImage(QRectF(14, 14, 148, 148), *image_);
                    markLaunchStep("pairing symbol painted");
                }
                break;
            case HostPairingState::Kind::expired:
                HostSymbols::draw(p, "clock.arrow.circlepath", QRectF(77, 62, 22, 22), ink);
                // The plate was filled with no pen, so text needs one set again.
                p.setPen(ink);
                HostFonts::system(13, QFont::DemiBold).draw(p, QRectF(0, 90, 176, 20), Qt::AlignCenter, QStringLiteral("Code expired"));
                break;
            default: break;  // the spinner
        }
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        // In the other states there is no code on the plate to copy.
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

// The page itself. state_ holds the latest snapshot and shown_ the facts behind the panel on
// screen; rebuild() compares the two, and the panel methods then read state_ directly.
class PairingPage final : public HostSetupPageView {
public:
    // The callback given to requests_ holds its own copy of the begin action, so it does not reach
    // back into the page. The first panel is built here, before the page is visible.
    PairingPage(const HostViewState& state, const HostActions& actions, Executor& executor, QWidget* parent)
        : HostSetupPageView(parent), actions_(actions), executor_(executor), alive_(std::make_shared<bool>(true)),
          requests_(state, [begin = actions.beginPairing] { HostActions::call(begin); }) {
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        state_ = state;
        rebuild();
    }
    // The flag is lowered as well as the timer cancelled: a tick that still ran would find the
    // flag false through its own shared copy and leave the page's memory alone.
    ~PairingPage() override {
        *alive_ = false;
        tick_.cancel();
    }

    // The panel is brought up to date before requests_ sees the snapshot, so if that starts a
    // pairing, the page already matches the state it started from.
    void apply(const HostViewState& state) override {
        state_ = state;
        rebuild();
        requests_.apply(state);
    }
    // Null when the panel names no default, as while a code is shown, and on the service and
    // paired panels.
    QAbstractButton* defaultButton() const override { return default_; }

private:
    // What the shown panel depends on; the typed address survives snapshots that leave it alone.
    struct Look {
        // Every part of the state that a panel reads has to be here. A panel that used a field
        // missing from this list would keep showing the old value, since rebuild() would see no
        // difference. The initializer in rebuild() fills the fields by position, so the order
        // matters too.
        HostPairingPanel panel = HostPairingPanel::code;
        HostPairingState pairing;
        bool hasPairedPhone = false;
        std::optional<std::string> comparison;
        std::optional<std::string> phone;
        bool allowControl = false;
        std::optional<std::string> refusal;
        bool operator==(const Look&) const = default;
    };

    // The timer is cancelled and both pointers are dropped before the widgets go, so neither
    // tickCountdown() nor defaultButton() can reach a widget of the old panel.
    void clear() {
        tick_.cancel();
        countdown_ = nullptr;
        default_ = nullptr;
        clearLayout(layout_);
    }
    // The old panel leaves the screen now, not when its deletion comes round: the next frame
    // shows only the new one. A keyboard focus inside it goes as its deletion would take it, to no
    // other widget (hiding alone would pass it on to the next one).
    static void clearLayout(QLayout* layout) {
        while (auto* item = layout->takeAt(0)) {
            if (auto* w = item->widget()) {
                if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && (focus == w || w->isAncestorOf(focus)))
                    focus->clearFocus();
                w->hide();
                // Deletion waits for the event loop because a rebuild may come from a click on one
                // of these very buttons, whose signal is then still being delivered.
                w->deleteLater();
            }
            // A nested layout is its own item, so its contents are emptied first and the delete
            // below then frees the layout. Spacers match neither branch and are just deleted.
            if (auto* l = item->layout()) clearLayout(l);
            delete item;
        }
    }
    // What a layout takes into a shown page, the layout shows by a queued call, a frame after the
    // page's own; on a page that is shown already the new panel is shown at once, as that call
    // would (a widget hidden on purpose stays hidden), so that the frame after a rebuild is whole.
    // The setup window's first frame carries the pairing symbol this way.
    static void showLaidOut(QLayout* layout) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            // A widget counts as hidden on purpose when it is hidden and Qt has recorded an
            // explicit show or hide call on it. One that is merely new has no such record and is
            // shown.
            if (auto* w = item->widget(); w && !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)))
                w->setVisible(true);
            if (auto* l = item->layout()) showLaidOut(l);
        }
    }

    // Makes a button that runs the given action when clicked; the caller still has to put it in a
    // layout. A null id leaves the object name unset, as for the button on the paired panel.
    HostButton* button(const char* title, HostButtonKind kind, qreal height, const char* id, HostActions::Action action) {
        auto* b = new HostButton(words(title), kind, height, false, this);
        if (id != nullptr) b->setObjectName(QString::fromLatin1(id));
        connect(b, &QAbstractButton::clicked, this, [action] { HostActions::call(action); });
        return b;
    }

    // Shows the panel that fits state_, or does nothing if the one on screen already fits. The
    // early return also leaves a running countdown and the keyboard focus undisturbed.
    void rebuild() {
        const Look look{pairingPanel(state_), state_.pairing, state_.hasPairedPhone, state_.pairingComparisonCode,
                        state_.pendingPairingPhoneName, state_.allowControl, state_.pairingRefusal};
        // shown_ is empty until the first call, so the constructor's call builds a panel whatever
        // the state.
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
        // During construction the page is not visible yet, and its children will appear with it
        // when it is shown.
        if (isVisible()) showLaidOut(layout_);
    }

    // The plate and the steps are the same in all states of the code; what stands under the steps
    // depends on the kind. A shown code comes first, then an expired one, then a refusal, and the
    // waiting line is what remains.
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
                                            // The half-pixel inset keeps the one-pixel ring inside
                                            // the widget: its centre line runs from 0.5 to 21.5,
                                            // so the stroke covers 0 to 22 and is not cut at the
                                            // edges.
                                            p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
                                            p.setPen(Palette::ash);
                                            HostFonts::caption(10).draw(p, r, Qt::AlignCenter, number);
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
            // Fills the label, which was made empty, at once and starts the timer; otherwise the
            // first second would show no text.
            tickCountdown();
        } else if (kind == PK::expired) {
            column->addWidget(textLabel(words("This code no longer works. Make a new one when your iPhone is ready."), 12.5,
                                        Palette::ash, this));
            // Becomes the default button, so defaultButton() offers a new code as soon as the old
            // one has expired.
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
        // With a phone already paired there is nothing to put off, so the offer to skip is left
        // out.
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
        // Requires a refusal in state_; both callers test for it before they call.
        auto* label = textLabel(q(*state_.pairingRefusal), 12.5, Palette::ash, this);
        label->setObjectName(QStringLiteral("morlane.setup.pairingRefusal"));
        label->setAccessibleName(q(*state_.pairingRefusal));
        return label;
    }

    // The countdown follows the wall clock once a second while the code is shown.
    void tickCountdown() {
        // Outside the shown-code state there is no label, and returning here also ends the chain
        // of ticks.
        if (countdown_ == nullptr) return;
        // The snapshot's dates are wall dates (seconds since 2001), as the clock gives them.
        const QString text = q(pairingCountdownText(state_.pairing.expires, Clock::system().wallDate())).toUpper();
        countdown_->setText(text);
        countdown_->setAccessibleName(text);
        auto alive = alive_;
        // Each tick posts the next one, and tick_ keeps the handle of the latest for clear() to
        // cancel. Reaching the expiry time does not switch the panel: the expired notice waits for
        // a snapshot whose kind says so. The shared flag is tested before any member is touched.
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
        // The phone's name is shown only beneath a code, with a general phrase if the phone gave
        // none. Without a code the panel goes straight on to what allowing would grant.
        if (state_.pairingComparisonCode) {
            space(layout_, 16);
            auto* code = new QLabel(q(*state_.pairingComparisonCode), this);
            // The text is shown literally; by default a label would render anything that looks
            // like rich text as markup.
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
        // The sentence tells what approval grants, which is why allowControl is among the compared
        // facts: switching it while the panel is open rewrites this line.
        layout_->addWidget(bodyLabel(state_.allowControl
                                         ? words("Once allowed, this phone can see this screen and use the mouse and keyboard.")
                                         : words("Once allowed, this phone can see this screen."),
                                     this));
        space(layout_, 22);
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        // Decline is the default here, not the primary-styled Allow, so that admitting a phone
        // takes a deliberate choice.
        default_ = button("Decline", HostButtonKind::plate, 40, "morlane.setup.declinePhone", actions_.declinePhone);
        row->addWidget(default_);
        auto* allow = button("Allow", HostButtonKind::primary, 40, "morlane.setup.allowPhone", actions_.approvePhone);
        // With no code to compare, the user cannot check the phone, so Allow stays disabled until
        // a snapshot brings one.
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
        // A refusal is repeated here because this panel has its own way to start pairing and would
        // otherwise give no sign of why no code came.
        if (state_.pairingRefusal) {
            space(layout_, 14);
            layout_->addWidget(refusalLabel());
        }
        space(layout_, 22);
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(button("Cancel", HostButtonKind::plate, 40, "morlane.setup.cancelPairing", actions_.cancelPairing));
        // Runs the same action as New Code on the code panel; the replacing itself is left to the
        // host.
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
        // The field starts empty and textChanged fires only on a change, so the button has to be
        // disabled by hand at first. From then on each edit tests the whole text again.
        go->setEnabled(false);
        const auto set = actions_.setServiceAddress;
        connect(field, &QLineEdit::textChanged, go,
                [go](const QString& text) { go->setEnabled(serviceAddressAcceptable(text.toStdString())); });
        connect(field, &QLineEdit::returnPressed, field, [field, set] { HostActions::call(set, field->text().toStdString()); });
        // The field is the connection's context object, so the connection ends with the field
        // whose text the handler reads.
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
        // Asks the host for another pairing. This panel stays until a snapshot selects a different
        // one.
        layout_->addWidget(button("Pair a Different Phone…", HostButtonKind::plate, 34, nullptr, actions_.pairNewPhone), 0,
                           Qt::AlignLeft);
    }

    HostActions actions_;
    // Held by reference, so the executor has to outlive the page, whose countdown posts to it.
    Executor& executor_;
    // Shared with the pending tick, so the flag can still be read after the page is gone.
    std::shared_ptr<bool> alive_;
    HostPairingRequests requests_;
    HostViewState state_;
    QVBoxLayout* layout_;
    std::optional<Look> shown_;
    // Both pointers refer to widgets of the current panel, which the page owns as their parent;
    // clear() resets them on every rebuild.
    QLabel* countdown_ = nullptr;
    HostButton* default_ = nullptr;
    TimerHandle tick_;
};

}  // namespace

HostSetupPageView* makeHostSetupPairingPage(const HostViewState& state, const HostActions& actions, Executor& executor,
                                            QWidget* parent) {
    // The parent owns the new page, while the executor is merely borrowed.
    return new PairingPage(state, actions, executor, parent);
}

}  // namespace morlane
