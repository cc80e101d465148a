/*
 * Turns WebRTC's typed statistics objects into plain entries that can be read by key without
 * WebRTC's types. fromReport() walks the report, fromStats() copies one object's header and
 * defined members, and convert() picks the stored form from the member's runtime type. The readers
 * then look up a key and accept only the stored forms they can express, giving an absent value
 * otherwise.
 */
#include "RemoteShared/Stats/StreamStatsEntry.hpp"

#include <api/stats/rtc_stats.h>
#include <api/stats/rtc_stats_report.h>

namespace morlane {

namespace {

// T must be the exact type that member.type() reports; the switch in convert() pairs the two, so a
// new case has to keep them in step.
template <class T>
const T& valueOf(const webrtc::RTCStatsMemberInterface& member) {
    return *member.cast_to<webrtc::RTCStatsMember<T>>();
}

template <class T>
Json sequence(const webrtc::RTCStatsMemberInterface& member) {
    Json out = Json::array();
    // The cast matters for bool: std::vector<bool> yields proxy objects, which become real
    // booleans before they reach the JSON array.
    for (const auto& element : valueOf<std::vector<T>>(member)) out.push_back(static_cast<T>(element));
    return out;
}

template <class T>
Json mapping(const webrtc::RTCStatsMemberInterface& member) {
    Json out = Json::object();
    for (const auto& [key, value] : valueOf<std::map<std::string, T>>(member)) out[key] = value;
    return out;
}

// Single integers are widened to double, which is exact up to 2^53; a larger 64-bit count can lose
// its lowest bits. Integers inside sequences and maps keep their own type.
std::optional<StreamStatsEntry::Value> convert(const webrtc::RTCStatsMemberInterface& member) {
    using M = webrtc::RTCStatsMemberInterface;
    switch (member.type()) {
        case M::kBool: return StreamStatsEntry::Value(valueOf<bool>(member));
        case M::kInt32: return StreamStatsEntry::Value(static_cast<double>(valueOf<std::int32_t>(member)));
        case M::kUint32: return StreamStatsEntry::Value(static_cast<double>(valueOf<std::uint32_t>(member)));
        case M::kInt64: return StreamStatsEntry::Value(static_cast<double>(valueOf<std::int64_t>(member)));
        case M::kUint64: return StreamStatsEntry::Value(static_cast<double>(valueOf<std::uint64_t>(member)));
        case M::kDouble: return StreamStatsEntry::Value(valueOf<double>(member));
        case M::kString: return StreamStatsEntry::Value(valueOf<std::string>(member));
        case M::kSequenceBool: return StreamStatsEntry::Value(sequence<bool>(member));
        case M::kSequenceInt32: return StreamStatsEntry::Value(sequence<std::int32_t>(member));
        case M::kSequenceUint32: return StreamStatsEntry::Value(sequence<std::uint32_t>(member));
        case M::kSequenceInt64: return StreamStatsEntry::Value(sequence<std::int64_t>(member));
        case M::kSequenceUint64: return StreamStatsEntry::Value(sequence<std::uint64_t>(member));
        case M::kSequenceDouble: return StreamStatsEntry::Value(sequence<double>(member));
        case M::kSequenceString: return StreamStatsEntry::Value(sequence<std::string>(member));
        case M::kMapStringUint64: return StreamStatsEntry::Value(mapping<std::uint64_t>(member));
        case M::kMapStringDouble: return StreamStatsEntry::Value(mapping<double>(member));
    }
    // A member type without a case above gives no value, and fromStats() then leaves that member
    // out.
    return std::nullopt;
}

}  // namespace

std::optional<std::string> StreamStatsEntry::string(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    return std::nullopt;
}

// A stored true reads as 1.0, while a stored text "12" gives an absent value.
std::optional<double> StreamStatsEntry::number(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (const auto* n = std::get_if<double>(&it->second)) return *n;
    if (const auto* b = std::get_if<bool>(&it->second)) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<bool> StreamStatsEntry::boolean(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&it->second)) return *b;
    // Both 0.5 and NaN read as true, because only a value equal to zero is false.
    if (const auto* n = std::get_if<double>(&it->second)) return *n != 0;
    return std::nullopt;
}

StreamStatsEntry StreamStatsEntry::fromStats(const webrtc::RTCStats& stats) {
    StreamStatsEntry entry;
    entry.id = stats.id();
    entry.type = stats.type();
    // Microseconds become seconds: 2,500,000 gives 2.5.
    entry.timestamp = static_cast<double>(stats.timestamp_us()) / 1'000'000.0;
    for (const auto* member : stats.Members()) {
        if (member == nullptr || !member->is_defined()) continue;
        if (auto value = convert(*member)) entry.values.emplace(member->name(), std::move(*value));
    }
    return entry;
}

std::vector<StreamStatsEntry> StreamStatsEntry::fromReport(const webrtc::RTCStatsReport& report) {
    std::vector<StreamStatsEntry> entries;
    entries.reserve(report.size());
    for (const auto& stats : report) entries.push_back(fromStats(stats));
    return entries;
}

}  // namespace morlane
