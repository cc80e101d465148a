// morlane-devtool rules: the host's pure presentation rules from the command line. Snapshots are
// read as JSON lines with the snapshot's own field names and case words; fields left out keep
// their defaults.

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "RemoteHost/Model/HostViewStateJson.hpp"
#include "RemoteHost/Views/Rules/HostMarkFrame.hpp"
#include "RemoteHost/Views/Rules/HostPopoverPresentation.hpp"
#include "RemoteHost/Model/HostSessionReadout.hpp"
#include "RemoteHost/Views/Rules/HostSetupFlow.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

namespace {

HostViewState snapshotFrom(const Json& j) { return hostViewStateFromJson(j); }

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970 (UTC).
std::optional<double> isoSeconds(const std::string& text) {
    std::tm tm{};
    char zone = 0;
    char rest = 0;
    // Exactly seven conversions must succeed: six numbers and the zone letter. In
    // "2024-05-01T12:00:00Zx" the eighth one catches the extra character, the count becomes 8 and
    // the text is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &zone, &rest) != 7 ||
        zone != 'Z') {
        return std::nullopt;
    }
    // The tm structure counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    // timegm then reads the fields as UTC, whatever the local time zone is.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm));
}

// The time of day in UTC, so that the output does not depend on where it runs.
std::string utcTime(double seconds) {
    // The fraction is cut off, not rounded: 3661.9 becomes 3661 and prints as "01:01".
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%H:%M", &tm);
    return buffer;
}

// Reads a finite number that must take up the whole text. "1.5" gives 1.5, while "1.5x", "nan",
// "inf" and the empty text give nothing, which lets callers report a usage error instead of
// computing with a bad time.
std::optional<double> seconds(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Prints a missing value as null, so the key is present in every output line and a reader need not
// test for it.
Json orNull(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Reads snapshots line by line; an unreadable line prints an error and makes the exit status 1.
template <class Each>
int eachSnapshot(std::istream& in, std::ostream& out, Each each) {
    tools::EventPrinter printer(out);
    int status = exitSuccess;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            // The callback runs inside the try as well, so an exception thrown while computing the
            // output is reported like a parse error. Either way the loop goes on with the next
            // line, and the failure status stays set even if later lines succeed.
            each(printer, snapshotFrom(Json::parse(line)));
        } catch (const std::exception& e) {
            printer.print("error", {{"message", e.what()}});
            status = exitFailure;
        }
    }
    return status;
}

}  // namespace

int rulesReadout(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool rules readout",
        .summary = "Reads a session diagnostic line and prints the live readout as one JSON line.",
        .operands = "LINE",
        .minOperands = 1,
        .maxOperands = 1,
        .details = "Fields: route (direct, relayed or null), roundTripMs, framesPerSecond, caption and\n"
                   "  spokenCaption; a line holding none of route, round trip or frame rate prints {\"readout\": null}.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    // Taking the first operand relies on the limits above, which require exactly one.
    const auto readout = HostSessionReadout::parse(parsed->operands().front());
    if (!readout) {
        // A line without any readout is a valid answer and not a failure, so the exit status is
        // still 0.
        tools::EventPrinter(out).print("readout", {{"readout", nullptr}});
        return exitSuccess;
    }
    Json fields = Json::object();
    // Each of the three measured fields may be missing on its own and then prints as null; the two
    // captions are always written.
    fields["route"] = readout->route ? Json(std::string(name(*readout->route))) : Json(nullptr);
    fields["roundTripMs"] = readout->roundTripMs ? Json(*readout->roundTripMs) : Json(nullptr);
    fields["framesPerSecond"] = readout->framesPerSecond ? Json(*readout->framesPerSecond) : Json(nullptr);
    fields["caption"] = readout->caption();
    fields["spokenCaption"] = readout->spokenCaption();
    tools::EventPrinter(out).print("readout", fields);
    return exitSuccess;
}

int rulesPopover(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool rules popover",
        .summary = "Reads host snapshots as JSON lines and prints what the popover shows for each.",
        .options = {{"--now", "ISO", "the current time, YYYY-MM-DDTHH:MM:SSZ (default the clock)"}},
        .details = "Dates in snapshots are seconds since 1970; times of day print in UTC as HH:MM.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    // Taken once before the loop, so every snapshot in a run is judged against the same time, even
    // when input arrives slowly.
    double now = static_cast<double>(std::time(nullptr));
    if (auto text = parsed->value("--now")) {
        auto seconds = isoSeconds(*text);
        if (!seconds) return line.usageError(err, "--now takes YYYY-MM-DDTHH:MM:SSZ");
        now = *seconds;
    }
    return eachSnapshot(in, out, [&](tools::EventPrinter& printer, const HostViewState& state) {
        // The presentation gets utcTime as its formatter for times of day, which keeps its texts
        // the same in any time zone.
        const auto p = HostPopoverPresentation::make(state, now, utcTime);
        Json actions = Json::array();
        // The presentation's own order is kept, so the array shows the sequence of the actions as
        // well as their names.
        for (auto a : p.actions) {
            actions.push_back({{"id", identifier(a)}, {"title", title(a)}, {"emphasis", name(p.emphasis(a))}});
        }
        const auto chosen = p.defaultAction();
        printer.print("popover", {{"mood", name(p.mood)},
                                  {"headline", p.headline},
                                  {"title", p.title},
                                  {"caption", orNull(p.caption)},
                                  {"spokenCaption", orNull(p.spokenCaption)},
                                  {"message", orNull(p.message)},
                                  {"symbol", p.symbol},
                                  {"showsSessionToggles", p.showsSessionToggles},
                                  {"actions", actions},
                                  {"defaultAction", chosen ? Json(identifier(*chosen)) : Json(nullptr)}});
    });
}

