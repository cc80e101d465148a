// The diagnostics report: every fact read from the model at one moment, rendered (and
// sanitized) by the report, and the copy action that puts it on the clipboard.
#include <unistd.h>

#include <fstream>

#include "Foundation/Log.hpp"
#include "RemoteHost/Diagnostics/HostDiagnosticsReport.hpp"
#include "RemoteHost/Model/HostDiagnosticTexts.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"

#ifndef MORLANE_VERSION
// A build that supplies no version still compiles; "?" then appears both in the diagnostics report
// and in the artifact stored with each saved session report.
#define MORLANE_VERSION "?"
#endif

namespace morlane {

using Kind = HostEventLog::Kind;

namespace {

// The first line of a small system file, trimmed; none when unreadable or blank.
std::optional<std::string> firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    const auto begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::nullopt;
    // The end search cannot fail here, because a non-blank character was already found. For " \tAB
    // 12 \r", begin is 2 and the last kept index is 6, so the length is 6 + 1 - 2 = 5 and the
    // result is "AB 12".
    return line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
}

// The machine's model as the firmware names it.
std::string hardwareModel() {
    // The files are read on the first call and the answer is kept for the life of the process,
    // including a "?" from a failed read.
    static const std::string model = [] {
        auto product = firstLine("/sys/class/dmi/id/product_name");
        if (!product) return std::string("?");
        // rfind with position 0 is a prefix test. Vendor "Acme" and product "Book 5" give "Acme
        // Book 5", while product "Acme Book 5" is returned as it is, so the vendor is not named
        // twice.
        if (const auto vendor = firstLine("/sys/class/dmi/id/sys_vendor"); vendor && product->rfind(*vendor, 0) != 0)
            return *vendor + " " + *product;
        return *product;
    }();
    return model;
}

// Whether the running program was installed (under /usr, /opt or ~/.local) rather than run
// from a build folder.
bool installedProgram() {
    // With an error code, a link that cannot be read makes the answer false instead of throwing
    // out of the report.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    const std::string path = exe.string();
    // The trailing slash keeps the match to whole folder names: "/opt/x/app" matches,
    // "/optional/app" does not.
    for (const char* root : {"/usr/", "/opt/"})
        if (path.rfind(root, 0) == 0) return true;
    // A missing HOME would be a null pointer for std::string, and an empty one would turn the
    // prefix into "/.local/" at the root of the disk.
    if (const char* home = std::getenv("HOME"); home && *home) {
        const std::string local = std::string(home) + "/.local/";
        if (path.rfind(local, 0) == 0) return true;
    }
    return false;
}

std::string allowedWord(HostPermissionStatus status) { return status == HostPermissionStatus::granted ? "allowed" : "not allowed"; }

std::string itemWord(HostBackgroundItemState state) {
    switch (state) {
        case HostBackgroundItemState::on: return "on";
        case HostBackgroundItemState::off: return "off";
        case HostBackgroundItemState::needsApproval: return "needs approval in Startup Applications";
        case HostBackgroundItemState::unavailable: return "unavailable";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets the
    // compiler warn when a new state is added.
    return "unavailable";
}

}  // namespace

void RemoteHostModel::countInput(const std::string& word) {
    // The first use of a word creates its counter at zero, so the count starts at 1. The totals
    // end up in the report's "host=[...]" part.
    const std::int64_t count = ++inputCounts_[word];
    // Frequent input must not flood the log: counts 1, 2 and 3 are logged, then 50, 100, 150 and
    // so on.
    if (count <= 3 || count % 50 == 0) Log("input").info("host input {} count={}", {pub(word), pub(std::to_string(count))});
}

HostDiagnosticsSnapshot RemoteHostModel::diagnosticsSnapshot() const {
    const double now = env_.clock.wallDate();
    const RemoteCoordinator& c = *connection_;
    // The watchdog may be absent, so every use below tests it first and otherwise leaves a
    // fallback or the snapshot's initial value.
    const auto& reporter = env_.services.watchdog;
    HostDiagnosticsSnapshot s(now);
    s.appVersion = MORLANE_VERSION;
    s.appBuild = "?";
    s.osVersion = env_.osVersion ? env_.osVersion() : "?";
    s.hardwareModel = hardwareModel();
    s.installedInApplications = installedProgram();
    const auto launchedAt = reporter ? reporter->launchedAt() : std::nullopt;
    // Both times come from the uptime clock, so setting the wall clock does not disturb the
    // result. Launched at 100 and read at 160 gives 60 seconds; a negative difference becomes 0,
    // and so does an unknown launch time.
    s.appUptime = launchedAt ? std::max(0.0, env_.clock.uptimeSeconds() - *launchedAt) : 0;
    s.screenRecording = allowedWord(screenRecordingPermission_);
    s.captureApproval = captureApproval_.pendingSince ? "waiting for approval on this computer" : "not needed";
    if (inputAccess_.postEvents == HostPermissionStatus::granted) {
        s.postEvents = "allowed";
    } else {
        s.postEvents = accessibilitySkipped_ ? "not allowed (skipped in setup)" : "not allowed";
    }
    s.accessibility = allowedWord(inputAccess_.accessibility);
    s.menuBarIcon = menuBarIconShown_ ? "shown" : "hidden";
    for (const auto pane : turnedOffByUpdate_)
        s.permissionsTurnedOffByUpdate.push_back(pane == HostSystemSettingsPane::screenRecording ? "Screen Recording"
                                                                                                : "Accessibility");
    s.loginItem = itemWord(loginItemState_);
    // The recovery item's state is reported only while the setting is on. A setting that was never
    // stored counts as off.
    s.automaticRecovery =
        env_.defaults.boolValue("automaticRecoveryEnabled").value_or(false) ? itemWord(recoveryState_) : "off";
    s.status = std::string(title(status()));
    s.sharingWanted = wantsSharing_;
    s.sharingActive = active_;
    s.phonePaired = paired();
    s.phoneConnected = c.connected();
    s.controlEffective = controlInEffect();
    s.keepAwake = keepAwakeEnabled_;
    s.displayCount = static_cast<std::int64_t>(displays_.size());
    s.detail = detail_;
    s.localPairRemovalFailure = c.pairingRemovalFailure();
    const auto& invitation = c.invitation();
    s.serviceEnvironment =
        HostPreferences::serviceEnvironment(invitation ? std::optional<std::string>(invitation->server) : std::nullopt);
    // The order decides what is shown: a registered host says so even if a reconnect is also
    // flagged. A reconnecting one reads like "reconnecting (attempt 3; last drop: timeout)", with
    // the bracket opened here and closed after the optional reason.
    if (c.hostRegistered()) {
        s.serviceRegistration = "registered";
    } else if (c.reconnecting()) {
        std::string text = "reconnecting (attempt " + std::to_string(c.retryCount());
        if (const auto& reason = c.signalingLossReason()) text += "; last drop: " + *reason;
        s.serviceRegistration = text + ")";
    } else {
        s.serviceRegistration = "not registered";
    }
    s.curtainPreference = curtainPreference_;
    // What is true now comes before remembered flags: a curtain that is up is reported as up even
    // after an earlier failure or dismissal, and a failed raise outranks a local dismissal.
    if (env_.services.curtain->up()) {
        s.curtainState = "up";
    } else if (curtainRaiseFailed_) {
        s.curtainState = "failed";
    } else if (curtainLocallyDismissed_) {
        s.curtainState = "liftedLocally";
    } else {
        s.curtainState = "off";
    }
    if (reporter) {
        const HostLaunchAssessment assessment = reporter->assessment();
        s.recoveredThisLaunch = assessment.recoveredFromUnexpectedExit;
        s.previousExit = assessment.previousExit;
    }
    s.safeMode = crashLoopStopped_;
    // The helper's ledger counts only when it belongs to this boot.
    if (const auto ledger = reporter ? reporter->ledger() : std::nullopt) {
        const auto boot = reporter->bootSession();
        // Both boot sessions must be known and equal. Two unknown ones do not count as a match, so
        // relaunches from an earlier boot are not reported as this boot's.
        if (ledger->bootSession && boot && *ledger->bootSession == *boot) {
            s.watchdogRelaunchesThisBoot = ledger->relaunches;
            s.watchdogLastExit = ledger->lastExit;
            s.watchdogLastExitAt = ledger->lastExitAt;
            s.watchdogStoppedAt = ledger->stoppedAt;
        }
    }
    s.sessionsThisLaunch = sessionsThisLaunch_;
    // A running session is measured up to now; without a start time the stored length of the
    // previous session is used, which may itself be empty.
    s.lastSessionDuration = sessionStartedAt_ ? std::optional<double>(env_.clock.wallDate() - *sessionStartedAt_)
                                              : lastSessionDuration_;
    if (c.connected()) s.route = c.diagnostics();
    s.localProof = c.localProofSummary();
    std::string counters;
    // The space goes in only before the second and later entries, giving for example
    // "host=[posted=12 received=14]", or "host=[]" when nothing was counted.
    for (const auto& [name, count] : inputCounts_) {
        if (!counters.empty()) counters += ' ';
        counters += name + "=" + std::to_string(count);
    }
    s.input = c.inputSummary() + " host=[" + counters + "]";
    s.lastSessionFailure = c.lastSessionFailure();
    if (const auto quality = capture_ ? capture_->appliedQuality() : std::nullopt) s.streamQuality = std::string(title(*quality));
    const StreamTuning tuning = StreamTuning::current(&env_.defaults);
    std::string tuningText = tuning.summary();
    // The note is added only when the tuning carries an in-flight limit for the encoder and the
    // stored switch is off; without that limit the switch is not mentioned.
    if (tuning.encoderMaxInFlight && !NewestFrameWinsSwitch::stored()) tuningText += " \u00B7 newest-frame-wins off";
    s.tuning = tuningText;
    s.events = events_.entries();
    if (!diagnosticReports_.empty()) s.localSessionReport = diagnosticReports_.front().preview();
    return s;
}

std::string RemoteHostModel::diagnosticsReport() const { return HostDiagnosticsReport::render(diagnosticsSnapshot()); }

void RemoteHostModel::copyDiagnostics() {
    // The text is built before the copy is recorded, so the copied report does not list its own
    // "Diagnostics copied" event.
    copyText(diagnosticsReport());
    record(Kind::settings, "Diagnostics copied");
}

void RemoteHostModel::deleteDiagnosticReport(const Uuid& id) {
    diagnosticStore_->deleteReport(id);
    // The list is read back from the store instead of being edited in memory, so it shows what the
    // store really holds after the deletion.
    diagnosticReports_ = diagnosticStore_->load();
    changed();
}

void RemoteHostModel::saveSessionReport() {
    // A session that ended before one sample was taken leaves no report, but its recorder is still
    // replaced at the end.
    if (diagnosticRecorder_.samples >= 1) {
        const auto fact = [](DiagnosticFact::Metric metric, bool on) {
            return DiagnosticFact{metric, DiagnosticFact::Source::observed, on ? 1.0 : 0.0};
        };
        const std::vector<DiagnosticFact> facts{
            fact(DiagnosticFact::Metric::hostScreenRecording, screenRecordingPermission_ == HostPermissionStatus::granted),
            fact(DiagnosticFact::Metric::hostPostEvents, inputAccess_.postEvents == HostPermissionStatus::granted),
            fact(DiagnosticFact::Metric::hostAccessibility, inputAccess_.accessibility == HostPermissionStatus::granted)};
        // The block covers both finishing and saving the report, so a standard exception from
        // either step does not disturb the end of the session. The list is reloaded afterwards in
        // both cases.
        try {
            diagnosticStore_->save(diagnosticRecorder_.finish(SessionDiagnosticReport::Kind::session,
                                                              SessionDiagnosticReport::Outcome::sessionEnded,
                                                              env_.clock.uptimeSeconds(), facts,
                                                              DiagnosticArtifact::current(MORLANE_VERSION, std::nullopt), env_.clock));
        } catch (const std::exception&) {
            // A report that cannot be written is dropped: the session itself went well.
        }
        diagnosticReports_ = diagnosticStore_->load();
    }
    // A fresh recorder for the next session, so samples of two sessions never share a report.
    diagnosticRecorder_ = DiagnosticSessionRecorder{};
}

}  // namespace morlane
