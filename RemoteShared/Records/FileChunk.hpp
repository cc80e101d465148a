#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"

namespace morlane {

// One binary message of the "file" data channel: "LMF1", the 16 identifier bytes, the
// payload's file offset (unsigned 64-bit big-endian), then 1 to 65508 payload bytes.
struct FileChunk {
    static constexpr std::array<std::uint8_t, 4> magic{'L', 'M', 'F', '1'};
    static constexpr std::size_t headerBytes = 28;
    static constexpr std::size_t maxChunkBytes = 65536;
    static constexpr std::size_t maxPayloadBytes = maxChunkBytes - headerBytes;

    struct Decoded {
        std::string transfer;
        std::int64_t offset = 0;
        Bytes payload;
        bool operator==(const Decoded&) const = default;
    };

    // Nothing when the identifier is malformed, the offset negative or the payload empty or
    // longer than 65508 bytes.
    static std::optional<Bytes> encode(std::string_view transfer, std::int64_t offset,
                                       ByteView payload);
    // Nothing unless 29 to 65536 bytes, the magic, and an offset of at most 1 GiB.
    static std::optional<Decoded> decode(ByteView message);
};

}  // namespace morlane
