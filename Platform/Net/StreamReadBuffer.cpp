/*
 * Completes the waiting read, with full reads going before the end of the stream: if 10 bytes
 * remain and each read wants 8, the first gets 8 without the end, the second gets 2 with it.
 */
#include "Platform/Net/StreamReadBuffer.hpp"

namespace morlane {

void StreamReadBuffer::serve() {
    if (!read_) return;
    const std::size_t count = read_->first;
    if (inbound_.size() >= count) {
        Bytes bytes(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
        inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
        // Moved out and cleared before the call, so that a new read set by the handler is not
        // wiped afterwards.
        auto done = std::move(read_->second);
        read_.reset();
        done(std::move(bytes), false, false);
    } else if (ended_ || failed_) {
        Bytes bytes = std::move(inbound_);
        inbound_.clear();
        auto done = std::move(read_->second);
        read_.reset();
        done(std::move(bytes), ended_, failed_);
    }
}

}  // namespace morlane
