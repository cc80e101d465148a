#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "RemoteShared/Pairing/RemoteError.hpp"

// Small predicates shared by the validators of the wire records.
namespace morlane::wire {

// Exactly 32 UTF-8 bytes, each "0" to "9" or "a" to "f".
inline bool isIdentifier(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Finite and within [low, high]; a negative zero counts as zero.
inline bool finiteIn(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

inline void require(bool condition) {
    if (!condition) throw RemoteError::invalidMessage();
}

}  // namespace morlane::wire
