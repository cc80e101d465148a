// Pairing end to end: morlane-relay over TLS on loopback (certificates made with openssl),
// the development host keeping its trust in the session's Secret Service, and the phone
// simulator keeping its own in a private file. secret-tool reads the host's record back.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "JsonLineProcess.hpp"
#include "SignalingTestSupport.hpp"
#include "Support/TestServices.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

// Both paths are relative to the build's binary directory; the command-line test below joins
// kPhone to MORLANE_BINARY_DIR itself.
constexpr const char* kHost = "tools/devtool/morlane-devtool";
constexpr const char* kPhone = "tools/phone/morlane-phone";

// Runs secret-tool with the host's trust item attributes; its standard output, or nothing
// when it fails.
std::optional<std::string> secretTool(const QString& verb) {
    QProcess tool;
    tool.start("secret-tool", {verb, "service", "Quillbox.Remote.Trust.v1", "account", "host"});
    // A start that fails, a run over 10 seconds and a crash all end here. The exit code is read
    // only afterwards, since it means something only after a normal exit.
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit) return std::nullopt;
    if (tool.exitCode() != 0) return std::nullopt;
    return tool.readAllStandardOutput().toStdString();
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file
// with st_mode 0100600 gives 0600. A failed stat gives 0, which matches none of the modes expected
// below.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Member order matters: the relay's initializer reads certs, so certs must come first. Destruction
// runs backwards, so the relay goes before the folder. Tests declare the scene before their
// processes, which therefore end before both.
struct PairingScene {
    QTemporaryDir folder;
    const TestCertificates& certs = TestCertificates::shared();
    RelayProcess relay{{"--cert", certs.path("localhost.pem"), "--key", certs.path("localhost.key")}};

    // Every phone started from one scene gets the same data folder, so a later run finds the trust
    // an earlier one saved. The host's folder is a separate one.
    std::map<std::string, std::string> phoneEnvironment() const {
        return {{"XDG_DATA_HOME", folder.filePath("phone").toStdString()}};
    }
    std::unique_ptr<JsonLineProcess> startHost() {
        return std::make_unique<JsonLineProcess>(
            kHost, std::vector<std::string>{"host", "--relay", relay.signalUrl(), "--ca", certs.path("ca.pem"), "--name", "Desk"},
            std::map<std::string, std::string>{{"XDG_DATA_HOME", folder.filePath("host").toStdString()}});
    }
    // The argument list is taken by value, so adding the test CA changes only this copy. The phone
    // needs that CA to accept the relay's certificate.
    std::unique_ptr<JsonLineProcess> startPhone(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--ca", certs.path("ca.pem")});
        return std::make_unique<JsonLineProcess>(kPhone, arguments, phoneEnvironment());
    }
    std::filesystem::path trustFile() const { return folder.filePath("phone").toStdString() + "/morlane-phone/trust.json"; }
};

class PhonePairingE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs the session bus and keyring (scripts/with-services)");
        trust_ = std::make_unique<HostTrustLease>();
        ASSERT_TRUE(trust_->held());
        // An outside tool confirms that no record is left, so the first host of each test starts
        // unpaired and offers a code.
        ASSERT_FALSE(secretTool("lookup")) << "the host's trust item could not be cleared";
    }

private:
    // Held by the fixture, the lease outlasts the test body and with it the hosts that use the
    // keyring record.
    std::unique_ptr<HostTrustLease> trust_;
};

