#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Foundation/Mutex.hpp"
#include "RemoteHost/Input/RemoteInputEventSink.hpp"

namespace morlane {

// An event sink that posts nothing: it records every call, answers a settable pointer
// location, and can be told to refuse calls. For tests, benchmarks and dry runs.
// Thread-safe (its own lock), so a test may read it while a queue posts through it.
class RecordingEventSink {
public:
    struct Mouse {
        std::vector<RemoteInputEventSink::MouseEvent> events;
        bool operator==(const Mouse&) const = default;
    };
    struct Wheel {
        Point point;
        double dx = 0;
        double dy = 0;
        std::optional<std::string> phase;  // absent for a plain wheel event
        bool operator==(const Wheel&) const = default;
    };
    struct Text {
        std::u16string units;
        bool operator==(const Text&) const = default;
    };
    struct Key {
        std::uint16_t code = 0;
        EventFlags flags = 0;
        bool operator==(const Key&) const = default;
    };
    using Entry = std::variant<Mouse, Wheel, Text, Key>;

    // The sink's closures refer to this recorder, which must outlive them.
    RemoteInputEventSink sink(bool detailedScroll = true);

    std::vector<Entry> entries() const;
    std::vector<Entry> take();  // returns and forgets what was recorded
    std::size_t count() const;

    void setPointer(Point p);
    Point pointer() const;
    // When set, the pointer follows posted mouse events, like a real cursor.
    void setPointerFollows(bool follows);
    // Refuse (return false from) every posting call while set.
    void setRefusing(bool refusing);
    // Keep only a count of calls, not their contents (for floods).
    void setCountOnly(bool countOnly);

private:
    bool record(Entry entry);

    mutable Mutex mutex_;
    std::vector<Entry> entries_ MORLANE_GUARDED_BY(mutex_);
    std::size_t count_ MORLANE_GUARDED_BY(mutex_) = 0;
    Point pointer_ MORLANE_GUARDED_BY(mutex_);
    bool follows_ MORLANE_GUARDED_BY(mutex_) = false;
    bool refusing_ MORLANE_GUARDED_BY(mutex_) = false;
    bool countOnly_ MORLANE_GUARDED_BY(mutex_) = false;
};

}  // namespace morlane
