/*
 * Shows the host's state as a fixed-width column of sections under a strip, with buttons that call
 * the supplied actions. A new state is turned into a presentation, and a rebuild then keeps each
 * section whose shape string is unchanged and makes the others anew. Around a status change,
 * pictures of the old content are captured before the rebuild and faded out after it. Between
 * rebuilds a one-shot timer refreshes the texts that depend on the time, while the view is visible
 * and its clock is not fixed. State, confirmation flag and presentation must be up to date before
 * a rebuild, since the sections read them.
 */
#include "RemoteHost/Views/HostPopover.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

#include "Foundation/Clock.hpp"
#include "RemoteHost/Away/HostAwayCopy.hpp"
#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostPopoverHeader.hpp"
#include "RemoteHost/Views/HostPopoverParts.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace L = HostPopoverLayout;
using namespace HostPopoverParts;

double hostPopoverWallNow() { return Clock::system().wallDate(); }

// The wall date counts seconds from 2001, so it is moved to the Unix epoch and scaled to
// milliseconds. The result is the local time of day without its date.
HostPopoverPresentation::TimeText hostPopoverTimeText() {
    return [](double wall) {
        const auto at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((wall + kUnixToReferenceDateSeconds) * 1000));
        return QLocale().toString(at.time(), QLocale::ShortFormat).toStdString();
    };
}

HostPopoverView::HostPopoverView(HostViewState state, HostActions actions, std::optional<double> now,
                                 HostActivityFeed* activity, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), actions_(std::move(actions)), fixedNow_(now), activity_(activity) {
    setObjectName(QStringLiteral("morlane.popover"));
    setAttribute(Qt::WA_StyledBackground, false);
    setFixedWidth(L::width);
    // The desktop's Reduce Motion, followed live (its first answer comes after the bus replies).
    reduceMotion_ = HostMotionPreferences::shared().reduceMotion();
    connect(&HostMotionPreferences::shared(), &HostMotionPreferences::changed, this,
            [this] { setReduceMotion(HostMotionPreferences::shared().reduceMotion()); });
    // Made before the strip and the first rebuild, because both read it. It uses the fixed time
    // when one was given, so a view with a fixed time does not depend on the real clock.
    presentation_ = HostPopoverPresentation::make(state_, this->now(), hostPopoverTimeText());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The height follows the width (wrapped text), not the layout's width-blind minimum.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    // The strip sits in the outer layout and not in the column, so a rebuild leaves it alone; it
    // is replaced when the motion preference changes.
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

    // One shot, restarted after each tick with a freshly computed delay, so late timeouts do not
    // add up and the text keeps changing on the second.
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

// Strip, live readout and pairing panel take the motion flag when they are constructed. Their
// shapes do not contain it, so the sections are dropped first; otherwise the rebuild would keep
// widgets with the old setting.
void HostPopoverView::setReduceMotion(bool reduceMotion) {
    if (reduceMotion == reduceMotion_) return;
    reduceMotion_ = reduceMotion;
    delete strip_;
    strip_ = new HostPopoverStrip(presentation_, activity_, reduceMotion_);
    // Deleting the old strip also took it out of the layout, so the new one goes back in at index
    // 0, above the column.
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, strip_);
    dropSections();
    rebuild();
}

// Passing no value returns to the real clock. A full rebuild is needed just when the new time
// alters the presentation; otherwise a tick refreshes the time texts, and scheduling again starts
// or stops the timer to suit the new mode.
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
    // These three are read before the members change, as the code below compares the old situation
    // with the new one.
    const bool wasLive = L::isLive(state_);
    const HostStatus before = state_.status;
    const bool wasConfirming = confirmingStop_;
    std::vector<HostFadeOverlay*> fades;
    if (before != state.status) {
        // The pairing panel leaves when pairing ends; the stop card when the session does.
        QWidget* leaving = nullptr;
        // If a phone connects during pairing, the pairing panel is the one that leaves. The stop
        // card is considered after it, when the new state is no longer live. At most one element
        // leaves per change.
        if (pairing_ && (state.status != HostStatus::pairing || L::isLive(state))) leaving = pairing_;
        else if (confirmingStop_ && !L::isLive(state)) leaving = findChild<HostStopConfirm*>();
        // Must come before the state is replaced and the sections rebuilt, because the overlays
        // are pictures of the widgets as they look now.
        fades = beginChange(leaving);
    }
    state_ = state;
    // A confirmation belongs to the session it was opened in, so it must not survive into the next
    // one.
    if (wasLive && !L::isLive(state_)) confirmingStop_ = false;
    // Forgotten with the session, so that the next session's readout does not roll on from the
    // figures of the last one.
    if (!L::isLive(state_)) shownMeters_.reset();
    presentation_ = HostPopoverPresentation::make(state_, now(), hostPopoverTimeText());
    strip_->setPresentation(presentation_);
    // Set for the length of this rebuild alone: a pairing panel or stop card made now plays its
    // entrance, while one made by a rebuild for another reason just appears.
    animatingChange_ = before != state_.status || wasConfirming != confirmingStop_;
    rebuild();
    animatingChange_ = false;
    for (auto* fade : fades) fade->play();
}