TEST_F(PhonePairingE2ETest, PairWithApprovalThenConnectAgainWithoutPairing) {
    PairingScene scene;
    auto host = scene.startHost();
    const auto shown = host->waitFor("pairing");
    ASSERT_TRUE(shown) << host->transcript();
    EXPECT_EQ(shown->at("qr"), shown->at("code"));
    ASSERT_TRUE(host->waitFor("registered")) << host->transcript();

    auto phone = scene.startPhone({"pair", "--code", shown->at("code").get<std::string>(), "--name", "Ana's phone"});
    const auto phoneCode = phone->waitFor("comparison");
    const auto hostCode = host->waitFor("comparison");
    // Both sides must show a comparison code before the test approves, as a person would compare
    // the two screens first.
    ASSERT_TRUE(phoneCode && hostCode) << phone->transcript() << host->transcript();
    EXPECT_EQ(phoneCode->at("code"), hostCode->at("code"));
    EXPECT_EQ(hostCode->at("phone"), "Ana's phone");

    host->write("approve");
    EXPECT_EQ(phone->waitForExit(), 0) << phone->transcript();
    ASSERT_TRUE(phone->waitFor("paired")) << phone->transcript();
    ASSERT_TRUE(host->waitFor("paired", [](const Json& line) { return line.at("restored") == false; }))
        << host->transcript();
    // The pairing changed under the registration: the host registers again with the new trust.
    ASSERT_TRUE(host->waitFor("registered")) << host->transcript();

    // Both hold the pairing: the host in the keyring, the phone in its private file.
    const auto record = secretTool("lookup");
    ASSERT_TRUE(record);
    const Json pair = parseJson(*record);
    EXPECT_EQ(pair.at("paired"), true);
    EXPECT_EQ(pair.at("phoneName"), "Ana's phone");
    ASSERT_TRUE(std::filesystem::exists(scene.trustFile()));
    // Only the owner may read or write the trust file, and only the owner may enter its directory.
    EXPECT_EQ(modeOf(scene.trustFile()), 0600u);
    EXPECT_EQ(modeOf(scene.trustFile().parent_path()), 0700u);

    // A second run of the phone is let in without pairing.
    auto again = scene.startPhone({"session", "--frames", "0"});
    // With no frames asked for, the phone ends with status 0 once it is let in; a phone without
    // trust ends with 1, as the declined test shows.
    EXPECT_EQ(again->waitForExit(), 0) << again->transcript();
    EXPECT_TRUE(again->waitFor("status", [](const Json& line) { return line.at("status") == "accepted"; }))
        << again->transcript();
    // The phone has already exited, so a zero wait is enough to look through its output. A
    // comparison there would mean that it paired again.
    EXPECT_FALSE(again->waitFor("comparison", {}, std::chrono::milliseconds(0)));

    // So is it by a host started again from its keyring.
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
    // The new host is started before the assignment destroys the old object, so the wait for the
    // old one's exit above is what keeps two hosts from running at once.
    host = scene.startHost();
    // "restored" tells the two cases apart: false after the approval above, true when the host
    // read its pairing back from the keyring.
    ASSERT_TRUE(host->waitFor("paired", [](const Json& line) { return line.at("restored") == true; }))
        << host->transcript();
    ASSERT_TRUE(host->waitFor("registered")) << host->transcript();
    auto third = scene.startPhone({"session", "--frames", "0"});
    EXPECT_EQ(third->waitForExit(), 0) << third->transcript();
    EXPECT_TRUE(third->waitFor("status", [](const Json& line) { return line.at("status") == "accepted"; }))
        << third->transcript();
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

TEST_F(PhonePairingE2ETest, DeclinedPhoneHoldsNoTrustAndCannotConnect) {
    PairingScene scene;
    auto host = scene.startHost();
    const auto shown = host->waitFor("pairing");
    ASSERT_TRUE(shown) << host->transcript();
    auto phone = scene.startPhone({"pair", "--code", shown->at("code").get<std::string>()});
    ASSERT_TRUE(host->waitFor("comparison")) << host->transcript();
    host->write("decline");
    EXPECT_EQ(phone->waitForExit(), 1) << phone->transcript();
    EXPECT_FALSE(phone->waitFor("paired", {}, std::chrono::milliseconds(0)));
    EXPECT_FALSE(std::filesystem::exists(scene.trustFile()));
    // Either outcome counts as declined: no record at all, or one whose "paired" is missing or
    // false.
    EXPECT_FALSE(secretTool("lookup").has_value() && parseJson(*secretTool("lookup")).value("paired", false));

    auto session = scene.startPhone({"session"});
    // Status 1 is a run that failed; a command line that can't be used gives 2, as the cases below
    // expect.
    EXPECT_EQ(session->waitForExit(), 1) << session->transcript();
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace
}  // namespace morlane::testsupport

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

// The command line: help on standard output with status 0; a bad option gives status 2 and
// names the option on standard error.
TEST(PhoneCommandLineE2ETest, HelpAndBadOptions) {
    // Each command refuses the other's option: "pair" takes no --frames and "session" no --code.
    // An option with a bad value, a missing value or an unreadable file is named in the same way.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string named;  // on standard error (status 2) or standard output (status 0)
    } cases[] = {
        {{"--help"}, 0, "usage: morlane-phone"},
        {{"session", "--help"}, 0, "usage: morlane-phone"},
        {{}, 2, "no command"},
        {{"dance"}, 2, "dance"},
        {{"pair"}, 2, "--code"},
        {{"pair", "--frames", "3"}, 2, "--frames"},
        {{"session", "--code", "x"}, 2, "--code"},
        {{"session", "--frames", "many"}, 2, "--frames"},
        {{"session", "--frames"}, 2, "--frames"},
        {{"session", "--ca", "/nonexistent/ca.pem"}, 2, "--ca"},
        {{"pair", "--code", "quillbox:@@"}, 2, "pairing"},
    };
    qtApp();
    for (const auto& c : cases) {
        QProcess tool;
        QStringList list;
        for (const auto& argument : c.arguments) list << QString::fromStdString(argument);
        tool.start(QString(MORLANE_BINARY_DIR) + "/" + kPhone, list);
        // Stop here if the tool hangs or never starts, because its exit code and output would then
        // say nothing.
        ASSERT_TRUE(tool.waitForFinished(20000));
        EXPECT_EQ(tool.exitCode(), c.status) << c.named;
        // The expected status picks the stream, so the right text on the wrong stream still fails:
        // for "--frames many" the option's name must be on standard error.
        const std::string text = (c.status == 0 ? tool.readAllStandardOutput() : tool.readAllStandardError()).toStdString();
        EXPECT_NE(text.find(c.named), std::string::npos) << c.named << ": " << text;
    }
}

}  // namespace
}  // namespace morlane::testsupport
