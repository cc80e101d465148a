/*
 * Folds statistics reports into a running picture of a stream and writes it out as one report.
 * observe() replaces `facts` on each accepted call, while the byte ledger, estimate, start time
 * and sample count carry over. finish() merges three layers: the caller's facts, the ledger and
 * estimate facts, and the latest sample. When two layers hold the same metric, the earlier one
 * wins. It changes no member, so observing can go on afterwards; before a first sample it gives a
 * window of zero seconds.
 */
#include "RemoteShared/Diagnostics/DiagnosticSessionRecorder.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>

#include "Foundation/Uuid.hpp"

namespace morlane {

namespace {

using M = DiagnosticFact::Metric;
using S = DiagnosticFact::Source;

// An absent flag stays absent, so "off" (0.0) and "not reported" remain different answers.
std::optional<double> asReal(const std::optional<bool>& value) {
    if (!value) return std::nullopt;
    return *value ? 1.0 : 0.0;
}

// Thermal states are integers; a negative one is unknown.
std::optional<double> thermal(const std::optional<std::int64_t>& value) {
    if (!value || *value < 0) return std::nullopt;
    return static_cast<double>(*value);
}

DiagnosticByteLedger::Reading readingOf(const StreamStatsReport& report, double at) {
    DiagnosticByteLedger::Reading reading;
    if (const auto& usage = report.transportUsage) {
        reading.generation = usage->generation;
        reading.at = usage->sampledAt;
        reading.sent = usage->bytesSent;
        reading.received = usage->bytesReceived;
        reading.sentKbps = usage->sentKbps;
        reading.receivedKbps = usage->receivedKbps;
        reading.media = usage->mediaByEntry;
        reading.files = usage->fileByEntry;
    } else {
        // With no usage to read, a new random generation keeps this reading from sharing one with
        // an earlier reading; the counters keep their defaults.
        reading.generation = Uuid::random();
        reading.at = at;
    }
    return reading;
}

}  // namespace

void DiagnosticSessionRecorder::observe(const StreamStatsReport& r, double at,
                                        const std::optional<DataUseEstimate>& given) {
    // Leaves before any state changes: a NaN kept in `started` would make each later elapsed time
    // NaN, which finish() turns into 0 seconds.
    if (!std::isfinite(at)) return;
    if (!started) started = at;
    samples = std::min(samples + 1, kSampleLimit);
    if (given) estimate = given;
    bytes.observe(readingOf(r, at));

    const StreamStatsReport* h = r.role == "host" ? &r : nullptr;
    const HostStreamSummary* s = nullptr;
    // A summary counts up to and including the age limit; one that comes without an age is
    // ignored.
    if (r.host && r.hostSummaryAgeMs && *r.hostSummaryAgeMs <= kSummaryAgeLimitMs) s = &*r.host;
    const bool phone = r.role == "phone";
    const std::optional<double> v = r.role == "host" ? r.sentKbps : r.receivedKbps;

    // A field of the host report, else of the recent host summary.
    auto hostValue = [&](auto reportField, auto summaryField) {
        using Value = std::remove_cvref_t<decltype(r.*reportField)>;
        // Falls back on absence, not on zero: a host report with a pacer delay of 0 keeps it, and
        // a low-power flag of false stands against a summary's true.
        Value value;
        if (h) value = h->*reportField;
        if (!value && s) value = s->*summaryField;
        return value;
    };

    // Any other route text leaves both empty, so an unrecognised route is not recorded as two
    // zeros.
    std::optional<double> direct;
    std::optional<double> relay;
    if (r.route == "Direct") {
        direct = 1;
        relay = 0;
    } else if (r.route == "Relay") {
        direct = 0;
        relay = 1;
    }

    using diagnostics::measured;
    facts.clear();
    facts.push_back(measured(M::videoKbps, S::observed, v));
    facts.push_back(diagnostics::gbPerHour(M::videoGBPerHour, S::inferred, v));
    facts.push_back(measured(M::networkRoundTripMs, S::observed, r.rttMs));
    facts.push_back(measured(M::roundTripSpreadMs, S::observed, r.rttStdDevMs));
    facts.push_back(measured(M::missedFramePercent, S::observed, r.frameHealthPercent));
    facts.push_back(measured(M::hostPacerMeanMs, S::observed,
                             hostValue(&StreamStatsReport::pacerDelayMs, &HostStreamSummary::pacerDelayMs)));
    facts.push_back(measured(M::decodeMeanMs, S::observed, r.decodeMs));
    facts.push_back(
        measured(M::hostEncodeMeanMs, S::observed, hostValue(&StreamStatsReport::encodeMs, &HostStreamSummary::encodeMs)));
    facts.push_back(measured(M::inputPostingP95Ms, S::observed,
                             hostValue(&StreamStatsReport::inputPostP95Ms, &HostStreamSummary::inputPostP95Ms)));
    // These two readings describe the device that sent the report, so a host's values must not
    // land in the phone's facts.
    facts.push_back(measured(M::phoneThermal, S::observed, phone ? thermal(r.thermalState) : std::nullopt));
    facts.push_back(measured(M::phoneLowPower, S::observed, phone ? asReal(r.lowPowerMode) : std::nullopt));
    // Thermal: a negative host report value counts as unknown without falling back.
    facts.push_back(measured(M::hostThermal, S::observed,
                             thermal(hostValue(&StreamStatsReport::thermalState, &HostStreamSummary::thermalState))));
    facts.push_back(measured(M::hostLowPower, S::observed,
                             asReal(hostValue(&StreamStatsReport::lowPowerMode, &HostStreamSummary::lowPowerMode))));
    facts.push_back(measured(M::routeDirect, S::observed, direct));
    facts.push_back(measured(M::routeRelay, S::observed, relay));
}

SessionDiagnosticReport DiagnosticSessionRecorder::finish(SessionDiagnosticReport::Kind kind,
                                                          SessionDiagnosticReport::Outcome outcome, double at,
                                                          const std::vector<DiagnosticFact>& additional,
                                                          const DiagnosticArtifact& artifact,
                                                          const Clock& clock) const {
    std::vector<DiagnosticFact> base = bytes.facts();
    if (estimate) {
        base.push_back(diagnostics::gbPerHour(M::estimateLowGBPerHour, S::inferred, estimate->lowKbps));
        base.push_back(diagnostics::gbPerHour(M::estimateHighGBPerHour, S::inferred, estimate->highKbps));
    }
    std::vector<DiagnosticFact> combined = additional;
    std::set<M> metrics;
    // Presence claims a metric, even without a value: an unknown fact from the caller keeps out a
    // measured one from the ledger or the sample.
    for (const auto& fact : additional) metrics.insert(fact.metric);
    for (const auto& fact : base) {
        if (!metrics.contains(fact.metric)) combined.push_back(fact);
    }
    for (const auto& fact : combined) metrics.insert(fact.metric);

    std::vector<DiagnosticFact> list;
    for (const auto& fact : facts) {
        if (!metrics.contains(fact.metric)) list.push_back(fact);
    }
    // The resulting order is sample facts, caller's facts, ledger and estimate facts, then
    // placeholders. The cut to kMaxFacts below works from the back, so placeholders go first.
    list.insert(list.end(), combined.begin(), combined.end());
    static constexpr M kRequired[] = {
        M::hostScreenRecording, M::hostPostEvents,    M::hostAccessibility, M::transportSentBytes,
        M::transportReceivedBytes, M::transportGBPerHour, M::preEncodeWaitP95Ms, M::awdlCause,
        M::billableBytes,       M::oneOffFileBytes,   M::guestBytes,        M::energyJoules,
        M::physicalGlassMs,
    };
    // No required metric may be one that observe() writes: `metrics` leaves out those found just
    // in the sample, so it would be listed twice and validate() would throw.
    for (M metric : kRequired) {
        if (!metrics.contains(metric)) list.push_back({metric, S::unknown, std::nullopt});
    }

    SessionDiagnosticReport report;
    report.version = SessionDiagnosticReport::kVersion;
    report.id = Uuid::random();
    report.createdAt = clock.wallDate();
    report.kind = kind;
    report.outcome = outcome;
    // A start of 100 and an end of 90 give -10, raised to 0; an end of 90100 gives 90000, lowered
    // to 86400. The finite check is needed because clamp lets NaN through.
    const double elapsed = at - started.value_or(at);
    report.seconds = std::isfinite(elapsed) ? std::clamp(elapsed, 0.0, SessionDiagnosticReport::kMaxSeconds) : 0.0;
    report.samples = std::clamp<std::int64_t>(samples, 0, kSampleLimit);
    if (list.size() > SessionDiagnosticReport::kMaxFacts) list.resize(SessionDiagnosticReport::kMaxFacts);
    report.facts = std::move(list);
    report.artifact = artifact;
    return report;
}

}  // namespace morlane
