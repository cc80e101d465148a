#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Diagnostics/DiagnosticArtifact.hpp"
#include "RemoteShared/Diagnostics/DiagnosticByteLedger.hpp"
#include "RemoteShared/Diagnostics/DiagnosticFact.hpp"
#include "RemoteShared/Diagnostics/SessionDiagnosticReport.hpp"
#include "RemoteShared/Records/DataUseEstimate.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"

namespace morlane {

// Folds a session's statistics reports into a small running state and turns it into one
// session diagnostic report when the session ends. Owned and changed by one thread.
struct DiagnosticSessionRecorder {
    static constexpr std::int64_t kSampleLimit = 1'000'000;
    // A host summary older than this (ms) does not speak for the host.
    static constexpr double kSummaryAgeLimitMs = 2500;

    std::int64_t samples = 0;
    std::optional<double> started;
    std::vector<DiagnosticFact> facts;  // the 15 facts of the latest sample
    DiagnosticByteLedger bytes;
    std::optional<DataUseEstimate> estimate;

    // One statistics report at `at` (seconds on a clock that only moves forward).
    void observe(const StreamStatsReport& report, double at, const std::optional<DataUseEstimate>& given);

    // The session's report: the caller's facts first, then ledger and estimate facts, then the
    // latest sample's, then unknown facts for required metrics nothing measured. `createdAt`
    // is read from `clock`'s wall date. Leaves the recorder unchanged.
    SessionDiagnosticReport finish(SessionDiagnosticReport::Kind kind, SessionDiagnosticReport::Outcome outcome,
                                   double at, const std::vector<DiagnosticFact>& additional,
                                   const DiagnosticArtifact& artifact, const Clock& clock = Clock::system()) const;
};

}  // namespace morlane
