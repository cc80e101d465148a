#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "Foundation/Bytes.hpp"

namespace morlane {

// The 4-byte big-endian payload length before every payload on the LAN signalling stream.
namespace LocalSignalFraming {
inline constexpr std::uint32_t maxPayloadLength = 262144;
inline constexpr std::size_t headerSize = 4;

// Throws RemoteError::invalidMessage unless 1 <= length <= 262144.
std::array<std::uint8_t, headerSize> header(std::int64_t length);
// The payload behind its header: one frame of the stream. Throws like header().
Bytes frame(std::string_view payload);
// Throws RemoteError::invalidMessage unless the input is 4 bytes holding 1...262144.
std::uint32_t length(ByteView header);
}  // namespace LocalSignalFraming

}  // namespace morlane
