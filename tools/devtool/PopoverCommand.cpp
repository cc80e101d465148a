// morlane-devtool popover: the real menu-bar popover for one snapshot, rendered off screen to a PNG
// or shown on the display with a recording set of host actions that prints one JSON line per call
// ({"call":"stopSharing"}). Snapshots are JSON objects with the snapshot's own field names and case
// words; fields left out keep their defaults. Dates are wall seconds (since 2001-01-01) or
// "YYYY-MM-DDTHH:MM:SSZ" texts; a lock warning's numeric "at" is in seconds since 1970, as the
// snapshot's own JSON writes it.

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLayout>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/InlineExecutor.hpp"
#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"
#include "RemoteHost/Model/HostViewStateJson.hpp"
#include "RemoteHost/Views/HostActions.hpp"
#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostPopoverWindow.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"
#include "tools/devtool/OutputFile.hpp"

namespace morlane::devtool {

namespace {

// What the popover draws beyond the shared snapshot form: away mode's readout and the lock
// warning (dates as wall seconds or ISO texts).
HostViewState snapshotFrom(const Json& j) {
    // The shared reader fills the common fields first, then the away and lockWarning objects are
    // laid over its result. A key that is absent, or holds something other than an object, leaves
    // that part as the shared reader returned it. A field of the wrong type, such as a text for
    // "enabled", throws, and popover() turns the exception into a failure message.
    HostViewState s = hostViewStateFromJson(j);
    if (j.contains("away") && j["away"].is_object()) {
        const auto& a = j["away"];
        if (a.contains("available")) s.away.available = a["available"].get<bool>();
        if (a.contains("enabled")) s.away.enabled = a["enabled"].get<bool>();
        if (a.contains("lowPowerMode")) s.away.lowPowerMode = a["lowPowerMode"].get<bool>();
        if (a.contains("phase")) {
            // The index of the word found here is cast straight to the Phase enum, so the list
            // must keep the enum's order and values. For example "covered" sits at index 2 and
            // becomes the Phase with value 2; adding or moving a phase means changing both
            // together.
            constexpr std::string_view words[] = {"off", "armed", "covered", "locking", "lockFailed"};
            const std::string phase = a["phase"].get<std::string>();
            const auto* found = std::find(std::begin(words), std::end(words), phase);
            if (found == std::end(words)) throw std::invalid_argument("unknown phase " + phase);
            s.away.phase = static_cast<HostAwayReadout::Phase>(found - std::begin(words));
        }
        // A null date counts as not given, so the field keeps its earlier value and the null never
        // reaches the date reader.
        if (a.contains("coversAt") && !a["coversAt"].is_null()) {
            s.away.coversAt = HostPopoverLayout::awayDate(hostWallDateFromJson(a["coversAt"], "coversAt"));
        }
        if (a.contains("batteryEndsAt") && !a["batteryEndsAt"].is_null()) {
            s.away.batteryEndsAt = HostPopoverLayout::awayDate(hostWallDateFromJson(a["batteryEndsAt"], "batteryEndsAt"));
        }
    }
    if (j.contains("lockWarning") && j["lockWarning"].is_object()) {
        const auto& w = j["lockWarning"];
        const std::string kind = w.value("case", "lockedWhileSharing");
        // Without an "at" the warning carries the default Date, which is the clock's epoch.
        HostLockWarning::Date at{};
        // The type of "at" picks the time base. A number counts from 1970 and is converted
        // directly, keeping its fraction as far as the Date's resolution allows; other values go
        // through the wall date reader that the away dates use, where numbers would count from
        // 2001.
        if (w.contains("at") && w["at"].is_number()) {
            at = HostLockWarning::Date(std::chrono::duration_cast<HostLockWarning::Date::duration>(
                std::chrono::duration<double>(w["at"].get<double>())));
        } else if (w.contains("at")) {
            at = HostPopoverLayout::awayDate(hostWallDateFromJson(w["at"], "lockWarning.at"));
        }
        // The "awayArmed" flag is read only for the screen saver case and is false when left out.
        // An unknown case word throws rather than drawing a popover without its warning.
        if (kind == "lockedWhileSharing") s.lockWarning = HostLockWarning::lockedWhileSharing(at);
        else if (kind == "screenSaverLocked") s.lockWarning = HostLockWarning::screenSaverLocked(at, w.value("awayArmed", false));
        else throw std::invalid_argument("unknown lockWarning case " + kind);
    }
    return s;
}

// Reads the whole file as one JSON document. A file that cannot be opened and text that does not
// parse both throw, and popover() catches both in one place.
HostViewState snapshotFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return snapshotFrom(Json::parse(text.str()));
}

// One line of a --feed file: an input action or a round trip, `at` seconds after the window shows.
struct FeedEvent {
    // Stays 0 when the line has no "at", so such an event is due as soon as the event loop runs.
    double at = 0;
    std::optional<std::string> action;
    std::optional<std::int64_t> roundTripMs;
};

std::vector<FeedEvent> feedFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read " + path);
    std::vector<FeedEvent> events;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines, including the lone carriage return of a CRLF file, are skipped, because
        // parsing an empty text as JSON would throw and reject the whole feed.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const Json j = Json::parse(line);
        FeedEvent e;
        e.at = j.value("at", 0.0);
        if (j.contains("action")) e.action = j["action"].get<std::string>();
        if (j.contains("roundTripMs")) e.roundTripMs = j["roundTripMs"].get<std::int64_t>();
        events.push_back(e);
    }
    return events;
}

