// The session's covers and choices end to end: the privacy curtain over every monitor of a
// private Xvfb (xwininfo lists the covers, ffmpeg compares the phone's picture with xwd's grab,
// xdotool presses Escape at the machine), a single xterm window shared view-only (xinput watches
// that a phone click posts nothing), and the load ladder beside stress-ng. The relay, the
// development host and the phone simulator run as processes in a network namespace of the test's
// own with only loopback.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <signal.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "RemoteShared/Records/CaptureScopeFrame.hpp"
#include "RemoteShared/Records/ClipboardChunker.hpp"
#include "PhoneHostFixture.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// The part of a screen that one display shows.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// The PSNR of a decoded picture against the area of a grab (the picture scaled to the area's
// size first).
std::optional<double> psnr(const std::string& picture, const std::string& grab, const Area& area) {
    const std::string w = std::to_string(area.width), h = std::to_string(area.height);
    return testsupport::psnr(picture, grab, "scale=" + w + ":" + h + ",",
                             "crop=" + w + ":" + h + ":" + std::to_string(area.x) + ":" + std::to_string(area.y) + ",");
}

using Rects = testing::ScreenRects;
using testing::coverWindows;
using testing::listedMonitors;

bool isCapture(const Json& line) { return line.contains("action") && line.at("action").value("action", "") == "capture"; }

class HostCoverE2ETest : public PhoneHostTest {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs the session bus and keyring (scripts/with-services)";
        MORLANE_ENTER_PRIVATE_NETWORK();
        ASSERT_TRUE(x_.running());
        ASSERT_TRUE(holdHostTrust());
        startRelay();
    }

    std::unique_ptr<JsonLineProcess> pairedHost(std::vector<std::string> extra = {}, std::vector<std::string> launcher = {}) {
        std::vector<std::string> arguments{"--display", x_.display(), "--loopback"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return paired(hostProcess(relay_->signalUrl(), arguments, {}, launcher));
    }

    // An xterm titled `title` at `geometry` (columns x rows of the fixed font + x + y) showing
    // steady text; its pid once the text was written.
    pid_t xterm(const std::string& title, const std::string& geometry) {
        const std::string drawn = out(title + ".drawn");
        const pid_t pid = x_.spawn({"xterm", "-T", title, "-bg", "white", "-fg", "black", "+bc", "-fn", "fixed", "-geometry",
                                    geometry, "-e", "sh", "-c", "ls -l /usr/bin | head -200; touch '" + drawn + "'; exec sleep 600"});
        EXPECT_NE(x_.waitForWindow(title), 0ul) << "the xterm did not show";
        eventually([&] { return std::filesystem::exists(drawn); }, 20s, 100ms);
        EXPECT_TRUE(std::filesystem::exists(drawn)) << "the xterm did not run its command";
        return pid;
    }

    testing::PrivateXServer x_{1920, 1080};
};

