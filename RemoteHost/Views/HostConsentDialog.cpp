/*
 * Lays out the consent sheet as one fixed-size column: a heading, two rows with a switch each, and
 * a right-aligned pair of buttons. The switches start from the current choices and write their
 * flips into `sheet_`, the working copy. Buttons and keys go to the sheet's press methods, so the
 * dialog never calls the two callbacks it was given itself. Whether the sheet has a cancel picks
 * the first button at construction and is asked again in reject() and closeEvent(), which decide
 * if the window may go away.
 */
#include "RemoteHost/Views/HostConsentDialog.hpp"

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

namespace morlane {

using namespace HostSetupParts;

// The callbacks are moved into the sheet before the body runs, so the body has to ask
// sheet_.hasCancel() and must not test `cancel`. `current` stays readable and gives the switches
// their first positions.
HostConsentDialog::HostConsentDialog(HostConsentChoices current, std::function<void(HostConsentChoices)> confirm,
                                     std::function<void()> cancel, QWidget* parent)
    : QDialog(parent), sheet_(current, std::move(confirm), std::move(cancel)) {
    installHostAccessibility();
    setObjectName(QStringLiteral("morlane.consent"));
    setWindowTitle(QStringLiteral("Two choices"));
    // The height at the end is computed for this same width, so the two 640s must change together.
    // The side margins leave 640 - 2 * 24 = 592 for the rows.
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
    // The table lives only as long as the constructor, so a handler that runs later must copy what
    // it needs from its entry. The texts are literals and stay valid. A null note leaves out the
    // second paragraph.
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
    // The bound is the number of entries in `choices`; another choice needs it raised.
    for (int i = 0; i < 2; ++i) {
        if (i > 0) layout->addSpacing(10);
        const Choice& c = choices[i];
        auto* row = new QHBoxLayout;
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(14);
        // An owned copy for the paint callback, which runs after this loop has ended.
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
        // The stretch gives the spare width to the texts, which holds the switch at the right
        // edge.
        row->addLayout(texts, 1);
        row->addSpacing(8);
        // The switch gets an empty `set`, so its nextCheckState() leaves the state alone on a
        // click and the handler below does the flip.
        auto* toggle = new HostSwitch(words(c.title), c.on, {}, this);
        const auto set = c.set;
        // The drawing follows the working copy, which the flip writes.
        auto* switchPtr = toggle;
        // The state read here is still the old one, hence the negation: a switch that is off reads
        // false, is set on, and then true goes to the sheet. setOn() can raise toggled but not
        // clicked, so the handler does not call itself.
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
    // Without a cancel, reject() does nothing, so the first button keeps the current settings
    // instead of cancelling.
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
    // As tall as its content at its width: a taller dialog would share the rest out between the
    // rows and open gaps far wider than the ones set above.
    setFixedHeight(layout->totalHeightForWidth(640));
}

// QDialog's closeEvent() also ends up here, so this check covers more than direct calls.
void HostConsentDialog::reject() {
    // The system's own ways out end the sheet only when it has a cancel.
    if (sheet_.hasCancel()) QDialog::reject();
}

// Both keys are accepted before QDialog sees them. Its own Escape would call reject(), which does
// nothing without a cancel, and its own Return looks for a default QPushButton, which this sheet
// does not have. Other keys keep the base behaviour.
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

// Ignoring the event keeps the window open when there is no cancel. Otherwise the base class calls
// reject(), which then lets the dialog hide.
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
