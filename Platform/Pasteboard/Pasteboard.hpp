#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Bytes.hpp"

namespace morlane {

// One type of the clipboard's content with its bytes.
struct PasteboardItem {
    std::string type;
    Bytes data;
    bool operator==(const PasteboardItem&) const = default;
};

// The desktop clipboard as raw types and bytes. Thread-safe: any thread may call any member.
class Pasteboard {
public:
    // When a read gives up on an owner that is slow to answer, every step of it included.
    using Deadline = std::chrono::steady_clock::time_point;

    virtual ~Pasteboard() = default;
    // Rises whenever any application (this one included) takes over the clipboard.
    virtual std::int64_t changeCount() = 0;
    // The types the clipboard's owner offers; empty when nobody owns it or it has not answered
    // by `deadline`.
    virtual std::vector<std::string> types(Deadline deadline) = 0;
    // The bytes of one type; none when the owner refuses or has not answered by `deadline`.
    // Stops reading after `limit` + 1 bytes, so that a longer content shows as longer than the
    // limit.
    virtual std::optional<Bytes> data(const std::string& type, std::size_t limit, Deadline deadline) = 0;
    // Takes over the clipboard with these types; true when this application owns it after.
    virtual bool write(std::vector<PasteboardItem> items) = 0;
};

}  // namespace morlane
