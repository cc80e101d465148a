/*
 * Keeps a NetworkSnapshot in step with the kernel's tables. start() joins the event groups before
 * the reader thread runs, so a change made during the first dump still arrives as an event. run()
 * fills the snapshot through dumpAll(), then repeats poll, drain and compare until stop() makes
 * the eventfd readable. Dump replies and events come through the same socket and end in the same
 * apply(). While the reader runs, it alone touches the snapshot, which therefore needs no lock.
 * lookupRoute() stands apart, with a socket of its own for each question.
 */
#include "Platform/Net/RtnetlinkMonitor.hpp"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "Foundation/Log.hpp"

// The kernel's netlink walking macros (NLMSG_OK, NLMSG_NEXT, RTA_NEXT, IFLA_RTA) cast byte pointers
// to their headers and compare a signed length with an unsigned one. The receive buffers are
// aligned for nlmsghdr and the macros keep every step aligned, so clang's warnings about the
// expansions say nothing about this code.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wcast-align"
#pragma clang diagnostic ignored "-Wsign-compare"
#endif

namespace morlane {

namespace {

const Log& netlinkLog() {
    static const Log log("netlink");
    return log;
}

// Bounded by the payload length, so text without a terminating NUL is not read past its attribute,
// and a NUL sent with it does not end up in the string.
std::string attributeText(const rtattr* attribute) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    const std::size_t length = RTA_PAYLOAD(attribute);
    return std::string(data, strnlen(data, length));
}

std::optional<std::string> addressText(int family, const rtattr* attribute) {
    char buffer[INET6_ADDRSTRLEN] = {};
    // Raw address bytes: 4 for IPv4, 16 for IPv6. A shorter payload is refused before inet_ntop,
    // which takes no input length and would read past it.
    const std::size_t need = family == AF_INET ? 4 : 16;
    if (RTA_PAYLOAD(attribute) < need) return std::nullopt;
    if (inet_ntop(family, RTA_DATA(attribute), buffer, sizeof buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

// Gives 0 for a payload shorter than four bytes. For an output interface that is the same as
// having none, as interface indexes start at 1.
std::uint32_t attributeU32(const rtattr* attribute) {
    std::uint32_t value = 0;
    if (RTA_PAYLOAD(attribute) >= sizeof value) std::memcpy(&value, RTA_DATA(attribute), sizeof value);
    return value;
}

// Applies one rtnetlink message to the snapshot.
void apply(NetworkSnapshot& snapshot, const nlmsghdr* header) {
    switch (header->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        // The length is checked before the cast, here and in the cases below, because the fixed
        // body may only be read if the message really contains it.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
        const auto index = static_cast<std::uint32_t>(info->ifi_index);
        if (header->nlmsg_type == RTM_DELLINK) {
            snapshot.links.erase(index);
            // Addresses and default routes refer to links by index. They go together with the
            // link, so the snapshot keeps none that point at an erased index.
            std::erase_if(snapshot.addresses, [index](const auto& a) { return a.index == index; });
            std::erase_if(snapshot.defaultRoutes, [index](const auto& r) { return r.outputIndex == index; });
            return;
        }
        // Each RTM_NEWLINK builds the link afresh and replaces the stored one, so nothing from an
        // earlier message survives: an attribute missing from this one is left at its default.
        NetworkSnapshot::Link link;
        link.flags = info->ifi_flags;
        link.facts.index = index;
        link.facts.hardwareType = info->ifi_type;
        link.facts.loopbackFlag = (info->ifi_flags & IFF_LOOPBACK) != 0;
        link.facts.pointToPointFlag = (info->ifi_flags & IFF_POINTOPOINT) != 0;
        int length = static_cast<int>(IFLA_PAYLOAD(header));
        for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFLA_IFNAME) {
                link.facts.name = attributeText(a);
            } else if (a->rta_type == IFLA_LINKINFO) {
                // The kind lies one level deeper: IFLA_LINKINFO holds a list of attributes itself,
                // walked with its own remaining length so that the outer walk is not disturbed.
                int nestedLength = static_cast<int>(RTA_PAYLOAD(a));
                for (const rtattr* n = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(n, nestedLength);
                     n = RTA_NEXT(n, nestedLength)) {
                    if (n->rta_type == IFLA_INFO_KIND) link.facts.kind = attributeText(n);
                }
            }
        }
        // Comes after the attribute walk, when the name and kind are already filled in.
        addSysfsFacts(link.facts);
        snapshot.links[index] = link;
        return;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
        if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
        std::optional<std::string> local;
        std::optional<std::string> address;
        int length = static_cast<int>(IFA_PAYLOAD(header));
        for (const rtattr* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFA_LOCAL) local = addressText(info->ifa_family, a);
            if (a->rta_type == IFA_ADDRESS) address = addressText(info->ifa_family, a);
        }
        // IFA_LOCAL is the interface's own address on point-to-point links.
        const auto own = local ? local : address;
        if (!own) return;
        NetworkSnapshot::Address entry{info->ifa_index, info->ifa_family, *own, info->ifa_prefixlen, info->ifa_scope};
        // The old entry goes first for both message types. A repeated RTM_NEWADDR for a known
        // address therefore updates its prefix length and scope instead of adding a duplicate, and
        // RTM_DELADDR only has to leave out the push.
        std::erase_if(snapshot.addresses, [&](const auto& a) {
            return a.index == entry.index && a.family == entry.family && a.address == entry.address;
        });
        if (header->nlmsg_type == RTM_NEWADDR) snapshot.addresses.push_back(entry);
        return;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
        // A destination prefix length of 0 marks a default route. Routes to particular networks,
        // and those that are not unicast, leave the snapshot as it was.
        if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return;
        // rtm_table has only 8 bits; the RTA_TABLE attribute carries the full 32-bit table number
        // and takes precedence when present.
        std::uint32_t table = info->rtm_table;
        std::uint32_t oif = 0;
        std::uint32_t priority = 0;
        int length = static_cast<int>(RTM_PAYLOAD(header));
        for (const rtattr* a = RTM_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == RTA_TABLE) table = attributeU32(a);
            if (a->rta_type == RTA_OIF) oif = attributeU32(a);
            if (a->rta_type == RTA_PRIORITY) priority = attributeU32(a);
        }
        // A route without a single output interface, such as a multipath route that lists its next
        // hops separately, is not recorded.
        if (table != RT_TABLE_MAIN || oif == 0) return;
        NetworkSnapshot::DefaultRoute route{info->rtm_family, oif, priority};
        // Removing an equal route first keeps the list free of duplicates when the kernel
        // announces one again.
        std::erase(snapshot.defaultRoutes, route);
        if (header->nlmsg_type == RTM_NEWROUTE) snapshot.defaultRoutes.push_back(route);
        return;
    }
    default:
        return;
    }
}

