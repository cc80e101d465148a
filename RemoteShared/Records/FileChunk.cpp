/*
 * Packs and unpacks pieces of a file as a fixed header followed by the raw payload. Both
 * directions rely on the same layout, with the magic at byte 0, the identifier at 4, the offset at
 * 20 and the payload from 28, so a change to one has to be made in the other.
 */
#include "RemoteShared/Records/FileChunk.hpp"

#include <algorithm>

#include "RemoteShared/Records/FileFrame.hpp"

namespace morlane {

std::optional<Bytes> FileChunk::encode(std::string_view transfer, std::int64_t offset,
                                       ByteView payload) {
    const auto id = FileTransferID::bytes(transfer);
    if (!id) return std::nullopt;
    if (offset < 0 || payload.empty() || payload.size() > maxPayloadBytes) return std::nullopt;
    Bytes chunk;
    chunk.reserve(headerBytes + payload.size());
    chunk.insert(chunk.end(), magic.begin(), magic.end());
    chunk.insert(chunk.end(), id->begin(), id->end());
    const auto value = static_cast<std::uint64_t>(offset);
    // The most significant byte goes first: offset 258 ends in the bytes 1 and 2.
    for (int shift = 56; shift >= 0; shift -= 8) {
        chunk.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    return chunk;
}

std::optional<FileChunk::Decoded> FileChunk::decode(ByteView message) {
    if (message.size() <= headerBytes || message.size() > maxChunkBytes) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), message.begin())) return std::nullopt;
    std::uint64_t offset = 0;
    for (std::size_t i = 20; i < 28; ++i) offset = (offset << 8) | message[i];
    // Compared while still unsigned, so a value with the top bit set is refused instead of turning
    // negative in the cast below.
    if (offset > static_cast<std::uint64_t>(FileFrame::maxFileBytes)) return std::nullopt;
    Decoded decoded;
    decoded.transfer = FileTransferID::string(message.subspan(4, 16));
    decoded.offset = static_cast<std::int64_t>(offset);
    decoded.payload.assign(message.begin() + headerBytes, message.end());
    return decoded;
}

}  // namespace morlane
