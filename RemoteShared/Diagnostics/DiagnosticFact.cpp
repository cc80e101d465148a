/*
 * Gives each metric and source its text and title, and converts facts to and from JSON. The metric
 * enum, its wire words in the header and the titles here are parallel lists in one order, so
 * adding, removing or moving a metric means changing all three and the count together. A misplaced
 * entry of the same type still compiles and would label a value wrongly.
 */
#include "RemoteShared/Diagnostics/DiagnosticFact.hpp"

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

// Title of every metric, in declaration order.
constexpr std::array<const char*, DiagnosticFact::kMetricCount> kTitles = {
    "Authenticated replies",
    "Unanswered probes",
    "App round trip (includes queueing) ms",
    "Current capture healthy",
    "Current control available (no events posted by test)",
    "Current picture geometry available",
    "Mac public screen-recording preflight",
    "Mac public event-posting preflight",
    "Mac cached Accessibility snapshot",
    "Selected direct media route",
    "Selected relay media route",
    "Video RTP only kbps",
    "Video RTP only GB/hour estimate",
    "Observed intervals of peer transport payload sent bytes",
    "Observed intervals of peer transport payload received bytes",
    "Recent peer transport GB/hour estimate",
    "Continuous sampled intervals (excludes first/last unsampled bytes)",
    "Phone public thermal state (0–3)",
    "Phone Low Power Mode",
    "Mac public thermal state (0–3)",
    "Mac Low Power Mode",
    "Encoded frames not arriving, measured window %",
    "Selected-pair network RTT ms",
    "Fresh RTT standard deviation ms",
    "Mean packet send delay ms (not total sender queue)",
    "Mean decode ms",
    "Mean encode ms",
    "Host input posting p95 ms",
    "Pre-encode waiting p95 ms",
    "Wi-Fi burst interference may contribute",
    "AWDL causation",
    "Carrier/provider billable bytes",
    "One-off file channel bytes, both directions",
    "Other guest peer total (not counted by this peer)",
    "Measured energy joules",
    "Calibrated physical glass-to-glass ms",
    "Video + audio RTP bytes, both directions",
    "Other transport bytes (control, pointer, RTCP, DTLS/SCTP/ICE)",
    "Measured average peer transport GB/hour",
    "Last preset estimate GB/hour, still screen (repair not included)",
    "Last preset estimate GB/hour, sustained motion (repair not included)",
    "Measured average video + audio RTP GB/hour",
};

}  // namespace

// Casts the indexes 0 to 41 to metrics, from authenticatedEchoes to mediaAverageGBPerHour. This
// relies on the enumerators having no explicit values or gaps and on kMetricCount matching their
// number.
const std::array<DiagnosticFact::Metric, DiagnosticFact::kMetricCount>& DiagnosticFact::allMetrics() {
    // A local static is initialised once, even with concurrent first calls, and lives on, so the
    // returned reference stays usable.
    static const auto all = [] {
        std::array<Metric, kMetricCount> metrics{};
        for (std::size_t i = 0; i < kMetricCount; ++i) metrics[i] = static_cast<Metric>(i);
        return metrics;
    }();
    return all;
}

// Qualified because the members named rawValue hide the namespace function.
const char* DiagnosticFact::rawValue(Metric metric) { return morlane::rawValue(metric).data(); }

// Indexes without a range check, so the metric must be a declared one. Titles are for display; the
// JSON carries the wire words instead, so a title can be reworded without affecting decoding.
const char* DiagnosticFact::title(Metric metric) { return kTitles[static_cast<std::size_t>(metric)]; }

std::optional<DiagnosticFact::Metric> DiagnosticFact::metricFromRaw(std::string_view raw) {
    return fromRaw<Metric>(raw);
}

const char* DiagnosticFact::rawValue(Source source) { return morlane::rawValue(source).data(); }

std::optional<DiagnosticFact::Source> DiagnosticFact::sourceFromRaw(std::string_view raw) {
    return fromRaw<Source>(raw);
}

namespace {

// One table serves both directions. Renaming a key here would stop reports written with the old
// key from decoding.
const auto& factFields() {
    static const auto table = wire::makeTable<DiagnosticFact>(wire::field<&DiagnosticFact::metric>("metric"),
                                                               wire::field<&DiagnosticFact::source>("source"),
                                                               wire::field<&DiagnosticFact::value>("value"));
    return table;
}

}  // namespace

Json DiagnosticFact::toJson() const { return factFields().encode(*this); }

// Adds no check that the source and the value agree; that belongs to the report's validation.
DiagnosticFact DiagnosticFact::fromJson(const Json& json, const std::string& path) {
    return factFields().decode(json, path);
}

}  // namespace morlane
