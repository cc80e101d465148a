// morlane-devtool bigtext: big text on an X display without a phone: the modes and steps it
// offers, a switch and a restore through the controller, and the window frame keeper's steps.

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Foundation/InlineExecutor.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Capture/X11Screen.hpp"
#include "Platform/Window/X11WindowFrames.hpp"
#include "RemoteHost/BigText/BigTextController.hpp"
#include "RemoteHost/BigText/LiveDisplayModeSwitcher.hpp"
#include "RemoteHost/BigText/LiveWindowAccess.hpp"
#include "RemoteHost/BigText/RandrReconfigurationMonitor.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const CommandLine& commandLine() {
    static const CommandLine line({
        .command = "morlane-devtool bigtext",
        .summary = "Reads commands, one per line on standard input, and prints one JSON line for each:\n"
                   "  modes | steps | apply WIDTH | restore | windows snapshot|settled|prepare|restore",
        .options =
            {
                {"--display", ":N", "the X display (default $DISPLAY)"},
                {"--monitor", "NAME", "the RandR monitor (default the primary one)"},
            },
        .details = "Sizes are in points at the desktop's scale (Xft.dpi / 96). \"apply\" and \"restore\" run\n"
                   "  the host's controller; \"windows\" runs the window frame keeper on the monitor's windows.\n"
                   "  At the end of the input a mode big text set is put back, as when the host quits.",
    });
    return line;
}

// The refresh rate is rounded to two decimals: 59.951 becomes 5995.1, then 5995, then 59.95.
Json modeJson(const DisplayModeInfo& m) {
    return Json{{"id", m.ioModeID},           {"width", m.width},
                {"height", m.height},         {"pixelWidth", m.pixelWidth},
                {"pixelHeight", m.pixelHeight}, {"refresh", std::round(m.refreshRate * 100) / 100},
                {"desktop", m.usableForDesktopGUI}};
}

// The host's side for a command line: answers are printed, capture is not touched.
class PrintingHost final : public BigTextHost {
public:
    PrintingHost(DisplayModeSwitching& switcher, std::uint32_t display, std::string x11)
        : switcher_(switcher), display_(display), x11_(std::move(x11)) {}
    // Empty while a request is pending. The command loop clears it before queueing a request and
    // waits until `bigTextReply` fills it.
    std::optional<Json> answer;

    void bigTextStateChanged() override {}
    // There is no capture to bring back, so `done` is told of success at once, inside the call.
    void bigTextResume(std::uint32_t, std::function<void(bool)> done) override { done(true); }
    void bigTextQuiesce() override {}
    // Opens its own connection for each call and lists every process that has a client window
    // once, in the order first seen: windows of processes 10, 10 and 12 give 10, 12. Windows
    // without a known process are skipped, and a display that does not open gives an empty list.
    std::vector<int> bigTextRunningAppPIDs() override {
        std::vector<int> pids;
        if (auto x = X11Connection::open(x11_)) {
            std::set<int> seen;
            for (auto window : X11WindowFrames::clients(*x)) {
                if (auto pid = X11WindowFrames::pid(*x, window); pid && seen.insert(*pid).second) pids.push_back(*pid);
            }
        }
        return pids;
    }
    // Bounds the switcher cannot give become a default rectangle instead of an error.
    ScreenRect bigTextDisplayBounds(std::uint32_t display) override {
        return switcher_.bounds(display).value_or(ScreenRect{});
    }
    // The error's numeric value is the index into its word table, so the two must keep the same
    // order. The width is read back from the display's live mode at the time of the reply, not
    // taken from the request; 0 means there is no live mode.
    void bigTextReply(std::optional<BigTextError> error, std::optional<std::string>) override {
        const auto live = switcher_.liveMode(display_);
        answer = Json{{"error", error ? std::string(EnumWords<BigTextError>::words[static_cast<std::size_t>(*error)])
                                      : std::string("none")},
                      {"currentWidth", live ? live->width : 0}};
    }
    void bigTextForeignChange() override {}

private:
    DisplayModeSwitching& switcher_;
    std::uint32_t display_;
    std::string x11_;
};

}  // namespace

