// Sessions end to end: morlane-relay over TLS, the development host on the test display and the
// phone simulator, all inside a network namespace of the test's own with only loopback. The
// referees are independent of our code: xwd and ffmpeg for the picture, AT-SPI for typed text,
// GTK's own scroll position, xclip for the clipboard.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "PhoneHostFixture.hpp"
#include "RemoteShared/Records/ClipboardChunker.hpp"
#include "Support/TestServices.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

const std::string kData = std::string(MORLANE_SOURCE_DIR) + "/tests/tools/phone/data";

// A helper process that speaks plain text lines (the Python fixtures).
class LineProcess {
public:
    explicit LineProcess(const QStringList& command) {
        process_.setProgram(command.front());
        process_.setArguments(command.mid(1));
        // Its complaints (a display it could not open, a missing module) go to the test's log.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
    }
    ~LineProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.write("quit\n");
            if (!process_.waitForFinished(5000)) process_.kill();
            process_.waitForFinished(5000);
        }
    }
    std::optional<std::string> readLine(std::chrono::milliseconds guard = 30s) {
        pumpUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, nullptr, guard);
        if (!process_.canReadLine()) return std::nullopt;
        return QString::fromUtf8(process_.readLine()).trimmed().toStdString();
    }
    void write(const std::string& line) { process_.write(QByteArray::fromStdString(line + "\n")); }

private:
    QProcess process_;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Rect> readyRect(const std::optional<std::string>& line) {
    Rect r;
    if (!line || std::sscanf(line->c_str(), "ready %d %d %d %d", &r.x, &r.y, &r.width, &r.height) != 4) return std::nullopt;
    return r;
}

class PhoneSessionE2ETest : public PhoneHostTest {
protected:
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs the session bus and keyring (scripts/with-services)");
        MORLANE_REQUIRE_SERVICE(display, std::getenv("MORLANE_TEST_DISPLAY"), "needs the display of scripts/with-services");
        MORLANE_ENTER_PRIVATE_NETWORK();
        ASSERT_TRUE(holdHostTrust());
        display_ = std::getenv("MORLANE_TEST_DISPLAY");
        startRelay();
    }
    std::unique_ptr<JsonLineProcess> startHost(const std::string& codec = "h264", std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"--display", display_, "--codec", codec, "--loopback"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return hostProcess(relay_->signalUrl(), arguments);
    }
    // A host paired with the phone and registered again with the new trust.
    std::unique_ptr<JsonLineProcess> pairedHost(const std::string& codec = "h264", std::vector<std::string> extra = {}) {
        return paired(startHost(codec, std::move(extra)));
    }

    std::string display_;
};

// The picture the phone decodes matches what xwd reads from the display, for both codecs; every
// picture carries its in-band tag with the host's epochs, the host encoded what it pushed, and
// the phone's acknowledgements of H.264 long-term references reach the host's statistics.
TEST_F(PhoneSessionE2ETest, DecodedPicturesMatchAnIndependentGrab) {
    LineProcess scene({"/usr/bin/python3", QString::fromStdString(kData + "/scene.py")});
    ASSERT_TRUE(readyRect(scene.readLine())) << "the scene did not show";
    auto host = pairedHost();
    host->write("stop");
    ASSERT_EQ(host->waitForExit(), 0);
    for (const std::string codec : {"h264", "hevc"}) {
        SCOPED_TRACE(codec);
        host = startHost(codec);
        ASSERT_TRUE(host->waitFor("registered")) << host->transcript();
        const std::string pictures = out("pictures-" + codec);
        auto phone = startPhone({"session", "--frames", "6", "--out", pictures});
        ASSERT_EQ(phone->waitForExit(90s), 0) << phone->transcript();
        const std::string grab = out("grab-" + codec + ".xwd");
        ASSERT_EQ(shell("xwd -root -silent -display " + display_ + " -out '" + grab + "' && echo grabbed"), "grabbed\n");

        std::vector<Json> frames;
        for (const auto& line : phone->lines()) {
            if (line.value("event", "") == "frame") frames.push_back(line);
        }
        ASSERT_EQ(frames.size(), 6u) << phone->transcript();
        bool tokened = false;
        // Tags start once the capture has reported a clear picture, which can come after the
        // encoder took the very first frame on a busy machine; from the first tagged frame on,
        // every frame carries one.
        std::size_t untagged = 0;
        while (untagged < frames.size() && !frames[untagged].at("tag").is_object()) ++untagged;
        EXPECT_LE(untagged, 1u) << phone->transcript();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Json& frame = frames[i];
            EXPECT_EQ(frame.at("width"), 1920);
            EXPECT_EQ(frame.at("height"), 1080);
            if (i < untagged) continue;
            ASSERT_TRUE(frame.at("tag").is_object()) << writeJson(frame, JsonForm::log);
            EXPECT_EQ(frame.at("tag").at("geometryEpoch"), 1);
            EXPECT_EQ(frame.at("tag").at("scopeEpoch"), 1);
            tokened = tokened || frame.at("tag").contains("ltrToken");
        }
        // Long-term references are an H.264 affair: its key frame asks to be acknowledged.
        EXPECT_EQ(tokened, codec == "h264");
        const auto measured = psnr(frames.back().at("file").get<std::string>(), grab);
        ASSERT_TRUE(measured) << "ffmpeg gave no PSNR";
        EXPECT_GE(*measured, 30.0);
        const auto stats = host->waitFor("stats", [](const Json& line) { return line.value("encodedFrames", 0) > 0; });
        EXPECT_TRUE(stats) << host->transcript();
        if (codec == "h264") {
            // The phone's acknowledgements of those frames reach the host's statistics.
            const auto acknowledged =
                host->waitFor("stats", [](const Json& line) { return line.value("feedbackAcks", 0) > 0; });
            EXPECT_TRUE(acknowledged) << host->transcript();
        }
        host->write("stop");
        EXPECT_EQ(host->waitForExit(), 0);
    }
}