void HostPopoverView::setConfirmingStop(bool confirming) {
    if (confirming == confirmingStop_) return;
    // Opening the card has no leaving element, so just the column fades; closing it passes the
    // card, which is still in the tree at this point.
    const auto fades = beginChange(confirming ? nullptr : findChild<HostStopConfirm*>());
    confirmingStop_ = confirming;
    animatingChange_ = true;
    rebuild();
    animatingChange_ = false;
    for (auto* fade : fades) fade->play();
}

// Captures the column, and the leaving element if there is one, without starting anything. The
// caller changes the content and then plays the overlays in the returned order. A capture that
// yields null is skipped, so the list may be empty.
std::vector<HostFadeOverlay*> HostPopoverView::beginChange(QWidget* leaving) {
    const auto animation = HostMotionRules::popoverChange(reduceMotion_);
    std::vector<HostFadeOverlay*> fades;
    if (auto* column = HostFadeOverlay::capture(this, column_, HostTheme::popoverBackground, animation, leaving))
        fades.push_back(column);
    if (leaving) {
        const bool reduced = reduceMotion_;
        // The pairing panel and the stop card are the two candidates for leaving, so anything that
        // is not the panel is moved by the card's rule.
        const bool card = leaving != pairing_;
        if (auto* element = HostFadeOverlay::captureLeaving(this, leaving, animation, [reduced, card](double p) {
                return card ? HostMotionRules::stopCard(p, reduced) : HostMotionRules::pairingPanel(p, reduced);
            }))
            fades.push_back(element);  // played last, so it lies above the column's picture
    }
    return fades;
}

// Closes the popover before the action runs, so that a window opened by the action does not
// compete with it. Either callback may be empty.
void HostPopoverView::dismissThen(const std::function<void()>& action) {
    if (dismiss_) dismiss_();
    if (action) action();
}

QAbstractButton* HostPopoverView::defaultButton() const { return default_; }

void HostPopoverView::dropSections() {
    for (auto& [row, section] : sections_) {
        if (!section.widget) continue;
        // Later: the change may come from a click of a button inside. Out of the tree at once.
        section.widget->hide();
        section.widget->setParent(nullptr);
        section.widget->deleteLater();
    }
    // The widgets are on their way out, so the pointers into them are cleared too; a tick before
    // the next rebuild then finds nothing to update.
    sections_.clear();
    pairing_ = nullptr;
    headerWidget_ = nullptr;
    awayLine_ = nullptr;
    awayWarning_ = nullptr;
}

