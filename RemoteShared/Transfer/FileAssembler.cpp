/*
 * Follows one incoming file chunk by chunk: chunks must arrive in order, and each accepted one is
 * hashed and counted. The verdict needs both the last byte and the sender's digest, which may come
 * in either order, so both entry points can lead to settle(). Once finished_ is set, further input
 * is rejected.
 */
#include "RemoteShared/Transfer/FileAssembler.hpp"

namespace morlane {

namespace {
bool isLowercaseHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
}  // namespace

FileAssembler::Outcome FileAssembler::accept(const FileChunk::Decoded& chunk) {
    if (finished_) return {Kind::rejected};
    const auto length = static_cast<std::int64_t>(chunk.payload.size());
    // Comparing with the remainder avoids overflow in a sum: with 10 bytes expected and 8
    // received, a 3-byte chunk exceeds 2.
    if (chunk.transfer != transfer_ || chunk.offset != receivedBytes_ || length > expectedBytes_ - receivedBytes_) {
        finished_ = true;
        return {Kind::rejected};
    }
    hasher_.update(chunk.payload);
    receivedBytes_ += length;
    if (receivedBytes_ == expectedBytes_) return settle();
    return {Kind::moreExpected, receivedBytes_};
}

FileAssembler::Outcome FileAssembler::receiveDigest(const std::string& digest) {
    if (!finished_ && !digest_ && isLowercaseHexDigest(digest)) {
        digest_ = digest;
        if (receivedBytes_ == expectedBytes_) return settle();
        return {Kind::moreExpected, receivedBytes_};
    }
    finished_ = true;
    return {Kind::rejected};
}

FileAssembler::Outcome FileAssembler::settle() {
    if (!digest_) return {Kind::awaitingDigest};
    finished_ = true;
    return {hexEncode(hasher_.finish()) == *digest_ ? Kind::verified : Kind::rejected};
}

}  // namespace morlane
