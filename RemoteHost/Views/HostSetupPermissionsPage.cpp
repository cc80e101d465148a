/*
 * Shows the permission rows with their status, an optional notice and an optional line for
 * skipping. A new state and the recovery timer's callback both end in rebuild(), which gathers
 * what is to be shown into a Look and lays the page out only when that differs from the last one.
 * The timer is given the new waiting key before each such call, because rebuild() also asks it
 * whether the recovery link is due. Clicks go out through the HostActions given at construction;
 * the page itself changes no permission.
 */
#include "RemoteHost/Views/HostSetupPages.hpp"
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
#include <QScrollArea>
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

namespace {

class PermissionsPage final : public HostSetupPageView {
public:
    PermissionsPage(const HostViewState& state, const HostActions& actions, Executor& executor, QWidget* parent)
        : HostSetupPageView(parent), actions_(actions), timer_(executor, [this] { rebuild(); }) {
        // At its fullest (the update notice and both rows waiting with their instructions) the
        // page is taller than the window's column: it scrolls then, and no text is squeezed.
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        // The content follows the viewport's width, so long labels wrap there. This matters
        // because the horizontal scroll bar is switched off.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setAutoFillBackground(false);
        scroll->viewport()->setAutoFillBackground(false);
        auto* content = new QWidget(scroll);
        layout_ = new QVBoxLayout(content);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        scroll->setWidget(content);
        content->setAutoFillBackground(false);  // after setWidget, which turns it on
        outer->addWidget(scroll);
        state_ = state;
        // This waits until layout_ and state_ are set, because the timer's callback runs
        // rebuild(), which uses both.
        timer_.update(permissionsWaitingKey(state));
        rebuild();
    }

    void apply(const HostViewState& state) override {
        state_ = state;
        timer_.update(permissionsWaitingKey(state));
        rebuild();
    }

private:
    // Holds the inputs of rebuild() that can change while the page lives. Anything new that
    // rebuild() draws from the state must be added here, or a change in it alone would compare
    // equal and never reach the screen.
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
        // An equal Look keeps the present widgets, and with them the keyboard focus, the spinner's
        // angle and an open recovery popup. A state update that changes nothing visible therefore
        // costs no more than the comparison.
        if (shown_ && *shown_ == look) return;
        shown_ = look;
        while (auto* item = layout_->takeAt(0)) {
            if (auto* w = item->widget()) w->deleteLater();
            delete item;
        }
        // The page is only the first parent of these widgets: layout_ belongs to the scrolled
        // content, and adding a widget to it moves the widget there.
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
            // The gap goes between rows only; the space above the first row was added with the
            // notice or in its place.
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
        // The stretch takes up spare height, so the rows stay together at the top when the page is
        // shorter than the window.
        layout_->addStretch(1);
    }

    // Builds one permission's plate: the icon, texts and badge or button on a main line, then a
    // status block if the model asks for one. The model belongs to the caller's local Look, so
    // whatever a click or a later paint needs is copied into its lambda.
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
        // The texts get all the spare width, which pushes the badge or button to the right edge.
        main->addLayout(texts, 1);
        main->addSpacing(8);
        if (model.status == HostPermissionStatus::granted) {
            main->addWidget(new HostGrantedBadge(QStringLiteral("Granted"), plate));
        } else {
            auto* open = new HostArrowButton(QStringLiteral("Open Settings"), plate);
            // The button's visible text is the same on each row that has one, so its accessible
            // name is taken from the row's model.
            open->setAccessibleName(q(platformText(model.openAccessibleLabel())));
            const auto action = actions_.openSystemSettings;
            const auto pane = model.pane;
            // With the plate as context, the connection ends when the plate is destroyed.
            connect(open, &QAbstractButton::clicked, plate, [action, pane] { HostActions::call(action, pane); });
            main->addWidget(open);
        }
        column->addLayout(main);
        if (model.showsStatusLine()) {
            auto* status = new QVBoxLayout;
            // The left margin of 54 is the 40 wide icon plus the 14 of spacing after it, so the
            // status block lines up under the texts.
            status->setContentsMargins(54, 0, 0, 0);
            status->setSpacing(6);
            auto* line = new QHBoxLayout;
            line->setSpacing(8);
            // A status line has two forms: a waiting row gets the spinner, and later its
            // instruction, while any other row that shows the line is captioned as skipped.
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
            // The timer's answer is the same for all rows; the model decides whether this row
            // shows the link.
            if (model.showsRecoveryLink(link)) {
                auto* still = new HostButton(QStringLiteral("Still not detected?"), HostButtonKind::inline_, 40, false, plate);
                const QString recovery = q(model.recovery);
                connect(still, &QAbstractButton::clicked, still, [still, recovery] {
                    // Each click makes a new popup, which deletes itself on closing. As a child of
                    // the button it also goes when the button is destroyed.
                    auto* popup = new HostLabel(recovery, still, Qt::Popup);
                    popup->setAttribute(Qt::WA_DeleteOnClose);
                    popup->setTextFormat(Qt::PlainText);
                    popup->setWordWrap(true);
                    // The fixed width includes the two side margins of 16, which leaves 280 for
                    // the wrapped text.
                    popup->setFixedWidth(280 + 32);
                    popup->setContentsMargins(16, 16, 16, 16);
                    popup->setHostFont(HostFonts::system(13));
                    popup->setStyleSheet(QStringLiteral("QLabel { background: #161616; color: #ede8df; }"));
                    // The size must be settled before the move, which places the popup by its
                    // height, and after the font, margins and width that determine it.
                    popup->adjustSize();
                    // The negative offset puts the popup above the button with a gap of 4: a
                    // height of 100 gives a top edge 104 above the button's.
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
    // Empty until the first rebuild(), so that one always builds the page.
    std::optional<Look> shown_;
};

}  // namespace

// Returns the page as its base type, since the class is local to this file; callers send it new
// states through apply().
HostSetupPageView* makeHostSetupPermissionsPage(const HostViewState& state, const HostActions& actions, Executor& executor,
                                                QWidget* parent) {
    return new PermissionsPage(state, actions, executor, parent);
}

}  // namespace morlane
