/*
 * Renders a snapshot as a plain-text report of titled sections, mostly with one "label: value"
 * pair per line. Rows and event messages pass through the sanitizer with a common limit, while
 * other lines are added as they are. Ages are measured from the snapshot's own generatedAt, not
 * from a clock read here. Some optional fields drop their row when absent, others print a fallback
 * word.
 */
#include "RemoteHost/Diagnostics/HostDiagnosticsReport.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "Foundation/PlatformWords.hpp"
#include "RemoteShared/Diagnostics/DiagnosticsSanitizer.hpp"

namespace morlane::HostDiagnosticsReport {

namespace {

constexpr std::size_t kValueLimit = 240;
constexpr std::size_t kShownEvents = 40;

// Collects the report line by line. Only row() and flag() clean their value; line() stores its
// text untouched, so a caller with free text must clean it first.
class Lines {
public:
    void line(std::string text) { lines_.push_back(std::move(text)); }
    void section(const char* title) {
        // The empty line sets each section apart from what comes before.
        lines_.emplace_back();
        lines_.push_back("## " + platformText(title));
    }
    void row(const char* label, std::string_view value) {
        lines_.push_back(platformText(label) + ": " + DiagnosticsSanitizer::clean(value, kValueLimit));
    }
    void flag(const char* label, bool value) { row(label, value ? "yes" : "no"); }
    std::string joined() const {
        std::string out;
        for (const auto& text : lines_) {
            out += text;
            out += '\n';
        }
        return out;
    }

private:
    std::vector<std::string> lines_;
};

std::string orText(const std::optional<std::string>& value, const char* fallback) {
    return value ? *value : std::string(fallback);
}

}  // namespace

// Shows the two largest units and drops the rest: 3725 gives "1h 2m". Rounding comes before the
// choice of unit, so 59.5 becomes 60 and reads "1m 0s", not "60s". There is no unit above hours:
// 90000 gives "25h 0m".
std::string duration(double seconds) {
    double rounded = std::round(seconds);  // halves away from zero
    // Written as a negation so that NaN, which fails every comparison, becomes 0 along with
    // negative values. A date later than generatedAt therefore shows as "0s".
    if (!(rounded > 0)) rounded = 0;
    // Keeps the value, infinity included, within the range of int64_t; converting a larger double
    // would be undefined.
    if (rounded > 9.0e15) rounded = 9.0e15;
    const auto total = static_cast<std::int64_t>(rounded);
    const std::int64_t h = total / 3600;
    const std::int64_t m = (total % 3600) / 60;
    const std::int64_t s = total % 60;
    if (total >= 3600) return std::to_string(h) + "h " + std::to_string(m) + "m";
    if (total >= 60) return std::to_string(m) + "m " + std::to_string(s) + "s";
    return std::to_string(s) + "s";
}

std::string render(const HostDiagnosticsSnapshot& snapshot) {
    const auto ago = [&](double date) { return duration(snapshot.generatedAt - date) + " ago"; };

    Lines out;
    out.line(platformText("Morlane Mac diagnostics"));
    // The report makes this promise to its reader, so a field added below must hold to it.
    out.line("Contains no screen content, typed text, clipboard contents, pairing codes, tokens or network addresses.");

    out.section("App");
    out.row("Version", snapshot.appVersion + " (" + snapshot.appBuild + ")");
    out.row("macOS", snapshot.osVersion);
    out.row("Mac model", snapshot.hardwareModel);
    out.flag("In Applications folder", snapshot.installedInApplications);
    out.row("Running for", duration(snapshot.appUptime));

    out.section("Permissions and background items");
    out.row("Screen Recording", snapshot.screenRecording);
    out.row("Screen capture approval", snapshot.captureApproval);
    out.row("Post events (control)", snapshot.postEvents);
    out.row("Accessibility (focus features)", snapshot.accessibility);
    // A fixed answer that no snapshot field feeds.
    out.row("Input Monitoring", "never requested");
    // The row appears only if there is something to name. The names are joined before cleaning, so
    // the value limit applies to the whole list and not to each name.
    if (!snapshot.permissionsTurnedOffByUpdate.empty()) {
        std::string names;
        for (std::size_t i = 0; i < snapshot.permissionsTurnedOffByUpdate.size(); ++i) {
            if (i > 0) names += ", ";
            names += snapshot.permissionsTurnedOffByUpdate[i];
        }
        out.row("Turned off by a macOS update", names);
    }
    out.row("Menu bar icon", snapshot.menuBarIcon);
    out.row("Open at login", snapshot.loginItem);
    out.row("Automatic recovery", snapshot.automaticRecovery);

    out.section("Sharing");
    out.row("Status", snapshot.status);
    out.flag("Sharing on", snapshot.sharingWanted);
    out.flag("Sharing active", snapshot.sharingActive);
    out.flag("Phone paired", snapshot.phonePaired);
    out.row("Service environment", snapshot.serviceEnvironment);
    out.row("Service registration", snapshot.serviceRegistration);
    // Left out entirely when there is no failure, unlike the optional values under Sessions, which
    // keep their row and show a fallback.
    if (snapshot.localPairRemovalFailure) out.row("Local pairing removal", *snapshot.localPairRemovalFailure);
    out.flag("Phone connected", snapshot.phoneConnected);
    out.flag("Mouse and keyboard control", snapshot.controlEffective);
    out.flag("Keep awake while sharing", snapshot.keepAwake);
    out.row("Displays", std::to_string(snapshot.displayCount));
    if (snapshot.detail) out.row("Last message", *snapshot.detail);

    out.section("Privacy curtain");
    out.flag("Hide screen while sharing", snapshot.curtainPreference);
    out.row("Curtain", snapshot.curtainState);

    out.section("Recovery");
    out.row("Restarted after a problem",
            snapshot.recoveredThisLaunch ? "yes (" + orText(snapshot.previousExit, "unknown") + ")" : std::string("no"));
    out.flag("Stopped after repeated crashes", snapshot.safeMode);
    out.row("Watchdog relaunches this boot", std::to_string(snapshot.watchdogRelaunchesThisBoot));
    if (snapshot.watchdogLastExit) {
        out.row("Last unexpected exit",
                *snapshot.watchdogLastExit + ", " +
                    (snapshot.watchdogLastExitAt ? ago(*snapshot.watchdogLastExitAt) : std::string("never")));
    } else {
        out.row("Last unexpected exit", "none");
    }
    // This row exists only after a crash-loop stop. One 300 seconds before the report reads "5m 0s
    // ago".
    if (snapshot.watchdogStoppedAt) out.row("Crash-loop stop", ago(*snapshot.watchdogStoppedAt));

    out.section("Sessions");
    out.row("Sessions since launch", std::to_string(snapshot.sessionsThisLaunch));
    out.row("Last session length",
            snapshot.lastSessionDuration ? duration(*snapshot.lastSessionDuration) : std::string("none"));
    // Absent values still get a row, so a reader can tell "not measured" from a field the report
    // doesn't have.
    out.row("Route", orText(snapshot.route, "not measured"));
    out.row("Local link proof", orText(snapshot.localProof, "not attempted"));
    out.row("Input", orText(snapshot.input, "none"));
    out.row("Last session failure", orText(snapshot.lastSessionFailure, "none"));
    out.row("Picture quality", orText(snapshot.streamQuality, "not applied"));
    out.row("Stream", orText(snapshot.stream, "not measured"));
    out.row("Stream tuning", orText(snapshot.tuning, "?"));

    if (snapshot.localSessionReport) {
        out.section("Latest local session report");
        // Added as it stands: the preview holds only the report's own fixed texts and numbers.
        out.line(*snapshot.localSessionReport);
    }

    out.section("Recent events");
    if (snapshot.events.empty()) {
        out.line("none");
    } else {
        // Starts at the last 40 entries: with 45 events, first is 5 and indexes 5 to 44 are
        // printed. The size test comes before the subtraction because size_t would wrap around
        // with fewer than 40.
        const std::size_t first = snapshot.events.size() > kShownEvents ? snapshot.events.size() - kShownEvents : 0;
        for (std::size_t i = first; i < snapshot.events.size(); ++i) {
            const auto& event = snapshot.events[i];
            // The minus sign marks time before the report: an event 75 seconds earlier begins with
            // "-1m 15s". The message is cleaned here because line() doesn't do it.
            out.line("-" + duration(snapshot.generatedAt - event.at) + " " + HostEventLog::rawValue(event.kind) + ": " +
                     DiagnosticsSanitizer::clean(event.message, kValueLimit));
        }
    }
    return out.joined();
}

}  // namespace morlane::HostDiagnosticsReport

