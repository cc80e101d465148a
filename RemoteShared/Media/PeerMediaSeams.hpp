#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "RemoteShared/Media/BulkAdmissionPolicy.hpp"

namespace morlane {

// What a media session asks of the media resource budget that file transfer and guests share
// (the budget itself is built elsewhere and implements this). Thread-safe.
class MediaResourceBudgetLink {
public:
    virtual ~MediaResourceBudgetLink() = default;
    // The remote description was applied: the budget reads the peer's largest data-channel
    // message from it.
    virtual void remoteDescriptionApplied(std::string_view sdp) = 0;
    // Whether the quality ladder stands below its top rung.
    virtual void setLadderSteppedDown(bool steppedDown) = 0;
    // One statistics interval's capacity reading (main thread).
    virtual void observe(const MediaCapacityObservation& observation) = 0;
    // The session ended.
    virtual void end() = 0;
    // The largest bulk message allowed now (framing included), the bulk bytes that may wait in
    // the send buffers now, and the admission of one message (a true answer has charged it: the
    // caller must send it). Times are seconds of system uptime.
    virtual std::size_t messageBytes(double at) = 0;
    virtual std::size_t queueBytes(double at) = 0;
    virtual bool permits(std::size_t bytes, double at, std::optional<std::uint64_t> controlBuffered,
                         std::optional<std::uint64_t> bulkBuffered) = 0;
};

}  // namespace morlane
