#pragma once

#include <cstdint>
#include <optional>

#include "Foundation/Bytes.hpp"

namespace morlane {

// The file pump's view of a session's "file" data channel and of the session's budget for bulk
// data beside live video. The session's media object implements it under its own locks; every
// member may be called from the transfer I/O queue.
class FileChannelLink {
public:
    virtual ~FileChannelLink() = default;

    // Bytes waiting in the "file" channel's send buffer; none when it is missing or not open.
    virtual std::optional<std::uint64_t> fileBufferedAmount() = 0;
    // The budget: the largest bulk message (header included) allowed now, the bytes that may
    // wait on the bulk channels, and the admission of one message of `bytes`.
    virtual std::int64_t budgetMessageBytes(double now) = 0;
    virtual std::uint64_t budgetQueueBytes(double now) = 0;
    virtual bool budgetPermits(std::int64_t bytes, double now, std::optional<std::uint64_t> controlBuffered,
                               std::optional<std::uint64_t> fileBuffered) = 0;
    // False while a proven local link's path has not been authorised yet.
    virtual bool localRouteAllowsFiles() = 0;
    // Bytes waiting on the control (and pointer) channels; none when control is not open.
    virtual std::optional<std::uint64_t> inputBufferedAmount() = 0;
    // Bytes waiting on the file and refinement channels; none when one of them is not open.
    virtual std::optional<std::uint64_t> aggregateBulkBuffered() = 0;
    // Sends one binary message on the "file" channel; false when it was not sent.
    virtual bool sendFile(ByteView message) = 0;
};

}  // namespace morlane
