#pragma once

// The tray item's label: the brand mark for the host's state with the glyph's current frame, and
// its description "Morlane, " followed by the status title. And the popover's default time text.

#include <QColor>
#include <QIcon>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "RemoteHost/Views/Rules/HostMarkFrame.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"

namespace morlane {

// The time of day of a wall date (seconds since 2001-01-01) in the locale's short time format, in
// `zone`; the date is left out.
std::string hostShortTimeText(double wallDate, const QLocale& locale, const QTimeZone& zone);
// The popover's default time text: the user's locale and time zone.
HostPopoverPresentation::TimeText hostLocaleTimeText();

// Main thread only; the glyph outlives the label. Hands the state to the glyph when first given
// and whenever it changes, and shows the icon again whenever the state, the title or the glyph's
// frame changes.
class HostMenuBarLabel {
public:
    // Receives the icon and the description, which is also the accessibility label.
    using Show = std::function<void(const QIcon& icon, const QString& description)>;

    HostMenuBarLabel(HostMenuBarGlyph& glyph, Show show);
    ~HostMenuBarLabel();
    HostMenuBarLabel(const HostMenuBarLabel&) = delete;
    HostMenuBarLabel& operator=(const HostMenuBarLabel&) = delete;

    // The mark state and the host status's title to show.
    void update(HostMarkState state, std::string_view title);

    // The panel the mark sits on (its ink follows); dark until told.
    void setPanel(const QColor& panel);

    // "Morlane, " followed by the title.
    static QString description(std::string_view title);

    const QIcon& icon() const { return icon_; }
    const QString& text() const { return text_; }

private:
    void render();

    HostMenuBarGlyph& glyph_;
    Show show_;
    std::uint64_t frameToken_ = 0;
    std::optional<HostMarkState> state_;
    std::string title_;
    std::optional<HostMarkState> shownState_;
    HostMarkFrame shownFrame_;
    QColor panel_;
    QColor shownPanel_;
    QIcon icon_;
    QString text_;
};

}  // namespace morlane
