#include "Platform/Net/LoopbackSocketOwner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace morlane {

namespace {

// The kernel's socket diagnostics, asked for the one socket: a cost that does not grow with the
// number of sockets on the machine. Nothing when the query fails or finds no socket.
std::optional<std::optional<unsigned>> ownerFromSocketDiagnostics(std::uint16_t localPort, std::uint16_t remotePort) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    query.request.id.idiag_sport = htons(localPort);
    query.request.id.idiag_dport = htons(remotePort);
    query.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<std::optional<unsigned>> result;
    if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof query)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n))) {
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                result = std::optional<unsigned>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
            } else if (header->nlmsg_type == NLMSG_ERROR &&
                       static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT) {
                result = std::optional<unsigned>();  // no such socket
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

std::optional<unsigned> loopbackSocketOwner(std::uint16_t localPort, std::uint16_t remotePort) {
    if (auto owner = ownerFromSocketDiagnostics(localPort, remotePort)) return *owner;
    // Without socket diagnostics, the kernel's table of TCP sockets.
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", localPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", remotePort);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues, timer, retransmits;
        unsigned uid = 0;
        if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (from == local && to == remote) return uid;
    }
    return std::nullopt;
}

}  // namespace morlane
