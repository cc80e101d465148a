// morlane-devtool ladder replay FILE.jsonl: runs the host load monitor over a recorded trace,
// one load sample per line, and prints one line per change of ladder rung, busy state or
// governor level, so that a trace from a real session can be replayed and compared.

#include <charconv>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"
#include "RemoteHost/Media/HostLoadMonitor.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

constexpr const char* kUsage =
    "usage: morlane-devtool ladder replay [--governor off|shadow|apply] FILE.jsonl\n"
    "\n"
    "Replays a trace of host load samples through the quality ladder, the sender queue governor\n"
    "and the busy policy, and prints one line per change of ladder rung, busy state or governor\n"
    "level, prefixed with the sample's time.\n"
    "\n"
    "Each line of FILE is a JSON object with the fields of one host load sample (targetFPS is\n"
    "required; captureFPS, encodeLatencyP90Ms, encodeInFlightMax, hostThermalState, lowPowerMode,\n"
    "phoneLoad, senderQueueMs, routeDetail, provenLocalLink, lanTrusted, ...) and optionally \"at\",\n"
    "its time in seconds (one second after the previous sample when absent). Empty lines are skipped.\n"
    "\n"
    "  --governor MODE   off, shadow (the default: the governor only reports) or apply\n"
    "  --help            this text\n";

std::string number(double value) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

std::string busyText(const BusyState& busy) {
    if (busy.level == BusyState::Level::ok) return "busy state ok";
    return std::string("busy state ") + std::string(rawValue(busy.level)) + " (" + busy.reason + "): " +
           std::to_string(busy.fps) + " fps, long edge " + std::to_string(busy.longEdge);
}

}  // namespace

int ladderReplay(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    std::string governor = "shadow";
    std::optional<std::string> path;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            out << kUsage;
            return 0;
        }
        if (argument == "--governor") {
            if (i + 1 >= arguments.size()) {
                err << "morlane-devtool ladder replay: option --governor needs off, shadow or apply\n";
                return 2;
            }
            governor = arguments[++i];
            if (governor != "off" && governor != "shadow" && governor != "apply") {
                err << "morlane-devtool ladder replay: option --governor: unknown mode \"" << governor
                    << "\" (off, shadow or apply)\n";
                return 2;
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            err << "morlane-devtool ladder replay: unknown option " << argument << "\n" << kUsage;
            return 2;
        } else if (path) {
            err << "morlane-devtool ladder replay: one trace file only (" << argument << ")\n";
            return 2;
        } else {
            path = argument;
        }
    }
    if (!path) {
        err << "morlane-devtool ladder replay: no trace file\n" << kUsage;
        return 2;
    }
    std::ifstream file(*path);
    if (!file) {
        err << "morlane-devtool ladder replay: cannot read " << *path << "\n";
        return 1;
    }

    std::optional<HostLoadMonitor> monitor;
    std::optional<double> lastAt;
    int lastLevel = 0;
    std::string line;
    for (std::size_t lineNumber = 1; std::getline(file, line); ++lineNumber) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        HostLoadSample sample;
        double at = 0;
        try {
            const Json json = parseJson(line);
            sample = HostLoadSample::fromJson(json);
            const JsonObject object(json, "sample");
            at = object.optional<double>("at").value_or(lastAt ? *lastAt + 1 : 0);
        } catch (const JsonDecodeError& error) {
            err << *path << ":" << lineNumber << ": " << error.what() << "\n";
            return 1;
        }
        if (lastAt && !(at >= *lastAt)) {
            err << *path << ":" << lineNumber << ": \"at\" goes back in time (" << number(at) << " after "
                << number(*lastAt) << ")\n";
            return 1;
        }
        lastAt = at;
        if (!monitor) monitor.emplace(sample.targetFPS, governor != "off", governor == "apply");

        const auto result = monitor->tick(sample, at);
        const std::string prefix = "t=" + number(at) + " ";
        if (result.ladder) out << prefix << ladderEventText(*result.ladder) << "\n";
        if (const auto& g = monitor->governor(); g && g->level != lastLevel) {
            lastLevel = g->level;
            out << prefix << "governor level " << g->level << ": " << monitor->governorStatus() << "\n";
        }
        if (result.busy) out << prefix << busyText(*result.busy) << "\n";
    }
    return 0;
}

}  // namespace morlane::devtool