int rulesSetup(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool rules setup",
        .summary = "Reads host snapshots as JSON lines and prints the setup window's checks and pages for each.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    return eachSnapshot(in, out, [&](tools::EventPrinter& printer, const HostViewState& state) {
        // Computed once and used again for isReady below, so the printed checks and the verdict
        // come from the same list.
        const auto checks = HostReadyCheck::checks(state);
        Json list = Json::array();
        for (const auto& c : checks) {
            list.push_back({{"id", rawValue(c.id)},
                            {"title", c.title},
                            {"detail", c.detail},
                            {"result", name(c.result)},
                            {"fix", c.fix ? Json(describe(*c.fix)) : Json(nullptr)}});
        }
        Json pages = Json::array();
        // Pages are made by casting 0 to 3, so HostSetupPage must number its pages from 0 without
        // gaps, and this bound has to change when a page is added. Each page is evaluated against
        // the same snapshot, not only the one the flow would open first.
        for (int i = 0; i < 4; ++i) {
            const auto page = static_cast<HostSetupPage>(i);
            pages.push_back({{"page", name(page)},
                             {"canContinue", HostSetupFlow::canContinue(page, state)},
                             {"progressDots", HostSetupFlow::progressDots(page, state)},
                             {"progressCaption", HostSetupFlow::progressCaption(page, state)}});
        }
        printer.print("setup", {{"checks", list},
                                {"isReady", HostReadyCheck::isReady(checks)},
                                {"initialPage", name(HostSetupFlow::initialPage(state))},
                                {"pages", pages}});
    });
}

int rulesMark(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool rules mark",
        .summary = "Prints the tray mark's animation frames over a span of time, one JSON line each.",
        .options =
            {
                {"--from", "T", "the first time, seconds since 2001-01-01", true},
                {"--to", "T", "the last time (inclusive)", true},
                {"--step", "S", "seconds between frames, above 0", true},
                {"--live-since", "T", "when the session went live (default: not live)"},
                {"--tap", "T", "a tap's time; the latest tap at or before a frame flashes", false, true},
            },
        .details = "At most 100000 frames.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    // These three options are marked as required above, so each has a value to dereference once
    // parsing has succeeded. Whether that text is a number is tested next.
    const auto from = seconds(*parsed->value("--from"));
    const auto to = seconds(*parsed->value("--to"));
    const auto step = seconds(*parsed->value("--step"));
    // Equal --from and --to are allowed and give a single frame. The step must be above 0, since
    // it is the divisor below.
    if (!from || !to || !step || *step <= 0 || *to < *from) {
        return line.usageError(err, "--from, --to and --step take numbers, with --to not before --from and --step above 0");
    }
    // Tested as a double before the count is cast to long, because casting a quotient too large
    // for a long would be undefined.
    if ((*to - *from) / *step > 100000) return line.usageError(err, "more than 100000 frames");
    std::optional<double> liveSince;
    if (auto text = parsed->value("--live-since")) {
        liveSince = seconds(*text);
        if (!liveSince) return line.usageError(err, "--live-since takes a number");
    }
    std::vector<double> taps;
    for (const auto& text : parsed->values("--tap")) {
        auto t = seconds(text);
        if (!t) return line.usageError(err, "--tap takes a number");
        taps.push_back(*t);
    }
    tools::EventPrinter printer(out);
    // The small addition makes up for rounding in the division. From 0 to 0.3 in steps of 0.1 the
    // quotient comes out just under 3, and floor alone would give 2 and lose the last frame; with
    // it the count is 3 and the loop prints the frames 0, 1, 2 and 3.
    const auto count = static_cast<long>(std::floor((*to - *from) / *step + 1e-9));
    for (long i = 0; i <= count; ++i) {
        // Each time is computed from the start and the index, not by adding the step repeatedly,
        // so rounding errors do not build up over a long run.
        const double t = *from + static_cast<double>(i) * *step;
        // Finds the latest tap that is not after this frame, whatever order the taps were given
        // in. With taps at 9, 1 and 4, the frame at 5 uses 4; the frame at 0.5 has no earlier tap
        // and passes an empty value.
        std::optional<double> flashAt;
        for (double tap : taps)
            if (tap <= t && (!flashAt || tap > *flashAt)) flashAt = tap;
        const auto frame = HostMarkFrame::at(t, liveSince, flashAt);
        printer.print("frame", {{"t", t}, {"halo", frame.halo}, {"wave", orNull(frame.wave)}, {"flash", orNull(frame.flash)}});
    }
    return exitSuccess;
}

}  // namespace morlane::devtool
