/*
 * Carries the host's state as plain values from the code that fills it to the report renderer.
 * Only the generation date must be given at construction; the other members start with defaults,
 * so a partly filled snapshot can still be read. The struct checks nothing itself.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Diagnostics/HostEventLog.hpp"

namespace morlane {

// Everything the diagnostics report shows, filled by the host model from its own state.
// Dates are wall dates (seconds since 2001); durations are seconds.
struct HostDiagnosticsSnapshot {
    explicit HostDiagnosticsSnapshot(double generatedAtDate) : generatedAt(generatedAtDate) {}

    double generatedAt;
    // "?" marks a text nobody filled in. Members whose default is a real state, such as "off" or
    // "not registered", can't show that difference.
    std::string appVersion = "?";
    std::string appBuild = "?";
    std::string osVersion = "?";
    std::string hardwareModel = "?";
    // An unset flag reads the same as a real "no", here and for the other bools, so the filler
    // must set each one that is true.
    bool installedInApplications = false;
    double appUptime = 0;
    std::string screenRecording = "?";
    std::string captureApproval = "not needed";
    std::string postEvents = "?";
    std::string accessibility = "?";
    std::string menuBarIcon = "shown";
    std::vector<std::string> permissionsTurnedOffByUpdate;
    std::string loginItem = "?";
    std::string automaticRecovery = "?";
    std::string status = "?";
    bool sharingWanted = false;
    bool sharingActive = false;
    bool phonePaired = false;
    bool phoneConnected = false;
    bool controlEffective = false;
    bool keepAwake = false;
    std::int64_t displayCount = 0;
    std::optional<std::string> detail;
    std::optional<std::string> localPairRemovalFailure;
    std::string serviceEnvironment = "not configured";
    std::string serviceRegistration = "not registered";
    bool curtainPreference = false;
    std::string curtainState = "off";
    bool recoveredThisLaunch = false;
    std::optional<std::string> previousExit;
    bool safeMode = false;
    std::int64_t watchdogRelaunchesThisBoot = 0;
    std::optional<std::string> watchdogLastExit;
    // A point in time on the same scale as generatedAt, as is watchdogStoppedAt;
    // lastSessionDuration is a length and must not be mixed with them.
    std::optional<double> watchdogLastExitAt;
    std::optional<double> watchdogStoppedAt;
    std::int64_t sessionsThisLaunch = 0;
    std::optional<double> lastSessionDuration;
    std::optional<std::string> route;
    std::optional<std::string> localProof;
    std::optional<std::string> input;
    std::optional<std::string> lastSessionFailure;
    std::optional<std::string> streamQuality;
    std::optional<std::string> stream;
    std::optional<std::string> tuning;
    std::optional<std::string> localSessionReport;
    std::vector<HostEventLog::Entry> events;
};

}  // namespace morlane
