#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Uuid.hpp"
#include "RemoteShared/Diagnostics/DiagnosticFact.hpp"

namespace morlane {

// Transport payload bytes of a session, counted only over intervals seen from start to end.
// Intervals that cannot be bridged make the count incomplete rather than wrong.
struct DiagnosticByteLedger {
    // One sample of cumulative counters.
    struct Reading {
        Uuid generation;  // counters of different generations are not comparable
        double at = 0;    // seconds
        std::optional<std::uint64_t> sent;
        std::optional<std::uint64_t> received;
        std::optional<double> sentKbps;
        std::optional<double> receivedKbps;
        std::optional<std::map<std::string, std::uint64_t>> media;
        std::optional<std::map<std::string, std::uint64_t>> files;

        bool operator==(const Reading&) const = default;
    };

    // The longest gap between two readings that still counts as one interval.
    static constexpr double kMaxIntervalSeconds = 5;

    std::optional<Reading> previous;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t media = 0;
    std::uint64_t files = 0;
    double seconds = 0;
    bool measured = false;
    bool complete = true;
    bool splitComplete = true;
    std::optional<double> recentKbps;

    void observe(const Reading& reading);
    // Nine facts: totals, rates, completeness and the media/file split.
    std::vector<DiagnosticFact> facts() const;

    bool operator==(const DiagnosticByteLedger&) const = default;
};

namespace diagnostics {
// {metric, source, x} when x is present, finite and not negative; else {metric, unknown}.
DiagnosticFact measured(DiagnosticFact::Metric metric, DiagnosticFact::Source source, std::optional<double> x);
// The GB per hour of a rate in kbit/s (a negative or NaN rate counts as 0), as an inferred or
// observed fact by the measured rule; unknown when the rate is absent.
DiagnosticFact gbPerHour(DiagnosticFact::Metric metric, DiagnosticFact::Source source, std::optional<double> kbps);
}  // namespace diagnostics

}  // namespace morlane
