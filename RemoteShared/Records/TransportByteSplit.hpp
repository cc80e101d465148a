#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "RemoteShared/Stats/StreamStatsEntry.hpp"

namespace morlane {

// Arithmetic over per-entry cumulative byte counters.
namespace TransportByteSplit {

using Counters = std::map<std::string, std::uint64_t>;

// RTP bytes (payload plus headers) per "inbound-rtp" and "outbound-rtp" entry, keyed by the
// entry's id. Absent as a whole when any such entry lacks its byte count or adds up to a
// value that is not a whole count below 2^53.
std::optional<Counters> media(std::span<const StreamStatsEntry> entries);

// Bytes sent plus received per "data-channel" entry with the given label, keyed by id; absent
// as a whole when any such entry lacks either count or adds up to no valid count.
std::optional<Counters> files(std::span<const StreamStatsEntry> entries, std::string_view label);

// The sum, over every key of `to` also present in `from` whose count did not go down, of the
// growth. New keys, vanished keys and counters that went down add nothing. Never fails.
std::uint64_t growth(const Counters& from, const Counters& to);

}  // namespace TransportByteSplit

}  // namespace morlane
