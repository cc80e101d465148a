/*
 * Writes and reads the length header that separates payloads on the stream. frame() builds its
 * prefix with header(), and length() is the inverse for the receiver; both enforce the same range,
 * so empty payloads are never framed or accepted.
 */
#include "RemoteShared/Pairing/LocalSignalFraming.hpp"

#include <algorithm>

#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

std::array<std::uint8_t, LocalSignalFraming::headerSize> LocalSignalFraming::header(std::int64_t length) {
    // Checked on the signed 64-bit value, before the narrowing cast could wrap a large length into
    // range.
    if (length < 1 || length > maxPayloadLength) throw RemoteError::invalidMessage();
    const auto value = static_cast<std::uint32_t>(length);
    // The first byte is 0 because the maximum, 262144, encodes as 0, 4, 0, 0.
    return {0, static_cast<std::uint8_t>((value >> 16) & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF),
            static_cast<std::uint8_t>(value & 0xFF)};
}

Bytes LocalSignalFraming::frame(std::string_view payload) {
    const auto head = header(static_cast<std::int64_t>(payload.size()));
    Bytes out(headerSize + payload.size());
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + headerSize);
    return out;
}

std::uint32_t LocalSignalFraming::length(ByteView header) {
    if (header.size() != headerSize) throw RemoteError::invalidMessage();
    const std::uint32_t value = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (value < 1 || value > maxPayloadLength) throw RemoteError::invalidMessage();
    return value;
}

}  // namespace morlane