// Equal strings for the same row mean that the existing widget can stay. Rows that return an empty
// string keep their widget for as long as they are shown, and take new values through their update
// function. Anything an update cannot change has to be part of the string.
std::string HostPopoverView::shapeOf(L::Row row) const {
    // What decides a section's controls; a section whose shape stays is updated in place, so a
    // button under the pointer or a switch with the focus keeps its identity.
    const auto& s = state_;
    auto flag = [](bool b) { return b ? '1' : '0'; };
    switch (row) {
        case L::Row::header:
        case L::Row::pairingCode:
        case L::Row::message:
        case L::Row::footer: return {};
        case L::Row::liveReadout: return std::string(1, flag(s.status == HostStatus::controlling));
        // This section has no update function, so its whole text goes into the shape: a changed
        // text makes a new block. The flag separates the screen saver case from the others.
        case L::Row::lockWarning:
            return s.lockWarning ? HostAwayCopy::lockWarningText(*s.lockWarning, s.away.available) +
                                       flag(s.lockWarning->kind == HostLockWarning::Case::screenSaverLocked)
                                 : std::string();
        case L::Row::awayStatus: return std::string(1, flag(s.away.phase == HostAwayReadout::Phase::armed));
        case L::Row::sessionToggles:
            // Five characters in a fixed order. With a big text status that offers a restore and
            // no other extra, the result is "01100"; when the status goes away it becomes "00000"
            // and the list is built again without that row.
            return {flag(L::showsAllowAccessibility(s)), flag(s.bigTextStatus.has_value()),
                    flag(s.bigTextStatus && L::bigTextShowsRestore(*s.bigTextStatus)), flag(L::showsReviewBackgroundChoices(s)),
                    flag(L::showsAllowLoginItem(s))};
        case L::Row::bigTextRow: return std::string(1, flag(s.bigTextStatus && L::bigTextShowsRestore(*s.bigTextStatus)));
        case L::Row::actionRow: {
            // The phone's name is included because the card takes it when it is made. The prefix
            // keeps the card apart from the button row, so opening or closing the confirmation
            // replaces the section.
            if (confirmingStop_ && L::isLive(s)) return "confirm:" + s.phoneName;
            std::string shape;
            const auto defaultAction = presentation_.defaultAction();
            for (const auto action : presentation_.actions) {
                shape += std::string(identifier(action)) + ':' + std::to_string(static_cast<int>(presentation_.emphasis(action)));
                // The star marks the default action. If the default moves to another button while
                // the buttons stay the same, the shape still changes, and the row is made again
                // with the right default button.
                shape += defaultAction && *defaultAction == action ? "*;" : ";";
            }
            return shape;
        }
    }
    return {};
}

// Builds the widget of one row and, where values can change in place, the function that refreshes
// it. Sets the entering widget for the pairing panel and the stop card, and leaves it as it was
// for other rows.
HostPopoverView::Section HostPopoverView::makeSection(L::Row row, QWidget*& entering) {
    Section section;
    switch (row) {
        case L::Row::header: {
            auto* h = static_cast<HostPopoverHeader*>(header());
            section.widget = h;
            section.update = [this, h] { h->setPresentation(presentation_); };
            break;
        }
        case L::Row::liveReadout: {
            const auto session = HostSessionReadout::parse(state_.session.value_or(""));
            // Values roll only from what someone saw.
            auto* readout = new HostLiveReadout(session, state_.status == HostStatus::controlling, activity_, reduceMotion_,
                                                isVisible() ? shownMeters_ : std::nullopt);
            section.widget = readout;
            section.update = [this, readout] { readout->setSession(HostSessionReadout::parse(state_.session.value_or(""))); };
            break;
        }
        case L::Row::pairingCode:
            pairing_ = new HostPopoverPairingCode(
                state_.pairing, [this] { HostActions::call(actions_.copyPairingCode); },
                [this] { HostActions::call(actions_.beginPairing); }, reduceMotion_);
            entering = pairing_;
            section.widget = pairing_;
            section.update = [this] { pairing_->setPairing(state_.pairing); };
            break;
        case L::Row::message: {
            auto* m = label(q(presentation_.message.value_or("")), HostFonts::system(13), Palette::ash);
            m->setObjectName(QStringLiteral("morlane.popover.message"));
            section.widget = m;
            section.update = [this, m] { m->setText(q(presentation_.message.value_or(""))); };
            break;
        }
        // Reads the warning without a test, so this row may be placed only while the state holds
        // one.
        case L::Row::lockWarning:
            section.widget = new HostLockWarningBlock(*state_.lockWarning, state_.away.available, QStringLiteral("morlane.popover"),
                                                      [this] { dismissThen(actions_.openLockScreenSettings); },
                                                      [this] { HostActions::call(actions_.dismissLockWarning); });
            break;
        case L::Row::awayStatus:
            section.widget = awayStatus();
            section.update = [this] { tick(); };
            break;
        case L::Row::sessionToggles: section = sessionToggles(); break;
        case L::Row::bigTextRow: {
            auto* list = new HostHairlineList;
            auto bigText = bigTextRow(*state_.bigTextStatus);
            list->addRow(bigText.widget);
            section.widget = list;
            section.update = std::move(bigText.update);
            break;
        }
        case L::Row::actionRow:
            section = actionRow();
            if (confirmingStop_ && L::isLive(state_)) entering = section.widget;
            break;
        case L::Row::footer: section.widget = footer(); break;
    }
    // Taken from the same state the widget was built from, so the next rebuild compares like with
    // like.
    section.shape = shapeOf(row);
    return section;
}

