#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace morlane {

// Arithmetic over per-entry cumulative byte counters.
namespace TransportByteSplit {

using Counters = std::map<std::string, std::uint64_t>;

// The sum, over every key of `to` also present in `from` whose count did not go down, of the
// growth. New keys, vanished keys and counters that went down add nothing. Never fails.
std::uint64_t growth(const Counters& from, const Counters& to);

}  // namespace TransportByteSplit

}  // namespace morlane