// With the curtain on, a session covers every monitor with one cover each; the phone still sees
// the desktop as it was before the cover, not the cover; three Escapes at the machine lift it.
TEST_F(HostCoverE2ETest, TheCurtainCoversEachMonitorHidesNothingFromThePhoneAndLiftsOnTripleEscape) {
    x_.run("xrandr --setmonitor left 960/254x1080/286+0+0 none");
    x_.run("xrandr --setmonitor right 960/254x1080/286+960+0 none");
    const Rects listed = listedMonitors(x_.run("xrandr --listmonitors"));
    ASSERT_EQ(listed.size(), 3u);
    // Colour bands, gradients and large text: a picture whose PSNR does not hang on single pixels.
    // The scene prints "ready" once drawn and ends at the end of its input: a pipe that stays
    // open keeps it (it also ends with the display).
    const std::string ready = out("scene.out");
    x_.spawn({"sh", "-c", "sleep 600 | NO_AT_BRIDGE=1 exec /usr/bin/python3 '" + std::string(MORLANE_SOURCE_DIR) +
                              "/tests/tools/phone/data/scene.py' > '" + ready + "'"});
    eventually([&] { return shell("cat '" + ready + "'").rfind("ready", 0) == 0; }, 60s, 100ms);
    ASSERT_EQ(shell("cat '" + ready + "'").rfind("ready", 0), 0u) << "the scene did not show";
    const std::string before = out("before.xwd");
    ASSERT_EQ(shell("xwd -root -silent -display " + x_.display() + " -out '" + before + "' && echo grabbed"), "grabbed\n");

    auto host = pairedHost();
    host->write("curtain on");
    const std::string pictures = out("pictures");
    std::filesystem::create_directories(pictures);
    // Three Escapes the phone types once the cover is up are its own, not someone's at the machine.
    const std::string escape = writeJson(Json{{"action", "key"}, {"key", "escape"}}, JsonForm::plain);
    auto phone = startPhone({"session", "--frames", "100000", "--out", pictures, "--script",
                             scriptFile({R"({"wait":8})", escape, escape, escape})});
    const auto up = phone->waitFor(
        "control", [](const Json& l) { return isCapture(l) && l.at("action").value("curtain", "") == "up"; }, 60s);
    ASSERT_TRUE(up) << phone->transcript() << host->transcript();
    EXPECT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Curtain up on 3 display(s)"; }, 5s))
        << host->transcript();
    EXPECT_EQ(coverWindows(x_.run("xwininfo -root -tree")), listed) << "one cover per monitor";

    const std::string covered = out("covered.xwd");
    ASSERT_EQ(shell("xwd -root -silent -display " + x_.display() + " -out '" + covered + "' && echo grabbed"), "grabbed\n");
    // A frame decoded well after the cover went up (a second after the phone heard of it).
    const double upMs = up->value("receivedMs", 0.0);
    const auto later = phone->waitFor(
        "frame", [upMs](const Json& l) { return l.value("decodedMs", 0.0) >= upMs + 1000; }, 30s);
    ASSERT_TRUE(later) << phone->transcript();
    // The display the phone sees, as the host listed it.
    Area area;
    for (const auto& line : host->lines()) {
        if (line.value("event", "") != "displays") continue;
        for (const auto& d : line.at("displays"))
            if (d.at("id") == line.at("selected"))
                area = {d.at("x").get<int>(), d.at("y").get<int>(), d.at("width").get<int>(), d.at("height").get<int>()};
    }
    ASSERT_GT(area.width, 0) << host->transcript();
    const auto clear = psnr(later->at("file").get<std::string>(), before, area);
    const auto withCover = psnr(later->at("file").get<std::string>(), covered, area);
    ASSERT_TRUE(clear && withCover) << "ffmpeg gave no PSNR";
    EXPECT_GE(*clear, 30.0) << "the phone sees the desktop beneath the cover: " << writeJson(*later, JsonForm::log) << " on "
                            << area.width << "x" << area.height << "+" << area.x << "+" << area.y;
    EXPECT_LT(*withCover, 30.0) << "and not the cover itself";

    for (int key = 0; key < 3; ++key) {
        const auto posted = host->waitFor("input", [](const Json& l) { return l.at("action") == "key"; }, 30s);
        ASSERT_TRUE(posted) << host->transcript();
        EXPECT_EQ(posted->at("accepted"), true);
    }
    const auto firstKey = phone->waitFor("sent", [](const Json& l) { return l.at("action") == "key"; }, 0ms);
    ASSERT_TRUE(firstKey);
    ASSERT_GT(firstKey->at("sentMs").get<double>(), up->at("receivedMs").get<double>()) << "the keys came after the cover";
    EXPECT_FALSE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Lifted at the computer with Esc ×3"; }, 3s))
        << "the phone's own Escapes lifted the curtain";
    EXPECT_EQ(coverWindows(x_.run("xwininfo -root -tree")), listed);

    x_.run("xdotool key Escape Escape Escape");
    EXPECT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Lifted at the computer with Esc ×3"; }, 10s))
        << host->transcript();
    EXPECT_TRUE(phone->waitFor(
        "control", [](const Json& l) { return isCapture(l) && l.at("action").value("curtain", "") == "liftedLocally"; }, 10s))
        << phone->transcript();
    // The covers go just after the lift is told (the windows are closed after the event line).
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = coverWindows(x_.run("xwininfo -root -tree")).empty()); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "the covers are gone";
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// The phone's own request: "curtain" "up" covers each monitor, "down" takes the covers away.
TEST_F(HostCoverE2ETest, ThePhoneRaisesAndLowersTheCurtain) {
    x_.run("xrandr --setmonitor left 960/254x1080/286+0+0 none");
    x_.run("xrandr --setmonitor right 960/254x1080/286+960+0 none");
    const Rects listed = listedMonitors(x_.run("xrandr --listmonitors"));
    ASSERT_EQ(listed.size(), 3u);
    auto host = pairedHost();
    auto phone = startPhone({"session", "--frames", "100000", "--script",
                             scriptFile({R"({"wait":3})", R"({"action":"curtain","curtain":"up"})", R"({"wait":4})",
                                         R"({"action":"curtain","curtain":"down"})"})});
    const auto curtainIs = [](const std::string& word) {
        return [word](const Json& l) { return isCapture(l) && l.at("action").value("curtain", "") == word; };
    };
    ASSERT_TRUE(phone->waitFor("control", curtainIs("up"), 60s)) << phone->transcript() << host->transcript();
    EXPECT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Phone asked to hide the screen"; }, 0ms))
        << host->transcript();
    EXPECT_EQ(coverWindows(x_.run("xwininfo -root -tree")), listed) << "one cover per monitor";
    ASSERT_TRUE(phone->waitFor("control", curtainIs("off"), 30s)) << phone->transcript() << host->transcript();
    EXPECT_TRUE(host->waitFor("event", [](const Json& l) { return l.at("message") == "Phone asked to show the screen"; }, 0ms))
        << host->transcript();
    // The covers go just after the lift is told (the windows are closed after the event line).
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = coverWindows(x_.run("xwininfo -root -tree")).empty()); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "the covers are gone";
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// The part of the screen the phone shows, sent with a regular heartbeat, is what the computer
// captures: a capture message names the region and the phone's pictures shrink to it. The
// feedback heartbeats the phone keeps sending meanwhile carry no viewport and leave it alone.
TEST_F(HostCoverE2ETest, TheViewportThePhoneShowsIsCaptured) {
    auto host = pairedHost();
    const Json region{{"epoch", 1}, {"x", 200},          {"y", 100},          {"width", 480},
                      {"height", 270}, {"pixelWidth", 1179}, {"pixelHeight", 663}, {"zoom", 4}};
    const std::string viewport = writeJson(Json{{"action", "heartbeat"}, {"viewport", region}}, JsonForm::plain);
    auto phone = startPhone({"session", "--frames", "100000", "--script",
                             scriptFile({R"({"heartbeats":false})", R"({"wait":3})", viewport})});
    const auto whole = phone->waitFor("frame", {}, 60s);
    ASSERT_TRUE(whole) << phone->transcript() << host->transcript();
    EXPECT_GE(whole->at("width").get<int>(), 960) << "the whole display first";
    const auto cropped = phone->waitFor(
        "control",
        [](const Json& l) {
            // The region of the viewport's epoch; the whole display's has epoch 0.
            return isCapture(l) && l.at("action").contains("captureRegion") &&
                   l.at("action").at("captureRegion").value("epoch", 0) == 1;
        },
        60s);
    ASSERT_TRUE(cropped) << phone->transcript() << host->transcript();
    const Json& applied = cropped->at("action").at("captureRegion");
    EXPECT_LE(applied.at("width").get<double>(), 960) << writeJson(applied, JsonForm::log);
    // A picture decoded after the region was announced has the region's size, not the display's.
    const double announced = cropped->at("receivedMs").get<double>();
    std::optional<Json> later;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        later = phone->waitFor("frame", {}, 5s);
        if (later && later->at("decodedMs").get<double>() > announced + 1000) break;
        later.reset();
    }
    ASSERT_TRUE(later) << "no picture after the region: " << phone->transcript();
    EXPECT_LE(later->at("width").get<int>(), 960) << writeJson(*later, JsonForm::log);
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// One xterm window shared: the phone sees a view-only window scope, its click posts nothing, its
// clipboard and file are dropped unanswered, and closing the window stops sharing at once.
TEST_F(HostCoverE2ETest, ASharedWindowIsViewOnlyAndItsEndStopsSharing) {
    const pid_t shared = xterm("scopetarget", "80x24+100+100");
    const std::string files = out("host-files");
    std::filesystem::create_directories(files);
    auto host = pairedHost({"--files", files});

    host->write("refresh-scopes");
    const auto scopes = host->waitFor("scopes", {}, 10s);
    ASSERT_TRUE(scopes && scopes->contains("options")) << host->transcript();
    std::string id;
    for (const auto& option : scopes->at("options"))
        if (option.at("name") == "Window: scopetarget") id = option.at("id").get<std::string>();
    ASSERT_FALSE(id.empty()) << writeJson(*scopes, JsonForm::log);
    host->write("select-scope " + id);
    ASSERT_TRUE(host->waitFor("scope", [](const Json& l) { return l.at("live") == true; }, 10s)) << host->transcript();
    host->write("resume");
    ASSERT_TRUE(host->waitFor("registered", {}, 30s)) << host->transcript();

    const std::string sent = out("from-phone.txt");
    std::ofstream(sent) << "not for a shared window\n";
    std::vector<std::string> lines{R"({"wait":2})",
                                   writeJson(Json{{"action", "moveTo"}, {"x", 300}, {"y", 300}}, JsonForm::plain),
                                   writeJson(Json{{"action", "click"}}, JsonForm::plain)};
    for (const auto& frame : ClipboardChunker::frames({ClipboardKind::text, "pushed"}, "push", "phonepush1"))
        lines.push_back(writeJson(Json{{"action", "clipboard"}, {"clipboard", frame.toJson()}}, JsonForm::plain));
    const std::string events = out("xi2.txt");
    const pid_t watch = x_.spawn({"sh", "-c", "exec xinput test-xi2 --root > '" + events + "'"});
    auto phone = startPhone({"session", "--frames", "100000", "--script", scriptFile(lines), "--send-file", sent});

    const auto viewing = phone->waitFor(
        "control", [](const Json& l) { return l.contains("action") && l.at("action").value("action", "") == "viewing"; }, 60s);
    ASSERT_TRUE(viewing) << phone->transcript() << host->transcript();
    EXPECT_EQ(viewing->at("action").at("x"), 0);
    const auto capture = phone->waitFor("control", [](const Json& l) { return isCapture(l) && l.at("action").contains("features"); }, 10s);
    ASSERT_TRUE(capture) << phone->transcript();
    const Json& action = capture->at("action");
    EXPECT_EQ(action.at("captureScope").at("kind"), "window");
    EXPECT_EQ(action.at("captureScope").at("viewOnly"), true);
    const auto& allowed = SharedCaptureScopePolicy::viewOnlyFeatures();
    for (const auto& word : action.at("features"))
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), word.get<std::string>()), allowed.end()) << word;

    ASSERT_TRUE(phone->waitFor("sent", [](const Json& l) { return l.at("action") == "clipboard"; }, 60s)) << phone->transcript();
    std::this_thread::sleep_for(2s);  // time for any answer, post or stored file to show
    const auto watched = [&events] {
        std::ifstream file(events);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(watched().find("ButtonPress"), std::string::npos) << watched();
    // The watch itself sees a click at the machine.
    x_.run("xdotool click 1");
    eventually([&] { return watched().find("ButtonPress") != std::string::npos; }, 10s, 100ms);
    EXPECT_NE(watched().find("ButtonPress"), std::string::npos) << "xinput saw no click at all";
    x_.kill(watch);
    EXPECT_FALSE(phone->waitFor("clipboard", {}, 0ms)) << "no answer to the push";
    EXPECT_FALSE(phone->waitFor("file", {}, 0ms)) << "no answer to the offer";
    EXPECT_TRUE(std::filesystem::is_empty(files));

    x_.kill(shared);
    const auto start = std::chrono::steady_clock::now();
    const auto detail = host->waitFor("detail", [](const Json& l) {
        return l.at("text") == "Shared content is unavailable. Choose it again on this computer; sharing has stopped.";
    }, 10s);
    ASSERT_TRUE(detail) << host->transcript();
    EXPECT_LE(std::chrono::steady_clock::now() - start, 1500ms);
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

// Beside a processor kept busy by stress-ng on the host's own core, a 1080p60 session of
// ever-changing text steps down the ladder: the host logs the rung, the next capture message
// carries it and the phone's pictures follow within 3 s. The host and stress-ng share the
// machine's last core and the text its last but one, so tests running beside it on the other
// cores are not starved, and the text keeps changing however busy the host's core is (a text
// starved with it leaves a still screen, which no ladder steps down for).
TEST_F(HostCoverE2ETest, ABusyProcessorStepsTheLadder) {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const std::string core = std::to_string(std::max(0L, processors - 1));
    const std::string textCore = std::to_string(std::max(0L, processors - 2));
    x_.spawn({"taskset", "-c", textCore, "xterm", "-T", "busytext", "-fn", "fixed", "-geometry", "319x82+0+0", "-e", "sh",
              "-c", "while :; do ls -lR /usr/share; done"});
    ASSERT_NE(x_.waitForWindow("busytext"), 0ul);
    auto host = pairedHost({}, {"taskset", "-c", core});
    const pid_t stress = x_.spawn({"taskset", "-c", core, "stress-ng", "--cpu", "2", "--timeout", "120s", "--quiet"});
    auto phone = startPhone({"session", "--frames", "100000"});
    const std::regex rung(R"(^Ladder rung (\d+): (\d+) fps × (\d+\.\d+) \((\w+)\)$)");
    const auto event = host->waitFor(
        "event",
        [&rung](const Json& l) { return std::regex_match(l.at("message").get<std::string>(), rung); }, 90s);
    ASSERT_TRUE(event) << host->transcript() << phone->transcript();
    std::smatch m;
    const std::string message = event->at("message").get<std::string>();
    ASSERT_TRUE(std::regex_match(message, m, rung));
    const auto carried = phone->waitFor(
        "control",
        [&m](const Json& l) {
            if (!isCapture(l) || !l.at("action").contains("ladder")) return false;
            const Json& ladder = l.at("action").at("ladder");
            return ladder.at("rung") == std::stoi(m[1]) && ladder.at("fps") == std::stoi(m[2]);
        },
        10s);
    ASSERT_TRUE(carried) << message << "\n" << phone->transcript();
    const double at = carried->at("receivedMs").get<double>();
    const double fps = std::stod(m[2]);
    const double fraction = std::stod(m[3]);
    // The pictures decoded between 1 and 3 s after the message: smaller, or no faster than the rung.
    std::vector<Json> frames;
    for (;;) {
        const auto frame = phone->waitFor("frame", {}, 10s);
        ASSERT_TRUE(frame) << phone->transcript();
        const double decoded = frame->at("decodedMs").get<double>();
        if (decoded > at + 3000) break;
        if (decoded > at + 1000) frames.push_back(*frame);
    }
    ASSERT_GE(frames.size(), 2u) << "pictures kept coming";
    const bool smaller = frames.back().at("width").get<double>() <= 1920 * fraction + 16 && fraction < 1.0;
    // The rate over the whole two-second window: a stalled decoder hands out its backlog within
    // a millisecond or two, so the span between the first and last picture says nothing.
    const double rate = frames.size() / 2.0;
    EXPECT_TRUE(smaller || rate <= fps * 1.25) << message << ": " << frames.size() << " frames at " << rate << " fps, "
                                               << frames.back().at("width") << " wide";
    // stress-ng ends its workers on SIGTERM; reaped once it has exited (a zombie).
    ::kill(stress, SIGTERM);
    for (int wait = 0; wait < 100; ++wait) {
        std::ifstream stat("/proc/" + std::to_string(stress) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z')) break;
        std::this_thread::sleep_for(100ms);
    }
    x_.kill(stress);
    phone->kill();
    host->write("quit");
    EXPECT_EQ(host->waitForExit(), 0) << host->transcript();
}

}  // namespace
}  // namespace morlane::testsupport
