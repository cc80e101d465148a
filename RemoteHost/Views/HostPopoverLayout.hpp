#pragma once

// The menu-bar popover's decisions, apart from its widgets: which rows show and how far apart,
// the action buttons' kinds and widths, what each action does, the texts of the switches, the
// meters, the round-trip dots, the pairing countdown, the dither reveal, the power-down frames
// and where the window goes on screen. Pure functions; times are wall seconds unless named.

#include <QPoint>
#include <QRect>
#include <QSize>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"
#include "RemoteHost/Model/HostSessionReadout.hpp"

namespace morlane::HostPopoverLayout {

inline constexpr int width = 360;
inline constexpr int sidePadding = 16;
inline constexpr int innerWidth = width - 2 * sidePadding;  // 328
inline constexpr int firstActionWidth = 146;
inline constexpr int actionSpacing = 8;
inline constexpr int stripHeight = 96;
inline constexpr double pairingLifetime = 120;

// A phone session is live: it views or controls the computer.
bool isLive(const HostViewState& state);

enum class Row { header, liveReadout, pairingCode, message, lockWarning, awayStatus, sessionToggles, bigTextRow,
                 actionRow, footer };
struct PlacedRow {
    Row row;
    int topPadding = 0;
    bool operator==(const PlacedRow&) const = default;
};
// The rows of the inner column for a snapshot and its presentation, top to bottom.
std::vector<PlacedRow> rows(const HostViewState& state, const HostPopoverPresentation& presentation);

HostButtonKind buttonKind(HostPopoverPresentation::Emphasis emphasis);
// The widths of `count` action buttons across `rowWidth`: with two or more the first is 146 and
// the others share the rest (the last takes any odd pixel); one fills the row.
std::vector<int> actionWidths(std::size_t count, int rowWidth = innerWidth);

// Whether the popover closes itself before the action runs (it opens another window).
bool dismissesFirst(HostPopoverAction action);
// Carries out one action: dismisses first where it must, then one effect. Stopping a live session
// only asks (`confirmStop`); every other effect is one call of `actions`.
void perform(HostPopoverAction action, bool live, const HostActions& actions, const std::function<void()>& dismiss,
             const std::function<void()>& confirmStop);

// "Stop sharing with your iPhone?": a leading "Your " of the name is lower-cased.
std::string stopQuestion(const std::string& phoneName);
// The header's spoken label: the title, then the spoken caption (or the caption).
std::string headerLabel(const HostPopoverPresentation& presentation);
// The running session time "h:mm:ss"; negative or non-finite counts as 0.
std::string elapsedText(double seconds);
// Milliseconds until the elapsed time reaches its next whole second.
int millisecondsToNextSecond(double elapsedSeconds);

// Pairing: the countdown caption (before upper-casing) and the lit drain dots, both from the
// seconds left, which count as 0 once negative.
std::string pairingCaption(double remaining);
int drainDotsLit(double remaining, double lifetime = pairingLifetime);
// Device pixels per QR module: whole pixels, at least 2, filling at most 132 pt where it can.
int qrModulePixels(int modules, double devicePixelRatio);
// The bone square's side in points for a symbol of `modules` (at least 156; 12 pt padding).
double qrSquareSide(int modules, double devicePixelRatio);
// Whether the 6-pt cell in `row`, `column` of the reveal mask shows at reveal `r`.
bool ditherCellShown(int row, int column, double r);
// The reveal's ease-out (0, 0, 0.58, 1) at progress `t` in [0, 1].
double revealEase(double t);

// Away mode's status line at `now`, or none.
std::optional<std::string> awayStatusLine(const HostAwayReadout& away, HostAwayReadout::Date now);
HostAwayReadout::Date awayDate(double wallSeconds);

// The session switches' subtitles and their extra buttons.
std::string controlSubtitle(const HostViewState& state);
bool showsAllowAccessibility(const HostViewState& state);
std::string curtainSubtitle(const HostViewState& state);
std::string openAtLoginSubtitle(bool openAtLogin, HostBackgroundItemState loginItem);
bool showsReviewBackgroundChoices(const HostViewState& state);
bool showsAllowLoginItem(const HostViewState& state);
bool bigTextShowsRestore(const std::string& status);

// One meter of the live readout.
struct Meter {
    std::string label;
    std::optional<std::string> value;
    std::optional<std::string> unit;
    std::optional<std::string> spoken;
    // "Latency: 23 milliseconds", or "...: not measured yet".
    std::string accessibleLabel() const;
    bool operator==(const Meter&) const = default;
};
std::array<Meter, 3> meters(const std::optional<HostSessionReadout>& session);
std::string lightsLabel(bool allowControl);

// One column of round-trip dots: its centre x and its dots from the bottom up.
struct SparkColumn {
    double x = 0;
    int dots = 0;
    bool newest = false;
    bool operator==(const SparkColumn&) const = default;
};
// Oldest first, at most 16 columns, for `values` (oldest first) over `width` points.
std::vector<SparkColumn> sparkColumns(const std::vector<std::int64_t>& values, double across);

// The power-down frame `t` seconds into its run; at rest before 0 and after 0.80 s.
struct PowerDownFrame {
    double scaleX = 1;
    double scaleY = 1;
    double line = 0;
    double opacity = 1;
};
inline constexpr double powerDownSeconds = 0.80;
inline constexpr double lingerLiveSeconds = 0.34;
PowerDownFrame powerDownFrame(double t);

// Where the window goes: centred under the tray icon (above it when the icon sits in the lower
// half of its screen), or at the cursor when the icon has no geometry; clamped into `available`,
// and no taller than it.
QRect placement(const QRect& icon, const QPoint& cursor, const QRect& screen, const QRect& available, QSize size);

}  // namespace morlane::HostPopoverLayout