bool sendDump(int fd, std::uint16_t type, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    // AF_UNSPEC asks for IPv4 and IPv6 in one dump. The body is a single byte, so nlmsg_len is 16
    // + 1 = 17.
    request.body.rtgen_family = AF_UNSPEC;
    return send(fd, &request, request.header.nlmsg_len, 0) >= 0;
}

}  // namespace

// Shared by the monitor and its reader thread. An fd of -1 means not started or already stopped;
// start() and stop() both decide by it.
struct RtnetlinkMonitor::State {
    Handler handler;
    int fd = -1;
    int stopFd = -1;
    std::thread thread;
    NetworkSnapshot snapshot;

    // Reads what is waiting (or, with `block`, waits for one datagram). Returns false on a
    // fatal error; sets `overflow` when the kernel dropped events; sets `doneSequence` when a
    // dump with that sequence ended.
    bool drain(bool block, bool& overflow, std::uint32_t& doneSequence) {
        alignas(nlmsghdr) std::array<char, 32768> buffer{};
        for (;;) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), block ? 0 : MSG_DONTWAIT);
            // Only the first recv may wait. The later ones take what is already queued and end the
            // loop with EAGAIN; a first read cut short by a signal is retried without waiting too,
            // and the caller polls again.
            block = false;
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                if (errno == ENOBUFS) {
                    // The socket stays usable after ENOBUFS, so reading goes on; the lost events
                    // themselves cannot be recovered from it.
                    overflow = true;
                    continue;
                }
                return false;
            }
            int length = static_cast<int>(n);
            for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
                 h = NLMSG_NEXT(h, length)) {
                // An error reply also counts as the end of its dump, since no NLMSG_DONE follows a
                // refused request and dumpAll() would go on waiting for one.
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    if (h->nlmsg_seq != 0) doneSequence = h->nlmsg_seq;
                    continue;
                }
                apply(snapshot, h);
            }
        }
    }

    bool dumpAll() {
        // Starts from nothing, because entries that vanished while events were being lost would
        // not be named in a new dump and would otherwise stay.
        snapshot = {};
        static std::uint32_t sequence = 1000;
        for (std::uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
            // The dumps run one after another, as a netlink socket carries one at a time. Each
            // gets its own number, the first 1001, and drain() hands it back when that dump ends.
            // Events that arrive in between are applied as well but do not end the wait.
            const std::uint32_t mine = ++sequence;
            if (!sendDump(fd, type, mine)) return false;
            std::uint32_t done = 0;
            bool overflow = false;
            while (done != mine) {
                if (!waitReadable()) return false;
                if (!drain(true, overflow, done)) return false;
            }
        }
        return true;
    }

    // False when asked to stop.
    bool waitReadable() {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            const int r = poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            // The stop descriptor is looked at first, so a steady flow of events cannot delay a
            // stop. Nobody reads the eventfd, so it stays readable and later calls return false
            // too.
            if (fds[1].revents != 0) return false;
            // Any event counts, not only POLLIN: a pending socket error has to reach recv in
            // drain(), which tells an overflow from a fatal failure.
            if (fds[0].revents != 0) return true;
        }
    }

    void run() {
        if (!dumpAll()) return;
        handler(snapshot);
        for (;;) {
            if (!waitReadable()) return;
            // Many events leave no trace in the snapshot, for instance a route that is not a
            // default one. Comparing with this copy keeps them from the handler, and likewise a
            // full dump after an overflow that finds everything unchanged.
            const NetworkSnapshot before = snapshot;
            bool overflow = false;
            std::uint32_t done = 0;
            if (!drain(false, overflow, done)) {
                netlinkLog().error("rtnetlink read failed errno={}", {pub(std::to_string(errno))});
                return;
            }
            if (overflow && !dumpAll()) return;
            if (!(snapshot == before)) handler(snapshot);
        }
    }
};