// Works in three passes: empty the layout, refill it with kept or new sections in the new order,
// then discard what was not taken over. If the rows go from header, message, footer to header,
// footer, the header and footer are moved across and the message is left behind to be removed.
void HostPopoverView::rebuild() {
    ++rebuilds_;
    // Every row of the new snapshot, in order: a section of the same shape stays and takes the
    // new values; any other is made anew; sections no longer shown go.
    while (auto* item = columnLayout_->takeAt(0)) delete item;  // the widgets stay
    QWidget* entering = nullptr;  // the pairing panel or the stop card, when it comes with this change
    std::map<L::Row, Section> shown;
    rows_ = L::rows(state_, presentation_);
    for (const auto& placed : rows_) {
        Section section;
        const auto old = sections_.find(placed.row);
        if (old != sections_.end() && old->second.widget && old->second.shape == shapeOf(placed.row)) {
            section = std::move(old->second);
            // Taken out of the old map, so whatever remains there after the loop is exactly what
            // has to go.
            sections_.erase(old);
            if (section.update) section.update();
        } else {
            section = makeSection(placed.row, entering);
        }
        if (placed.topPadding > 0) columnLayout_->addSpacing(placed.topPadding);
        columnLayout_->addWidget(section.widget);
        // A layout gives no room to a hidden widget, and a new child starts hidden, so it is shown
        // before the layout is activated below.
        section.widget->show();
        shown.emplace(placed.row, std::move(section));
    }
    // Deletion is put off until control is back in the event loop, since a button inside one of
    // these sections may be the caller.
    for (auto& [row, section] : sections_) {
        if (!section.widget) continue;
        section.widget->hide();
        section.widget->setParent(nullptr);
        section.widget->deleteLater();
    }
    sections_ = std::move(shown);
    if (!sections_.contains(L::Row::pairingCode)) pairing_ = nullptr;
    // Stored after the sections are made, so a readout created in this rebuild starts from the
    // earlier figures and rolls to these.
    if (L::isLive(state_)) shownMeters_ = L::meters(HostSessionReadout::parse(state_.session.value_or("")));
    default_ = nullptr;
    if (const auto it = sections_.find(L::Row::actionRow); it != sections_.end()) default_ = it->second.defaultButton;
    // An expired code's New Code takes Return before the row's default action.
    if (pairing_) {
        // The panel gets the time first, because whether it offers a default button depends on the
        // code having expired.
        pairing_->setNow(now());
        if (pairing_->defaultButton()) default_ = pairing_->defaultButton();
    }
    // Applies the new geometry now, so the entrance and the refit callback work with the final
    // sizes and not the old ones.
    if (layout()) layout()->activate();
    if (entering && animatingChange_) {
        const bool reduced = reduceMotion_;
        const bool card = entering != pairing_;
        hostPlayEntrance(entering, HostMotionRules::popoverChange(reduced), [reduced, card](double p) {
            return card ? HostMotionRules::stopCard(p, reduced) : HostMotionRules::pairingPanel(p, reduced);
        });
    }
    updateGeometry();
    if (refit_) refit_();
    scheduleTick();
    update();
}

// The header gets a function for the elapsed time, not a value, so a repaint is enough to advance
// it. With a start at 100 and the clock at 165, it formats 65 seconds; without a live session or a
// start time it returns nothing.
QWidget* HostPopoverView::header() {
    auto* h = new HostPopoverHeader(presentation_, [this]() -> std::optional<std::string> {
        if (!L::isLive(state_) || !state_.sessionStartedAt) return std::nullopt;
        return L::elapsedText(now() - *state_.sessionStartedAt);
    });
    h->setObjectName(QStringLiteral("morlane.popover.header"));
    headerWidget_ = h;
    return h;
}

