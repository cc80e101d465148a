// The development host's settings lines and coding-agent alerts end to end: the relay (with its
// push log), the host on a private Xvfb and the phone simulator, inside a network namespace of
// the test's own with only loopback. Referees: pactl for the recording stream, secret-tool for
// the keyring, sha256sum for the hook's session hash, the relay's push log.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "PhoneHostFixture.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/PulseSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// The loudest 16-bit sample of a raw recording from byte `from` on, and where the recording ends.
struct Loudness {
    int peak = 0;
    std::uintmax_t end = 0;
};

Loudness loudness(const std::string& raw, std::uintmax_t from) {
    Loudness out;
    std::ifstream in(raw, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from & ~std::uintmax_t{1}));
    char sample[2];
    out.end = from;
    while (in.read(sample, 2)) {
        const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(sample[0]) | (static_cast<std::uint8_t>(sample[1]) << 8));
        out.peak = std::max(out.peak, std::abs(static_cast<int>(value)));
        out.end += 2;
    }
    return out;
}

std::size_t lineCount(const std::string& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
}

class HostSettingsE2ETest : public PhoneHostTest {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs the session bus and keyring (scripts/with-services)";
        MORLANE_ENTER_PRIVATE_NETWORK();
        ASSERT_TRUE(x_.running());
        ASSERT_TRUE(holdHostTrust());
        startRelay(0);
    }

    void startRelay(quint16 port) {
        relay_ = std::make_unique<RelayProcess>(relayArguments({"--push-log", pushLog_}), port);
        signalUrl_ = relay_->signalUrl();
    }

    std::unique_ptr<JsonLineProcess> startHost() {
        return hostProcess(signalUrl_, {"--display", x_.display(), "--loopback", "--defaults", settings_});
    }

    // The host's `state` line now.
    static Json state(JsonLineProcess& host) {
        host.write("state");
        const auto line = host.waitFor("state");
        return line ? *line : Json::object();
    }

    // Waits until `state` reads `status`; the last state read.
    static Json stateBecomes(JsonLineProcess& host, const std::string& status, std::chrono::milliseconds limit = 30s) {
        Json s;
        eventually([&] {
            s = state(host);
            return s.value("status", "") == status;
        }, limit);
        return s;
    }

    // A host paired with the phone, its state read at each step of the pairing.
    std::unique_ptr<JsonLineProcess> pairedHost() {
        auto host = startHost();
        const auto shown = host->waitFor("pairing");
        if (!shown) {
            ADD_FAILURE() << host->transcript();
            return host;
        }
        EXPECT_EQ(state(*host).value("status", ""), "pairing");
        auto phone = startPhone({"pair", "--code", shown->at("code").get<std::string>()});
        EXPECT_TRUE(host->waitFor("comparison")) << host->transcript();
        EXPECT_EQ(state(*host).value("status", ""), "approvalRequested");
        host->write("approve");
        EXPECT_EQ(phone->waitForExit(), 0) << phone->transcript();
        EXPECT_TRUE(host->waitFor("paired")) << host->transcript();
        EXPECT_EQ(stateBecomes(*host, "ready").value("status", ""), "ready") << host->transcript();
        // Registered before the pairing, then again with the new trust: a session asked for
        // before the second is refused by the relay.
        EXPECT_TRUE(host->waitFor("registered")) << host->transcript();
        EXPECT_TRUE(host->waitFor("registered")) << "the host did not register again after the pairing\n"
                                                 << host->transcript();
        return host;
    }

    // The hook as an agent runs it, with the hook input on standard input: its answer.
    std::string notify(const std::string& agent, const std::string& sessionID) {
        const std::string script = hostData_ + "/Morlane/morlane-notify";
        return testing::runCommand("echo '{\"session_id\":\"" + sessionID + "\"}' | XDG_DATA_HOME='" + hostData_ + "' '" +
                                   script + "' --agent " + agent + " 2>&1");
    }

    testing::PrivateXServer x_{1280, 800};
    const std::string settings_ = folder_.filePath("config/Quillbox.json").toStdString();
    const std::string hostData_ = folder_.filePath("host").toStdString();
    const std::string pushLog_ = folder_.filePath("push.jsonl").toStdString();
    std::string signalUrl_;  // kept while the relay is away
};

