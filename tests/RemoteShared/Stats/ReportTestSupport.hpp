/*
 * Builds one report with its listed fields filled, as input for the round-trip, equality, logging
 * and fuzz seed tests. The report's field list macro expands to one fill call per field, and the
 * lambda chooses a value from the type inside the field's optional, numbering the fields as it
 * goes.
 */
#pragma once

#include <string>
#include <type_traits>

#include "RemoteShared/Stats/StreamStatsReport.hpp"

namespace morlane::testing {

// A host report with every one of its fields present, each with its own value, nested records
// in valid forms.
inline StreamStatsReport fullReport() {
    StreamStatsReport r;
    r.role = "host";
    int next = 1;
    // A type without a branch here compiles but leaves its field empty, so a new record type needs
    // its own branch. The numbers follow the order of the field list, and inserting a field shifts
    // the values after it.
    auto fill = [&next](auto& field) {
        using T = typename std::remove_reference_t<decltype(field)>::value_type;
        const int n = next++;
        if constexpr (std::is_same_v<T, double>) {
            // A quarter is exact in binary, so the value survives the trip through JSON text.
            field = n + 0.25;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
            field = static_cast<T>(n);
        } else if constexpr (std::is_same_v<T, bool>) {
            field = n % 2 == 0;
        } else if constexpr (std::is_same_v<T, std::string>) {
            field = "text/" + std::to_string(n) + " \u00e9";
        } else if constexpr (std::is_same_v<T, TransportUsage>) {
            TransportUsage u;
            // The random id makes two calls give unequal reports; tests that compare must copy one
            // report.
            u.generation = Uuid::random();
            u.sampledAt = 12.5;
            u.bytesSent = 1000;
            u.receivedKbps = 4.5;
            field = u;
        } else if constexpr (std::is_same_v<T, HostStreamSummary>) {
            HostStreamSummary s;
            s.captureFPS = 30;
            s.macLink = "wired";
            field = s;
        } else if constexpr (std::is_same_v<T, LegibilitySummary>) {
            field = LegibilitySummary{7, 12.5, "terminal", std::nullopt, {{"b", 0.5}, {"a", 0.25}}};
        } else if constexpr (std::is_same_v<T, VideoEncoderEvidence>) {
            VideoEncoderEvidence e;
            e.hardwareReported = false;
            field = e;
        } else if constexpr (std::is_same_v<T, LadderState>) {
            field = LadderState{1, 30, 0.5, std::string("cpu")};
        } else if constexpr (std::is_same_v<T, BusyState>) {
            field = BusyState{BusyState::Level::busy, 30, 1280, "thermal"};
        } else if constexpr (std::is_same_v<T, CaptureRegion>) {
            field = CaptureRegion{2, 0, 0, 800, 600, 1600, 1200};
        }
    };
#define MORLANE_FILL_STATS_FIELD(type, name) fill(r.name);
    MORLANE_STREAM_STATS_REPORT_FIELDS(MORLANE_FILL_STATS_FIELD)
#undef MORLANE_FILL_STATS_FIELD
    return r;
}

}  // namespace morlane::testing
