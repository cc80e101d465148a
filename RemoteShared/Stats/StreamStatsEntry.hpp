#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Foundation/Json.hpp"

namespace webrtc {
class RTCStats;
class RTCStatsReport;
}  // namespace webrtc

namespace morlane {

// One WebRTC statistics object as a plain value: identifier, type, members and time.
// Members hold numbers (every integer and real member), booleans, texts, or other values
// (sequences and maps) kept as JSON. A boolean also reads as the number 0 or 1 and a number
// as a boolean, as number objects do on other platforms.
struct StreamStatsEntry {
    using Value = std::variant<double, bool, std::string, Json>;

    std::string id;
    std::string type;
    std::map<std::string, Value, std::less<>> values;
    double timestamp = 0;  // seconds

    // The text under `key`; absent when missing or not a text.
    std::optional<std::string> string(std::string_view key) const;
    // The number under `key` (a boolean as 0 or 1); absent when missing or anything else.
    // Text is never parsed.
    std::optional<double> number(std::string_view key) const;
    // The boolean under `key` (a number as non-zero); absent when missing or anything else.
    std::optional<bool> boolean(std::string_view key) const;

    // One entry per object of WebRTC's report, in the report's order. Members that are not
    // defined are left out.
    static std::vector<StreamStatsEntry> fromReport(const webrtc::RTCStatsReport& report);
    static StreamStatsEntry fromStats(const webrtc::RTCStats& stats);
};

}  // namespace morlane
