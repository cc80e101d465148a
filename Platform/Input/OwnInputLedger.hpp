#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "Foundation/Mutex.hpp"

namespace morlane {

// The key and button codes this process posted into the display server, with when it posted
// them, so that monitors of the local input can tell the phone's input from a person's at the
// machine. Entries older than 250 ms no longer match. Thread-safe: the input poster records on
// its queue, monitors ask from theirs.
class OwnInputLedger {
public:
    enum class Kind { key, button };
    static constexpr std::chrono::milliseconds horizon{250};

    // Notes a posted press of `code` (an X keycode or button number) at `at` (steady clock).
    void record(Kind kind, std::uint32_t code, std::chrono::steady_clock::time_point at);
    // Whether a press of `code` seen at `at` is one this process posted within the horizon
    // before it; a match is used up, so each posted press explains one event.
    bool claim(Kind kind, std::uint32_t code, std::chrono::steady_clock::time_point at);

private:
    struct Entry {
        Kind kind;
        std::uint32_t code;
        std::chrono::steady_clock::time_point at;
    };
    mutable Mutex mutex_;
    std::deque<Entry> entries_ MORLANE_GUARDED_BY(mutex_);
};

}  // namespace morlane