// A control action's JSON line for the phone's script.
std::string action(const std::string& word, double x = 0, double y = 0, const std::string& text = "",
                   const std::string& key = "") {
    return writeJson(Json{{"action", word}, {"x", x}, {"y", y}, {"text", text}, {"key", key}}, JsonForm::plain);
}

// A click and typed text from the phone land in a GTK3 entry (read back through AT-SPI), and a
// scroll moves a scrollable list (its position read from GTK).
TEST_F(PhoneSessionE2ETest, InputFromThePhoneReachesTheDesktop) {
    LineProcess scene({"/usr/bin/python3", QString::fromStdString(kData + "/scene.py")});
    const auto list = readyRect(scene.readLine());
    ASSERT_TRUE(list) << "the scene did not show";
    const QString referee = QString(MORLANE_SOURCE_DIR) + "/tests/RemoteHost/Input/data/atspi_referee.py";
    LineProcess entry({"dbus-run-session", "--", "/usr/bin/python3", referee});
    const auto field = readyRect(entry.readLine());
    ASSERT_TRUE(field) << "the entry did not show";

    auto host = pairedHost();
    const std::string script = scriptFile({
        action("moveTo", field->x + field->width / 2.0, field->y + field->height / 2.0),
        action("click"),
        action("text", 0, 0, "h\u00e9llo \u2713", "r1"),
        action("moveTo", list->x + list->width / 2.0, list->y + list->height / 2.0),
        action("scroll", 0, -400),
    });
    auto phone = startPhone({"session", "--frames", "10", "--script", script});
    for (const std::string word : {"moveTo", "click", "text", "moveTo", "scroll"}) {
        const auto posted = host->waitFor("input", [&](const Json& line) { return line.at("action") == word; }, 60s);
        ASSERT_TRUE(posted) << word << "\n" << host->transcript();
        EXPECT_EQ(posted->at("accepted"), true) << word << host->transcript();
    }
    EXPECT_EQ(phone->waitForExit(90s), 0) << phone->transcript();

    entry.write("read");
    EXPECT_EQ(entry.readLine(), "atspi \"h\\u00e9llo \\u2713\"") << "read back through AT-SPI";
    scene.write("scroll");
    const auto position = scene.readLine();
    ASSERT_TRUE(position);
    EXPECT_GT(std::stod(position->substr(std::string("scroll ").size())), 0.0) << *position;
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0);
}