int bigText(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    const CommandLine& line = commandLine();
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const std::string x11 = parsed->value("--display").value_or("");
    std::shared_ptr<X11Connection> connection = X11Connection::open(x11);
    if (!connection) return line.failure(err, "cannot open the X display");
    const double scale = X11Screen::pointPixelScale(*connection);
    LiveDisplayModeSwitcher switcher(connection, scale);
    // Zero stands for "nothing chosen yet" in the loop below and for "not found" after it.
    std::uint32_t display = 0;
    const RandrScreen screen = X11DisplayModes::read(*connection);
    for (const auto& m : screen.monitors) {
        // A monitor goes by the name of its first output. Without outputs, or with one that is not
        // in the list, the name is empty.
        const std::string name = [&] {
            for (const auto& o : screen.outputs)
                if (!m.outputs.empty() && o.id == m.outputs.front()) return o.name;
            return std::string();
        }();
        // With --monitor only the name counts. Without it the first monitor is taken as a fallback
        // and a primary one replaces it: for monitors 5 and 7 with 7 primary, `display` becomes 5
        // and then 7; with 5 primary it stays 5.
        if (parsed->value("--monitor") ? name == *parsed->value("--monitor") : (m.primary || display == 0)) {
            display = m.id;
        }
    }
    if (display == 0) return line.failure(err, "no such monitor");

    // The executor, queue and window access are declared before the keeper and controller that
    // receive them, so they are destroyed after them. Keep this order when adding objects.
    ManualExecutor main;
    SerialQueue windowQueue("devtool.bigtext.windows");
    LiveWindowAccess access(x11);
    BigTextWindowKeeper keeper(access, windowQueue, main);
    // The controller's clock is the executor's own time in seconds, so its time moves on with
    // `main.advance` and not while the loop waits for input.
    BigTextController controller(switcher, keeper, main, [&] { return std::chrono::duration<double>(main.now()).count(); });
    // This local pointer keeps the host alive through the whole loop, which also reads its answers
    // directly.
    auto host = std::make_shared<PrintingHost>(switcher, display, x11);
    controller.setHost(host);
    // Display changes reach the controller through this monitor; its pending notices are processed
    // in the turns of `runUntil`.
    RandrReconfigurationMonitor notices(x11, [&](const auto& e) { controller.observe(e); });
    // Runs the main executor in real time until `finished` holds (at most 30 s).
    auto runUntil = [&](const std::function<bool()>& finished) {
        // 3000 turns of 10 ms make 30 s of executor time; real time runs slightly longer because
        // the work in each turn adds to the sleep. The test comes before each turn, so a condition
        // that already holds costs no sleep, and the final call also catches one met in the last
        // turn.
        for (int i = 0; i < 3000 && !finished(); ++i) {
            notices.processPending();
            main.advance(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return finished();
    };
    // Flushed after every line, so a program that drives this command through a pipe can read each
    // answer before it sends the next command.
    auto print = [&](const Json& json) { out << writeJson(json, JsonForm::log) << "\n" << std::flush; };

    std::string text;
    while (std::getline(in, text)) {
        std::istringstream words(text);
        std::string command, argument;
        words >> command >> argument;
        // A blank line gives no output at all, so it is the exception to one answer per line.
        // Words after the second are ignored.
        if (command.empty()) continue;
        if (command == "modes") {
            Json list = Json::array();
            for (const auto& m : switcher.modes(display)) list.push_back(modeJson(m));
            print(Json{{"modes", list}});
        } else if (command == "steps") {
            const auto offer = controller.offer(display);
            if (!offer) {
                print(Json{{"error", "the display has no live mode"}});
                continue;
            }
            Json steps = Json::array();
            for (const auto& s : offer->steps) steps.push_back(modeJson(s));
            print(Json{{"baseline", modeJson(offer->baseline)}, {"steps", steps}, {"current", modeJson(offer->current)}});
        } else if (command == "apply" || command == "restore") {
            // Must come before the request is queued; otherwise the wait below would end at once
            // on the previous command's answer.
            host->answer.reset();
            if (command == "apply") {
                double width = 0;
                try {
                    // `std::stod` throws when the argument is missing or does not begin with a
                    // number, and also when the number is out of range. Each case prints an error
                    // and leaves the controller untouched.
                    width = std::stod(argument);
                } catch (...) {
                    print(Json{{"error", "apply needs a width"}});
                    continue;
                }
                controller.enqueue(BigTextController::Request::forApply({display, width, std::nullopt}));
            } else {
                controller.enqueue(BigTextController::Request::forRestore(
                    {BigTextController::RestoreReason::sessionOff, display, std::nullopt}));
            }
            if (!runUntil([&] { return host->answer.has_value(); })) {
                print(Json{{"error", "no answer"}});
                continue;
            }
            print(*host->answer);
        } else if (command == "windows") {
            bool done = false;
            // Stays -1 unless the keeper's restore reports a count, so "moved" appears for that
            // step alone, even when the count is 0.
            int moved = -1;
            if (argument == "snapshot") {
                // The snapshot is limited by the chosen monitor's present bounds and the processes
                // that own client windows at this moment.
                keeper.snapshot(switcher.bounds(display).value_or(ScreenRect{}), host->bigTextRunningAppPIDs(),
                                [&] { done = true; });
            } else if (argument == "settled") {
                keeper.recordSettled([&] { done = true; });
            } else if (argument == "prepare") {
                keeper.prepareStep([&] { done = true; });
            } else if (argument == "restore") {
                keeper.restore([&](int n) {
                    moved = n;
                    done = true;
                });
            } else {
                print(Json{{"error", "windows snapshot|settled|prepare|restore"}});
                continue;
            }
            runUntil([&] { return done; });
            Json json{{"windows", argument}, {"recorded", keeper.before().size()}};
            if (moved >= 0) json["moved"] = moved;
            print(json);
        } else {
            print(Json{{"error", "unknown command: " + command}});
        }
    }
    // Bad commands only `continue`, and the earlier failure returns happen before a request could
    // be made, so every run that may have switched the mode passes through here.
    controller.restoreForTermination();
    return exitSuccess;
}

}  // namespace morlane::devtool
