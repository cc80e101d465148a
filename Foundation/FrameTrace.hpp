#pragma once

#include <cstddef>
#include <cstdint>

namespace morlane {

// Per-frame stage times for the latency bench: where one picture is on its way from the screen
// to the viewer's decoder. Off unless MORLANE_FRAME_TRACE=1 is in the environment at the first
// use (or a test switches it on); when off a record costs one load and a branch.
//
// Entries go to one fixed ring shared by the process (no allocation, no lock: each writer claims
// a slot with one atomic step). A reader drains it periodically; when it falls more than the
// ring's size behind, the oldest entries are lost, never the newest. Times are CLOCK_MONOTONIC
// microseconds, the clock every process on the machine shares.
//
// A frame is known by different keys along the way, so an entry carries those its stage knows:
// the read's host time (capture), the time stamp given to the media engine (from the push to
// the encoder), and the RTP time stamp (from the encoder on; the sender adds a constant offset
// per stream before the wire, so the viewer's RTP time stamps differ from the host's by it).
namespace FrameTrace {

enum class Stage : std::uint8_t {
    damaged = 0,    // the display server reported the change (its own time stamp, 1 ms steps; key: read)
    noticed,        // the capture took notice of the change (key: read)
    read,           // the pixels were read (key: read)
    converted,      // converted to the encoder's format (key: read)
    pushed,         // handed to the media engine (keys: read, frame time stamp)
    submitted,      // handed to the encoder (keys: frame time stamp, RTP)
    coded,          // the codec returned the coded frame, on its own thread (key: RTP)
    encoded,        // our encoder took the coded frame on its queue (key: RTP)
    packetized,     // the media engine took the coded frame: packetized and queued to send (key: RTP)
    firstPacket,    // the viewer received the frame's first packet (key: wire RTP)
    lastPacket,     // ... and its last one (key: wire RTP)
    decoding,       // the viewer's decoder was handed the frame (key: wire RTP)
    decoded,        // the decoder returned the picture (key: wire RTP)
};

const char* name(Stage stage);

struct Entry {
    Stage stage = Stage::damaged;
    std::int64_t readUs = 0;   // 0 when the stage does not know it
    std::int64_t frameUs = 0;  // 0 when the stage does not know it
    std::uint32_t rtp = 0;     // valid only when hasRtp
    bool hasRtp = false;
    std::int64_t atUs = 0;
};

inline constexpr std::size_t kCapacity = 8192;

bool enabled();
// For tests and tools: switches recording on or off whatever the environment says.
void setEnabled(bool on);
// CLOCK_MONOTONIC now, in microseconds.
std::int64_t nowUs();

// Records one entry when enabled.
void record(Stage stage, std::int64_t readUs, std::int64_t frameUs, std::uint32_t rtp, bool hasRtp, std::int64_t atUs);
inline void record(Stage stage, std::int64_t readUs, std::int64_t frameUs, std::int64_t atUs) {
    record(stage, readUs, frameUs, 0, false, atUs);
}
inline void recordRtp(Stage stage, std::int64_t frameUs, std::uint32_t rtp, std::int64_t atUs) {
    record(stage, 0, frameUs, rtp, true, atUs);
}

// Copies the entries recorded since the last drain, oldest first, into `out` (at most
// `capacity`); returns how many. One reader at a time.
std::size_t drain(Entry* out, std::size_t capacity);
// How many entries were overwritten before a drain could read them.
std::uint64_t lost();

}  // namespace FrameTrace

}  // namespace morlane
