// The phone's requests end to end: the development host on a private Xvfb with a private system
// bus (logind imitated by python3-dbusmock), the relay, and the phone simulator running a script.
// xrandr, xdotool, xset and xprintidle are the referees on the desktop's side.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <sstream>

#include "Foundation/Clock.hpp"
#include "Foundation/Uuid.hpp"
#include "PhoneHostFixture.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/SystemBusSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

double uptimeMs() { return Clock::system().uptimeSeconds() * 1000.0; }

bool isAction(const Json& line, const std::string& action) {
    return line.value("event", "") == "control" && line.at("action").at("action") == action;
}

class PhoneRequestsE2ETest : public PhoneHostTest {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs the session bus and keyring (scripts/with-services)";
        MORLANE_ENTER_PRIVATE_NETWORK();
        ASSERT_TRUE(x_.running());
        ASSERT_TRUE(bus_.running());
        logind_ = std::make_unique<testing::MockLogind>(bus_);
        if (!logind_->running()) GTEST_SKIP() << "python3-dbusmock's logind did not start";
        ASSERT_TRUE(holdHostTrust());
        startRelay();
    }

    // The host's files: its pairing, and its settings where the development tool keeps them.
    std::map<std::string, std::string> hostEnvironment() {
        return {{"XDG_DATA_HOME", folder_.filePath("host").toStdString()},
                {"XDG_CONFIG_HOME", folder_.filePath("config").toStdString()},
                {"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()},
                {"XDG_SESSION_ID", logind_->sessionId()}};
    }

    std::unique_ptr<JsonLineProcess> startHost() {
        return hostProcess(relay_->signalUrl(), {"--display", x_.display(), "--loopback", "--defaults", settings_}, hostEnvironment());
    }

    // A host on the private desktop, paired with the phone and registered with the new trust.
    std::unique_ptr<JsonLineProcess> pairedHost() { return paired(startHost()); }

    std::string script(const std::vector<std::string>& lines) {
        return scriptFile(lines, "script-" + std::to_string(scripts_++) + ".jsonl");
    }

    testing::PrivateXServer x_{1280, 800};
    testing::PrivateSystemBus bus_;
    std::unique_ptr<testing::MockLogind> logind_;
    const std::string settings_ = folder_.filePath("config/tavrel/Quillbox.json").toStdString();
    int scripts_ = 0;
};