// The desktop's clipboard reaches the phone, and the phone's reaches the desktop: both read and
// written with xclip on the host's display.
TEST_F(PhoneSessionE2ETest, ClipboardTravelsBothWays) {
    MORLANE_REQUIRE_SERVICE(display, ::access("/usr/bin/xclip", X_OK) == 0, "xclip is not installed");
    auto host = pairedHost();
    std::vector<std::string> lines;
    for (const auto& frame : ClipboardChunker::frames({ClipboardKind::text, "from the phone \u2713"}, "push", "phonepush1")) {
        Json line{{"action", "clipboard"}, {"clipboard", frame.toJson()}};
        lines.push_back(writeJson(line, JsonForm::plain));
    }
    auto phone = startPhone({"session", "--frames", "1000", "--script", scriptFile(lines)});
    ASSERT_TRUE(phone->waitFor("sent", [](const Json& line) { return line.at("action") == "clipboard"; }, 60s))
        << phone->transcript();
    EXPECT_TRUE(phone->waitFor("clipboard", [](const Json& line) { return line.value("status", "") == "stored"; }))
        << phone->transcript();
    EXPECT_EQ(shell("xclip -o -selection clipboard -display " + display_), "from the phone \u2713");

    QProcess copier;
    copier.start("xclip", {"-quiet", "-selection", "clipboard", "-display", QString::fromStdString(display_), "-i"});
    ASSERT_TRUE(copier.waitForStarted());
    copier.write(QByteArray("from the desk \xe2\x9c\x93"));
    copier.closeWriteChannel();
    const auto received = phone->waitFor("clipboard", [](const Json& line) { return line.contains("text"); });
    ASSERT_TRUE(received) << phone->transcript() << host->transcript();
    EXPECT_EQ(received->at("text"), "from the desk \u2713");
    phone->kill();
    copier.kill();
    copier.waitForFinished();
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0);
}

// A file each way over the session's file channel, equal by sha256sum: the phone sends one, then
// asks the computer for the one it offers.
TEST_F(PhoneSessionE2ETest, AFileTravelsEachWay) {
    const std::string hostFiles = out("host-files");
    const std::string phoneFiles = out("phone-files");
    std::filesystem::create_directories(hostFiles);
    const std::string fromPhone = out("from-phone.bin");
    const std::string fromHost = out("from-host.bin");
    ASSERT_EQ(shell("head -c 1000000 /dev/urandom > '" + fromPhone + "' && head -c 800000 /dev/urandom > '" + fromHost +
                    "' && echo made"),
              "made\n");
    auto sum = [](const std::string& file) { return shell("sha256sum < '" + file + "'"); };
    auto host = pairedHost("h264", {"--files", hostFiles, "--offer", fromHost});
    auto stored = [](const std::string& direction) {
        return [direction](const Json& line) { return line.at("direction") == direction; };
    };

    auto phone = startPhone({"session", "--frames", "100000", "--send-file", fromPhone});
    const auto atHost = host->waitFor("file", stored("incoming"), 120s);
    ASSERT_TRUE(atHost) << host->transcript() << phone->transcript();
    ASSERT_EQ(atHost->at("status"), "stored") << host->transcript() << phone->transcript();
    EXPECT_EQ(sum(atHost->at("path").get<std::string>()), sum(fromPhone));
    EXPECT_TRUE(phone->waitFor("file", stored("outgoing"))) << phone->transcript();
    phone->kill();

    phone = startPhone({"session", "--frames", "100000", "--request-file", "--files", phoneFiles});
    const auto atPhone = phone->waitFor("file", stored("incoming"), 120s);
    ASSERT_TRUE(atPhone) << phone->transcript() << host->transcript();
    ASSERT_EQ(atPhone->at("status"), "stored") << phone->transcript() << host->transcript();
    EXPECT_EQ(sum(atPhone->at("path").get<std::string>()), sum(fromHost));
    phone->kill();
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0);
}

