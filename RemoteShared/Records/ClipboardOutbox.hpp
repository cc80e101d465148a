#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "RemoteShared/Records/ClipboardFrame.hpp"

namespace morlane {

// The outgoing frames of one clipboard transfer, handed out as the control channel drains.
struct ClipboardOutbox {
    static constexpr std::uint64_t bufferedLimit = 16384;

    std::vector<ClipboardFrame> frames;
    std::size_t position = 0;

    // The next frames, at most `limit`, while the channel holds less than 16384 buffered bytes;
    // none when the buffered amount is unknown.
    std::vector<ClipboardFrame> release(std::optional<std::uint64_t> bufferedAmount, std::int64_t limit);

    bool operator==(const ClipboardOutbox&) const = default;
};

}  // namespace morlane