// Gives either the stop confirmation or the row of buttons, under the same condition as the shape.
// In the confirmation, Return goes to the button that keeps the session, so a hasty key press does
// not end it.
HostPopoverView::Section HostPopoverView::actionRow() {
    Section section;
    if (confirmingStop_ && L::isLive(state_)) {
        auto* card = new HostStopConfirm(
            state_.phoneName, [this] { setConfirmingStop(false); },
            [this] {
                // The rebuild started here removes the card whose button is being handled;
                // deferred deletion keeps it alive until this function has returned.
                setConfirmingStop(false);
                HostActions::call(actions_.stopSharing);
            });
        section.widget = card;
        section.defaultButton = card->keepButton();
        return section;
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
        // Each button copies its action, but whether the session is live is read at the click, so
        // a kept button acts on the state of that moment.
        auto* b = makeButton(q(std::string(title(action))), L::buttonKind(presentation_.emphasis(action)), 40, true, "", [this, action] {
            L::perform(action, L::isLive(state_), actions_, dismiss_, [this] { setConfirmingStop(true); });
        });
        b->setObjectName(QStringLiteral("morlane.popover.") + q(std::string(identifier(action))));
        // With two or more actions the first has a fixed width and no stretch, and the others
        // share the rest. A single action fills the row.
        if (actions.size() >= 2 && i == 0) b->setFixedWidth(L::firstActionWidth);
        layout->addWidget(b, i == 0 && actions.size() >= 2 ? 0 : 1);
        if (defaultAction && *defaultAction == action) section.defaultButton = b;
    }
    // Without actions the row still exists as a section but takes up no height.
    if (actions.empty()) row->setFixedHeight(0);
    section.widget = row;
    return section;
}

// Settings and pairing close the popover before they open something else; quitting calls its
// action directly.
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

// Both labels start empty and are filled by the tick at the end, so the first text and later ones
// come from the same code. The two buttons exist in the armed phase alone, which is why the shape
// records that phase.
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

// Used both as a row of its own and inside the session toggles. The caller takes over the widget
// and the update function; the shape stays empty here, as the enclosing section supplies it.
HostPopoverView::Section HostPopoverView::bigTextRow(const std::string& status) {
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
    Section section;
    section.widget = row;
    // The guarded pointer turns null when the label is deleted, so a late call does nothing. The
    // status is tested as well, because it can be gone from the newer state.
    section.update = [this, text = QPointer<QLabel>(text)] {
        if (text && state_.bigTextStatus) text->setText(q(*state_.bigTextStatus));
    };
    return section;
}

// Builds the whole list for one combination of optional parts. An optional button or row added
// here must also have its flag in the shape, or the list would be kept when that part should come
// or go.
HostPopoverView::Section HostPopoverView::sessionToggles() {
    auto* list = new HostHairlineList;
    auto group = [](std::vector<QWidget*> parts) {
        auto* g = new QWidget;
        auto* l = new QVBoxLayout(g);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(6);
        // Buttons keep their own width at the left edge, while toggle rows stretch across. The
        // test goes by the class name as a string, so renaming the class would silently end the
        // left alignment.
        for (auto* p : parts) l->addWidget(p, 0, p->inherits("morlane::HostButton") ? Qt::Alignment(Qt::AlignLeft) : Qt::Alignment());
        return g;
    };
    auto toggle = [](const char* title, const std::string& subtitle, bool on, std::function<void(bool)> set, const char* id) {
        auto* row = new HostToggleRow(QString::fromUtf8(title), q(subtitle), on, std::move(set));
        row->setObjectName(QString::fromLatin1(id));
        return row;
    };
    const auto& s = state_;
    auto* control = toggle("Allow control", L::controlSubtitle(s), s.allowControl, actions_.setAllowControl,
                           "morlane.popover.allowControl");
    std::vector<QWidget*> controlGroup{control};
    if (L::showsAllowAccessibility(s)) {
        controlGroup.push_back(makeButton(QStringLiteral("Allow in the desktop’s settings…"), HostButtonKind::inline_, 40, false,
                                          "morlane.popover.allowAccessibility", [this] {
                                              dismissThen([this] {
                                                  HostActions::call(actions_.openSystemSettings, HostSystemSettingsPane::accessibility);
                                              });
                                          }));
    }
    list->addRow(group(controlGroup));
    auto* chime = toggle("Chime when a phone connects", "So you always know", s.chimeOnConnect, actions_.setChimeOnConnect,
                         "morlane.popover.chime");
    list->addRow(chime);
    auto* curtain = toggle("Hide this computer’s screen", L::curtainSubtitle(s), s.privacyCurtain, actions_.setPrivacyCurtain,
                           "morlane.popover.privacyCurtain");
    list->addRow(curtain);
    std::function<void()> bigTextUpdate;
    if (s.bigTextStatus) {
        auto row = bigTextRow(*s.bigTextStatus);
        list->addRow(row.widget);
        bigTextUpdate = std::move(row.update);
    }
    auto* login = toggle("Open at login", L::openAtLoginSubtitle(s.openAtLogin, s.loginItem), s.openAtLogin,
                         actions_.setOpenAtLogin, "morlane.popover.openAtLogin");
    std::vector<QWidget*> loginGroup{login};
    if (L::showsReviewBackgroundChoices(s)) {
        loginGroup.push_back(makeButton(QStringLiteral("Review open at login and keep awake…"), HostButtonKind::inline_, 40, false,
                                        "morlane.popover.reviewBackgroundChoices", [this] { dismissThen(actions_.openSetup); }));
    }
    if (L::showsAllowLoginItem(s)) {
        loginGroup.push_back(makeButton(QStringLiteral("Allow in the desktop’s settings…"), HostButtonKind::inline_, 40, false,
                                        "morlane.popover.allowLoginItem", [this] { dismissThen(actions_.openLoginItems); }));
    }
    list->addRow(group(loginGroup));
    Section section;
    section.widget = list;
    // The plain pointers stay valid because this function is stored in the same section as the
    // list that owns the rows. Values are read from the current state at each call, not from the
    // one the list was built with.
    section.update = [this, control, chime, curtain, login, bigTextUpdate = std::move(bigTextUpdate)] {
        const auto& v = state_;
        control->setOn(v.allowControl);
        control->setSubtitle(q(L::controlSubtitle(v)));
        chime->setOn(v.chimeOnConnect);
        curtain->setOn(v.privacyCurtain);
        curtain->setSubtitle(q(L::curtainSubtitle(v)));
        login->setOn(v.openAtLogin);
        login->setSubtitle(q(L::openAtLoginSubtitle(v.openAtLogin, v.loginItem)));
        if (bigTextUpdate) bigTextUpdate();
    };
    return section;
}