// A file the computer sends over a relayed route (the service's policy asks for relayed
// candidates only; a TURN server of the test's own relays them) goes in small chunks at the
// relayed pace: no message on the file channel above a small chunk, and the bytes beyond the
// pacer's first burst take at least their time at 250 kB/s. The TURN server's own account of the
// session is the referee that the bytes went through it.
TEST_F(PhoneSessionE2ETest, AFileOverARelayedRouteGoesInSmallPacedChunks) {
    ASSERT_EQ(::access("/usr/bin/turnserver", X_OK), 0) << "coturn's turnserver is missing (scripts/bootstrap installs it)";
    // Verbose, for its account of each allocation; its log goes to a pipe, line by line.
    QProcess turn;
    turn.setProcessChannelMode(QProcess::MergedChannels);
    turn.start("stdbuf", {"-oL", "/usr/bin/turnserver", "-v", "-n", "--no-cli", "--no-tls", "--no-dtls",
                          "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=3478", "--min-port=49200",
                          "--max-port=49400", "--lt-cred-mech", "--user=morlane:test-secret", "--realm=morlane.test",
                          "--fingerprint", "--allow-loopback-peers", "--log-file=stdout", "--simple-log"});
    ASSERT_TRUE(turn.waitForStarted());
    std::string turnLog;
    // The most bytes the TURN server says one allocation of this test's user took in or gave out.
    const auto relayedBytes = [&] {
        turnLog += turn.readAllStandardOutput().toStdString();
        std::int64_t most = 0;
        const std::regex usage(R"(usage: realm=<morlane\.test>, username=<morlane>, rp=\d+, rb=(\d+), sp=\d+, sb=(\d+))");
        for (auto it = std::sregex_iterator(turnLog.begin(), turnLog.end(), usage); it != std::sregex_iterator(); ++it) {
            most = std::max<std::int64_t>({most, std::stoll((*it)[1].str()), std::stoll((*it)[2].str())});
        }
        return most;
    };
    ASSERT_TRUE(eventually([] { return shell("ss -Hlun 'sport = :3478'").find("3478") != std::string::npos; }))
        << "the TURN server listening on 127.0.0.1:3478";
    relay_.reset();
    startRelay({"--ice", "turn:127.0.0.1:3478?transport=udp", "--ice-username", "morlane", "--ice-credential",
                "test-secret", "--ice-policy", "relay"});

    constexpr std::int64_t kSize = 600000;
    const std::string phoneFiles = out("phone-files");
    const std::string fromHost = out("from-host.bin");
    ASSERT_EQ(shell("head -c " + std::to_string(kSize) + " /dev/urandom > '" + fromHost + "' && echo made"), "made\n");
    auto host = pairedHost("h264", {"--offer", fromHost});
    auto phone = startPhone({"session", "--frames", "100000", "--request-file", "--files", phoneFiles});
    const auto atPhone =
        phone->waitFor("file", [](const Json& line) { return line.at("direction") == "incoming"; }, 180s);
    ASSERT_TRUE(atPhone) << phone->transcript() << host->transcript();
    ASSERT_EQ(atPhone->at("status"), "stored") << phone->transcript() << host->transcript();
    EXPECT_EQ(shell("sha256sum < '" + atPhone->at("path").get<std::string>() + "'"),
              shell("sha256sum < '" + fromHost + "'"));

    const Json& channel = atPhone->at("channel");
    EXPECT_LE(channel.at("largest").get<std::int64_t>(), 16384) << "a file message larger than a small chunk: " << channel;
    EXPECT_GE(channel.at("bytes").get<std::int64_t>(), kSize) << channel;
    const double seconds = (channel.at("lastMs").get<double>() - channel.at("firstMs").get<double>()) / 1000.0;
    // The pacer lets its first 256 KiB go at once; arrival times may bunch by a little.
    const double paced = 0.9 * static_cast<double>(kSize - 262144) / 250000.0;
    EXPECT_GE(seconds, paced) << "faster than 250 kB/s after the first burst: " << channel;

    // The session ends; the TURN server then reports what each allocation relayed.
    phone->kill();
    host->write("stop");
    EXPECT_EQ(host->waitForExit(), 0);
    EXPECT_TRUE(pumpUntil([&] { return relayedBytes() >= kSize; }, nullptr, 60s))
        << "the TURN server's account of an allocation that carried the file's " << kSize << " bytes:\n" << turnLog;
    turn.terminate();
    if (!turn.waitForFinished(10000)) turn.kill();
}

// Faults in turn: the phone vanishing ends the host's session and leaves it ready for the next;
// the relay restarted under a running session makes the host register again and a new session
// starts; the host killed is reported by the phone as the end of its session.
// The codec the offerer prefers in each offer (the first payload type of its video section), as
// aiortc's SDP parser reads it.
std::vector<std::string> preferredVideoCodecs(const std::vector<std::string>& offers, const std::string& folder) {
    const std::string input = folder + "/offers.jsonl";
    {
        std::ofstream file(input);
        for (const auto& sdp : offers) file << writeJson(Json(sdp), JsonForm::plain) << "\n";
    }
    std::vector<std::string> codecs;
    std::istringstream lines(shell("/usr/bin/python3 '" + kData + "/offer_codecs.py' < '" + input + "'"));
    for (std::string line; std::getline(lines, line);) codecs.push_back(line);
    return codecs;
}

