/*
 * Answers the flow-control questions from atomic settings and passes each accepted message
 * straight to the receiver, on the sender's own thread.
 */
#include "FakeFileChannelLink.hpp"

#include "RemoteShared/Records/FileChunk.hpp"

namespace morlane::testing {

std::optional<std::uint64_t> FakeFileChannelLink::fileBufferedAmount() {
    if (!open.load()) return std::nullopt;
    return buffered.load();
}

bool FakeFileChannelLink::sendFile(ByteView message) {
    if (!open.load() || !sendSucceeds.load() || message.size() > FileChunk::maxChunkBytes) return false;
    std::function<void(Bytes)> receiver;
    {
        std::lock_guard lock(mutex_);
        sent_.push_back(message.size() - FileChunk::headerBytes);
        receiver = receiver_;
    }
    // Called on a copy after the lock is released, so a receiver may itself call sendFile() or
    // setReceiver() without deadlocking on the mutex.
    if (receiver) receiver(Bytes(message.begin(), message.end()));
    return true;
}

void FakeFileChannelLink::setReceiver(std::function<void(Bytes)> receiver) {
    std::lock_guard lock(mutex_);
    receiver_ = std::move(receiver);
}

std::vector<std::size_t> FakeFileChannelLink::sentPayloads() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

}  // namespace morlane::testing
