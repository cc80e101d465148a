#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Wire/EnumWords.hpp"

namespace morlane {

// One numeric fact of a session diagnostic report, with how it was obtained.
struct DiagnosticFact {
    // Declaration order is the catalogue order (the order of iteration).
    enum class Metric {
        authenticatedEchoes,
        unansweredEchoes,
        applicationRoundTripMs,
        captureHealthy,
        controlAvailable,
        geometryAvailable,
        hostScreenRecording,
        hostPostEvents,
        hostAccessibility,
        routeDirect,
        routeRelay,
        videoKbps,
        videoGBPerHour,
        transportSentBytes,
        transportReceivedBytes,
        transportGBPerHour,
        transportIntervalsComplete,
        phoneThermal,
        phoneLowPower,
        hostThermal,
        hostLowPower,
        missedFramePercent,
        networkRoundTripMs,
        roundTripSpreadMs,
        hostPacerMeanMs,
        decodeMeanMs,
        hostEncodeMeanMs,
        inputPostingP95Ms,
        preEncodeWaitP95Ms,
        wifiBurstPossible,
        awdlCause,
        billableBytes,
        oneOffFileBytes,
        guestBytes,
        energyJoules,
        physicalGlassMs,
        mediaRTPBytes,
        otherTransportBytes,
        transportAverageGBPerHour,
        estimateLowGBPerHour,
        estimateHighGBPerHour,
        mediaAverageGBPerHour,
    };
    static constexpr std::size_t kMetricCount = 42;

    enum class Source {
        observed,  // measured directly
        inferred,  // computed from observed values; a suggestion
        unknown,   // no value; never means zero
    };

    Metric metric = Metric::authenticatedEchoes;
    Source source = Source::unknown;
    // Absent when not known. A present value is finite and not negative; an absent value
    // requires the source `unknown` (checked by the report's validate()).
    std::optional<double> value;

    bool operator==(const DiagnosticFact&) const = default;

    static const std::array<Metric, kMetricCount>& allMetrics();
    static const char* rawValue(Metric metric);
    static const char* title(Metric metric);
    static std::optional<Metric> metricFromRaw(std::string_view raw);

    static const char* rawValue(Source source);
    static std::optional<Source> sourceFromRaw(std::string_view raw);

    // The object {"metric", "source", "value"}; "value" omitted when absent.
    Json toJson() const;
    // Throws JsonDecodeError for a malformed object or an unknown metric or source text.
    static DiagnosticFact fromJson(const Json& json, const std::string& path = "fact");
};

template <>
struct EnumWords<DiagnosticFact::Metric> {
    static constexpr std::array<std::string_view, DiagnosticFact::kMetricCount> words{
        "authenticatedEchoes",
        "unansweredEchoes",
        "applicationRoundTripMs",
        "captureHealthy",
        "controlAvailable",
        "geometryAvailable",
        "hostScreenRecording",
        "hostPostEvents",
        "hostAccessibility",
        "routeDirect",
        "routeRelay",
        "videoKbps",
        "videoGBPerHour",
        "transportSentBytes",
        "transportReceivedBytes",
        "transportGBPerHour",
        "transportIntervalsComplete",
        "phoneThermal",
        "phoneLowPower",
        "hostThermal",
        "hostLowPower",
        "missedFramePercent",
        "networkRoundTripMs",
        "roundTripSpreadMs",
        "hostPacerMeanMs",
        "decodeMeanMs",
        "hostEncodeMeanMs",
        "inputPostingP95Ms",
        "preEncodeWaitP95Ms",
        "wifiBurstPossible",
        "awdlCause",
        "billableBytes",
        "oneOffFileBytes",
        "guestBytes",
        "energyJoules",
        "physicalGlassMs",
        "mediaRTPBytes",
        "otherTransportBytes",
        "transportAverageGBPerHour",
        "estimateLowGBPerHour",
        "estimateHighGBPerHour",
        "mediaAverageGBPerHour",
    };
};

template <>
struct EnumWords<DiagnosticFact::Source> {
    static constexpr std::array<std::string_view, 3> words{"observed", "inferred", "unknown"};
};

}  // namespace morlane