// Every freshly started host offers H.264 first (the codec its own encoder serves) to a phone that
// asks as soon as the host has registered, and names the whole-display scope with its wire label.
TEST_F(PhoneSessionE2ETest, EveryColdStartOffersH264First) {
    constexpr int starts = 20;
    auto host = pairedHost();
    host->write("stop");
    ASSERT_EQ(host->waitForExit(), 0);
    std::vector<std::string> offers;
    for (int start = 0; start < starts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        host = startHost();
        ASSERT_TRUE(host->waitFor("registered")) << host->transcript();
        auto phone = startPhone({"session", "--frames", "1"});
        const auto offer = phone->waitFor("offer", {}, 60s);
        ASSERT_TRUE(offer) << phone->transcript() << host->transcript();
        offers.push_back(offer->at("sdp").get<std::string>());
        if (start == 0) {
            const auto health = phone->waitFor(
                "control",
                [](const Json& line) { return line.contains("action") && line.at("action").value("action", "") == "capture"; },
                60s);
            ASSERT_TRUE(health) << phone->transcript();
            EXPECT_EQ(health->at("action").at("captureScope").at("label"), "Entire display");
        }
        EXPECT_EQ(phone->waitForExit(90s), 0) << phone->transcript();
        host->write("stop");
        ASSERT_EQ(host->waitForExit(), 0);
    }
    EXPECT_EQ(preferredVideoCodecs(offers, folder_.path().toStdString()),
              std::vector<std::string>(static_cast<std::size_t>(starts), "H264"));
}

TEST_F(PhoneSessionE2ETest, SessionsSurviveFaultsAndEndCleanly) {
    auto host = pairedHost();
    auto firstFrame = [](const Json& line) { return line.at("index") == 1; };

    // The phone vanishes.
    auto phone = startPhone({"session", "--frames", "100000"});
    ASSERT_TRUE(phone->waitFor("frame", firstFrame, 60s)) << phone->transcript() << host->transcript();
    // Only what the host prints after the phone vanished counts: take what came before.
    while (host->waitFor("session", {}, 0ms) || host->waitFor("status", {}, 0ms)) {
    }
    phone->kill();
    EXPECT_TRUE(host->waitFor("session", [](const Json& line) { return line.at("state") == "ended"; }, 60s))
        << host->transcript();
    EXPECT_TRUE(host->waitFor("status", [](const Json& line) { return line.at("status") == "Ready for your paired phone"; }, 60s))
        << host->transcript();
    phone = startPhone({"session", "--frames", "2"});
    EXPECT_EQ(phone->waitForExit(90s), 0) << phone->transcript() << host->transcript();

    // The relay restarts under a running session, on the same port.
    phone = startPhone({"session", "--frames", "100000"});
    ASSERT_TRUE(phone->waitFor("frame", firstFrame, 60s)) << phone->transcript() << host->transcript();
    const quint16 port = relay_->port();
    relay_->kill();
    relay_.reset();
    EXPECT_TRUE(host->waitFor("reconnecting", {}, 60s)) << host->transcript();
    EXPECT_EQ(phone->waitForExit(60s), 1) << phone->transcript();
    // Only a registration with the new relay counts: take the ones printed before.
    while (host->waitFor("registered", {}, 0ms)) {
    }
    relay_ = std::make_unique<RelayProcess>(
        std::vector<std::string>{"--cert", certs_.path("localhost.pem"), "--key", certs_.path("localhost.key")}, port);
    EXPECT_TRUE(host->waitFor("registered", {}, 90s)) << host->transcript();
    phone = startPhone({"session", "--frames", "2"});
    EXPECT_EQ(phone->waitForExit(90s), 0) << phone->transcript();

    // The host is killed under a running session.
    phone = startPhone({"session", "--frames", "100000"});
    ASSERT_TRUE(phone->waitFor("frame", firstFrame, 60s)) << phone->transcript() << host->transcript();
    host->kill();
    EXPECT_EQ(phone->waitForExit(60s), 1) << phone->transcript();
    EXPECT_TRUE(phone->waitFor("ended")) << phone->transcript();
}

}  // namespace
}  // namespace morlane::testsupport
