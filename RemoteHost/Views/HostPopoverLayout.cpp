/*
 * Holds the popover's rules apart from its widgets: which rows and buttons appear, what the texts
 * say, how the animations move and where the window goes. The functions take a snapshot or plain
 * numbers and return values, with no state kept between calls. Time is passed in as well, so the
 * same input gives the same result at whatever moment it is asked. Only perform acts on the host,
 * through the callbacks it is given.
 */
#include "RemoteHost/Views/HostPopoverLayout.hpp"

#include "RemoteHost/Views/Rules/HostMotion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Foundation/Clock.hpp"
#include "RemoteHost/Away/HostAwayCopy.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"

namespace morlane::HostPopoverLayout {

using Action = HostPopoverAction;

bool isLive(const HostViewState& state) {
    return state.status == HostStatus::viewing || state.status == HostStatus::controlling;
}

// The order of the pushes is the order on screen, and each number is the padding above that row. A
// live session with toggles and nothing else to report gives header 0, readout 12, toggles 12,
// actions 12 and footer 14.
std::vector<PlacedRow> rows(const HostViewState& state, const HostPopoverPresentation& presentation) {
    std::vector<PlacedRow> out{{Row::header, 0}};
    if (isLive(state)) out.push_back({Row::liveReadout, 12});
    else if (state.status == HostStatus::pairing) out.push_back({Row::pairingCode, 14});
    if (presentation.message) out.push_back({Row::message, 12});
    if (state.lockWarning) out.push_back({Row::lockWarning, 12});
    if (state.away.available && state.awayMode) out.push_back({Row::awayStatus, 12});
    const bool toggles = presentation.showsSessionToggles;
    if (toggles) out.push_back({Row::sessionToggles, 12});
    else if (state.bigTextStatus) out.push_back({Row::bigTextRow, 12});
    out.push_back({Row::actionRow, toggles ? 12 : 16});
    out.push_back({Row::footer, 14});
    return out;
}

HostButtonKind buttonKind(HostPopoverPresentation::Emphasis emphasis) {
    switch (emphasis) {
        case HostPopoverPresentation::Emphasis::none: return HostButtonKind::plate;
        case HostPopoverPresentation::Emphasis::primary: return HostButtonKind::primary;
        case HostPopoverPresentation::Emphasis::strong: return HostButtonKind::ember;
    }
    return HostButtonKind::plate;
}

// The first button has a fixed width and the others share the rest, with the last taking the
// remainder so that buttons and gaps fill the row exactly. With three actions and 101 left over,
// the second gets 50 and the third 51. The row must be wider than the first button and the gaps
// together.
std::vector<int> actionWidths(std::size_t count, int rowWidth) {
    if (count == 0) return {};
    if (count == 1) return {rowWidth};
    const int others = static_cast<int>(count) - 1;
    const int rest = rowWidth - firstActionWidth - actionSpacing * others;
    std::vector<int> out{firstActionWidth};
    for (int i = 0; i < others; ++i) out.push_back(rest / others + (i == others - 1 ? rest % others : 0));
    return out;
}

bool dismissesFirst(Action action) {
    return action == Action::finishSetup || action == Action::pairPhone || action == Action::showCode ||
           action == Action::openScreenRecording;
}

// Dismissal comes before the action, so the popover is already told to close when another window
// is asked for.
void perform(Action action, bool live, const HostActions& actions, const std::function<void()>& dismiss,
             const std::function<void()>& confirmStop) {
    if (dismissesFirst(action) && dismiss) dismiss();
    switch (action) {
        case Action::pause: return HostActions::call(actions.pauseSharing);
        case Action::stopSharing:
            // While live, stopping only asks for confirmation: stopSharing is not called from
            // here, and whoever handles confirmStop has to call it later.
            if (live) {
                if (confirmStop) confirmStop();
                return;
            }
            return HostActions::call(actions.stopSharing);
        case Action::resumeNow:
        case Action::resumeSharing:
        case Action::tryAgain: return HostActions::call(actions.resumeSharing);
        case Action::allowPhone: return HostActions::call(actions.approvePhone);
        case Action::declinePhone: return HostActions::call(actions.declinePhone);
        case Action::finishSetup:
        case Action::showCode: return HostActions::call(actions.openSetup);
        case Action::pairPhone: return HostActions::call(actions.pairNewPhone);
        case Action::openScreenRecording:
            return HostActions::call(actions.openSystemSettings, HostSystemSettingsPane::screenRecording);
    }
}

// Lowers the prefix for use inside a sentence: "Your iPhone" gives "Stop sharing with your
// iPhone?". The space belongs to the match, so a name that merely starts with those letters is
// kept.
std::string stopQuestion(const std::string& phoneName) {
    std::string name = phoneName;
    if (name.rfind("Your ", 0) == 0) name.replace(0, 5, "your ");
    return "Stop sharing with " + name + "?";
}

// A spoken caption replaces the visible one; with neither, the label is the title alone.
std::string headerLabel(const HostPopoverPresentation& p) {
    std::string label = p.title;
    if (const auto& spoken = p.spokenCaption ? p.spokenCaption : p.caption) label += ", " + *spoken;
    return label;
}

// Fractions are cut off and hours are not padded: 3725.9 gives "1:02:05". Negative and non-finite
// input gives "0:00:00".
std::string elapsedText(double seconds) {
    const long long n = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", n / 3600, n / 60 % 60, n % 60);
    return text;
}

// Gives the wait until the shown second changes, so a timer set with it stays in step with the
// elapsed text: 12.25 gives 750, and a whole second gives 1000. Rounding up keeps the wait from
// ending before the change.
int millisecondsToNextSecond(double elapsedSeconds) {
    if (!std::isfinite(elapsedSeconds) || elapsedSeconds < 0) return 1000;
    const double fraction = elapsedSeconds - std::floor(elapsedSeconds);
    return std::clamp(static_cast<int>(std::ceil((1.0 - fraction) * 1000.0)), 1, 1000);
}

namespace {
long long wholeSecondsLeft(double remaining) {
    // Between the expiry and the model's switch to expired the time left is negative: it shows 0.
    return std::isfinite(remaining) && remaining > 0 ? static_cast<long long>(remaining) : 0;
}
}  // namespace

// Minutes are not folded into hours: 125.8 reads 2:05 and 3600 reads 60:00.
std::string pairingCaption(double remaining) {
    const long long n = wholeSecondsLeft(remaining);
    char text[64];
    std::snprintf(text, sizeof text, "Expires in %lld:%02lld · keep it private", n / 60, n % 60);
    return text;
}

// Rounds up so that a dot stays lit until the time has run out: 110 of 300 seconds is 4.4 dots and
// lights 5. The negated lifetime test rejects NaN as well as zero, before the division.
int drainDotsLit(double remaining, double lifetime) {
    if (!std::isfinite(remaining) || remaining <= 0 || !(lifetime > 0)) return 0;
    return std::clamp(static_cast<int>(std::ceil(remaining / lifetime * 12.0)), 0, 12);
}

// Uses whole device pixels per module so that all modules come out the same size. 33 modules at
// ratio 2 get 264 / 33 = 8 pixels. The minimum of 2 can take a dense code past 132 points, which
// qrSquareSide makes room for.
int qrModulePixels(int modules, double devicePixelRatio) {
    if (modules <= 0) return 2;
    return std::max(2, static_cast<int>(std::floor(132.0 * devicePixelRatio / modules)));
}

// Converts the code's pixels back to points and adds 24. 33 modules at ratio 2 measure 132 and
// give 156; 77 modules at ratio 1 are held at 2 pixels, measure 154 and give 178. The ratio must
// be above zero.
double qrSquareSide(int modules, double devicePixelRatio) {
    const double inner = static_cast<double>(qrModulePixels(modules, devicePixelRatio)) * modules / devicePixelRatio;
    return std::max(156.0, std::ceil(inner) + 24.0);
}

// Compares r with a threshold from an 8 by 8 table repeated over the picture, so a cell once shown
// stays shown as r grows. Row 9, column 10 uses entry 10. The early return shows every cell at 1,
// whatever the thresholds are. Row and column must not be negative, since they become an index.
bool ditherCellShown(int row, int column, double r) {
    if (r >= 1) return true;
    return r >= HostArtScenes::bayer()[static_cast<std::size_t>((row % 8) * 8 + column % 8)];
}

double revealEase(double t) { return HostMotionRules::easeOut.at(t); }

HostAwayReadout::Date awayDate(double wallSeconds) {
    using namespace std::chrono;
    return HostAwayReadout::Date(duration_cast<system_clock::duration>(duration<double>(wallSeconds + kUnixToReferenceDateSeconds)));
}

// The time must be on the same clock as coversAt; awayDate converts wall seconds to it. An armed
// state without a cover time counts as zero seconds left.
std::optional<std::string> awayStatusLine(const HostAwayReadout& away, HostAwayReadout::Date now) {
    if (!away.available) return std::nullopt;
    using P = HostAwayReadout::Phase;
    switch (away.phase) {
        case P::off: return std::nullopt;
        case P::armed: {
            const double left = away.coversAt ? std::chrono::duration<double>(*away.coversAt - now).count() : 0.0;
            return "Away mode · covers in " + HostAwayCopy::countdown(left);
        }
        case P::covered: return std::string("Away · covered, lock requested when touched");
        case P::locking: return std::string("Away · lock requested…");
        case P::lockFailed: return std::string("Away · lock unconfirmed. Cover kept; check this computer.");
    }
    return std::nullopt;
}

std::string controlSubtitle(const HostViewState& s) {
    return showsAllowAccessibility(s) ? "Needs Accessibility first" : "Off means view only";
}

// Anything short of granted counts as missing, but only while control is switched on.
bool showsAllowAccessibility(const HostViewState& s) {
    return s.allowControl && s.accessibility != HostPermissionStatus::granted;
}

// The permission line outranks the curtain's own status. Only an outright denial triggers it,
// unlike showsAllowAccessibility, which reacts to any state but granted.
std::string curtainSubtitle(const HostViewState& s) {
    if (s.privacyCurtain && s.focusAccessibility == HostPermissionStatus::denied)
        return "Needs Accessibility, so Esc can always lift it";
    if (s.curtainStatus) return *s.curtainStatus;
    return "Covers the screen while your iPhone is connected";
}

// The user's choice and the desktop's registration can disagree, so both feed the text: switched
// off while the item is still on or awaiting approval says it is still listed.
std::string openAtLoginSubtitle(bool openAtLogin, HostBackgroundItemState item) {
    using I = HostBackgroundItemState;
    if (openAtLogin) {
        switch (item) {
            case I::on: return "On · registered";
            case I::off: return "On · not registered yet. Switch off and on to retry";
            case I::needsApproval: return "On · needs approval in the desktop’s settings";
            case I::unavailable: return "On · install Morlane first";
        }
    }
    return item == I::on || item == I::needsApproval ? "Off · still listed in the desktop’s settings" : "Off";
}

bool showsReviewBackgroundChoices(const HostViewState& s) {
    return s.consentPending && s.setupStep == HostSetupStep::done;
}

bool showsAllowLoginItem(const HostViewState& s) { return s.loginItem == HostBackgroundItemState::needsApproval; }

// The test is on the start of the displayed text, so rewording that status also changes whether
// the restore button shows.
bool bigTextShowsRestore(const std::string& status) { return status.rfind("Restoring", 0) != 0; }

std::string Meter::accessibleLabel() const { return label + ": " + (spoken ? *spoken : std::string("not measured yet")); }

// A reading that is absent leaves its value and spoken text empty, and accessibleLabel then says
// "not measured yet". The three meters are returned even without a session.
std::array<Meter, 3> meters(const std::optional<HostSessionReadout>& session) {
    Meter route{"Route", {}, {}, {}};
    Meter latency{"Latency", {}, std::string("ms"), {}};
    Meter frames{"Frames", {}, std::string("fps"), {}};
    if (session && session->route) {
        route.value = session->route == HostSessionReadout::Route::relayed ? "Relayed" : "Direct";
        route.spoken = *route.value + " connection";
    }
    if (session && session->roundTripMs) {
        const long long ms = *session->roundTripMs;
        // A round trip of 0 is shown as "<1" but spoken as "0 milliseconds".
        latency.value = ms >= 1 ? std::to_string(ms) : std::string("<1");
        latency.spoken = std::to_string(ms) + " milliseconds";
    }
    if (session && session->framesPerSecond) {
        frames.value = std::to_string(*session->framesPerSecond);
        frames.spoken = *frames.value + " frames per second";
    }
    return {route, latency, frames};
}

std::string lightsLabel(bool allowControl) {
    return allowControl ? "Phone activity lights: taps, keys and scrolling" : "View only: the phone can’t control this computer";
}

// Keeps the newest 16 values and lines them up from the right, so a short history leaves the left
// side empty. With across 160 the pitch is 10: the newest column is centred at 155 and the
// sixteenth at 5.
std::vector<SparkColumn> sparkColumns(const std::vector<std::int64_t>& values, double across) {
    const std::size_t count = std::min<std::size_t>(values.size(), 16);
    const double pitch = across / 16.0;
    std::vector<SparkColumn> out;
    for (std::size_t i = values.size() - count; i < values.size(); ++i) {
        const std::size_t k = values.size() - i;  // 1 for the newest
        const auto v = values[i];
        // One dot for each started dozen, up to four: 12 gives 1, 13 gives 2, and 37 or more gives
        // 4. Zero still shows one dot.
        const int dots = std::clamp(static_cast<int>(v <= 0 ? 0 : (v + 11) / 12), 1, 4);
        out.push_back({across - pitch * (static_cast<double>(k) - 0.5), dots, k == 1});
    }
    return out;
}

namespace {

// Each duration counts from the end of the keyframe before it, so lengthening one delays all that
// follow in its track.
struct Keyframe {
    bool cubic;
    double target;
    double duration;
};

// A track from `start`: linear keyframes move at constant speed, cubic ones ease in and out
// (smoothstep) between successive targets; each meets its target at its time.
double evaluate(double start, std::initializer_list<Keyframe> track, double t) {
    double from = start;
    double begin = 0;
    for (const auto& k : track) {
        if (t < begin + k.duration) {
            const double u = std::clamp((t - begin) / k.duration, 0.0, 1.0);
            const double w = k.cubic ? u * u * (3 - 2 * u) : u;
            return from + (k.target - from) * w;
        }
        begin += k.duration;
        from = k.target;
    }
    // Past the last keyframe the track rests at its final target.
    return from;
}

}  // namespace

PowerDownFrame powerDownFrame(double t) {
    if (!(t >= 0) || t >= powerDownSeconds) return {};
    PowerDownFrame f;
    f.scaleY = evaluate(1, {{true, 0.03, 0.18}, {false, 0.03, 0.26}, {true, 1.0, 0.01}}, t);
    f.scaleX = evaluate(1, {{false, 1.0, 0.18}, {true, 0.02, 0.14}, {false, 0.02, 0.12}, {true, 1.0, 0.01}}, t);
    f.line = evaluate(0, {{true, 0.9, 0.18}, {false, 0.9, 0.14}, {true, 0, 0.13}}, t);
    f.opacity = evaluate(1, {{false, 1.0, 0.32}, {true, 0, 0.12}, {false, 0, 0.02}, {true, 1.0, 0.34}}, t);
    return f;
}

QRect placement(const QRect& icon, const QPoint& cursor, const QRect& screen, const QRect& available, QSize size) {
    // The size is cut down first because the clamps below need a lower bound that does not exceed
    // the upper one.
    size.setHeight(std::min(size.height(), available.height()));
    size.setWidth(std::min(size.width(), available.width()));
    QPoint topLeft;
    // Without an icon rectangle the window hangs centred below the cursor.
    if (icon.isEmpty()) {
        topLeft = {cursor.x() - size.width() / 2, cursor.y()};
    } else {
        const int x = icon.left() + icon.width() / 2 - size.width() / 2;
        // An icon in the lower half of the screen gets the window above it, otherwise below. On a
        // 1080 high screen an icon at 1050, 24 high, puts a 500 high window at 550; if the
        // available area ends at 1040, the clamp moves it to 540.
        const bool lowerHalf = icon.top() + icon.height() / 2 > screen.top() + screen.height() / 2;
        topLeft = {x, lowerHalf ? icon.top() - size.height() : icon.bottom() + 1};
    }
    // QRect's right and bottom are the last pixels inside, hence the added 1.
    topLeft.setX(std::clamp(topLeft.x(), available.left(), available.right() + 1 - size.width()));
    topLeft.setY(std::clamp(topLeft.y(), available.top(), available.bottom() + 1 - size.height()));
    return {topLeft, size};
}

}  // namespace morlane::HostPopoverLayout
