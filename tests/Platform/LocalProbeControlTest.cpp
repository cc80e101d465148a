/*
 * Feeds hand-built socket control data to LocalProbeControl::parse and checks the time to live and
 * interface index it reads. ControlBuilder appends messages one after another, and the tests then
 * vary the reported length or damage a header. Together they fix that parsing stays within both
 * the buffer and the reported length, and that values read before a bad header are kept.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "Platform/Net/LocalProbeControl.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Builds control data the way the kernel lays it out, with the system's own CMSG_* macros.
class ControlBuilder {
public:
    // Appends one message and pads it to the system's alignment. CMSG_LEN counts header and
    // payload, CMSG_SPACE adds the padding: with a 16-byte header and 8-byte alignment, an int
    // gives 20 and 24, so the next header starts at 24.
    ControlBuilder& add(int level, int type, const void* data, std::size_t length) {
        const std::size_t offset = bytes_.size();
        bytes_.resize(offset + CMSG_SPACE(length), 0);
        cmsghdr header{};
        header.cmsg_len = CMSG_LEN(length);
        header.cmsg_level = level;
        header.cmsg_type = type;
        std::memcpy(bytes_.data() + offset, &header, sizeof header);
        std::memcpy(bytes_.data() + offset + CMSG_LEN(0), data, length);
        return *this;
    }
    ControlBuilder& ttl(int value) { return add(IPPROTO_IP, IP_TTL, &value, sizeof value); }
    ControlBuilder& pktinfo(int index) {
        in_pktinfo info{};
        info.ipi_ifindex = index;
        return add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    }
    Bytes bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

TEST(LocalProbeControlTest, ReadsTimeToLiveAndArrivalInterface) {
    using R = LocalProbeControl::Result;
    const unsigned char oneByte = 7;
    const int otherLevelValue = 1;
    const Bytes both = ControlBuilder().ttl(1).pktinfo(4).bytes();
    struct Case {
        const char* name;
        Bytes control;
        // Several cases report 256 bytes although the buffer is shorter, so the parser must stop
        // at whichever ends first.
        std::size_t length;
        R expected;
    } cases[] = {
        {"both", both, both.size(), R{1, 4u}},
        {"ttl 64 only", ControlBuilder().ttl(64).bytes(), 256, R{64, std::nullopt}},
        {"one-byte ttl", ControlBuilder().add(IPPROTO_IP, IP_TTL, &oneByte, 1).bytes(), 256, R{7, std::nullopt}},
        {"later replaces earlier", ControlBuilder().ttl(5).pktinfo(3).ttl(1).pktinfo(9).bytes(), 256, R{1, 9u}},
        {"other level ignored", ControlBuilder().add(SOL_SOCKET, IP_TTL, &otherLevelValue, sizeof(int)).pktinfo(2).bytes(),
         256, R{std::nullopt, 2u}},
        {"reported length cuts the second message", both, CMSG_SPACE(sizeof(int)), R{1, std::nullopt}},
        {"reported length shorter than a header", both, sizeof(cmsghdr) - 1, R{}},
        {"empty", Bytes{}, 0, R{}},
        {"zero index is no index", ControlBuilder().pktinfo(0).bytes(), 256, R{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalProbeControl::parse(c.control, c.length), c.expected);
    }
}

TEST(LocalProbeControlTest, MalformedHeadersEndTheWalk) {
    Bytes control = ControlBuilder().ttl(1).pktinfo(4).bytes();
    // A first header whose length runs past the data.
    Bytes overlong = control;
    cmsghdr header{};
    std::memcpy(&header, overlong.data(), sizeof header);
    // Eight more than the whole buffer, so not even the first value may be taken.
    header.cmsg_len = overlong.size() + 8;
    std::memcpy(overlong.data(), &header, sizeof header);
    EXPECT_EQ(LocalProbeControl::parse(overlong, overlong.size()), LocalProbeControl::Result{});
    // A second header shorter than a header.
    Bytes shortSecond = control;
    const std::size_t second = CMSG_SPACE(sizeof(int));
    std::memcpy(&header, shortSecond.data() + second, sizeof header);
    // Four is less than the header itself; the walk stops there, keeping the time to live of 1 but
    // not index 4.
    header.cmsg_len = 4;
    std::memcpy(shortSecond.data() + second, &header, sizeof header);
    EXPECT_EQ(LocalProbeControl::parse(shortSecond, shortSecond.size()), (LocalProbeControl::Result{1, std::nullopt}));
}

}  // namespace
}  // namespace morlane
