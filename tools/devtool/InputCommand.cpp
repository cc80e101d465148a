// morlane-devtool input: posts control actions on an X display through the host's input
// executor and driver, and prints what became of each.

#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Foundation/Clock.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/SerialQueue.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "RemoteHost/Input/X11InputSession.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

// Feeds JSON lines from a stream to an X11InputSession and reports each result as a JSON line.
// input() parses the options, opens one session, then reads until the stream ends, skipping blank
// lines and reporting bad ones without stopping. Accepted work reports back through a callback, so
// results are matched to their input by line number. Messages made by the loop itself go through
// mainQueue, the serial queue also handed to the session, and the closing drain and sync keep the
// function from returning while any are still queued.
const CommandLine& commandLine() {
    static const CommandLine line({
        .command = "morlane-devtool input",
        .summary = "Reads control actions (the RemoteAction JSON form), one per line on standard input, admits\n"
                   "  them as the host does and posts them on the X display through XTest. Prints one JSON line\n"
                   "  per action: its outcome, or {\"line\":N,\"error\":...} for a line that is not a valid action.",
        .options =
            {
                {"--display", ":N", "the X display (default $DISPLAY)"},
                {"--scope", "display|window:ID", "the session's scope (default display)"},
            },
        .details = "With a window scope the session is view-only: nothing but \"release\" is posted.",
    });
    return line;
}

// The window of a "window:ID" scope, 0 for "display"; nullopt for anything else.
std::optional<std::uint32_t> scopeWindow(const std::string& scope) {
    if (scope == "display") return 0;
    if (scope.rfind("window:", 0) != 0) return std::nullopt;
    try {
        std::size_t used = 0;
        // Base 0 lets the ID be decimal, hexadecimal or octal, so "window:0x1c00007" gives
        // 29360135. An empty ID makes stoul throw, which the catch turns into nullopt.
        const unsigned long id = std::stoul(scope.substr(7), &used, 0);
        // Trailing text is refused because stoul stops early: "window:12ab" uses 2 of 4
        // characters. ID 0 is refused since 0 already stands for the display scope, and the upper
        // bound keeps the cast below from dropping bits.
        if (used != scope.size() - 7 || id == 0 || id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(id);
    } catch (...) {
        return std::nullopt;
    }
}

const char* holdEventWord(RemoteInputOutcome::HoldEvent e) {
    switch (e) {
    case RemoteInputOutcome::HoldEvent::none: return "none";
    case RemoteInputOutcome::HoldEvent::began: return "began";
    case RemoteInputOutcome::HoldEvent::refreshed: return "refreshed";
    case RemoteInputOutcome::HoldEvent::ended: return "ended";
    }
    return "none";
}

Json pointJson(Point p) { return Json{{"x", p.x}, {"y", p.y}}; }

Json receiptJson(std::size_t line, const std::string& action, const HostInputExecutor::Receipt& r) {
    Json json{{"line", line},
              {"action", action},
              {"accepted", r.outcome.accepted},
              {"holdEvent", holdEventWord(r.outcome.holdEvent)},
              {"point", pointJson(r.point)},
              {"generation", r.generation},
              {"postMs", r.endedMs - r.startedMs}};
    // The two optional keys are left out when the outcome has no value for them, so a reader must
    // test for the key, not for null.
    if (r.outcome.textRequestID) json["textRequestID"] = *r.outcome.textRequestID;
    if (r.outcome.clickPoint) json["clickPoint"] = pointJson(*r.outcome.clickPoint);
    return json;
}

}  // namespace

int input(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    const CommandLine& line = commandLine();
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const std::string display = parsed->value("--display").value_or("");
    const std::string scope = parsed->value("--scope").value_or("display");
    const std::optional<std::uint32_t> scoped = scopeWindow(scope);
    if (!scoped) return line.usageError(err, "bad value for --scope: " + scope);
    const std::uint32_t window = *scoped;  // 0: display scope

    std::string error;
    SerialQueue mainQueue("devtool.main");
    auto session = X11InputSession::open(display, window, mainQueue, error);
    if (!session) return line.failure(err, error);

    // Every action of a run is submitted under this one epoch.
    const std::uint64_t epoch = 1;
    auto print = [&mainQueue, &out](Json json) {
        mainQueue.async([&out, json = std::move(json)] { out << writeJson(json, JsonForm::log) << "\n" << std::flush; });
    };

    std::string text;
    std::size_t lineNumber = 0;
    while (std::getline(in, text)) {
        ++lineNumber;
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        RemoteAction action;
        try {
            // A line that parses can still fail validate(); both kinds of failure end in the same
            // error line and the loop goes on.
            action = RemoteAction::fromJson(parseJson(text));
            action.validate();
        } catch (const std::exception& e) {
            print(Json{{"line", lineNumber}, {"error", std::string("not a valid control action: ") + e.what()}});
            continue;
        }
        // Copied out first because submit() takes the action by move, and both the callback and
        // the refusal below still need the name.
        const std::string name = action.action;
        const bool submitted = session->submit(std::move(action), epoch, [&out, lineNumber, name](HostInputExecutor::Receipt r) {
            out << writeJson(receiptJson(lineNumber, name, r), JsonForm::log) << "\n" << std::flush;
        });
        if (!submitted) print(Json{{"line", lineNumber}, {"action", name}, {"accepted", false}});
    }

    // Let queued work, host coasting and the completions finish.
    session->drain();
    // The queue is serial, so this empty block runs after everything queued before it. It has to
    // follow drain(), which may still add completions.
    mainQueue.sync([] {});
    return 0;
}

}  // namespace morlane::devtool
