/*
 * Reads fixed-width and Exp-Golomb fields through one shared cursor, so callers must ask for
 * fields in bitstream order.
 */
#include "RemoteShared/Video/HEVC444Bits.hpp"

namespace morlane {

std::optional<std::uint64_t> HEVC444Bits::read(int count) {
    if (count < 0 || count > 64) return std::nullopt;
    if (static_cast<std::size_t>(count) > bytes.size() * 8 - position) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t bit = position + static_cast<std::size_t>(i);
        value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    position += static_cast<std::size_t>(count);
    return value;
}

std::optional<std::uint64_t> HEVC444Bits::ue() {
    const std::size_t total = bytes.size() * 8;
    if (position >= total) return std::nullopt;
    int zeros = 0;
    for (;;) {
        if (position >= total) return std::nullopt;
        const int bit = (bytes[position / 8] >> (7 - position % 8)) & 1;
        ++position;
        if (bit == 1) break;
        ++zeros;
        if (zeros > 16) return std::nullopt;
    }
    // Unlike a failed read(), a failure here leaves position past the zeros already consumed.
    const auto rest = read(zeros);
    if (!rest) return std::nullopt;
    // Two leading zeros and the suffix 01 (bits 00101) give (4 - 1) + 1 = 4.
    return ((std::uint64_t{1} << zeros) - 1) + *rest;
}

}  // namespace morlane
