// `morlane-devtool couch panel|facts`: couch mode's view of this desktop.
//
//   morlane-devtool couch panel [--display :N]   shows the couch panel once; JSON lines "shown"
//                                                (window id and geometry) and "hidden"
//   morlane-devtool couch facts [--display :N]   the login session and the couch displays

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>

#include <iostream>
#include <optional>

#include "Foundation/Clock.hpp"
#include "Foundation/Json.hpp"
#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "Platform/Session/LogindSessionDictionary.hpp"
#include "RemoteHost/Model/CouchSessionPolicy.hpp"
#include "RemoteHost/Model/LinuxCouchDesk.hpp"
#include "RemoteHost/Views/CouchPanel.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

// Both atMs and afterMs come from this clock, so the printed times can be compared with each
// other.
double uptimeMs() { return Clock::system().uptimeSeconds() * 1000.0; }

Json rectJson(const Rect& r) { return {{"x", r.origin.x}, {"y", r.origin.y}, {"width", r.size.width}, {"height", r.size.height}}; }

// Shows the panel, then leaves the rest to two timers in the event loop: one repeats the show, the
// other notices the hiding and ends the loop. Their lambdas capture locals by reference, which
// holds because exec returns before those locals go away.
int panel(const std::string& display, int shows, std::ostream& out) {
    // Has to happen before QApplication is constructed, since Qt picks its X display then.
    if (!display.empty()) qputenv("DISPLAY", QByteArray::fromStdString(display));
    // QApplication keeps references to argc and argv, so they are declared before it and outlive
    // it.
    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QtMainExecutor main;
    CouchPanel panel(main, [display] { return x11MainMonitorPixels(display); });
    panel.show();
    double shownAt = uptimeMs();
    QWidget* window = panel.window();
    const QRect frame = window->frameGeometry();
    // Each event is flushed at once, so a reader on a pipe sees it while the panel is still up.
    out << writeJson(Json{{"event", "shown"},
                          {"window", static_cast<std::uint64_t>(window->winId())},
                          {"x", frame.x()},
                          {"y", frame.y()},
                          {"width", frame.width()},
                          {"height", frame.height()},
                          {"atMs", shownAt}})
        << "\n"
        << std::flush;
    // Further shows 2 s apart, each restarting the 3 s.
    QTimer again;
    again.setInterval(2000);
    // The first show has already happened. With shows = 3, left is 2: the ticks at 2 s and 4 s
    // show the panel again, and a third tick would find 0 and stop the timer.
    int left = shows - 1;
    QObject::connect(&again, &QTimer::timeout, [&] {
        if (left-- <= 0) return again.stop();
        panel.show();
        // Restarted with each show, so afterMs counts from the last one.
        shownAt = uptimeMs();
        out << writeJson(Json{{"event", "shownAgain"}, {"atMs", shownAt}}) << "\n" << std::flush;
    });
    if (left > 0) again.start();
    QTimer poll;
    // The hiding is noticed by polling, so afterMs can run about one 10 ms interval late.
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (panel.visible()) return;
        // The loop keeps running for a while after this, so both timers stop here: otherwise
        // "hidden" would be printed again, or the panel shown after it was reported hidden.
        poll.stop();
        again.stop();
        out << writeJson(Json{{"event", "hidden"}, {"afterMs", uptimeMs() - shownAt}}) << "\n" << std::flush;
        // Quitting is put off by 300 ms, during which the loop still handles events left over from
        // the hiding.
        QTimer::singleShot(300, &app, [] { QApplication::quit(); });
    });
    poll.start();
    return QApplication::exec() == 0 ? exitSuccess : exitFailure;
}

