// The local-network route end to end: the development host in one network namespace with its
// own Avahi daemon, the phone simulator in another, the two joined by a veth pair. The phone
// finds the host by its advertised service name, passes owner admission, proves the one-hop
// link together with the host and receives the picture over the local route.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/file.h>
#include <unistd.h>

#include "JsonLineProcess.hpp"
#include "SignalingTestSupport.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/TestServices.hpp"

namespace morlane::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "tools/devtool/morlane-devtool";
constexpr const char* kPhone = "tools/phone/morlane-phone";
constexpr const char* kHostAddress = "10.79.2.1";
constexpr const char* kPhoneAddress = "10.79.2.2";

class PhoneLanE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs the session bus and keyring (scripts/with-services)");
        MORLANE_REQUIRE_SERVICE(display, std::getenv("MORLANE_TEST_DISPLAY"), "needs the display of scripts/with-services");
        if (auto reason = test::NamespaceLab::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
        if (auto reason = test::NamespaceAvahi::unavailableReason()) GTEST_SKIP() << "skipped: " << *reason;
        trust_ = std::make_unique<HostTrustLease>();
        ASSERT_TRUE(trust_->held());
        display_ = std::getenv("MORLANE_TEST_DISPLAY");

        lab_ = std::make_unique<test::NamespaceLab>();
        hostNetwork_ = lab_->add("h");
        phoneNetwork_ = lab_->add("p");
        ASSERT_TRUE(lab_->link(hostNetwork_, "lanHost", std::string(kHostAddress) + "/24", phoneNetwork_, "lanPhone",
                               std::string(kPhoneAddress) + "/24"));
        hostAvahi_ = lab_->startAvahi(hostNetwork_, "lanHost");
        phoneAvahi_ = lab_->startAvahi(phoneNetwork_, "lanPhone");
        ASSERT_TRUE(hostAvahi_ && phoneAvahi_);
    }
    void TearDown() override { lab_.reset(); }

    std::unique_ptr<JsonLineProcess> startHost(const std::string& relay, std::vector<std::string> extra) {
        std::vector<std::string> arguments{"host", "--relay", relay, "--ca", certs_.path("ca.pem"), "--name", "Desk",
                                           "--display", display_};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<JsonLineProcess>(
            kHost, arguments,
            std::map<std::string, std::string>{{"XDG_DATA_HOME", folder_.filePath("host").toStdString()},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", hostAvahi_->bus}},
            std::vector<std::string>{"ip", "netns", "exec", hostNetwork_});
    }
    // The phone pairs from the host's namespace (the relay is on its loopback) and asks for
    // sessions from its own.
    std::unique_ptr<JsonLineProcess> startPhone(std::vector<std::string> arguments, bool ownNetwork) {
        arguments.insert(arguments.end(), {"--ca", certs_.path("ca.pem")});
        return std::make_unique<JsonLineProcess>(
            kPhone, arguments,
            std::map<std::string, std::string>{{"XDG_DATA_HOME", folder_.filePath("phone").toStdString()},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", (ownNetwork ? phoneAvahi_ : hostAvahi_)->bus}},
            std::vector<std::string>{"ip", "netns", "exec", ownNetwork ? phoneNetwork_ : hostNetwork_});
    }

    const TestCertificates& certs_ = TestCertificates::shared();
    QTemporaryDir folder_;
    std::string display_;
    std::unique_ptr<test::NamespaceLab> lab_;
    std::string hostNetwork_;
    std::string phoneNetwork_;
    const test::NamespaceAvahi* hostAvahi_ = nullptr;
    const test::NamespaceAvahi* phoneAvahi_ = nullptr;
    std::unique_ptr<HostTrustLease> trust_;
};

// Pairing goes through the relay (on the host's loopback); the session then runs over the LAN
// alone: the phone resolves the host through its own Avahi daemon, both sides prove the one-hop
// link before the host offers media, and the pictures arrive with the route reading "lan" on
// both sides.
TEST_F(PhoneLanE2ETest, PhoneFindsItsHostOnTheLanProvesTheLinkAndReceivesThePicture) {
    std::unique_ptr<RelayProcess> relayProcess;
    {
        test::InNetwork hostSide(hostNetwork_);
        ASSERT_TRUE(hostSide.entered());
        relayProcess = std::make_unique<RelayProcess>(
            std::vector<std::string>{"--cert", certs_.path("localhost.pem"), "--key", certs_.path("localhost.key")});
    }
    RelayProcess& relay = *relayProcess;
    {
        auto host = startHost(relay.signalUrl(), {});
        const auto shown = host->waitFor("pairing");
        ASSERT_TRUE(shown) << host->transcript();
        auto pairing = startPhone({"pair", "--code", shown->at("code").get<std::string>()}, false);
        ASSERT_TRUE(host->waitFor("comparison")) << host->transcript();
        host->write("approve");
        ASSERT_EQ(pairing->waitForExit(), 0) << pairing->transcript();
        ASSERT_TRUE(host->waitFor("paired")) << host->transcript();
        host->write("stop");
        ASSERT_EQ(host->waitForExit(), 0) << host->transcript();
    }

    auto host = startHost(relay.signalUrl(), {"--lan"});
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
    for (const auto& line : lines) {
        if (line.value("event", "") != "frame") continue;
        EXPECT_EQ(line.at("width"), 1920);
        EXPECT_EQ(line.at("height"), 1080);
        EXPECT_TRUE(line.at("tag").is_object()) << writeJson(line, JsonForm::log);
    }
}

}  // namespace
}  // namespace morlane::testsupport
