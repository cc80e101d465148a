/*
 * Turns a host state, a title and the glyph's current frame into a tray icon with a description,
 * and formats times of day for the popover. A state or title change, a new panel and a new glyph
 * frame all end in one render step, which compares the result with what was last shown and calls
 * back only on a difference. Nothing is drawn before the first state arrives.
 */
#include "RemoteHost/Views/HostMenuBarLabel.hpp"

#include <QDateTime>
#include <cmath>

#include "Foundation/Clock.hpp"
#include "RemoteHost/Views/HostMark.hpp"

namespace morlane {

std::string hostShortTimeText(double wallDate, const QLocale& locale, const QTimeZone& zone) {
    const double unixSeconds = wallDate + kUnixToReferenceDateSeconds;
    if (!std::isfinite(unixSeconds)) return {};
    // Rounds down, so -0.5 ms becomes -1 and not 0; the finite check above keeps NaN and infinity
    // out of this integer cast.
    const auto ms = static_cast<qint64>(std::floor(unixSeconds * 1000));
    const QTime time = QDateTime::fromMSecsSinceEpoch(ms, zone).time();
    return locale.toString(time, QLocale::ShortFormat).toStdString();
}

HostPopoverPresentation::TimeText hostLocaleTimeText() {
    // Read when called, so a change of locale or zone shows at the next snapshot.
    return [](double wallDate) { return hostShortTimeText(wallDate, QLocale::system(), QTimeZone::systemTimeZone()); };
}

HostMenuBarLabel::HostMenuBarLabel(HostMenuBarGlyph& glyph, Show show)
    : glyph_(glyph), show_(std::move(show)), panel_(HostTrayIcon::darkPanel) {
    frameToken_ = glyph_.onFrame([this](const HostMarkFrame&) {
        if (state_) render();
    });
}

HostMenuBarLabel::~HostMenuBarLabel() { glyph_.removeFrameObserver(frameToken_); }

void HostMenuBarLabel::update(HostMarkState state, std::string_view title) {
    const bool first = !state_;
    const bool stateChanged = first || *state_ != state;
    if (!stateChanged && title_ == title) return;
    // Stored before the glyph is told, because the frame observer renders from these members.
    state_ = state;
    title_ = title;
    // The glyph publishes the frame of its new state itself; the label draws once either way.
    if (stateChanged) glyph_.setState(state);
    render();
}

void HostMenuBarLabel::setPanel(const QColor& panel) {
    if (panel == panel_) return;
    panel_ = panel;
    if (state_) render();
}

QString HostMenuBarLabel::description(std::string_view title) {
    return QStringLiteral("Morlane, ") + QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
}

void HostMenuBarLabel::render() {
    const HostMarkFrame frame = HostTrayIcon::effectiveFrame(*state_, glyph_.frame());
    const QString text = description(title_);
    // The shown state starts empty, so the first call gets past this test whatever the other
    // values are.
    if (shownState_ == state_ && frame == shownFrame_ && text == text_ && shownPanel_ == panel_) return;
    shownState_ = state_;
    shownFrame_ = frame;
    shownPanel_ = panel_;
    icon_ = HostTrayIcon::icon(*state_, frame, panel_);
    text_ = text;
    if (show_) show_(icon_, text_);
}

}  // namespace morlane
