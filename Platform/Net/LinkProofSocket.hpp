#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Bytes.hpp"
#include "Foundation/Executor.hpp"

namespace morlane {

// One datagram read from a link-proof socket. Absent values were not reported by the kernel
// (or the read was unusable: an empty or oversized datagram, truncated ancillary data).
struct ReceivedDatagram {
    long length = 0;  // the receive call's result; below 1 for a failed or empty read
    Bytes bytes;      // the first min(length, 513) bytes
    std::optional<std::int32_t> ttl;
    std::optional<std::uint32_t> interfaceIndex;
    std::optional<std::string> sourceAddress;
    std::optional<std::uint16_t> sourcePort;
};

// The UDP socket of a one-hop link proof: IPv4, bound to one interface (SO_BINDTODEVICE) and to
// that interface's address with a port the system chooses; every datagram leaves with a
// time-to-live of 1, and every datagram read reports its time-to-live (IP_RECVTTL) and arrival
// interface (IP_PKTINFO).
class LinkProofSocket {
public:
    // Largest datagram a proof accepts; reads use one byte more so that a longer one shows.
    static constexpr std::size_t kMaxDatagram = 512;
    static constexpr std::size_t kControlBuffer = 256;

    using Reader = std::function<void(ReceivedDatagram)>;
    // Runs on the reading thread for every datagram read; false drops it there.
    using Screen = std::function<bool(const ReceivedDatagram&)>;

    virtual ~LinkProofSocket() = default;
    virtual std::uint16_t port() const = 0;
    // 0 on success, else the system error number. The address is a dotted quad.
    virtual int sendTo(ByteView bytes, const std::string& address, std::uint16_t port) = 0;
    // Reads on a thread of the socket's own and hands every datagram the screen keeps to the
    // reader on `queue`, so that a flood of datagrams nobody wants queues no work.
    virtual void startReading(Executor& queue, Screen screen, Reader reader) = 0;
    // Stops reading and closes the descriptor. Safe to call more than once.
    virtual void close() = 0;

    // Opens and configures the socket. Throws std::system_error with the failing call's errno.
    static std::unique_ptr<LinkProofSocket> open(const std::string& interfaceName, std::uint32_t interfaceIndex,
                                                 const std::string& localAddress);
};

}  // namespace morlane
