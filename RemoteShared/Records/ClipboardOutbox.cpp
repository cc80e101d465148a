/*
 * Hands out a transfer's frames in batches and advances position past each one, so no frame is
 * released twice. An empty result can mean finished or held back; comparing position with
 * frames.size() tells which.
 */
#include "RemoteShared/Records/ClipboardOutbox.hpp"

#include <algorithm>

namespace morlane {

std::vector<ClipboardFrame> ClipboardOutbox::release(std::optional<std::uint64_t> bufferedAmount,
                                                     std::int64_t limit) {
    if (position >= frames.size() || limit < 1 || !bufferedAmount || *bufferedAmount >= bufferedLimit) {
        return {};
    }
    const std::size_t end = std::min(frames.size(), position + static_cast<std::size_t>(limit));
    std::vector<ClipboardFrame> out(frames.begin() + static_cast<std::ptrdiff_t>(position),
                                    frames.begin() + static_cast<std::ptrdiff_t>(end));
    position = end;
    return out;
}

}  // namespace morlane
