#include "RemoteShared/Records/TransportByteSplit.hpp"

namespace morlane::TransportByteSplit {

std::uint64_t growth(const Counters& from, const Counters& to) {
    std::uint64_t total = 0;
    for (const auto& [key, newer] : to) {
        auto older = from.find(key);
        if (older == from.end() || newer < older->second) continue;
        total += newer - older->second;  // wraps only beyond 2^64 bytes, which counters never reach
    }
    return total;
}

}  // namespace morlane::TransportByteSplit
