// morlane-devtool ladder replay FILE.jsonl: runs the host load monitor over a recorded trace,
// one load sample per line, and prints one line per change of ladder rung, busy state or
// governor level, so that a trace from a real session can be replayed and compared.

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"
#include "RemoteHost/Media/HostLoadMonitor.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

// Drives one HostLoadMonitor through a file of samples in order and prints only what changes.
// ladderReplay() reads a line, decodes it, settles its time, and passes both to tick(), whose
// result and the governor's level decide what is printed. The monitor carries state from sample to
// sample, so the first bad line or backward step in time ends the run with an error instead of
// being skipped. Times come from the trace and not from a clock, so a run does not wait between
// samples.
const CommandLine& commandLine() {
    static const CommandLine line({
        .command = "morlane-devtool ladder replay",
        .summary = "Replays a trace of host load samples through the quality ladder, the sender queue governor\n"
                   "  and the busy policy, and prints one line per change of ladder rung, busy state or governor\n"
                   "  level, prefixed with the sample's time.",
        .options = {{"--governor", "off|shadow|apply", "off, shadow (the default: the governor only reports) or apply"}},
        .operands = "FILE.jsonl",
        .minOperands = 1,
        .maxOperands = 1,
        .details =
            "Each line of FILE is a JSON object with the fields of one host load sample (targetFPS is\n"
            "required; captureFPS, encodeLatencyP90Ms, encodeInFlightMax, hostThermalState, lowPowerMode,\n"
            "phoneLoad, senderQueueMs, routeDetail, provenLocalLink, lanTrusted, ...) and optionally \"at\",\n"
            "its time in seconds (one second after the previous sample when absent). Empty lines are skipped.",
    });
    return line;
}

// Uses the shortest text that reads back as the same double, so 1 prints as "1" and 0.5 as "0.5".
// That form takes at most 24 characters and fits the buffer.
std::string number(double value) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

std::string busyText(const BusyState& busy) {
    // The ok level is printed without reason, frame rate or edge length, which are given only for
    // the other levels.
    if (busy.level == BusyState::Level::ok) return "busy state ok";
    return std::string("busy state ") + std::string(rawValue(busy.level)) + " (" + busy.reason + "): " +
           std::to_string(busy.fps) + " fps, long edge " + std::to_string(busy.longEdge);
}

}  // namespace

int ladderReplay(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine& line = commandLine();
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const std::string governor = parsed->value("--governor").value_or("shadow");
    if (governor != "off" && governor != "shadow" && governor != "apply") {
        return line.usageError(err, "bad value for --governor: " + governor);
    }
    const std::string& path = parsed->operands().front();
    std::ifstream file(path);
    if (!file) return line.failure(err, "cannot read " + path + ": " + std::strerror(errno));

    std::optional<HostLoadMonitor> monitor;
    std::optional<double> lastAt;
    // Starting at 0 means a governor that begins at level 0 prints nothing until it moves; a later
    // return to 0 is printed.
    int lastLevel = 0;
    std::string text;
    // The count advances in the loop header, so lines skipped with continue are counted too and
    // error messages point at the right line.
    for (std::size_t lineNumber = 1; std::getline(file, text); ++lineNumber) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        HostLoadSample sample;
        double at = 0;
        try {
            const Json json = parseJson(text);
            sample = HostLoadSample::fromJson(json);
            const JsonObject object(json, "sample");
            // A sample without a time follows the last one by a second: after 10.5 comes 11.5. The
            // first sample starts at 0.
            at = object.optional<double>("at").value_or(lastAt ? *lastAt + 1 : 0);
        } catch (const JsonDecodeError& error) {
            err << path << ":" << lineNumber << ": " << error.what() << "\n";
            return 1;
        }
        // Equal times pass. The negated form also refuses a NaN, for which every comparison is
        // false.
        if (lastAt && !(at >= *lastAt)) {
            err << path << ":" << lineNumber << ": \"at\" goes back in time (" << number(at) << " after "
                << number(*lastAt) << ")\n";
            return 1;
        }
        lastAt = at;
        // Created at the first sample because it needs that sample's frame rate; a different
        // targetFPS later on does not rebuild it. The two flags are true and false for shadow,
        // both true for apply and both false for off.
        if (!monitor) monitor.emplace(sample.targetFPS, governor != "off", governor == "apply");

        const auto result = monitor->tick(sample, at);
        const std::string prefix = "t=" + number(at) + " ";
        if (result.ladder) out << prefix << ladderEventText(*result.ladder) << "\n";
        // The monitor may have no governor, so the pointer is tested before its level is compared.
        if (const auto& g = monitor->governor(); g && g->level != lastLevel) {
            lastLevel = g->level;
            out << prefix << "governor level " << g->level << ": " << monitor->governorStatus() << "\n";
        }
        if (result.busy) out << prefix << busyText(*result.busy) << "\n";
    }
    // Reaching the end of the file also stops getline, so only bad() tells a read error from a
    // normal end.
    if (file.bad()) return line.failure(err, "cannot read " + path + ": " + std::strerror(errno));
    // Flushed before the test so that a failed write, such as on a full disk, shows in the exit
    // status.
    out.flush();
    if (!out) return line.failure(err, std::string("cannot write the output: ") + std::strerror(errno));
    return exitSuccess;
}

}  // namespace morlane::devtool
