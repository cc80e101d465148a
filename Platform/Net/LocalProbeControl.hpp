#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Foundation/Bytes.hpp"

namespace morlane {

// Reads the received time-to-live and the arrival interface from the ancillary data of one
// received IPv4 datagram, as Linux delivers it for a socket with IP_RECVTTL and IP_PKTINFO.
// The walk uses the kernel's own control-message layout (CMSG_* macros): messages of level
// IPPROTO_IP, type IP_TTL (an int) and IP_PKTINFO (struct in_pktinfo, whose ipi_ifindex is the
// arrival interface). A later message of a type replaces an earlier one. Malformed or
// truncated data ends the walk; what was not read stays absent. Never fails.
struct LocalProbeControl {
    struct Result {
        std::optional<std::int32_t> ttl;
        std::optional<std::uint32_t> interfaceIndex;
        bool operator==(const Result&) const = default;
    };
    // `length` is the control length the receive call reported; the walk covers the smaller
    // of it and the buffer's size.
    static Result parse(ByteView control, std::size_t length);
};

}  // namespace morlane
