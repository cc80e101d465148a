/*
 * Decides whether a wake request may be carried out, and broadcasts magic packets on a chosen LAN
 * interface. request() runs decide() through the caller's gate, and decide() checks freshness,
 * replay, ownership and rate before it calls `send_`. The replay and rate records are shared
 * between requests under `lock_`. sendWakePacket() does the network part: it validates the target,
 * looks up its interface as it is now and sends one datagram.
 */
#include "RemoteHost/Wake/HostLANWakeService.hpp"

#include <arpa/inet.h>
#include <cmath>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Foundation/Clock.hpp"

namespace morlane {
namespace {

bool isPrivate(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

// Non-zero, ones contiguous from the top, at most /30.
bool isUsableMask(std::uint32_t m) {
    if (m == 0) return false;
    const std::uint32_t hostPart = ~m;
    if ((hostPart & (hostPart + 1)) != 0) return false;
    return m <= 0xFFFFFFFCu;
}

bool addressesFit(std::uint32_t address, std::uint32_t netmask, std::uint32_t broadcast) {
    return isPrivate(address) && isPrivate(address & netmask) && isPrivate(broadcast) && isUsableMask(netmask) &&
           broadcast == (address | ~netmask) && (address & ~netmask) != 0 && address != broadcast;
}

constexpr std::size_t kMaxSeen = 128;
constexpr std::size_t kMaxLive = 16;
constexpr double kFreshness = 30;
constexpr double kTargetInterval = 60;

}  // namespace

// The end time is exclusive, and an infinite `validUntil` is refused, so no authority is
// open-ended.
bool HostWakeAuthority::valid(double at) const {
    return HostWakeTarget::isHostID(helperHostID) && HostWakeTarget::isHostID(ownerPairID) && std::isfinite(at) &&
           std::isfinite(validUntil) && at < validUntil && epoch != 0 && !sessionID.empty();
}

bool WakeLANInterface::valid() const {
    return HostWakeTarget::isInterfaceName(name) && index != 0 && addressesFit(address, netmask, broadcast);
}

std::optional<WakeLANInterface> WakeLANInterface::select(
    std::string_view name, const std::vector<Entry>& entries,
    const std::function<std::uint32_t(const std::string&)>& indexOf) {
    const unsigned required = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    for (const auto& e : entries) {
        // One interface can have several entries, for example one per address family, so an
        // unsuitable entry is skipped and the search goes on.
        if (e.name != name || !e.ipv4 || !e.address || !e.netmask || !e.broadcast) continue;
        if ((e.flags & required) != required || (e.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
        const std::uint32_t index = indexOf(e.name);
        if (index == 0) continue;
        if (!addressesFit(*e.address, *e.netmask, *e.broadcast)) continue;
        return WakeLANInterface{e.name, index, *e.address, *e.netmask, *e.broadcast};
    }
    return std::nullopt;
}

std::optional<WakeLANInterface> WakeLANInterface::current(std::string_view name) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<Entry> entries;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name || name != i->ifa_name) continue;
        Entry e;
        e.name = i->ifa_name;
        e.flags = i->ifa_flags;
        auto v4 = [](const sockaddr* a) -> std::optional<std::uint32_t> {
            if (!a || a->sa_family != AF_INET) return std::nullopt;
            // Converted to host order, which the mask arithmetic and range tests rely on.
            return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
        };
        e.ipv4 = i->ifa_addr && i->ifa_addr->sa_family == AF_INET;
        e.address = v4(i->ifa_addr);
        e.netmask = v4(i->ifa_netmask);
        // This field shares storage with the point-to-point peer address, so it is a broadcast
        // address only when the flag is set.
        if (i->ifa_flags & IFF_BROADCAST) e.broadcast = v4(i->ifa_broadaddr);
        entries.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    // The entries hold their own copies, so the system's list can already be freed here.
    return select(name, entries, [](const std::string& n) { return ::if_nametoindex(n.c_str()); });
}

bool LANMagicPacketSender::sendDatagram(const WakeLANInterface& interface, const std::vector<std::uint8_t>& packet) {
    // A magic packet is 6 bytes of 0xFF and 16 copies of the 6-byte hardware address: 6 + 16 * 6 =
    // 102.
    if (!interface.valid() || packet.size() != 102) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    const int on = 1;
    // IP_UNICAST_IF takes the index in network byte order; it binds the route of directed
    // broadcasts to the interface without the privilege SO_BINDTODEVICE may need.
    const std::uint32_t index = htonl(interface.index);
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address. Non-blocking mode
    // makes a full send buffer a failure instead of a wait.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Port 9 is the discard port, customary for wake packets.
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(interface.broadcast);
    const auto sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    // True means the kernel accepted the whole datagram, not that the target woke.
    return sent == static_cast<ssize_t>(packet.size());
}

WakeReply::Status sendWakePacket(const HostWakeTarget& target) {
    try {
        target.validate();
    } catch (const WakeConfigurationError&) {
        return WakeReply::Status::unsupported;
    }
    // Looked up at each send, because the interface's address or state may have changed since
    // registration.
    auto interface = WakeLANInterface::current(target.interfaceName);
    if (!interface || !interface->valid() || interface->name != target.interfaceName)
        return WakeReply::Status::unsupported;
    return LANMagicPacketSender::sendDatagram(*interface, target.hardwareAddress.magicPacket())
               ? WakeReply::Status::sent
               : WakeReply::Status::unsupported;
}

HostLANWakeService::HostLANWakeService(Resolve resolve, Send send, Clock clock)
    : resolve_(std::move(resolve)), send_(std::move(send)), clock_(std::move(clock)) {}

double HostLANWakeService::systemUptime() { return morlane::Clock::system().uptimeSeconds(); }

WakeReply HostLANWakeService::request(const WakeRequest& request, double receivedAt,
                                      const HostWakeAuthority& authority, const Gate& sendUnderAuthority) {
    // The send happens inside the gate's callback too, so it runs under whatever the gate holds.
    // The reply repeats both IDs even on denial.
    const auto status = sendUnderAuthority([&] { return decide(request, receivedAt, authority); });
    return WakeReply{request.targetID, request.requestID, status};
}

WakeReply::Status HostLANWakeService::decide(const WakeRequest& request, double receivedAt,
                                             const HostWakeAuthority& authority) {
    using Status = WakeReply::Status;
    // Held through `resolve_` and `send_`, so two requests can't both pass the replay or rate
    // check.
    std::lock_guard guard(lock_);
    // `receivedAt` must come from the same clock as `clock_`. A request received at 100 is fresh
    // up to and including 130, and one from the future is refused.
    auto fresh = [&](double now) {
        return authority.valid(now) && std::isfinite(receivedAt) && receivedAt <= now && now - receivedAt <= kFreshness;
    };
    const double now = clock_();
    try {
        request.validate();
    } catch (const std::exception&) {
        return Status::denied;
    }
    if (!fresh(now)) return Status::denied;

    // A new session, epoch, owner or helper starts an empty replay set. A changed `validUntil`
    // alone doesn't, and `lastSent_` is kept either way, so a new session can't shorten the wait.
    if (!replayContext_ || replayContext_->sessionID != authority.sessionID ||
        replayContext_->epoch != authority.epoch || replayContext_->ownerPairID != authority.ownerPairID ||
        replayContext_->helperHostID != authority.helperHostID) {
        seen_.clear();
        replayContext_ = authority;
    }
    // IDs aren't dropped one by one, so after 128 requests the context accepts no more until it
    // changes.
    if (seen_.contains(request.requestID) || seen_.size() >= kMaxSeen) return Status::denied;
    // Recorded before the remaining checks, so a request denied below can't be repeated under the
    // same ID.
    seen_.insert(request.requestID);

    auto target = resolve_(request.targetID);
    if (!target || target->id != request.targetID) return Status::denied;
    try {
        target->validate();
    } catch (const WakeConfigurationError&) {
        return Status::denied;
    }
    if (target->helperHostID != authority.helperHostID || target->ownerPairID != authority.ownerPairID)
        return Status::denied;

    // A target last accepted at 100 is still denied at 159 and allowed again at 160.
    std::erase_if(lastSent_, [&](const auto& entry) { return now - entry.second >= kTargetInterval; });
    if (lastSent_.contains(target->id) || lastSent_.size() >= kMaxLive) return Status::denied;
    // Noted before sending, so a failed send also uses up the interval.
    lastSent_[target->id] = now;

    // Time may have passed in `resolve_`, so the authority and age are tested again just before
    // sending. The second lookup catches a target that was removed or edited meanwhile.
    const double now2 = clock_();
    if (!fresh(now2)) return Status::denied;
    auto again = resolve_(request.targetID);
    if (!again || !(*again == *target)) return Status::denied;
    return send_(*target);
}

}  // namespace morlane
