/*
 * Builds a plain settings window of switches and buttons whose clicks go out through the optional
 * callbacks in HostStandInActions. State comes back the other way: apply() writes a HostViewState
 * into the status line, the switches and the pause button. The window is usable only as a view of
 * that state, so its rows show off and its status is blank until the first apply(). addSection()
 * extends the column later and recomputes the fixed window size.
 */
#include "RemoteHost/App/HostStandInWindows.hpp"

#include <algorithm>

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Model/HostStatus.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace {

// The windows' dark ground and bone text.
void paintWindow(QWidget* window) {
    // Starts from the window's own palette so that the roles not set here keep their colours.
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, HostTheme::windowBackground);
    palette.setColor(QPalette::WindowText, Palette::bone);
    palette.setColor(QPalette::Text, Palette::bone);
    window->setPalette(palette);
    // Qt does not paint a child widget's background by itself, so this matters when the window is
    // given a parent.
    window->setAutoFillBackground(true);
}

QLabel* label(const QString& text, qreal size, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(HostFonts::system(size));
    l->setWordWrap(true);
    return l;
}

// The row texts and the status title pass through platformText here; the window title, heading and
// button texts do not.
QString shown(std::string_view text) { return QString::fromStdString(platformText(text)); }

}  // namespace

HostPlainSettingsWindow::HostPlainSettingsWindow(HostStandInActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setWindowTitle(QStringLiteral("Morlane Settings"));
    setObjectName(QStringLiteral("morlane.settings"));
    paintWindow(this);
    auto* column = new QVBoxLayout(this);
    column_ = column;
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(12);
    column->addWidget(new HostHeading({{HostHeadingPart::Kind::plain, QStringLiteral("Settings")}}, 28, this));
    status_ = label({}, 14, this);
    column->addWidget(status_);
    // The click handler holds its own copy of the callback, so a row does not depend on actions_
    // afterwards. A missing callback leaves the switch in place with no effect outside the row.
    const auto toggle = [this](const char* title, const char* subtitle, const std::function<void(bool)>& set) {
        return new HostToggleRow(shown(title), shown(subtitle), false,
                                 [set](bool on) {
                                     if (set) set(on);
                                 },
                                 this);
    };
    control_ = toggle("Allow control", "Your iPhone can move the pointer and type on this computer.", actions_.setControl);
    audio_ = toggle("Share system audio", "Your iPhone hears what this computer plays.", actions_.setAllowSystemAudio);
    awake_ = toggle("Keep awake while sharing", "This computer stays awake so your iPhone can reach it.", actions_.setKeepAwake);
    login_ = toggle("Open at login", "Morlane starts when you log in.", actions_.setOpenAtLogin);
    for (QWidget* row : {static_cast<QWidget*>(control_), static_cast<QWidget*>(audio_), static_cast<QWidget*>(awake_),
                         static_cast<QWidget*>(login_)}) {
        column->addWidget(row);
    }
    auto* buttons = new QHBoxLayout();
    pause_ = new HostButton(QStringLiteral("Pause for an hour"), HostButtonKind::plate, 36, false, this);
    stop_ = new HostButton(QStringLiteral("Stop sharing"), HostButtonKind::plate, 36, false, this);
    buttons->addWidget(pause_);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // This stretch must stay the last item of the column, because the first addSection() removes
    // whatever is last.
    column->addStretch(1);
    // One callback serves both pausing and resuming; apply() only changes the button's text to
    // match the status.
    connect(pause_, &QAbstractButton::clicked, this, [this] {
        if (actions_.pauseOrResume) actions_.pauseOrResume();
    });
    connect(stop_, &QAbstractButton::clicked, this, [this] {
        if (actions_.stopSharing) actions_.stopSharing();
    });
    setFixedSize(560, 520);
}

void HostPlainSettingsWindow::addSection(QWidget* section) {
    // Under the sharing buttons, in place of the closing stretch. The window grows to fit, with
    // room for rows that show later (a waiting approval), up to the screen's height; past that
    // the added sections scroll.
    if (!sections_) {
        // takeAt() hands the layout item to the caller, so it has to be deleted here. This happens
        // only for the first section.
        delete column_->takeAt(column_->count() - 1);
        auto* scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->viewport()->setAutoFillBackground(false);
        sections_ = new QWidget;
        sections_->setAutoFillBackground(false);
        auto* stack = new QVBoxLayout(sections_);
        stack->setContentsMargins(0, 0, 0, 0);
        // Keeps the sections packed at the top when the area is taller than they are.
        stack->addStretch(1);
        scroll->setWidget(sections_);
        // The stretch factor gives the scroll area the spare height that the removed stretch used
        // to take.
        column_->addWidget(scroll, 1);
    }
    auto* stack = static_cast<QVBoxLayout*>(sections_->layout());
    // Inserts just before the closing stretch, so sections appear in the order they were added:
    // the first at index 0, the second at index 1.
    stack->insertWidget(stack->count() - 1, section);
    constexpr int laterRows = 240;
    // With sections 300 pixels high this wants 520 + 300 + 240 = 1060. On a screen with 1000
    // available pixels the room is 960, so the window becomes 960 high and the sections scroll
    // when they need more than their share.
    const int wanted = 520 + sections_->sizeHint().height() + laterRows;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int room = screen ? screen->availableGeometry().height() - 40 : wanted;
    // The outer maximum keeps the base height of 520 even on a screen with less room than that.
    // Without a screen, room equals wanted and sets no limit.
    setFixedSize(560, std::max(520, std::min(wanted, room)));
}

void HostPlainSettingsWindow::apply(const HostViewState& state) {
    status_->setText(shown(title(state.status)));
    control_->setOn(state.allowControl);
    audio_->setOn(state.allowSystemAudio);
    awake_->setOn(state.keepAwake);
    login_->setOn(state.openAtLogin);
    // The text is set on each call, so leaving the paused state restores the pause wording.
    pause_->setText(state.status == HostStatus::paused ? QStringLiteral("Resume sharing") : QStringLiteral("Pause for an hour"));
}

}  // namespace morlane
