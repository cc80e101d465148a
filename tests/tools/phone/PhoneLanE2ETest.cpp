// The local-network route end to end: the development host in one network namespace with its
// own Avahi daemon, the phone simulator in another, the two joined by a veth pair. The phone
// finds the host by its advertised service name, passes owner admission, proves the one-hop
// link together with the host and receives the picture over the local route.

#include <gtest/gtest.h>

#include "PhoneHostFixture.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

constexpr const char* kHostAddress = "10.79.2.1";
constexpr const char* kPhoneAddress = "10.79.2.2";

class PhoneLanE2ETest : public LanPhoneHostTest {
protected:
    PhoneLanE2ETest() : LanPhoneHostTest("lan", kHostAddress, kPhoneAddress) {}
};

// Pairing goes through the relay (on the host's loopback); the session then runs over the LAN
// alone: the phone resolves the host through its own Avahi daemon, both sides prove the one-hop
// link before the host offers media, and the pictures arrive with the route reading "lan" on
// both sides.
TEST_F(PhoneLanE2ETest, PhoneFindsItsHostOnTheLanProvesTheLinkAndReceivesThePicture) {
    ASSERT_NO_FATAL_FAILURE(pairThroughRelay());

    auto host = startHost(relay_->signalUrl(), {"--lan"});
    const auto registered = host->waitFor("registered", {}, 60s);
    ASSERT_TRUE(registered) << host->transcript();
    EXPECT_EQ(registered->at("route"), "lan");

    // The phone runs until the host ends the session. The host's advertisement may take a moment
    // to reach the phone's daemon: a second run covers a first one that was not admitted in time.
    std::unique_ptr<JsonLineProcess> phone;
    std::optional<Json> admission;
    std::string earlier;
    const auto admitted = [](const Json& line) { return line.value("status", "") == "owner admitted"; };
    for (int attempt = 0; attempt < 2 && !admission; ++attempt) {
        if (phone) {
            earlier += phone->transcript() + "\n---\n";
            phone->kill();
        }
        phone = startPhone({"session", "--lan"}, true);
        admission = phone->waitFor("status", admitted, 60s);
    }
    ASSERT_TRUE(admission) << earlier << phone->transcript() << host->transcript();
    EXPECT_EQ(admission->at("route"), "lan");
    ASSERT_TRUE(phone->waitFor("frame", {}, 90s)) << earlier << phone->transcript() << host->transcript();
    ASSERT_TRUE(phone->waitFor("frame", {}, 30s)) << phone->transcript();

    const auto authenticated = host->waitFor("session", [](const Json& l) { return l.value("state", "") == "authenticated"; });
    ASSERT_TRUE(authenticated) << host->transcript();
    EXPECT_EQ(authenticated->at("route"), "lan");
    const auto stats = host->waitFor("stats", [](const Json& l) { return l.value("encodedFrames", 0) > 0; });
    ASSERT_TRUE(stats) << host->transcript();
    EXPECT_EQ(stats->at("route"), "lan");
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
    // The host's end reaches the phone over the local connection.
    EXPECT_EQ(phone->waitForExit(), 1) << phone->transcript();

    const auto lines = phone->lines();
    auto first = [&](const std::string& event, const std::string& key, const std::string& value) -> std::optional<Json> {
        for (const auto& line : lines) {
            if (line.value("event", "") == event && (key.empty() || line.value(key, "") == value)) return line;
        }
        return std::nullopt;
    };
    const auto accepted = first("status", "status", "accepted");
    ASSERT_TRUE(accepted) << phone->transcript();
    EXPECT_EQ(accepted->at("route"), "lan");
    const auto proof = first("proof", "state", "proven");
    ASSERT_TRUE(proof) << phone->transcript();
    EXPECT_EQ(proof->at("localAddress"), kPhoneAddress);
    EXPECT_EQ(proof->at("peerAddress"), kHostAddress);
    // The host tags pictures once its first capture health report has set up the phone's video
    // feedback; a picture encoded before that (a busy machine) goes untagged. From the first
    // tagged one on, every picture carries its tag.
    bool tagging = false;
    int frames = 0;
    for (const auto& line : lines) {
        if (line.value("event", "") != "frame") continue;
        ++frames;
        EXPECT_EQ(line.at("width"), 1920);
        EXPECT_EQ(line.at("height"), 1080);
        if (tagging) {
            EXPECT_TRUE(line.at("tag").is_object()) << writeJson(line, JsonForm::log);
        }
        tagging = tagging || line.at("tag").is_object();
    }
    EXPECT_GT(frames, 0) << phone->transcript();
    EXPECT_TRUE(tagging) << "no picture carried a tag\n" << phone->transcript();
}

}  // namespace
}  // namespace morlane::testsupport