// Control and system audio follow their lines during a session; a phone's file is refused while
// control is off; the diagnostics report tells the state's status without the home folder.
TEST_F(HostSettingsE2ETest, ControlAndAudioFollowTheirLinesDuringASession) {
    if (!test::PrivatePulse::available()) GTEST_SKIP() << "needs pulseaudio, paplay, pactl and sox";
    test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    std::filesystem::create_directories(std::filesystem::path(settings_).parent_path());
    std::ofstream(settings_) << R"({"allowSystemAudio": true})" << "\n";
    auto host = pairedHost();

    auto phone = startPhone({"session", "--frames", "100000"});
    ASSERT_TRUE(phone->waitFor("frame", {}, 60s)) << phone->transcript() << host->transcript();
    EXPECT_EQ(stateBecomes(*host, "controlling").value("status", ""), "controlling") << host->transcript();
    ASSERT_TRUE(eventually([&] { return pulse.recordingStreams() == 1; })) << host->transcript();

    host->write("audio off");
    EXPECT_TRUE(eventually([&] { return pulse.recordingStreams() == 0; })) << "our capture leaves the sound server";
    host->write("audio on");
    EXPECT_TRUE(eventually([&] { return pulse.recordingStreams() == 1; })) << host->transcript();

    host->write("control off");
    // The session began with "viewing" x 1; control off tells the phone at once.
    const auto viewing = phone->waitFor(
        "control",
        [](const Json& l) {
            return l.contains("action") && l.at("action").at("action") == "viewing" && l.at("action").at("x") == 0;
        },
        2s);
    EXPECT_TRUE(viewing) << phone->transcript();
    EXPECT_EQ(stateBecomes(*host, "viewing").value("status", ""), "viewing");

    host->write("diagnostics");
    const auto report = host->waitFor("diagnostics");
    ASSERT_TRUE(report) << host->transcript();
    const std::string text = report->at("report").get<std::string>();
    const std::string title = state(*host).value("statusTitle", "?");
    EXPECT_NE(text.find("Status: " + title + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(hostData_), std::string::npos);
    if (const char* home = std::getenv("HOME"); home && std::string(home).size() > 1) {
        EXPECT_EQ(text.find(home), std::string::npos) << text;
    }
    phone->kill();

    // A phone's file while control is off: refused, and the host says why.
    const std::string file = folder_.filePath("note.txt").toStdString();
    std::ofstream(file) << "hello\n";
    phone = startPhone({"session", "--frames", "100000", "--send-file", file});
    const auto refused = phone->waitFor("file", {}, 60s);
    ASSERT_TRUE(refused) << phone->transcript() << host->transcript();
    EXPECT_EQ(refused->at("status"), "notAllowed") << refused->dump();
    EXPECT_TRUE(eventually([&] { return host->transcript().find("controlDisabled") != std::string::npos; }, 5s))
        << host->transcript();
    phone->kill();

    host->write("stop-sharing");
    EXPECT_EQ(state(*host).value("status", ""), "paused");
    host->write("revoke");
    EXPECT_EQ(stateBecomes(*host, "needsPhone").value("status", ""), "needsPhone") << host->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// The connect chime as the sound server hears it: parec on the null sink's monitor records
// silence around a phone's connection while the switch is off, and the desktop theme's sound
// within a second of the connection once it is on.
TEST_F(HostSettingsE2ETest, TheConnectChimeReachesTheSoundServer) {
    if (!test::PrivatePulse::available() || std::system("command -v parec >/dev/null") != 0) {
        GTEST_SKIP() << "needs pulseaudio, paplay, pactl, sox and parec";
    }
    test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    std::filesystem::create_directories(std::filesystem::path(settings_).parent_path());
    std::ofstream(settings_) << R"({"chimeOnConnect": false})" << "\n";
    auto host = pairedHost();

    constexpr std::uintmax_t bytesPerSecond = 8000 * 2;  // 8 kHz, one 16-bit channel
    const std::string raw = folder_.filePath("sink.raw").toStdString();
    test::ChildProcess parec({"sh", "-c",
                              "exec parec -d morlane_probe.monitor --format=s16le --rate=8000 --channels=1 --latency-msec=20 > '" +
                                  raw + "'"});
    ASSERT_TRUE(parec.started());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(raw) && std::filesystem::file_size(raw) > 0; }, 10s))
        << "parec records the null sink";

    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "chime on" : "chime off");
        host->write(on ? "chime on" : "chime off");
        EXPECT_EQ(state(*host).value("chimeOnConnect", !on), on);
        const std::uintmax_t before = std::filesystem::file_size(raw);
        EXPECT_EQ(loudness(raw, 0).peak, 0) << "nothing sounded before this phone";
        auto phone = startPhone({"session", "--frames", "100000"});
        const auto connected = host->waitFor("session", [](const Json& l) { return l.value("state", "") == "authenticated"; }, 60s);
        ASSERT_TRUE(connected) << host->transcript();
        const std::uintmax_t atConnect = std::filesystem::file_size(raw);
        if (on) {
            Loudness heard;
            EXPECT_TRUE(eventually([&] {
                heard = loudness(raw, before);
                return heard.peak > 1000;
            }, 10s)) << "the chime on the null sink; " << host->transcript();
            // The first loud sample lies within a second of recording after the connection.
            std::uintmax_t first = before;
            {
                std::ifstream in(raw, std::ios::binary);
                in.seekg(static_cast<std::streamoff>(before & ~std::uintmax_t{1}));
                char sample[2];
                while (in.read(sample, 2)) {
                    const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(sample[0]) |
                                                                 (static_cast<std::uint8_t>(sample[1]) << 8));
                    if (std::abs(static_cast<int>(value)) > 1000) break;
                    first += 2;
                }
            }
            EXPECT_LE(first, atConnect + bytesPerSecond) << "heard " << (static_cast<double>(first) - static_cast<double>(atConnect)) / bytesPerSecond << " s after the connection";
        } else {
            ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(raw) >= atConnect + 2 * bytesPerSecond; }, 20s))
                << "two seconds recorded after the connection";
            EXPECT_EQ(loudness(raw, before).peak, 0) << "silence with the switch off";
        }
        phone->kill();
    }
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// An agent's hook reaches the phone in a session; again within a minute it is a duplicate; with
// the phone gone the alert goes to the relay's push; with alerts off the bridge is closed.
TEST_F(HostSettingsE2ETest, AgentAlertsReachThePhoneOrThePush) {
    auto host = pairedHost();
    host->write("agent-alerts on");
    ASSERT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message").get<std::string>().starts_with("Agent alerts on: listening"); }))
        << host->transcript();
    host->write("copy-hook-setup");
    const auto setup = host->waitFor("hookSetup");
    ASSERT_TRUE(setup) << host->transcript();
    const std::string script = hostData_ + "/Morlane/morlane-notify";
    EXPECT_NE(setup->at("text").get<std::string>().find("Script: " + script + "\n"), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(script));

    auto phone = startPhone({"session", "--frames", "100000"});
    ASSERT_TRUE(phone->waitFor("frame", {}, 60s)) << phone->transcript() << host->transcript();
    EXPECT_EQ(notify("codex", "first"), "{\"state\":\"forwarded\"}\n") << host->transcript();
    const auto alert = phone->waitFor(
        "control", [](const Json& l) { return l.contains("action") && l.at("action").contains("agentAlert"); }, 10s);
    ASSERT_TRUE(alert) << phone->transcript();
    const Json& frame = alert->at("action").at("agentAlert");
    EXPECT_EQ(frame.at("kind"), "codex");
    EXPECT_EQ(frame.at("event"), "needs_user");
    EXPECT_TRUE(std::regex_match(frame.at("id").get<std::string>(), std::regex("h_[0-9a-f]{12}"))) << frame.dump();
    EXPECT_NEAR(frame.at("raisedAt").get<double>(), static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_EQ(notify("codex", "first"), "{\"state\":\"duplicate\"}\n");

    phone->kill();
    ASSERT_TRUE(host->waitFor("session", [](const Json& l) { return l.at("state") == "ended"; }, 90s)) << host->transcript();
    EXPECT_EQ(notify("codex", "second"), "{\"state\":\"accepted_by_apns\"}\n") << host->transcript();
    EXPECT_EQ(lineCount(pushLog_), 1u);
    std::ifstream log(pushLog_);
    std::string pushed((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(pushed.find("hostToken"), std::string::npos) << pushed;

    host->write("agent-alerts off");
    ASSERT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Agent alerts off"; })) << host->transcript();
    // The bridge is closed: its discovery file names port 0.
    EXPECT_TRUE(eventually([&] { return notify("codex", "third").empty(); }, 5s)) << "a closed bridge: the hook stays quiet";
    EXPECT_EQ(lineCount(pushLog_), 1u);
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// Removing the room leaves neither the pair nor the removal record in the keyring; with the relay
// away the removal waits across a restart with sharing off, and a second try finishes it once the
// relay is back.
TEST_F(HostSettingsE2ETest, ARemovalWaitsForTheRelayAndLeavesNoSecret) {
    const auto keyringAccounts = [] {
        return testing::runCommand("secret-tool search --all service Quillbox.Remote.Trust.v1 2>&1");
    };
    auto host = pairedHost();
    EXPECT_NE(keyringAccounts().find("attribute.account = host\n"), std::string::npos) << keyringAccounts();
    const quint16 port = relay_->port();
    relay_.reset();

    host->write("remove-room");
    ASSERT_TRUE(host->waitFor("removal", [](const Json& l) { return l.at("busy") == false && l.at("pending") == true; }, 30s))
        << host->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();

    host = startHost();
    ASSERT_TRUE(host->waitFor("removal", [](const Json& l) { return l.at("pending") == true; })) << host->transcript();
    EXPECT_EQ(state(*host).value("status", ""), "paused");
    EXPECT_NE(keyringAccounts().find("attribute.account = host.room-removal.v1\n"), std::string::npos);

    startRelay(port);
    host->write("remove-room");
    const auto done =
        host->waitFor("removal", [](const Json& l) { return l.at("busy") == false && l.at("pending") == false; }, 30s);
    ASSERT_TRUE(done) << host->transcript();
    EXPECT_EQ(done->at("message").get<std::string>().rfind("The service confirmed", 0), 0u) << done->dump();
    const std::string accounts = keyringAccounts();
    EXPECT_EQ(accounts.find("attribute.account = host\n"), std::string::npos) << accounts;
    EXPECT_EQ(accounts.find("attribute.account = host.room-removal.v1\n"), std::string::npos) << accounts;

    // The phone's pairing no longer opens a session.
    auto phone = startPhone({"session", "--frames", "1"});
    EXPECT_FALSE(phone->waitFor("frame", {}, 15s)) << phone->transcript();
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace
}  // namespace morlane::testsupport
