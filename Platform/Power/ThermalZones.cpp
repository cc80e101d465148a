/*
 * Grades the host's heat from the kernel's thermal zone directories. read() walks the root,
 * gathers a zone's temperature and numbered trip points from small text files, and passes them to
 * classify(), which grades that zone alone; the highest grade over the zones is returned. Nothing
 * is kept between calls, and a zone whose temperature cannot be read drops out.
 */
#include "Platform/Power/ThermalZones.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>

namespace morlane {

std::string_view thermalStateText(HostThermalState state) {
    switch (state) {
        case HostThermalState::nominal: return "nominal";
        case HostThermalState::fair: return "fair";
        case HostThermalState::serious: return "serious";
        case HostThermalState::critical: return "critical";
    }
    return "nominal";
}

namespace {

constexpr long kFairMarginMilliCelsius = 10000;

std::optional<std::string> firstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The whole line has to be a number: "45000" gives 45000, while "45000 mC", an empty line or a
// value too large for long gives nothing.
std::optional<long> number(const std::filesystem::path& path) {
    const auto line = firstLine(path);
    if (!line) return std::nullopt;
    long value = 0;
    const auto* end = line->data() + line->size();
    const auto [ptr, ec] = std::from_chars(line->data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

HostThermalState ThermalZones::classify(long temp, const std::vector<Trip>& trips) {
    auto state = HostThermalState::nominal;
    // Only ever moves upwards, so the order of the trips does not matter. std::max relies on the
    // enumerators being declared from mildest to worst.
    auto raise = [&](HostThermalState s) { state = std::max(state, s); };
    for (const auto& trip : trips) {
        if (trip.milliCelsius <= 0) continue;  // disabled or placeholder trip points
        if (trip.type == "critical" || trip.type == "hot") {
            if (temp >= trip.milliCelsius) raise(HostThermalState::critical);
        } else if (trip.type == "passive") {
            // With a passive trip at 95000, a reading of 95000 is serious, 85000 to 94999 is fair,
            // and 84999 leaves the state as it was.
            if (temp >= trip.milliCelsius) {
                raise(HostThermalState::serious);
            } else if (temp >= trip.milliCelsius - kFairMarginMilliCelsius) {
                raise(HostThermalState::fair);
            }
        } else if (trip.type == "active") {
            if (temp >= trip.milliCelsius) raise(HostThermalState::fair);
        }
    }
    return state;
}

HostThermalState ThermalZones::read() const {
    auto hottest = HostThermalState::nominal;
    std::error_code error;
    std::filesystem::directory_iterator zones(root_, error);
    if (error) return hottest;
    for (const auto& entry : zones) {
        const auto name = entry.path().filename().string();
        if (name.rfind("thermal_zone", 0) != 0) continue;
        // A zone without a mode file is kept, because an empty optional does not equal "disabled".
        if (firstLine(entry.path() / "mode") == "disabled") continue;
        const auto temp = number(entry.path() / "temp");
        if (!temp) continue;
        std::vector<Trip> trips;
        for (int i = 0;; ++i) {
            const auto prefix = "trip_point_" + std::to_string(i);
            const auto type = firstLine(entry.path() / (prefix + "_type"));
            // Trips are numbered from 0 without a known count, so the first missing type file ends
            // the list. A missing limit drops just that trip.
            if (!type) break;
            const auto limit = number(entry.path() / (prefix + "_temp"));
            if (limit) trips.push_back(Trip{*type, *limit});
        }
        hottest = std::max(hottest, classify(*temp, trips));
    }
    return hottest;
}

}  // namespace morlane
