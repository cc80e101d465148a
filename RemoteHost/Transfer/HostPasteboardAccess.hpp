#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "RemoteShared/Records/ClipboardFrame.hpp"

namespace morlane {

// A read of the desktop clipboard: the text, or why it is refused.
using HostPasteboardRead = std::variant<ClipboardPayload, ClipboardStatus>;

// The desktop clipboard as clipboard sync and file transfer use it. Implementations have no
// thread of their own to honour: the services call them only on their serial queues.
class HostPasteboardAccess {
public:
    virtual ~HostPasteboardAccess() = default;
    // Rises whenever any application changes the clipboard.
    virtual std::int64_t changeCount() = 0;
    // The text on the clipboard (at most `limit` UTF-8 bytes) or the refusal word.
    virtual HostPasteboardRead read(std::size_t limit) = 0;
    // Replaces the clipboard's contents; true when the clipboard took it.
    virtual bool write(const ClipboardPayload& payload) = 0;
};

}  // namespace morlane