RtnetlinkMonitor::RtnetlinkMonitor(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

RtnetlinkMonitor::~RtnetlinkMonitor() { stop(); }

void RtnetlinkMonitor::start() {
    // A second start() while running does nothing. After stop() the monitor can be started again,
    // with new descriptors and a fresh dump.
    if (state_->fd >= 0) return;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "rtnetlink socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        // errno is saved because close() may overwrite it. The descriptors stay local until both
        // exist, so a throw leaves the monitor unstarted.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "rtnetlink bind");
    }
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    state_->fd = fd;
    state_->stopFd = stopFd;
    // The thread holds its own reference to the state, not a pointer to the monitor.
    state_->thread = std::thread([state = state_] { state->run(); });
}

// Wakes the reader through the eventfd, joins it, and only then closes the descriptors: closed
// earlier, their numbers could be reused while the reader still polls them. A repeated call, such
// as the destructor's after an explicit stop(), returns at once.
void RtnetlinkMonitor::stop() {
    if (state_->fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(state_->stopFd, &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
    ::close(state_->fd);
    ::close(state_->stopFd);
    state_->fd = -1;
    state_->stopFd = -1;
}

std::optional<std::uint32_t> RtnetlinkMonitor::lookupRoute(const std::string& ipv4) {
    in_addr destination{};
    if (inet_pton(AF_INET, ipv4.c_str(), &destination) != 1) return std::nullopt;
    // A separate socket keeps the answer apart from the monitor's events, so the handler can call
    // this on the reader thread. It needs no running monitor.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        rtmsg body;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.rtm_family = AF_INET;
    request.body.rtm_dst_len = 32;
    // The attribute starts right after the fixed part: 16 bytes of header and 12 of rtmsg put it
    // at offset 28. With its own 4-byte header and the 4-byte address, the whole message is 36
    // bytes.
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = RTA_LENGTH(sizeof destination);
    std::memcpy(RTA_DATA(attribute), &destination, sizeof destination);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    std::optional<std::uint32_t> result;
    if (send(fd, &request, request.header.nlmsg_len, 0) >= 0) {
        alignas(nlmsghdr) std::array<char, 8192> buffer{};
        // Limits the wait to one second, for which the calling thread may block. A timeout leaves
        // length at 0, skips the loop and gives nullopt.
        timeval timeout{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        int length = n > 0 ? static_cast<int>(n) : 0;
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
            const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
            // RTN_LOCAL is accepted for destinations that are this host's own addresses. Other
            // route types, such as unreachable or blackhole, count as no route.
            if (info->rtm_type != RTN_UNICAST && info->rtm_type != RTN_LOCAL) continue;
            int attributesLength = static_cast<int>(RTM_PAYLOAD(h));
            for (const rtattr* a = RTM_RTA(info); RTA_OK(a, attributesLength); a = RTA_NEXT(a, attributesLength)) {
                if (a->rta_type == RTA_OIF) result = attributeU32(a);
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace morlane