// Encodes into memory first, so the output file is opened only once the PNG is complete. Returns
// false with the reason in error; on success error is left untouched.
bool writePng(const QImage& image, const std::filesystem::path& path, std::string& error) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        error = "cannot encode " + path.string();
        return false;
    }
    OutputFile file;
    if (!file.open(path) || !file.write(bytes.constData(), static_cast<std::size_t>(bytes.size())) || !file.close()) {
        // The message is copied out before discard(), so it describes the step that failed:
        // opening, writing or closing.
        error = file.error();
        file.discard();
        return false;
    }
    return true;
}

void printLine(std::ostream& out, const Json& line) {
    out << line.dump() << '\n';
    // Flushed line by line, so a program reading through a pipe sees each event when it happens
    // and not when a buffer fills.
    out.flush();
}

// Reports the window's hiding, so that a reader sees it come before the action that follows.
class HideReporter final : public QObject {
public:
    explicit HideReporter(std::ostream& out) : out_(out) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Hide) printLine(out_, {{"event", "hidden"}});
        if (event->type() == QEvent::Show) printLine(out_, {{"event", "visible"}});
        // Returning false lets the event go on to the window; the filter only watches.
        return false;
    }

private:
    std::ostream& out_;
};

}  // namespace

int popover(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool popover",
        .summary = "Shows the menu-bar popover for a snapshot: a PNG rendered off screen, or a live window whose host "
                   "actions print one JSON line per call.",
        .options =
            {
                {"--state", "FILE", "the snapshot (a JSON object)", true},
                {"--now", "ISO", "a fixed time YYYY-MM-DDTHH:MM:SSZ instead of the clock"},
                {"--feed", "FILE", "activity to play, JSON lines {\"at\":S,\"action\":A} or {\"at\":S,\"roundTripMs\":N}"},
                {"--scale", "1|2", "pixels per point (default 1)"},
                {"--out", "PNG", "render off screen to this file"},
                {"--window", "", "show the popover on $DISPLAY"},
                {"--icon", "X,Y,W,H", "the tray icon's geometry to place the window by (default: at the cursor)"},
                {"--reduce-motion", "", "draw as under the desktop's Reduce Motion"},
                {"--then", "FILE@SECONDS", "swap in a later snapshot at that many seconds after showing", false, true},
            },
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const bool window = parsed->has("--window");
    const auto outFile = parsed->value("--out");
    // Equality here means both options or neither. With both given it compares true to true, and
    // with neither false to false; only exactly one of them passes.
    if (window == outFile.has_value()) return line.usageError(err, "give exactly one of --out PNG and --window");
    int scale = 1;
    if (const auto s = parsed->value("--scale")) {
        const auto n = parseNumber(*s, 1, 2);
        if (!n) return line.usageError(err, "--scale must be 1 or 2");
        scale = *n;
    }
    std::optional<double> now;
    if (const auto text = parsed->value("--now")) {
        try {
            now = hostWallDateFromJson(Json(*text), "--now");  // a text: only the ISO form reads
        } catch (const std::invalid_argument&) {
            return line.usageError(err, "--now must be YYYY-MM-DDTHH:MM:SSZ");
        }
    }
    // Stays a null rectangle when --icon is not given, and is passed to showAt() as such.
    QRect icon;
    if (const auto text = parsed->value("--icon")) {
        int x = 0, y = 0, w = 0, h = 0;
        // Catches trailing text. "10,20,30,40" converts four values and passes, while
        // "10,20,30,40x" also fills rest, converts five and is refused. X and Y may be negative,
        // but width and height may not.
        char rest = 0;
        if (std::sscanf(text->c_str(), "%d,%d,%d,%d%c", &x, &y, &w, &h, &rest) != 4 || w < 0 || h < 0)
            return line.usageError(err, "--icon must be X,Y,W,H");
        icon = QRect(x, y, w, h);
    }
    HostViewState state;
    std::vector<std::pair<HostViewState, double>> later;
    std::vector<FeedEvent> feedEvents;
    // Every input file is read before Qt starts, so a bad path or malformed JSON ends with a
    // message and no window, even for a --then snapshot that is due much later.
    try {
        state = snapshotFile(*parsed->value("--state"));
        for (const auto& then : parsed->values("--then")) {
            const auto at = then.rfind('@');
            if (at == std::string::npos) return line.usageError(err, "--then takes FILE@SECONDS");
            char* end = nullptr;
            const std::string seconds = then.substr(at + 1);
            const double s = std::strtod(seconds.c_str(), &end);
            // The empty text needs its own test, since strtod turns it into 0 and stops at its
            // end. The end test refuses "2s", and the finite test refuses "inf" and "nan", which
            // strtod accepts.
            if (seconds.empty() || *end != '\0' || !std::isfinite(s) || s < 0)
                return line.usageError(err, "--then takes FILE@SECONDS with SECONDS at least 0");
            later.emplace_back(snapshotFile(then.substr(0, at)), s);
        }
        if (const auto feed = parsed->value("--feed")) feedEvents = feedFile(*feed);
    } catch (const std::exception& e) {
        return line.failure(err, e.what());
    }

    // Off screen unless shown: the same pixels on any machine, with or without a display.
    if (!window) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt reads the platform and the scale factor while the application object is being set up, so
    // both variables must be set before it is constructed.
    if (scale != 1) qputenv("QT_SCALE_FACTOR", QByteArray::number(scale));
    std::string app = "morlane-devtool";
    // QApplication keeps references to argc and argv, so these locals are declared before it and
    // outlive it.
    std::vector<char*> argv{app.data(), nullptr};
    int argc = 1;
    QApplication application(argc, argv.data());
    // Hiding or closing the popover must not end the event loop, or the remaining --then and
    // --feed timers would never fire.
    QApplication::setQuitOnLastWindowClosed(false);
    HostFonts::registered();

    InlineExecutor executor;
    HostActivityFeed feed(executor);
    // The view is given a feed whenever a window is shown, even an empty one. Off screen it gets
    // one only if --feed held events, and otherwise a null pointer.
    HostActivityFeed* activity = feedEvents.empty() && !window ? nullptr : &feed;
    auto actions = HostActions::recording([&out](const Json& call) { printLine(out, call); });
    auto* view = new HostPopoverView(state, actions, now, activity);
    if (parsed->has("--reduce-motion")) view->setReduceMotion(true);

    if (!window) {
        // No window takes the view over on this path, so the pointer here frees it on both the
        // success and the failure return.
        std::unique_ptr<HostPopoverView> owned(view);
        const QSize size(HostPopoverLayout::width, view->heightForWidth(HostPopoverLayout::width));
        view->resize(size);
        // Places the children for the new size at once, as this path never runs an event loop that
        // would do it later.
        if (view->layout()) view->layout()->activate();
        const qreal dpr = view->devicePixelRatioF();
        // The image is sized in device pixels, while the view is measured in points: 300 by 200
        // points at a ratio of 2 makes 600 by 400 pixels. The ratio set on the image below lets
        // the view still draw in points.
        QImage image(QSize(static_cast<int>(std::lround(size.width() * dpr)), static_cast<int>(std::lround(size.height() * dpr))),
                     QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        // A new QImage has undefined contents, and DrawChildren alone does not paint the widget's
        // own background, so the colour has to be filled in before rendering.
        image.fill(HostTheme::popoverBackground);
        view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const std::filesystem::path path(*outFile);
        std::string error;
        if (!writePng(image, path, error)) return line.failure(err, error);
        printLine(out, {{"event", "image"},
                        {"file", path.string()},
                        {"width", image.width()},
                        {"height", image.height()},
                        {"scale", scale},
                        {"status", rawValue(state.status)}});
        return exitSuccess;
    }

    HostPopoverWindow popoverWindow(view);
    HideReporter reporter(out);
    // Installed before showAt(), so that the first Show event is reported too.
    popoverWindow.installEventFilter(&reporter);
    for (const auto& [snapshot, seconds] : later) {
        const HostViewState next = snapshot;
        // The delay is rounded to whole milliseconds, so 2.5 seconds becomes 2500. With the view
        // as context object the timer is dropped if the view is destroyed first, and its raw
        // pointer is not used after that.
        QTimer::singleShot(static_cast<int>(std::lround(seconds * 1000)), view, [view, next, &out] {
            view->setState(next);
            printLine(out, {{"event", "state"}, {"status", rawValue(next.status)}});
        });
    }
    for (const auto& e : feedEvents) {
        // The event is captured by value. A line holding both an action and a round trip records
        // both, the action first; the action is stamped with the system clock at the moment it
        // plays, not with --now.
        QTimer::singleShot(static_cast<int>(std::lround(e.at * 1000)), &application, [&feed, e] {
            if (e.action) feed.record(*e.action, Clock::system().wallDate());
            if (e.roundTripMs) feed.record(e.roundTripMs);
        });
    }
    popoverWindow.showAt(icon);
    // Read after showAt(), so that the line reports where the window was placed.
    const QRect g = popoverWindow.geometry();
    printLine(out, {{"event", "shown"},
                    {"window", static_cast<double>(popoverWindow.winId())},
                    {"x", g.x()},
                    {"y", g.y()},
                    {"width", g.width()},
                    {"height", g.height()}});
    return QApplication::exec();
}

}  // namespace morlane::devtool
