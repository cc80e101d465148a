#include "RemoteHost/App/HostStandInWindows.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QVBoxLayout>

#include "Foundation/PlatformWords.hpp"
#include "RemoteHost/Model/HostStatus.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostQRCode.hpp"
#include "RemoteHost/Views/HostRows.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteShared/Views/Palette.hpp"

namespace morlane {

namespace {

// The windows' dark ground and bone text.
void paintWindow(QWidget* window) {
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, HostTheme::windowBackground);
    palette.setColor(QPalette::WindowText, Palette::bone);
    palette.setColor(QPalette::Text, Palette::bone);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

QLabel* label(const QString& text, qreal size, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(HostFonts::system(size));
    l->setWordWrap(true);
    return l;
}

QString shown(std::string_view text) { return QString::fromStdString(platformText(text)); }

}  // namespace

HostPlainSetupWindow::HostPlainSetupWindow(HostStandInActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setWindowTitle(QStringLiteral("Set Up Morlane"));
    setObjectName(QStringLiteral("morlane.setup"));
    paintWindow(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);
    column->addWidget(new HostHeading({{HostHeadingPart::Kind::plain, QStringLiteral("Pair your ")},
                                       {HostHeadingPart::Kind::accent, QStringLiteral("phone")}},
                                      28, this));
    status_ = label({}, 14, this);
    column->addWidget(status_);
    code_ = new QLabel(this);
    code_->setAlignment(Qt::AlignCenter);
    code_->setAccessibleName(QStringLiteral("Pairing code"));
    column->addWidget(code_, 0, Qt::AlignHCenter);
    comparison_ = label({}, 16, this);
    column->addWidget(comparison_);
    auto* buttons = new QHBoxLayout();
    pair_ = new HostButton(QStringLiteral("Pair a phone…"), HostButtonKind::primary, 36, false, this);
    copy_ = new HostButton(QStringLiteral("Copy code instead"), HostButtonKind::link, 36, false, this);
    allow_ = new HostButton(QStringLiteral("Allow"), HostButtonKind::ember, 36, false, this);
    decline_ = new HostButton(QStringLiteral("Decline"), HostButtonKind::plate, 36, false, this);
    done_ = new HostButton(QStringLiteral("Done"), HostButtonKind::primary, 36, false, this);
    for (HostButton* b : {pair_, copy_, allow_, decline_, done_}) buttons->addWidget(b);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);
    const auto bind = [this](HostButton* button, const std::function<void()>& action) {
        connect(button, &QAbstractButton::clicked, this, [action] {
            if (action) action();
        });
    };
    bind(pair_, actions_.beginPairing);
    bind(copy_, actions_.copyPairingCode);
    bind(allow_, actions_.approvePhone);
    bind(decline_, actions_.declinePhone);
    bind(done_, actions_.finishSetup);
    setFixedSize(560, 520);
}

void HostPlainSetupWindow::apply(const HostViewState& state) {
    using Kind = HostPairingState::Kind;
    status_->setText(shown(title(state.status)));
    const bool showing = state.pairing.kind == Kind::showingCode && !state.pairing.code.empty();
    if (showing && state.pairing.code != shownCode_) {
        shownCode_ = state.pairing.code;
        if (const auto symbol = HostQRCode::image(QString::fromStdString(shownCode_))) {
            // Whole pixels per module, at least two, so that a camera (or zbarimg) reads it.
            const int module = std::max(2, 264 / std::max(1, symbol->width()));
            code_->setPixmap(QPixmap::fromImage(symbol->scaled(symbol->size() * module, Qt::KeepAspectRatio,
                                                               Qt::FastTransformation)));
            code_->setContentsMargins(12, 12, 12, 12);
            QPalette palette = code_->palette();
            palette.setColor(QPalette::Window, Palette::bone);
            code_->setPalette(palette);
            code_->setAutoFillBackground(true);
        }
    }
    code_->setVisible(showing);
    copy_->setVisible(showing);
    const bool asking = state.pairing.kind == Kind::awaitingApproval && state.pairingComparisonCode;
    comparison_->setVisible(asking);
    if (asking) {
        comparison_->setText(QStringLiteral("Is this your phone? Comparison code: %1")
                                 .arg(QString::fromStdString(*state.pairingComparisonCode)));
    }
    allow_->setVisible(asking);
    decline_->setVisible(asking);
    pair_->setVisible(!showing && !asking && state.canBeginPairing);
    done_->setVisible(state.hasPairedPhone);
    if (asking) allow_->setFocus();
}

HostPlainSettingsWindow::HostPlainSettingsWindow(HostStandInActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setWindowTitle(QStringLiteral("Morlane Settings"));
    setObjectName(QStringLiteral("morlane.settings"));
    paintWindow(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(12);
    column->addWidget(new HostHeading({{HostHeadingPart::Kind::plain, QStringLiteral("Settings")}}, 28, this));
    status_ = label({}, 14, this);
    column->addWidget(status_);
    const auto toggle = [this](const char* title, const char* subtitle, const std::function<void(bool)>& set) {
        return new HostToggleRow(shown(title), shown(subtitle), false,
                                 [set](bool on) {
                                     if (set) set(on);
                                 },
                                 this);
    };
    control_ = toggle("Allow control", "Your iPhone can move the pointer and type on this Mac.", actions_.setControl);
    audio_ = toggle("Share system audio", "Your iPhone hears what this Mac plays.", actions_.setAllowSystemAudio);
    awake_ = toggle("Keep awake while sharing", "This Mac stays awake so your iPhone can reach it.", actions_.setKeepAwake);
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
    column->addStretch(1);
    connect(pause_, &QAbstractButton::clicked, this, [this] {
        if (actions_.pauseOrResume) actions_.pauseOrResume();
    });
    connect(stop_, &QAbstractButton::clicked, this, [this] {
        if (actions_.stopSharing) actions_.stopSharing();
    });
    setFixedSize(560, 520);
}

void HostPlainSettingsWindow::apply(const HostViewState& state) {
    status_->setText(shown(title(state.status)));
    control_->setOn(state.allowControl);
    audio_->setOn(state.allowSystemAudio);
    awake_->setOn(state.keepAwake);
    login_->setOn(state.openAtLogin);
    pause_->setText(state.status == HostStatus::paused ? QStringLiteral("Resume sharing") : QStringLiteral("Pause for an hour"));
}

}  // namespace morlane