// "pause" stops the picture and the capture-health messages, "resume" brings both back, and a
// phone that advertises "session.end.1" has its "sessionEnd" acknowledged, after which no frame
// comes.
TEST_F(PhoneRequestsE2ETest, PauseResumeAndSessionEnd) {
    auto host = pairedHost();
    const auto path = script({R"({"wait":2})", R"({"action":"pause"})", R"({"wait":3})", R"({"action":"resume"})",
                              R"({"wait":3})", R"({"action":"sessionEnd"})", R"({"wait":3})", R"({"action":"release"})"});
    auto phone = startPhone({"session", "--frames", "100000", "--features", "video.ltr.1,video.timing.1,session.end.1",
                             "--script", path});
    const auto sentAt = [&](const std::string& action) -> std::optional<double> {
        const auto line = phone->waitFor("sent", [&](const Json& l) { return l.at("action") == action; }, 60s);
        if (!line) return std::nullopt;
        return line->at("sentMs").get<double>();
    };
    const auto pause = sentAt("pause");
    const auto resume = sentAt("resume");
    const auto end = sentAt("sessionEnd");
    ASSERT_TRUE(pause && resume && end) << phone->transcript() << host->transcript();
    ASSERT_TRUE(phone->waitFor("sent", [](const Json& l) { return l.at("action") == "release"; }, 30s)) << phone->transcript();
    ASSERT_TRUE(phone->waitFor("control", [](const Json& l) { return l.at("action").at("action") == "sessionEnd"; }, 0ms))
        << phone->transcript();

    int paused = 0, resumed = 0, ended = 0, pausedCapture = 0, resumedCapture = 0;
    for (const auto& line : phone->lines()) {
        if (line.value("event", "") == "frame") {
            const double at = line.at("decodedMs").get<double>();
            paused += at > *pause + 500 && at < *resume ? 1 : 0;
            resumed += at > *resume && at < *end ? 1 : 0;
            ended += at > *end + 500 ? 1 : 0;
        }
        if (isAction(line, "capture")) {
            const double at = line.at("receivedMs").get<double>();
            pausedCapture += at > *pause + 300 && at < *resume ? 1 : 0;
            resumedCapture += at > *resume && at < *end ? 1 : 0;
        }
    }
    EXPECT_EQ(paused, 0) << "no frame while paused";
    EXPECT_EQ(pausedCapture, 0) << "no capture health while paused";
    EXPECT_GT(resumed, 0);
    EXPECT_GT(resumedCapture, 0);
    EXPECT_EQ(ended, 0) << "no frame after the session end";
    EXPECT_TRUE(host->waitFor("session", [](const Json& l) { return l.value("state", "") == "paused"; }, 0ms));
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// Through the relay a phone asking for couch mode is told "refused" with "notLocal" and is
// dropped 2 s later.
TEST_F(PhoneRequestsE2ETest, CouchThroughTheRelayIsRefused) {
    auto host = pairedHost();
    auto phone = startPhone({"session", "--mode", "couch", "--heartbeat-ms", "200"});
    const auto refused = phone->waitFor("control", [](const Json& l) { return l.at("action").at("action") == "capture"; }, 60s);
    ASSERT_TRUE(refused) << phone->transcript() << host->transcript();
    const double receivedMs = refused->at("receivedMs").get<double>();
    EXPECT_EQ(refused->at("action").value("mode", ""), "refused");
    EXPECT_EQ(refused->at("action").value("modeReason", ""), "notLocal");
    ASSERT_TRUE(phone->waitFor("ended", {}, 10s)) << phone->transcript();
    const double dropped = uptimeMs() - receivedMs;
    EXPECT_GE(dropped, 2000.0);
    EXPECT_LE(dropped, 2300.0);
    EXPECT_FALSE(phone->waitFor("frame", {}, 0ms)) << "no picture";
    EXPECT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Couch mode refused: notLocal"; }, 0ms))
        << host->transcript();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// With two monitors the phone's "displays" list is xrandr's; a pointer probe is answered with
// xdotool's position less the captured monitor's origin and one right behind it is not; "display"
// moves the picture to the other monitor; big text is "disabled" by the setting and
// "unsupported" for a display not shared.
TEST_F(PhoneRequestsE2ETest, DisplaysProbesAndTheDisplaySwitch) {
    std::filesystem::create_directories(std::filesystem::path(settings_).parent_path());
    std::ofstream(settings_) << R"({"allowBigTextFromPhone": false})" << "\n";
    x_.run("xrandr --setmonitor left 640/169x800/211+0+0 none");
    x_.run("xrandr --setmonitor right 640/169x800/211+640+0 none");
    auto host = pairedHost();
    // The screen's own monitor stays beside the two.
    const auto listed = host->waitFor("displays", [](const Json& l) { return l.at("displays").size() == 3; }, 20s);
    ASSERT_TRUE(listed) << host->transcript();
    std::uint32_t left = 0, right = 0;
    for (const auto& d : listed->at("displays")) {
        if (d.at("name") == "left") left = d.at("id").get<std::uint32_t>();
        if (d.at("name") == "right") right = d.at("id").get<std::uint32_t>();
    }
    ASSERT_TRUE(left && right);
    // A root picture whose halves differ: a gradient from left to right.
    const std::string gradient = folder_.filePath("gradient.png").toStdString();
    ASSERT_EQ(std::system(("convert -size 1280x800 -define gradient:direction=east gradient:'#203080'-'#e0c040' '" +
                           gradient + "'").c_str()), 0);
    x_.run("display -window root '" + gradient + "'");
    x_.run("xdotool mousemove 100 200");
    const std::string rid = std::string(32, 'a');
    const auto path = script({R"({"action":"displays"})", R"({"action":"heartbeat","pointerProbe":"p1"})",
                              // Right behind the first. Whether the host sees the two within 1/30 s
                              // of each other depends on the machine's load, so the limit on answers
                              // is the model tests' (20 ms and 40 ms spacings on a manual clock).
                              R"({"action":"heartbeat","pointerProbe":"p2"})", R"({"wait":0.5})",
                              R"({"action":"displayScale","display":)" + std::to_string(left) +
                                  R"(,"looksLikeWidth":512,"scaleRequestID":")" + rid + R"("})",
                              R"({"action":"display","display":)" + std::to_string(right) + "}", R"({"wait":1})",
                              R"({"action":"displayScale","display":)" + std::to_string(left) +
                                  R"(,"looksLikeWidth":512,"scaleRequestID":")" + rid + R"("})"});
    const std::string frames = folder_.filePath("frames").toStdString();
    auto phone = startPhone({"session", "--frames", "100000", "--script", path, "--out", frames});

    const auto first = phone->waitFor("displays", {}, 60s);
    ASSERT_TRUE(first) << phone->transcript() << host->transcript();
    std::multiset<std::pair<double, double>> phoneSizes, xrandrSizes;
    for (const auto& d : first->at("displays")) phoneSizes.insert({d.at("width").get<double>(), d.at("height").get<double>()});
    const std::regex row(R"(^\s*\d+:\s+[+*]*\S+\s+(\d+)/\d+x(\d+)/\d+\+\d+\+\d+)");
    std::istringstream monitors(x_.run("xrandr --listmonitors"));
    for (std::string text; std::getline(monitors, text);) {
        std::smatch m;
        if (std::regex_search(text, m, row)) xrandrSizes.insert({std::stod(m[1]), std::stod(m[2])});
    }
    EXPECT_EQ(first->at("displays").size(), 3u);
    EXPECT_EQ(phoneSizes, xrandrSizes);
    const std::uint32_t shared = first->at("display").get<std::uint32_t>();

    const auto probe = phone->waitFor("probe", {}, 10s);
    ASSERT_TRUE(probe) << phone->transcript();
    EXPECT_EQ(probe->at("id"), "p1");
    std::istringstream where(x_.run("xdotool getmouselocation --shell"));
    double mx = -1, my = -1;
    for (std::string text; std::getline(where, text);) {
        if (text.rfind("X=", 0) == 0) mx = std::stod(text.substr(2));
        if (text.rfind("Y=", 0) == 0) my = std::stod(text.substr(2));
    }
    ASSERT_TRUE(probe->at("location").is_object()) << writeJson(*probe);
    // The shared monitor starts at the screen's origin (left, or the whole screen).
    EXPECT_TRUE(shared == left || shared != right);
    EXPECT_EQ(probe->at("location").at("x").get<double>(), mx - 0);
    EXPECT_EQ(probe->at("location").at("y").get<double>(), my - 0);

    const auto disabled = phone->waitFor("displays", [](const Json& l) { return !l.at("scaleError").is_null(); }, 10s);
    ASSERT_TRUE(disabled) << phone->transcript();
    EXPECT_EQ(disabled->at("scaleError"), "disabled");
    EXPECT_EQ(disabled->at("scaleRequestID"), rid);
    const auto switched = phone->waitFor("displays", [&](const Json& l) { return l.at("display") == right; }, 20s);
    ASSERT_TRUE(switched) << phone->transcript() << host->transcript();
    EXPECT_TRUE(host->waitFor("event", [](const Json& l) {
        return l.at("message").get<std::string>().rfind("Phone switched the shared display to ", 0) == 0;
    }, 0ms)) << host->transcript();
    const auto unsupported = phone->waitFor("displays", [](const Json& l) { return !l.at("scaleError").is_null(); }, 20s);
    ASSERT_TRUE(unsupported) << phone->transcript();
    EXPECT_EQ(unsupported->at("scaleError"), "unsupported");
    ASSERT_TRUE(phone->waitFor("frame", [](const Json& l) { return l.at("width") == 640; }, 20s))
        << "the picture is the right monitor's" << phone->transcript();
    // The picture is the right monitor's: compared with xwd's crop of each half.
    std::optional<Json> picture;
    for (int i = 0; i < 30; ++i) {
        if (auto line = phone->waitFor("frame", [](const Json& l) { return l.at("width") == 640 && l.contains("file"); }, 5s)) picture = line;
        if (picture) break;
    }
    ASSERT_TRUE(picture) << phone->transcript();
    const std::string screen = folder_.filePath("screen.xwd").toStdString();
    x_.run("xwd -root -silent > '" + screen + "'");
    const auto psnr = [&](int x) {
        const std::string command = "ffmpeg -hide_banner -nostats -i '" + picture->at("file").get<std::string>() +
                                    "' -f xwd_pipe -i '" + screen + "' -lavfi '[1:v]crop=640:800:" + std::to_string(x) +
                                    ":0,format=rgb24[ref];[0:v]format=rgb24[main];[main][ref]psnr' -f null - 2>&1";
        std::istringstream out(x_.run(command));
        double value = 0;
        for (std::string text; std::getline(out, text);) {
            const auto at = text.find("average:");
            if (at != std::string::npos) value = text.compare(at + 8, 3, "inf") == 0 ? 99 : std::stod(text.substr(at + 8));
        }
        return value;
    };
    EXPECT_GE(psnr(640), 30.0);
    EXPECT_LT(psnr(0), psnr(640)) << "the left half is another picture";
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// "wake" after the screen saver came on resets the desktop's idle time; "viewOnly" from a phone
// with "features.32" turns control off (capture carries the request id, "viewing" x 0) and back.
TEST_F(PhoneRequestsE2ETest, WakeAndViewOnly) {
    auto host = pairedHost();
    const std::string rid = std::string(32, 'b');
    const std::string back = std::string(32, 'c');
    const auto path = script({R"({"wait":2})", R"({"action":"wake"})", R"({"wait":0.5})",
                              R"({"action":"viewOnly","liveViewOnly":true,"liveViewOnlyRequestID":")" + rid + R"("})",
                              R"({"wait":1})",
                              R"({"action":"viewOnly","liveViewOnly":false,"liveViewOnlyRequestID":")" + back + R"("})"});
    auto phone = startPhone({"session", "--frames", "100000", "--features", "video.ltr.1,features.32,features.23",
                             "--script", path});
    ASSERT_TRUE(phone->waitFor("frame", {}, 60s)) << phone->transcript() << host->transcript();
    x_.run("xset s activate");
    ASSERT_TRUE(phone->waitFor("sent", [](const Json& l) { return l.at("action") == "wake"; }, 30s)) << phone->transcript();
    // The wake is carried out on the host's next turns.
    int idle = 1 << 30;
    for (int attempt = 0; attempt < 40 && idle >= 1000; ++attempt) {
        std::this_thread::sleep_for(50ms);
        idle = std::atoi(x_.run("xprintidle").c_str());
    }
    EXPECT_LT(idle, 1000) << "the display was woken";

    ASSERT_TRUE(phone->waitFor("control", [&](const Json& l) {
        return l.at("action").at("action") == "capture" && l.at("action").value("liveViewOnlyRequestID", "") == back;
    }, 20s)) << phone->transcript() << host->transcript();
    // In order: view only with its request id and control off, then back with control on.
    const auto& lines = phone->lines();
    const auto find = [&](std::size_t from, const std::function<bool(const Json&)>& matches) {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].value("event", "") == "control" && matches(lines[i].at("action"))) return i;
        return lines.size();
    };
    const auto on = find(0, [&](const Json& a) { return a.at("action") == "capture" && a.value("liveViewOnlyRequestID", "") == rid; });
    ASSERT_LT(on, lines.size());
    EXPECT_EQ(lines[on].at("action").value("liveViewOnly", false), true);
    const auto off = find(on, [&](const Json& a) { return a.at("action") == "capture" && a.value("liveViewOnlyRequestID", "") == back; });
    ASSERT_LT(off, lines.size());
    EXPECT_EQ(lines[off].at("action").value("liveViewOnly", true), false);
    const auto noControl = find(0, [](const Json& a) { return a.at("action") == "viewing" && a.at("x") == 0.0; });
    EXPECT_LT(noControl, on) << "control went off with view only";
    const auto viewingOnly = find(on, [](const Json& a) { return a.at("action") == "capture" && a.value("liveViewOnly", false); });
    EXPECT_LT(viewingOnly, off) << "capture messages say view only meanwhile";
    EXPECT_LT(find(noControl, [](const Json& a) { return a.at("action") == "viewing" && a.at("x") == 1.0; }), off)
        << "control came back";
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

bool advertises(const Json& capture, const std::string& word) {
    const Json& features = capture.at("action").value("features", Json::array());
    return std::find(features.begin(), features.end(), Json(word)) != features.end();
}

// Waking another computer from the phone: the relay, the host and the phone share this test's
// namespace, whose veth v0 (192.168.77.2/24) leads to a listener in a namespace of its own. Three
// requests (a new ID, the same ID again, another new ID within the minute) are answered sent,
// denied, denied under each request's epoch, and exactly one wake packet arrives. Capture health
// carries the vitals, and "wake.helper.1" only while v0 can carry the packet.
TEST_F(PhoneRequestsE2ETest, WakeAnotherComputerOnTheLan) {
    if (auto reason = test::NamespaceLab::unavailableReason()) GTEST_SKIP() << *reason;
    const std::string mac = "02:11:22:33:44:55";
    test::NamespaceLab lab;
    const auto peer = lab.add("wake");
    ASSERT_EQ(std::system(("ip link add v0 type veth peer name v1 netns " + peer).c_str()), 0);
    ASSERT_EQ(std::system("ip addr add 192.168.77.2/24 brd + dev v0 && ip link set v0 up"), 0);
    ASSERT_TRUE(lab.run(peer, "ip addr add 192.168.77.3/24 brd + dev v1 && ip link set v1 up"));
    const auto linkUp = [] {
        return std::system("for i in $(seq 600); do ip link show v0 | grep -q LOWER_UP && exit 0; sleep 0.1; done; exit 1") == 0;
    };
    ASSERT_TRUE(linkUp());
    test::ChildProcess listen(test::wakePacketListener(peer, mac));
    ASSERT_TRUE(listen.waitForLine("READY", 30s));

    // Pair, then register the target at this computer while the host is stopped; the restarted
    // host reads it with its settings.
    auto host = pairedHost();
    host->write("quit");
    ASSERT_EQ(host->waitForExit(), 0) << host->transcript();
    test::ChildProcess registration({std::string(MORLANE_BINARY_DIR) + "/" + kHost, "wake", "register", "--target-host",
                                     std::string(64, 'd'), "--mac", mac, "--interface", "v0"},
                                    hostEnvironment());
    const auto target = registration.waitForLine("", 30s);
    ASSERT_EQ(registration.finish(30s), 0);
    ASSERT_TRUE(target && Uuid::parse(*target)) << (target ? *target : "no output");
    host = startHost();
    ASSERT_TRUE(host->waitFor("paired", [](const Json& l) { return l.value("restored", false); })) << host->transcript();
    ASSERT_TRUE(host->waitFor("registered")) << host->transcript();

    const std::string first = std::string(32, 'a'), second = std::string(32, 'e');
    const auto request = [&](const std::string& id) {
        return R"({"action":"wakeRequest","wakeRequest":{"targetID":")" + *target + R"(","requestID":")" + id + R"("}})";
    };
    const auto path = script({R"({"wait":3})", request(first), R"({"wait":1})", request(first), R"({"wait":1})",
                              request(second)});
    auto phone = startPhone({"session", "--frames", "100000", "--features", "video.ltr.1,video.timing.1,features.32",
                             "--script", path});
    const std::pair<std::string, std::string> expected[] = {{first, "sent"}, {first, "denied"},
                                                            {second, "denied"}};
    for (const auto& [id, status] : expected) {
        SCOPED_TRACE(status + " " + id);
        const auto sent = phone->waitFor("sent", [](const Json& l) { return l.at("action") == "wakeRequest"; }, 60s);
        ASSERT_TRUE(sent) << phone->transcript() << host->transcript();
        const auto reply = phone->waitFor("wakeReply", {}, 30s);
        ASSERT_TRUE(reply) << phone->transcript() << host->transcript();
        EXPECT_EQ(reply->at("requestID"), id);
        EXPECT_EQ(Uuid::parse(reply->at("targetID").get<std::string>()), Uuid::parse(*target));
        EXPECT_EQ(reply->at("status"), status);
        EXPECT_EQ(reply->at("epoch"), sent->at("epoch"));
        EXPECT_NE(sent->at("epoch"), 0);
    }

    // Exactly one packet came before a marker sent after the last reply.
    const auto packet = listen.waitForLine("PACKET", 30s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, "PACKET 192.168.77.2 192.168.77.255 102 match");
    test::ChildProcess marker({"/usr/bin/python3", "-c",
                               "import socket, time\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "while True:\n"
                               "    s.sendto(b'end', ('192.168.77.3', 9))\n"
                               "    time.sleep(0.2)\n"});
    EXPECT_TRUE(listen.waitForLine("END", 30s));
    marker.finish(0s);
    EXPECT_EQ(std::count_if(listen.output().begin(), listen.output().end(),
                            [](const std::string& line) { return line.starts_with("PACKET"); }),
              1);

    // Capture health carries the vitals and the helper word while v0 is usable; the word goes
    // with the link and comes back with it.
    const auto capture = [](bool helper) {
        return [helper](const Json& l) {
            return l.at("action").at("action") == "capture" && advertises(l, "wake.helper.1") == helper;
        };
    };
    // (The session's first capture health goes out before the vitals monitor starts.)
    const auto withHelper = phone->waitFor("control", [&](const Json& l) {
        return capture(true)(l) && l.at("action").contains("macVitals");
    }, 20s);
    ASSERT_TRUE(withHelper) << phone->transcript();
    const Json& vitals = withHelper->at("action").at("macVitals");
    EXPECT_TRUE(vitals.contains("thermal") && vitals.contains("lowPowerMode") && vitals.contains("load")) << writeJson(vitals);
    const double downMs = uptimeMs();
    ASSERT_EQ(std::system("ip link set v0 down"), 0);
    const auto without = phone->waitFor("control", capture(false), 20s);
    ASSERT_TRUE(without) << phone->transcript();
    EXPECT_GT(without->at("receivedMs").get<double>(), downMs) << "withdrawn while v0 was up";
    ASSERT_EQ(std::system("ip link set v0 up"), 0);
    ASSERT_TRUE(linkUp());
    EXPECT_TRUE(phone->waitFor("control", capture(true), 20s)) << phone->transcript();
    listen.finish(0s);
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace
}  // namespace morlane::testsupport
