#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "RemoteHost/Wake/HostWakeTarget.hpp"
#include "RemoteShared/Records/WakeReply.hpp"
#include "RemoteShared/Records/WakeRequest.hpp"

namespace morlane {

// The owner's authority under which one wake request is judged.
struct HostWakeAuthority {
    std::string helperHostID;
    std::string ownerPairID;
    std::string sessionID;
    std::uint64_t epoch = 0;
    double validUntil = 0;  // seconds of system uptime

    bool valid(double at) const;
    bool operator==(const HostWakeAuthority&) const = default;
};

// An IPv4 address of a local interface that can carry a directed broadcast to a private
// network. Addresses are in host byte order.
struct WakeLANInterface {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t address = 0, netmask = 0, broadcast = 0;

    // One entry of the system's interface address list, as the lookup sees it.
    struct Entry {
        std::string name;
        unsigned flags = 0;  // IFF_*
        bool ipv4 = false;
        std::optional<std::uint32_t> address, netmask, broadcast;
    };

    // The first suitable IPv4 address of the named interface; absent when there is none.
    static std::optional<WakeLANInterface> current(std::string_view name);
    // The same over a given list, with `indexOf` in place of if_nametoindex.
    static std::optional<WakeLANInterface> select(std::string_view name, const std::vector<Entry>& entries,
                                                  const std::function<std::uint32_t(const std::string&)>& indexOf);

    bool valid() const;
    bool operator==(const WakeLANInterface&) const = default;
};

// Sends one wake packet as a UDP datagram to port 9 of the interface's broadcast address.
struct LANMagicPacketSender {
    // True only when the whole 102-byte packet was handed to the network.
    static bool sendDatagram(const WakeLANInterface& interface, const std::vector<std::uint8_t>& packet);
};

// The host model's send step: the target's interface, checked, then one packet.
WakeReply::Status sendWakePacket(const HostWakeTarget& target);

// Decides whether a phone's wake request may send a packet: well formed, fresh, under a
// present authority, each request ID once per session and epoch (at most 128), the target a
// registration of this computer for this owner, each target at most once per 60 s (at most
// 16 in that time).
class HostLANWakeService {
public:
    using Resolve = std::function<std::optional<HostWakeTarget>(const Uuid&)>;
    using Send = std::function<WakeReply::Status(const HostWakeTarget&)>;
    using Clock = std::function<double()>;
    using Gate = std::function<WakeReply::Status(const std::function<WakeReply::Status()>&)>;

    HostLANWakeService(Resolve resolve, Send send, Clock clock = systemUptime);

    // The reply carries the request's IDs and the status the gate returned; the gate runs the
    // decision only while the requesting session is live and authorised.
    WakeReply request(const WakeRequest& request, double receivedAt, const HostWakeAuthority& authority,
                      const Gate& sendUnderAuthority);

    static double systemUptime();

private:
    WakeReply::Status decide(const WakeRequest& request, double receivedAt, const HostWakeAuthority& authority);

    std::mutex lock_;
    Resolve resolve_;
    Send send_;
    Clock clock_;
    std::set<std::string> seen_;
    std::optional<HostWakeAuthority> replayContext_;
    std::map<Uuid, double> lastSent_;
};

}  // namespace morlane
