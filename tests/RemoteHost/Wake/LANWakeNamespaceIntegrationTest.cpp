#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "RemoteHost/Wake/HostLANWakeService.hpp"
#include "Support/NamespaceLabSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using test::ChildProcess;
using test::LabChild;
using test::NamespaceLab;
using namespace std::chrono_literals;

// Runs inside the sending namespace: the host's send step for one registered target.
TEST(LANWakeInNamespace, DISABLED_Send) {
    const HostWakeTarget target{Uuid::random(),
                                std::string(64, 'a'),
                                std::string(64, 'b'),
                                std::string(64, 'c'),
                                WakeHardwareAddress::parse(std::getenv("MORLANE_WAKE_MAC")),
                                std::getenv("MORLANE_WAKE_INTERFACE")};
    const auto status = sendWakePacket(target);
    LabChild::say(status == WakeReply::Status::sent ? "sent" : "unsupported");
}

TEST(LANWakeInNamespace, OneBroadcastOnUsableInterfacesOnly) {
    if (auto reason = NamespaceLab::unavailableReason()) {
        GTEST_SKIP() << *reason;
    }
    const std::string mac = "02:11:22:33:44:55";
    struct Case {
        const char* name;
        const char* senderAddress;
        const char* setup;  // run in the sender's namespace after the link is up
        bool sent;
    };
    const Case cases[] = {
        {"private /24", "192.168.77.2/24", "", true},
        {"public address", "203.0.113.2/24", "", false},
        {"a /31", "192.168.77.2/31", "", false},
        {"link down", "192.168.77.2/24", "ip link set v0 down", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NamespaceLab lab;
        const auto a = lab.add("a");
        const auto b = lab.add("b");
        const std::string peerAddress = std::string(c.senderAddress).starts_with("203") ? "203.0.113.3/24" : "192.168.77.3/24";
        // "brd +" as DHCP clients configure it: an address without a broadcast address is
        // not a broadcast network to the sender.
        ASSERT_TRUE(lab.run(a, "ip link add v0 type veth peer name v1 netns " + b));
        ASSERT_TRUE(lab.run(a, std::string("ip addr add ") + c.senderAddress + " brd + dev v0 && ip link set v0 up"));
        ASSERT_TRUE(lab.run(b, "ip addr add " + peerAddress + " brd + dev v1 && ip link set v1 up"));
        // Both ends carry the link before the attempt (a veth takes a moment after "up").
        ASSERT_TRUE(lab.run(a, "for i in $(seq 600); do ip link show v0 | grep -q LOWER_UP && exit 0; "
                               "sleep 0.1; done; exit 1"));
        if (*c.setup) {
            ASSERT_TRUE(lab.run(a, c.setup));
        }

        ChildProcess listen(test::wakePacketListener(b, mac));
        ASSERT_TRUE(listen.waitForLine("READY", 30s));

        ChildProcess send(NamespaceLab::childTest(a, "LANWakeInNamespace.DISABLED_Send",
                                                  {{"MORLANE_WAKE_MAC", mac}, {"MORLANE_WAKE_INTERFACE", "v0"}}));
        auto said = send.waitForLine("LAB ", 60s);
        ASSERT_TRUE(said);
        EXPECT_EQ(*said, c.sent ? "LAB sent" : "LAB unsupported");
        send.finish(30s);

        if (c.sent) {
            auto packet = listen.waitForLine("PACKET", 30s);
            ASSERT_TRUE(packet);
            EXPECT_EQ(*packet, "PACKET 192.168.77.2 192.168.77.255 102 match");
            // The development tool's send takes the same route.
            ASSERT_TRUE(lab.run(a, std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool wake send "
                                   "--interface v0 --mac " + mac + " >/dev/null"));
            auto tool = listen.waitForLine("PACKET", 30s);
            ASSERT_TRUE(tool);
            EXPECT_EQ(*tool, "PACKET 192.168.77.2 192.168.77.255 102 match");
            // The peer tool, sent the same way, gives the same payload.
            if (lab.run(a, "command -v wakeonlan >/dev/null")) {
                ASSERT_TRUE(lab.run(a, "wakeonlan -i 192.168.77.255 " + mac + " >/dev/null"));
                auto peer = listen.waitForLine("PACKET", 30s);
                ASSERT_TRUE(peer);
                EXPECT_EQ(*peer, "PACKET 192.168.77.2 192.168.77.255 102 match");
            }
        }
        // A marker sent after the attempt, again until it arrives (the link may need a moment
        // to come back up): nothing else may arrive before it.
        if (*c.setup) {
            ASSERT_TRUE(lab.run(a, "ip link set v0 up"));
        }
        const std::string peerIP = peerAddress.substr(0, peerAddress.find('/'));
        ChildProcess marker({"ip", "netns", "exec", a, "/usr/bin/python3", "-c",
                             "import socket, time\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "while True:\n"
                             "    s.sendto(b'end', ('" + peerIP + "', 9))\n"
                             "    time.sleep(0.2)\n"});
        EXPECT_TRUE(listen.waitForLine("END", 30s));
        marker.finish(0s);
        for (const auto& line : listen.output())
            EXPECT_FALSE(line.starts_with("PACKET") && !c.sent) << line;
        listen.finish(0s);
    }
}

}  // namespace
}  // namespace morlane
