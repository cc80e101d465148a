/*
 * Checks the messages of the refinement channel and turns them into JSON text and back. One static
 * field table serves both directions, so a key is written in a single place. Decoding stops at the
 * filled struct, so a receiver has to call validate() before it relies on offset, total or body.
 */
#include "RemoteShared/Video/VideoRefinementChunk.hpp"

#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoHex.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

void VideoRefinementChunk::validate() const {
    identity.validate();
    if (version != 1 || !VideoHex::isLowerHex(id, 32) || total < 1 || total > maximumTotal || offset < 0 ||
        offset > total || body.size() > maximumBody) {
        throw RemoteError::invalidMessage();
    }
    // An acknowledgement has no body, and its offset may equal total. For data, the range checks
    // above keep the sum small: with total 10000 and offset 9000, a body of 1000 bytes passes and
    // 1001 throws.
    if (ack) {
        if (!body.empty()) throw RemoteError::invalidMessage();
    } else if (body.empty() || offset + static_cast<std::int64_t>(body.size()) > total) {
        throw RemoteError::invalidMessage();
    }
}

namespace {

const auto& chunkFields() {
    using C = VideoRefinementChunk;
    static const auto table = wire::makeTable<C>(
        wire::field<&C::version>("version"), wire::field<&C::id>("id"), wire::field<&C::identity>("identity"),
        wire::field<&C::total>("total"), wire::field<&C::offset>("offset"), wire::field<&C::body>("body"),
        wire::field<&C::ack>("ack"));
    return table;
}

}  // namespace

Json VideoRefinementChunk::toJson() const { return chunkFields().encode(*this); }

VideoRefinementChunk VideoRefinementChunk::fromJson(const Json& json) {
    return chunkFields().decode(json, "refinementChunk");
}

Bytes VideoRefinementChunk::encode() const { return toBytes(writeJson(toJson())); }

VideoRefinementChunk VideoRefinementChunk::decode(ByteView message) {
    const Json json = parseJson(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    return fromJson(json);
}

}  // namespace morlane
