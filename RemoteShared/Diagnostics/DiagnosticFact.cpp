#include "RemoteShared/Diagnostics/DiagnosticFact.hpp"

namespace morlane {

namespace {

struct MetricText {
    const char* raw;
    const char* title;
};

// Raw value and title of every metric, in declaration order.
constexpr std::array<MetricText, DiagnosticFact::kMetricCount> kMetrics = {{
    {"authenticatedEchoes", "Authenticated replies"},
    {"unansweredEchoes", "Unanswered probes"},
    {"applicationRoundTripMs", "App round trip (includes queueing) ms"},
    {"captureHealthy", "Current capture healthy"},
    {"controlAvailable", "Current control available (no events posted by test)"},
    {"geometryAvailable", "Current picture geometry available"},
    {"hostScreenRecording", "Mac public screen-recording preflight"},
    {"hostPostEvents", "Mac public event-posting preflight"},
    {"hostAccessibility", "Mac cached Accessibility snapshot"},
    {"routeDirect", "Selected direct media route"},
    {"routeRelay", "Selected relay media route"},
    {"videoKbps", "Video RTP only kbps"},
    {"videoGBPerHour", "Video RTP only GB/hour estimate"},
    {"transportSentBytes", "Observed intervals of peer transport payload sent bytes"},
    {"transportReceivedBytes", "Observed intervals of peer transport payload received bytes"},
    {"transportGBPerHour", "Recent peer transport GB/hour estimate"},
    {"transportIntervalsComplete", "Continuous sampled intervals (excludes first/last unsampled bytes)"},
    {"phoneThermal", "Phone public thermal state (0–3)"},
    {"phoneLowPower", "Phone Low Power Mode"},
    {"hostThermal", "Mac public thermal state (0–3)"},
    {"hostLowPower", "Mac Low Power Mode"},
    {"missedFramePercent", "Encoded frames not arriving, measured window %"},
    {"networkRoundTripMs", "Selected-pair network RTT ms"},
    {"roundTripSpreadMs", "Fresh RTT standard deviation ms"},
    {"hostPacerMeanMs", "Mean packet send delay ms (not total sender queue)"},
    {"decodeMeanMs", "Mean decode ms"},
    {"hostEncodeMeanMs", "Mean encode ms"},
    {"inputPostingP95Ms", "Host input posting p95 ms"},
    {"preEncodeWaitP95Ms", "Pre-encode waiting p95 ms"},
    {"wifiBurstPossible", "Wi-Fi burst interference may contribute"},
    {"awdlCause", "AWDL causation"},
    {"billableBytes", "Carrier/provider billable bytes"},
    {"oneOffFileBytes", "One-off file channel bytes, both directions"},
    {"guestBytes", "Other guest peer total (not counted by this peer)"},
    {"energyJoules", "Measured energy joules"},
    {"physicalGlassMs", "Calibrated physical glass-to-glass ms"},
    {"mediaRTPBytes", "Video + audio RTP bytes, both directions"},
    {"otherTransportBytes", "Other transport bytes (control, pointer, RTCP, DTLS/SCTP/ICE)"},
    {"transportAverageGBPerHour", "Measured average peer transport GB/hour"},
    {"estimateLowGBPerHour", "Last preset estimate GB/hour, still screen (repair not included)"},
    {"estimateHighGBPerHour", "Last preset estimate GB/hour, sustained motion (repair not included)"},
    {"mediaAverageGBPerHour", "Measured average video + audio RTP GB/hour"},
}};

constexpr std::array<const char*, 3> kSources = {"observed", "inferred", "unknown"};

}  // namespace

const std::array<DiagnosticFact::Metric, DiagnosticFact::kMetricCount>& DiagnosticFact::allMetrics() {
    static const auto all = [] {
        std::array<Metric, kMetricCount> metrics{};
        for (std::size_t i = 0; i < kMetricCount; ++i) metrics[i] = static_cast<Metric>(i);
        return metrics;
    }();
    return all;
}

const char* DiagnosticFact::rawValue(Metric metric) {
    return kMetrics[static_cast<std::size_t>(metric)].raw;
}

const char* DiagnosticFact::title(Metric metric) {
    return kMetrics[static_cast<std::size_t>(metric)].title;
}

std::optional<DiagnosticFact::Metric> DiagnosticFact::metricFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kMetrics.size(); ++i) {
        if (raw == kMetrics[i].raw) return static_cast<Metric>(i);
    }
    return std::nullopt;
}

const char* DiagnosticFact::rawValue(Source source) {
    return kSources[static_cast<std::size_t>(source)];
}

std::optional<DiagnosticFact::Source> DiagnosticFact::sourceFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kSources.size(); ++i) {
        if (raw == kSources[i]) return static_cast<Source>(i);
    }
    return std::nullopt;
}

Json DiagnosticFact::toJson() const {
    Json json = Json::object();
    json["metric"] = rawValue(metric);
    json["source"] = rawValue(source);
    if (value) json["value"] = *value;
    return json;
}

DiagnosticFact DiagnosticFact::fromJson(const Json& json, const std::string& path) {
    const JsonObject object(json, path);
    DiagnosticFact fact;
    const auto metricText = object.get<std::string>("metric");
    const auto metricValue = metricFromRaw(metricText);
    if (!metricValue) throw JsonDecodeError(path + ".metric: unknown metric");
    const auto sourceText = object.get<std::string>("source");
    const auto sourceValue = sourceFromRaw(sourceText);
    if (!sourceValue) throw JsonDecodeError(path + ".source: unknown source");
    fact.metric = *metricValue;
    fact.source = *sourceValue;
    fact.value = object.optional<double>("value");
    return fact;
}

}  // namespace morlane
