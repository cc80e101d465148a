#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

// Small predicates shared by the validators of the wire records.
namespace morlane::wire {

// Exactly 32 UTF-8 bytes, each "0" to "9" or "a" to "f".
inline bool isIdentifier(std::string_view text) { return hexText::isLowercase(text, 32); }

// Finite and within [low, high]; a negative zero counts as zero.
inline bool finiteIn(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

// A rectangle of the host's screen space in points: finite, its origin at -20000 or beyond,
// each side more than 0 and at most 20000.
inline bool isScreenRect(double x, double y, double width, double height) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) && x >= -20000 &&
           y >= -20000 && width > 0 && width <= 20000 && height > 0 && height <= 20000;
}

// A frame size in pixels: each side from 1 to 16384.
inline bool isPixelSize(std::int64_t width, std::int64_t height) {
    return width >= 1 && width <= 16384 && height >= 1 && height <= 16384;
}

inline void require(bool condition) {
    if (!condition) throw RemoteError::invalidMessage();
}

}  // namespace morlane::wire
