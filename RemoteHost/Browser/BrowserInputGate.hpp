#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Foundation/Mutex.hpp"
#include "RemoteHost/Browser/BrowserFrameMarker.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"

namespace morlane {

// Decides, packet by packet, whether a browser's input may reach this computer. Pointer and
// keyboard actions pass only for the current browser session and media revision, with a new
// sequence number, a healthy media path, control allowed, and the token of a frame marked no
// more than `maximumAge` seconds before the packet arrived. "release" needs only the session and
// a new sequence number.
//
// The input packet is one JSON object with the string members "type" ("input"), "session",
// "sequence" (canonical decimal, below 2^53, above every earlier one), "revision" (decimal) and
// "frameToken", and the object member "action" (a control message).
//
// Frames are kept in a fixed ring of the newest 128. Times are system uptime in seconds.
// Thread-safe: frames are recorded on the capture path, packets accepted on the main thread.
class BrowserInputGate {
public:
    static constexpr std::size_t capacity = 128;
    static constexpr std::size_t maximumPacket = 16384;

    explicit BrowserInputGate(double maximumAge = 0.6) : maximumAge_(maximumAge) {}

    // Opens the gate for a session and revision (an empty session closes it) and forgets every
    // frame and counter.
    void begin(std::string session, std::uint64_t revision);
    // Remembers a marked frame; ignored while closed or when `at` is not finite.
    void record(const BrowserFrameToken& token, double at);
    // The same for token text (ignored unless 32 lower-case hexadecimal digits).
    void record(std::string_view token, double at);
    // Forgets the recorded frames only (the capture stopped delivering).
    void clearFrames();

    // The packet's action when admitted. Throws RemoteError::invalidMessage for a packet over
    // 16384 bytes or of the wrong shape (the action's own validation error passes on unchanged),
    // RemoteError::stale for every refusal by the rules above.
    RemoteAction accept(std::string_view packet, double at, bool healthy, bool control);

private:
    struct Frame {
        BrowserFrameToken token;
        std::uint64_t revision = 0;
        double time = 0;
        std::uint64_t ordinal = 0;
    };

    mutable Mutex lock_;
    std::array<Frame, capacity> frames_ MORLANE_GUARDED_BY(lock_){};
    std::size_t count_ MORLANE_GUARDED_BY(lock_) = 0;  // held frames; the newest is at (ordinal_ - 1) % capacity
    std::uint64_t ordinal_ MORLANE_GUARDED_BY(lock_) = 0;
    std::uint64_t lastFrame_ MORLANE_GUARDED_BY(lock_) = 0;
    std::uint64_t lastInput_ MORLANE_GUARDED_BY(lock_) = 0;
    std::string session_ MORLANE_GUARDED_BY(lock_);
    std::uint64_t revision_ MORLANE_GUARDED_BY(lock_) = 1;
    const double maximumAge_;
};

}  // namespace morlane