// The clock is needed for the elapsed time of a live session, during pairing, and while away mode
// is both available and on.
bool HostPopoverView::needsTicks() const {
    return (L::isLive(state_) && state_.sessionStartedAt) || state_.status == HostStatus::pairing ||
           (state_.away.available && state_.awayMode);
}

// Refreshes what depends on the time without rebuilding. Parts not on display have null pointers
// and are skipped, and a line with no text is hidden so that it leaves no gap.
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
    // In a live session the delay is measured from the session's start, so the counter changes on
    // its own seconds. Started at 990.75 and now at 1000.25, the session is 9.5 seconds old and
    // the next change is half a second away. Otherwise whole seconds of the wall clock are used.
    const double since = L::isLive(state_) && state_.sessionStartedAt ? t - *state_.sessionStartedAt : t;
    ticker_.start(L::millisecondsToNextSecond(since));
}

void HostPopoverView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // No ticks ran while the view was hidden, so the texts are brought up to date before the timer
    // starts again.
    tick();
    scheduleTick();
}

void HostPopoverView::hideEvent(QHideEvent* event) {
    ticker_.stop();
    // The confirmation is the open popover's own: a popover opened again starts without it.
    if (confirmingStop_) {
        // Changes the flag directly and not through the setter, because fades would have no one to
        // see them.
        confirmingStop_ = false;
        rebuild();
    }
    QWidget::hideEvent(event);
}

void HostPopoverView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), HostTheme::popoverBackground);
}

int HostPopoverView::heightForWidth(int) const {
    // The width asked for is ignored, as the view's width is fixed. The strip's height stands in
    // while there is no layout.
    return layout() ? layout()->totalHeightForWidth(L::width) : L::stripHeight;
}

QSize HostPopoverView::sizeHint() const { return {L::width, heightForWidth(L::width)}; }

// Returns true when the key was used up. Plain Return counts as used even without a default
// button.
bool HostPopoverView::handleKey(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter on the number pad carries the keypad modifier and is accepted; Shift, Ctrl and the
        // other modifiers leave the key to someone else.
        if (event->modifiers() & ~Qt::KeypadModifier) return false;
        if (default_) default_->click();
        return true;
    }
    // Escape first closes just the confirmation. Without one it is not handled here, so it travels
    // on to whatever closes the popover.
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

}  // namespace morlane