// Prints one JSON object. What can't be read shows up in the data, as a null session or an empty
// display list, and the exit status is still exitSuccess.
int facts(const std::string& display, std::ostream& out, std::ostream& err) {
    // The reader's calls to logind are answered through an event loop.
    int argc = 1;
    char name[] = "morlane-devtool";
    char* argv[] = {name, nullptr};
    // A process may have only one application object, so one is made only if none exists; the
    // optional keeps it alive until the function returns.
    std::optional<QCoreApplication> app;
    if (QCoreApplication::instance() == nullptr) app.emplace(argc, argv);
    LogindSessionDictionary reader(QDBusConnection::systemBus());
    const auto session = reader.readWaiting(1000);
    Json sessionJson = nullptr;
    if (session) {
        sessionJson = Json::object();
        // A key absent from the dictionary prints as null, which keeps "not reported" apart from
        // false.
        const auto value = [&](const char* key) -> Json { return session->contains(key) ? session->at(key) : Json(nullptr); };
        sessionJson["locked"] = value(CouchSessionSnapshot::lockedKey);
        sessionJson["onConsole"] = value(CouchSessionSnapshot::onConsoleKey);
    }
    // Made even when no session was read, so the output shows what the couch rules conclude in
    // that case too.
    const auto snapshot = CouchSessionSnapshot::fromSession(session);
    HostCouchDisplays::Listing listing;
    // If the display can't be opened, the listing stays as constructed and the JSON is still
    // printed; the error goes to err only.
    if (auto connection = X11Connection::open(display)) {
        listing = x11CouchDisplays(*connection);
    } else {
        err << "morlane-devtool couch facts: cannot open the X display\n";
    }
    Json displays = Json::array();
    for (const auto& d : listing.displays) {
        Json entry = rectJson(d.bounds);
        entry["id"] = d.id;
        entry["mirrorsAnother"] = d.mirrorsAnother;
        displays.push_back(entry);
    }
    Json rects = Json::array();
    // Uses the same listing as the displays above, so both parts of the output describe one
    // reading.
    for (const auto& r : HostCouchDisplays::rects(listing.displays, listing.main)) rects.push_back(rectJson(r));
    out << writeJson(Json{{"session", sessionJson},
                          {"snapshot", {{"locked", snapshot.screenLocked}, {"onConsole", snapshot.consoleUserActive}}},
                          {"displays", displays},
                          {"main", listing.main},
                          {"rects", rects}})
        << "\n";
    return exitSuccess;
}

}  // namespace

int couch(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool couch",
        .summary = "Couch mode's view of this desktop: the panel, or the login session and the displays.",
        .options = {{"--display", ":N", "the X display (default $DISPLAY)"},
                    {"--shows", "N", "panel: show it N times, 2 s apart (default 1)"}},
        .operands = "panel|facts",
        .minOperands = 1,
        .maxOperands = 1,
        .details = "panel shows the couch panel once and prints {\"event\":\"shown\"} with its window and geometry, "
                   "then {\"event\":\"hidden\"} with the time since the last show when it hides itself. facts prints the login session's dictionary "
                   "(null when logind cannot be read), the snapshot the couch rules make of it, the displays, the "
                   "main display's id and the rectangles input maps over, main first.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    // The option wins over the environment. With neither, the string is empty and panel leaves
    // DISPLAY alone.
    const std::string display = parsed->value("--display").value_or(qEnvironmentVariable("DISPLAY").toStdString());
    const auto& operands = parsed->operands();
    // parse enforces the operand count but not the words themselves, so the two accepted names are
    // checked here.
    if (operands.size() != 1 || (operands[0] != "panel" && operands[0] != "facts")) {
        return line.usageError(err, "say panel or facts");
    }
    int shows = 1;
    if (const auto value = parsed->value("--shows")) {
        try {
            shows = std::stoi(*value);
        } catch (const std::exception&) {
            // stoi throws both for text that isn't a number and for one too large for int. Zero
            // lies outside 1 to 100, so both cases end in the same usage error below.
            shows = 0;
        }
        if (shows < 1 || shows > 100) return line.usageError(err, "--shows takes 1 to 100");
    }
    // By now --shows has been checked for either operand, though only panel uses it.
    if (operands[0] == "panel") return panel(display, shows, out);
    return facts(display, out, err);
}

}  // namespace morlane::devtool
