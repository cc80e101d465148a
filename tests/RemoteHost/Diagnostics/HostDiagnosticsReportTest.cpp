/*
 * Checks the plain text that render makes from a snapshot, and the duration format. A filled
 * snapshot is compared whole with a stored text, while the other tests pick out single rows, so a
 * failure there names the row. Times in the snapshots are offsets from the fixed generation time,
 * which keeps the output independent of the real clock.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RemoteHost/Diagnostics/HostDiagnosticsReport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using Kind = HostEventLog::Kind;

constexpr double kGenerated = 800000000.0;

// getline drops the newlines and gives no empty last element for text that ends in one. Checks on
// the end of the report therefore use the raw text instead.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Compares whole lines, so a row with anything extra before or after the expected text does not
// count.
bool hasLine(const std::string& text, const std::string& line) {
    for (const auto& l : lines(text)) {
        if (l == line) return true;
    }
    return false;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so
// the comparison with the report fails without an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

TEST(HostDiagnosticsReport, FixedSnapshotMatchesTheGoldenText) {
    HostDiagnosticsSnapshot s(kGenerated);
    s.appVersion = "1.4";
    s.appBuild = "212";
    s.osVersion = "Debian GNU/Linux 13 (trixie)";
    s.hardwareModel = "ThinkPad X1 Carbon Gen 11";
    s.installedInApplications = true;
    s.appUptime = 7384.6;
    s.screenRecording = "allowed";
    s.postEvents = "not allowed (skipped in setup)";
    s.accessibility = "allowed";
    s.menuBarIcon = "hidden";
    s.permissionsTurnedOffByUpdate = {"Screen & System Audio Recording", "Accessibility"};
    s.loginItem = "on";
    s.automaticRecovery = "off";
    s.status = "Sharing";
    s.sharingWanted = true;
    s.sharingActive = true;
    s.phonePaired = true;
    s.keepAwake = true;
    s.displayCount = 2;
    // Holds an address with a port, so the stored text also fixes how such a value appears in the
    // report.
    s.detail = "Waiting for the phone at 192.168.1.20:8443";
    s.localPairRemovalFailure = "The local pairing file is in use";
    s.serviceEnvironment = "production";
    s.serviceRegistration = "reconnecting (attempt 3; last drop: timed out)";
    s.curtainPreference = true;
    s.curtainState = "liftedLocally";
    s.recoveredThisLaunch = true;
    s.watchdogRelaunchesThisBoot = 1;
    s.watchdogLastExit = "hang";
    s.watchdogLastExitAt = kGenerated - 125;
    s.watchdogStoppedAt = kGenerated - 3725;
    s.sessionsThisLaunch = 4;
    // A rounding edge: duration turns 59.5 into "1m 0s", not "59s".
    s.lastSessionDuration = 59.5;
    s.route = "direct (local network)";
    s.localProof = "verified";
    s.input = "posted=12 refused=0 host=[click=3 key=9]";
    s.streamQuality = "Balanced";
    s.stream = "1280x720 at 30 fps, 2400 kbps";
    s.tuning = "low latency \u00B7 newest-frame-wins off";
    s.localSessionReport =
        "Morlane local diagnostics \u00B7 session \u00B7 sessionEnded\n"
        "Artifact mac \u00B7 version 1.4 build 212 \u00B7 OS 13.0.0\n"
        "Data used 1.23 GB total \u00B7 last preset estimate 0.25\u20132.00 GB/hour video + audio (repair, files and "
        "guests not included).";
    // By the rules of duration these ages are 1h 2m, 1m 2s and 0s. They are listed oldest first,
    // the order in which the report prints events.
    s.events = {
        {kGenerated - 3725, Kind::launch, "Morlane started"},
        {kGenerated - 61.5, Kind::sharing, "Sharing started for alice@example.org"},
        {kGenerated - 0.4, Kind::settings, "Diagnostics copied"},
    };
    // The whole text is compared, so a change to a label, the row order or the spacing in the
    // report needs the same change in the stored file.
    EXPECT_EQ(HostDiagnosticsReport::render(s), readFile(MORLANE_TESTDATA_DIR "/Diagnostics/HostDiagnosticsReport.txt"));
}

TEST(HostDiagnosticsReport, FreshSnapshotShowsEveryDefault) {
    const std::string text = HostDiagnosticsReport::render(HostDiagnosticsSnapshot(kGenerated));
    const auto all = lines(text);
    // ASSERT, not EXPECT: the lines after it index up to all[3] and would read past the end of a
    // shorter report.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0], "Morlane computer diagnostics");
    EXPECT_EQ(all[2], "");
    EXPECT_EQ(all[3], "## App");
    for (const char* line :
         {"Version: ? (?)", "Screen capture approval: not needed", "Tray icon: shown",
          "Service environment: not configured", "Service registration: not registered", "Curtain: off",
          "Restarted after a problem: no", "Last unexpected exit: none", "Last session length: none",
          "Route: not measured", "Local link proof: not attempted", "Picture quality: not applied",
          "Stream tuning: ?", "Displays: 0", "Running for: 0s"}) {
        EXPECT_TRUE(hasLine(text, line)) << line;
    }
    // These rows are left out altogether when they have no value, unlike the rows above, which
    // show a default.
    for (const char* absent : {"Turned off by a system update", "Local pairing removal", "Last message",
                               "Crash-loop stop", "Latest local session report"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
    // Checked on the raw text because the blank line before the heading and the final newline
    // count too.
    EXPECT_TRUE(text.ends_with("\n\n## Recent events\nnone\n"));
}

TEST(HostDiagnosticsReport, NewestFortyEventsAndCleanedRows) {
    HostDiagnosticsSnapshot s(kGenerated);
    // One event more than the report shows, aged 50 s down to 10 s. Event 0 falls out, event 1
    // comes first at -49s and event 40 last at -10s.
    for (int i = 0; i < 41; ++i) s.events.push_back({kGenerated - 50 + i, Kind::session, "event " + std::to_string(i)});
    // A reason without a time: the row then ends in "never".
    s.watchdogLastExit = "hang";
    // Longer than the 240 characters a row keeps, so it is cut there and gets an ellipsis.
    s.detail = std::string(300, 'x');
    // The newline must become a space, or the second half would stand as a row of its own.
    s.lastSessionFailure = "first line\nsecond line";
    const std::string text = HostDiagnosticsReport::render(s);
    EXPECT_EQ(text.find("session: event 0\n"), std::string::npos);
    EXPECT_NE(text.find("\n## Recent events\n-49s session: event 1\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n-10s session: event 40\n"));
    EXPECT_TRUE(hasLine(text, "Last message: " + std::string(240, 'x') + "\u2026"));
    EXPECT_TRUE(hasLine(text, "Last session failure: first line second line"));
    EXPECT_TRUE(hasLine(text, "Last unexpected exit: hang, never"));
}

TEST(HostDiagnosticsReport, Durations) {
    // Seconds are rounded before they are split: 59.5 becomes 60 and so "1m 0s", while 3599.4
    // becomes 3599 and stays "59m 59s". From one hour on the seconds are dropped, so 3725 = 1h 2m
    // 5s gives "1h 2m". Hours are not turned into days, and negative input gives "0s".
    const std::pair<double, const char*> cases[] = {
        {0, "0s"},          {59.4, "59s"},         {59.5, "1m 0s"},      {240, "4m 0s"},   {3599.4, "59m 59s"},
        {3600, "1h 0m"},    {7500, "2h 5m"},       {3725, "1h 2m"},      {61.5, "1m 2s"},  {-3, "0s"},
        {-0.4, "0s"},       {360000, "100h 0m"},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(HostDiagnosticsReport::duration(seconds), expected) << seconds;
}

}  // namespace
