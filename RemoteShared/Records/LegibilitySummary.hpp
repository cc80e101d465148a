#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"

namespace morlane {

// One legibility reading, carried in statistics reports under "legibility".
struct LegibilitySummary {
    std::int64_t seed = 0;
    double ageMs = 0;
    std::string surface;
    std::optional<double> zoom;
    std::map<std::string, double> cer;

    Json toJson() const;
    static LegibilitySummary fromJson(const Json& json);  // throws JsonDecodeError

    // Floating-point fields compare by value (a NaN equals nothing).
    bool operator==(const LegibilitySummary&) const = default;
};

}  // namespace morlane
