#include "Platform/Net/LocalProbeControl.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <array>

namespace morlane {

LocalProbeControl::Result LocalProbeControl::parse(ByteView control, std::size_t length) {
    Result result;
    // The CMSG_* macros read headers in place, so walk an aligned copy; a receive never
    // reports more control data than this.
    alignas(cmsghdr) std::array<unsigned char, 4096> storage{};
    const std::size_t limit = std::min({length, control.size(), storage.size()});
    if (limit < sizeof(cmsghdr)) return result;
    std::memcpy(storage.data(), control.data(), limit);

    msghdr message{};
    message.msg_control = storage.data();
    message.msg_controllen = limit;
    const auto* begin = reinterpret_cast<const unsigned char*>(storage.data());

    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        const auto offset = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(header) - begin);
        if (header->cmsg_len < CMSG_LEN(0) || header->cmsg_len > limit - offset) break;
        const std::size_t dataLength = header->cmsg_len - CMSG_LEN(0);
        const unsigned char* data = CMSG_DATA(header);
        if (header->cmsg_level != IPPROTO_IP) continue;
        if (header->cmsg_type == IP_TTL) {
            if (dataLength >= sizeof(int)) {
                int ttl = 0;
                std::memcpy(&ttl, data, sizeof ttl);
                result.ttl = ttl;
            } else if (dataLength >= 1) {
                result.ttl = data[0];
            }
        } else if (header->cmsg_type == IP_PKTINFO && dataLength >= sizeof(in_pktinfo)) {
            in_pktinfo info{};
            std::memcpy(&info, data, sizeof info);
            if (info.ipi_ifindex > 0) result.interfaceIndex = static_cast<std::uint32_t>(info.ipi_ifindex);
        }
    }
    return result;
}

}  // namespace morlane
