#pragma once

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
    virtual ~Pasteboard() = default;
    // Rises whenever any application (this one included) takes over the clipboard.
    virtual std::int64_t changeCount() = 0;
    // The types the clipboard's owner offers; empty when nobody owns it or it does not answer.
    virtual std::vector<std::string> types() = 0;
    // The bytes of one type; none when the owner refuses or does not answer. Stops reading
    // after `limit` + 1 bytes, so that a longer content shows as longer than the limit.
    virtual std::optional<Bytes> data(const std::string& type, std::size_t limit) = 0;
    // Takes over the clipboard with these types; true when this application owns it after.
    virtual bool write(std::vector<PasteboardItem> items) = 0;
};

}  // namespace morlane
