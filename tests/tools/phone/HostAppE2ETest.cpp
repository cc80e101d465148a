// The desktop application as a user runs it: `morlane` on a private X server beside the relay
// and the phone simulator. Its windows are read and pressed from outside (AT-SPI for names and
// places, xdotool for the clicks, zbarimg for the pairing symbol, xprop for the size hints).

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "HostAppFixture.hpp"
#include "JsonLineProcess.hpp"
#include "SignalingTestSupport.hpp"
#include "Support/ChromiumPageSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/GuestPageSupport.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/PulseSupport.hpp"
#include "Support/SystemBusSupport.hpp"
#include "Support/TestEvidence.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

TEST_F(HostAppE2ETest, PairFromTheWindowThenOneInstanceAndAnOrderlyQuit) {
    auto app = launch();
    const auto pidLine = app->waitForLine("pid ", 10s);
    ASSERT_TRUE(pidLine);
    const pid_t pid = static_cast<pid_t>(std::stol(pidLine->substr(4)));

    // A fresh profile opens setup, a window of fixed size.
    ASSERT_NE(x.waitForWindow("Set Up Morlane", 30), 0u);
    const std::string hints = x.run("xprop -name 'Set Up Morlane' WM_NORMAL_HINTS");
    const auto size = [&](const std::string& label) {
        const auto at = hints.find(label);
        return at == std::string::npos ? std::string() : hints.substr(at + label.size(), hints.find('\n', at) - at - label.size());
    };
    EXPECT_FALSE(size("program specified minimum size: ").empty()) << hints;
    EXPECT_EQ(size("program specified minimum size: "), size("program specified maximum size: ")) << hints;

    // With the grants in place setup opens on pairing and shows the code at once, with its
    // countdown running.
    const auto countdown = waitForElement([](const std::string& n) {
        return n.rfind("EXPIRES IN ", 0) == 0 && n.rfind("EXPIRES IN 0:00", 0) != 0;
    });
    EXPECT_TRUE(countdown) << elements().dump();
    const auto code = readSymbol();
    ASSERT_TRUE(code) << "no QR symbol on the screen";
    JsonLineProcess phone(kPhone, {"pair", "--code", *code, "--name", "Ana's phone", "--ca", certs.path("ca.pem")},
                          {{"XDG_DATA_HOME", folder.filePath("phone").toStdString()}});
    const auto phoneCode = phone.waitFor("comparison");
    ASSERT_TRUE(phoneCode) << phone.transcript();
    const std::string digits = phoneCode->at("code").get<std::string>();
    const auto question = waitForElement([&](const std::string& n) { return n.find(digits) != std::string::npos; });
    ASSERT_TRUE(question) << "the window does not show the comparison code " << digits << ": " << elements().dump();
    const auto allow = waitForElement([](const std::string& n) { return n == "Allow"; });
    ASSERT_TRUE(allow);
    click(*allow);
    EXPECT_EQ(phone.waitForExit(), 0) << phone.transcript();
    // Paired: the window moves on to the ready check by itself.
    EXPECT_TRUE(waitForElement([](const std::string& n) { return n.rfind("Step 4 of 4", 0) == 0; })) << elements().dump();

    // A second launch asks the first to come forward and ends at once.
    auto second = launch();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(second->finish(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(::kill(pid, 0), 0) << "the first instance ended";

    // SIGTERM is a request to quit, also while the consent sheet (which refuses to close) is up:
    // the cleanup runs once and the status is 0.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);

    const auto quitAt = std::chrono::steady_clock::now();
    EXPECT_EQ(app->finish(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 2s);
    const auto transcript = [&] {
        std::string all;
        for (const auto& line : app->output()) all += line + "\n";
        return all;
    };
    int cleanups = 0;
    for (const auto& line : app->output()) cleanups += line.find("the host's cleanup runs") != std::string::npos;
    EXPECT_EQ(cleanups, 1) << transcript();
}

// Setup put off and the icon hidden: a launch by hand opens Settings, and two SIGTERMs 50 ms
// apart quit it once; of 20 login launches at once one stays, with no window, and a launch by
// hand then brings its Settings forward.
TEST_F(HostAppE2ETest, LaunchesWithTheIconHiddenAndManyAtOnce) {
    const QString settings = folder.filePath("config/tavrel");
    ASSERT_TRUE(QDir().mkpath(settings));
    std::ofstream((settings + "/Quillbox.json").toStdString()) << R"({"setupPairingDeferred": true, "menuBarIconShown": false})" << "\n";

    auto first = launch();
    const pid_t pid = pidOf(*first);
    ASSERT_GT(pid, 0);
    ASSERT_NE(x.waitForWindow("Morlane Settings", 30), 0u);
    EXPECT_FALSE(windowShown("Set Up Morlane"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    std::this_thread::sleep_for(50ms);  // the spacing under test, not a wait
    ::kill(pid, SIGTERM);
    EXPECT_EQ(first->finish(10s), 0);
    int cleanups = 0;
    for (const auto& line : first->output()) cleanups += line.find("the host's cleanup runs") != std::string::npos;
    EXPECT_EQ(cleanups, 1) << "one quit for two signals";

    // 20 login launches at once: one stays, without a window; the rest end with 0.
    std::vector<std::unique_ptr<test::ChildProcess>> crowd;
    std::vector<pid_t> pids;
    for (int i = 0; i < 20; ++i) crowd.push_back(launch({"--autostart"}));
    for (auto& other : crowd) pids.push_back(pidOf(*other));
    const auto ended = [](pid_t p) {
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string fields;
        std::getline(stat, fields);
        const auto close = fields.rfind(')');
        return fields.empty() || close == std::string::npos || fields.compare(close, 4, ") Z ") == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::count_if(pids.begin(), pids.end(), ended) < 19 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    const auto staying = std::find_if_not(pids.begin(), pids.end(), ended);
    ASSERT_NE(staying, pids.end());
    EXPECT_EQ(ourProcesses(), std::vector<pid_t>{*staying});
    auto app = std::move(crowd[staying - pids.begin()]);
    for (auto& other : crowd) {
        if (other) {
            EXPECT_EQ(other->finish(10s), 0);
        }
    }
    EXPECT_FALSE(windowShown("Morlane Settings"));
    EXPECT_FALSE(windowShown("Set Up Morlane"));
    // A launch by hand now brings the running one's Settings forward.
    auto manual = launch();
    EXPECT_EQ(manual->finish(10s), 0);
    EXPECT_NE(x.waitForWindow("Morlane Settings", 30), 0u);
    ::kill(*staying, SIGTERM);
    EXPECT_EQ(app->finish(10s), 0);
}

// With a StatusNotifierWatcher on the session bus the tray item registers there instead of
// docking: the watcher reads its tooltip, icons and menu back over D-Bus, and its Activate opens
// the popover.
TEST_F(HostAppE2ETest, TheTrayItemRegistersWithAStatusNotifierWatcher) {
    // The watcher script is the launcher; the build folder it is handed as a tool goes unread.
    JsonLineProcess watcher("", {}, {}, {"/usr/bin/python3", trayWatcher()});
    ASSERT_TRUE(watcher.waitFor("ready", {}, 30s)) << watcher.transcript();
    auto app = launch();
    const pid_t pid = pidOf(*app);
    ASSERT_GT(pid, 0);
    const auto item = watcher.waitFor("item", {}, 60s);
    ASSERT_TRUE(item) << watcher.transcript();
    EXPECT_EQ(item->at("title").get<std::string>().rfind("Morlane, ", 0), 0u) << writeJson(*item);
    EXPECT_EQ(item->at("menu"), Json({"Show Morlane", "Set Up Morlane", "Settings…", "Check for Updates…", "Quit Morlane"}));
    EXPECT_NE(std::find(item->at("icons").begin(), item->at("icons").end(), Json({22, 22, 22 * 22 * 4})), item->at("icons").end())
        << "a 22 × 22 ARGB pixmap: " << writeJson(*item);
    // The panel's click is where the pointer is; Activate's own point does not reach the
    // application through Qt, so the pointer is the anchor.
    x.run("xdotool mousemove 500 5");
    watcher.write("activate 500 5");
    ASSERT_TRUE(watcher.waitFor("activated", {}, 30s)) << watcher.transcript();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const std::string label = "\"Morlane\": (\"morlane\" \"Morlane\")  360x";
    std::optional<std::pair<int, int>> corner;
    while (!corner && std::chrono::steady_clock::now() < deadline) {
        const std::string tree = x.run("xwininfo -root -tree");
        if (const auto at = tree.find(label); at != std::string::npos) {
            int h = 0, left = 0, top = 0;
            if (std::sscanf(tree.c_str() + at + label.size(), "%d+%d+%d", &h, &left, &top) == 3) corner = std::make_pair(left, top);
        }
        if (!corner) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(corner) << x.run("xwininfo -root -tree");
    // Below the point, and reaching across it, inside the 1024-wide screen.
    EXPECT_LE(corner->first, 500);
    EXPECT_GE(corner->first + 360, 500);
    EXPECT_LE(corner->first + 360, 1024);
    EXPECT_LT(corner->second, 60) << "near the top edge";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(app->finish(10s), 0);
}

// The tray item docks in an XEmbed tray that starts after the application, and again when that
// tray is restarted; a click on it opens the popover.
TEST_F(HostAppE2ETest, TheTrayItemDocksInALateTrayAndAgainAfterItsRestart) {
    ASSERT_EQ(testing::runCommand("command -v trayer >/dev/null && echo y"), "y\n") << "trayer is missing";
    auto app = launch();
    ASSERT_TRUE(app->waitForLine("pid ", 10s));
    ASSERT_NE(x.waitForWindow("Set Up Morlane", 30), 0u);
    // The docked item: a window named Morlane inside the tray's panel, with its place on the screen.
    const auto docked = [&]() -> std::optional<std::pair<int, int>> {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            const std::string tree = x.run("xwininfo -root -tree");
            const auto panel = tree.find("\"panel\": (\"panel\" \"trayer\")");
            const auto item = panel == std::string::npos ? panel : tree.find("\"Morlane\": (\"morlane\" \"Morlane\")", panel);
            if (item != std::string::npos) {
                const std::string line = tree.substr(item, tree.find('\n', item) - item);
                int w = 0, h = 0, ax = 0, ay = 0;
                if (std::sscanf(line.substr(line.find(")") + 1).c_str(), " %dx%d%*[+-]%*d%*[+-]%*d +%d+%d", &w, &h, &ax, &ay) == 4 &&
                    w >= 16 && h >= 16) {
                    return std::make_pair(ax + w / 2, ay + h / 2);
                }
            }
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    };
    const std::vector<std::string> tray{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "22"};
    pid_t trayer = x.spawn(tray);
    ASSERT_GT(trayer, 0);
    const auto first = docked();
    ASSERT_TRUE(first) << x.run("xwininfo -root -tree");
    x.kill(trayer);
    trayer = x.spawn(tray);
    const auto again = docked();
    ASSERT_TRUE(again) << "not docked again after the tray's restart: " << x.run("xwininfo -root -tree");
    x.run("xdotool mousemove " + std::to_string(again->first) + " " + std::to_string(again->second) + " click 1");
    // The popover: a window named Morlane, 360 wide.
    const auto popover = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            const std::string tree = x.run("xwininfo -root -tree");
            if (tree.find("\"Morlane\": (\"morlane\" \"Morlane\")  360x") != std::string::npos) return true;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    };
    EXPECT_TRUE(popover()) << x.run("xwininfo -root -tree");
    x.kill(trayer);
}

// On an X server without an extension that a permission needs, a fresh profile's setup shows that
// permission as not granted, with its Open Settings button, and the other one as granted.
struct MissingExtension {
    const char* extension;
    const char* denied;   // the row that offers Open Settings
    const char* granted;  // the row that does not
};

class HostAppMissingExtensionE2ETest : public HostAppE2ETest, public ::testing::WithParamInterface<MissingExtension> {
protected:
    HostAppMissingExtensionE2ETest() : HostAppE2ETest({"-extension", GetParam().extension}) {}
};

TEST_P(HostAppMissingExtensionE2ETest, SetupShowsTheMissingPermissionWithOpenSettings) {
    const auto& c = GetParam();
    const std::string extensions = x.run("xdpyinfo -queryExtensions | sed -n '/number of extensions/,/default screen/p'");
    ASSERT_FALSE(extensions.empty());
    EXPECT_EQ(extensions.find(std::string(" ") + c.extension + "  "), std::string::npos) << extensions;

    auto app = launch();
    const unsigned long window = x.waitForWindow("Set Up Morlane", 30);
    ASSERT_NE(window, 0u);
    // A missing screen grant opens on hello first; Return moves on to the permissions.
    const auto step = waitForElement([](const std::string& n) { return n.rfind("Step ", 0) == 0; });
    ASSERT_TRUE(step) << elements().dump();
    if (step->at("name").get<std::string>().rfind("Step 1 of 4", 0) == 0)
        x.run("xdotool windowfocus --sync " + std::to_string(window) + " key Return 2>/dev/null");
    EXPECT_TRUE(waitForElement([](const std::string& n) { return n.rfind("Step 2 of 4. 1 of 2 granted", 0) == 0; }))
        << elements().dump();
    const std::string open = "Open the desktop’s settings for ";
    EXPECT_TRUE(waitForElement([&](const std::string& n) { return n == open + c.denied; })) << elements().dump();
    for (const auto& e : elements()) EXPECT_NE(e.at("name").get<std::string>(), open + c.granted);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostAppMissingExtensionE2ETest,
                         ::testing::Values(MissingExtension{"XTEST", "Accessibility", "Screen Recording"},
                                           MissingExtension{"DAMAGE", "Screen Recording", "Accessibility"}),
                         [](const ::testing::TestParamInfo<MissingExtension>& row) { return std::string(row.param.extension); });

// Guest viewing from Settings while the phone watches: the relay offers its guest service, and an
// independent guest (python3-websockets and python3-cryptography, written from the wire rules)
// opens the link that "Copy link" put on the clipboard (read back with xclip).
class HostAppGuestE2ETest : public HostAppSessionFixture {
protected:
    HostAppGuestE2ETest() : HostAppSessionFixture({}, {"--ice", "stun:127.0.0.1:9"}) {}

    std::unique_ptr<JsonLineProcess> guest(const std::string& link) const {
        const auto script = std::filesystem::path(MORLANE_SOURCE_DIR) / "tests/RemoteHost/Guest/guest_relay_viewer.py";
        return std::make_unique<JsonLineProcess>(std::filesystem::relative(script, MORLANE_BINARY_DIR).string(),
                                                 std::vector<std::string>{link, relay.signalUrl(), certs.path("ca.pem"), "--answer"},
                                                 std::map<std::string, std::string>{}, std::vector<std::string>{"/usr/bin/python3"});
    }
    // A new link from "Create guest link" and "Copy link", as the clipboard gives it (empty
    // when none came).
    std::string copyNewLink() {
        const std::string before = clipboard();
        if (!press("Create guest link", 60s)) return {};
        // The new row's link comes once the relay has taken the invite; until then a copy gives
        // nothing new.
        const std::string page = relay.httpBase() + "/guest#";
        std::string link;
        const auto copied = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < copied) {
            if (!press("Copy link", 30s, true)) return {};
            const auto landed = std::chrono::steady_clock::now() + 3s;
            do {
                link = clipboard();
                if (link.rfind(page, 0) == 0 && link != before) return link;
                std::this_thread::sleep_for(100ms);
            } while (std::chrono::steady_clock::now() < landed);
        }
        return {};
    }
};

TEST_F(HostAppGuestE2ETest, AGuestIsInvitedApprovedAndEndedFromSettings) {
    std::unique_ptr<JsonLineProcess> phone;
    startSession(phone);
    if (HasFatalFailure() || IsSkipped()) return;

    // Create, then copy: the link is the relay's page with the invite in its fragment, and the
    // copy carries the password managers' secret hint.
    const std::string link = copyNewLink();
    ASSERT_FALSE(link.empty()) << clipboard() << elements().dump();
    EXPECT_GT(link.size(), relay.httpBase().size() + 100) << "the fragment carries the invite";
    EXPECT_NE(clipboard("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos) << clipboard("TARGETS");

    // The guest asks; the row shows its request and its full fingerprint.
    auto viewer = guest(link);
    const auto requested = viewer->waitFor("requested");
    ASSERT_TRUE(requested) << viewer->transcript();
    const std::string fingerprint = requested->at("fingerprint").get<std::string>();
    EXPECT_TRUE(waitForElement([](const std::string& n) { return n == "Recipient requests viewing"; })) << elements().dump();
    EXPECT_TRUE(waitForElement([&](const std::string& n) { return n.find(fingerprint) != std::string::npos; }))
        << fingerprint << " " << elements().dump();

    // Approve: the grant checks out against the link's key and the host's offer opens.
    ASSERT_TRUE(press("Review approval")) << elements().dump();
    ASSERT_TRUE(press("Approve viewing")) << elements().dump();
    const auto approved = viewer->waitFor("approved");
    ASSERT_TRUE(approved) << viewer->transcript();
    EXPECT_EQ(approved->at("verified"), true);
    const auto offer = viewer->waitFor("signal", [](const Json& l) { return l.at("kind") == "offer"; });
    ASSERT_TRUE(offer) << viewer->transcript();
    const std::string sdp = offer->at("sdp").get<std::string>();
    EXPECT_NE(sdp.find("m=video"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("m=audio"), std::string::npos) << sdp;
    EXPECT_TRUE(waitForElement([](const std::string& n) { return n == "Viewing \u00b7 video only"; })) << elements().dump();
    // aiortc's receive-only answer decodes the picture, scaled to a long edge of at most 1280,
    // and no other track.
    // The pointer moves meanwhile, so the shared picture changes and frames keep coming.
    std::optional<Json> video;
    for (int step = 0; step < 120 && !video; ++step) {
        x.run("xdotool mousemove " + std::to_string(100 + (step % 20) * 20) + " 300");
        video = viewer->waitFor("video", {}, 500ms);
    }
    ASSERT_TRUE(video) << viewer->transcript();
    EXPECT_LE(std::max(video->at("width").get<int>(), video->at("height").get<int>()), 1280);
    EXPECT_EQ(video->at("kinds"), Json::array({"video"}));

    // End guest: the relay closes the guest.
    ASSERT_TRUE(press("End guest")) << elements().dump();
    EXPECT_TRUE(viewer->waitFor("ended", {}, 5s)) << viewer->transcript();

    // Two rows: the create button is disabled.
    // Guests need a healthy owner capture: on a busy machine a stalled capture briefly takes the
    // guest service away and a press meanwhile creates nothing, so a press is repeated until its
    // row shows.
    auto rows = [&] {
        int n = 0;
        for (const auto& e : elements()) n += e.at("name") == "Link expires in two minutes";
        return n;
    };
    for (int row = 0; row < 2; ++row) {
        for (int attempt = 0; attempt < 4 && rows() < row + 1; ++attempt) {
            ASSERT_TRUE(press("Create guest link")) << elements().dump();
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (rows() < row + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
        }
        ASSERT_GE(rows(), row + 1) << elements().dump();
    }
    bool disabled = false;
    for (const auto& e : elements()) disabled |= e.at("name") == "Create guest link" && !e.value("enabled", true);
    EXPECT_TRUE(disabled) << elements().dump();
}

// The rules of a phone session through the application itself: the phone gets what the owner
// allows and no more. The relay, `morlane` and the phone simulator as above; xclip owns the
// computer's clipboard, xwininfo lists the curtain's covers and xdotool reads where the pointer
// went.
class HostAppSessionRulesE2ETest : public HostAppGuestE2ETest {
protected:
    std::string settingsFile() const { return folder.filePath("config/tavrel/Quillbox.json").toStdString(); }

    // Launches the application with these settings (the background choices answered) and pairs
    // the phone through its setup window.
    void pairedWith(Json settings) {
        MORLANE_REQUIRE_SERVICE(display, testing::runCommand("command -v xclip xwininfo >/dev/null && echo y") == "y\n",
                                "needs xclip and xwininfo");
        ASSERT_TRUE(QDir().mkpath(folder.filePath("config/tavrel")));
        settings["morlaneConsentVersion"] = 1;
        std::ofstream(settingsFile()) << writeJson(settings, JsonForm::plain) << "\n";
        app_ = launch();
        pid_ = pidOf(*app_);
        ASSERT_GT(pid_, 0);
        ASSERT_NE(x.waitForWindow("Set Up Morlane", 30), 0u);
        pairPhone();
    }

    // Quits the application, changes these settings in the file it kept and launches it again.
    void relaunchWith(const Json& changes) {
        ASSERT_EQ(::kill(pid_, SIGTERM), 0);
        ASSERT_EQ(app_->finish(10s), 0);
        std::ifstream in(settingsFile());
        Json settings = parseJson(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        for (const auto& [key, value] : changes.items()) settings[key] = value;
        std::ofstream(settingsFile()) << writeJson(settings, JsonForm::plain) << "\n";
        app_ = launch();
        pid_ = pidOf(*app_);
        ASSERT_GT(pid_, 0);
    }

    // A phone session with these arguments besides the usual ones, its first picture decoded. The
    // host registers its room a moment after a pairing or a launch: a session asked for before
    // then is refused, and the phone asks again.
    std::unique_ptr<JsonLineProcess> phoneSession(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"session", "--frames", "100000", "--loopback", "--ca", certs.path("ca.pem")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto phone = std::make_unique<JsonLineProcess>(
                kPhone, arguments, std::map<std::string, std::string>{{"XDG_DATA_HOME", folder.filePath("phone").toStdString()}});
            const auto first = std::chrono::steady_clock::now() + 60s;
            while (!phone->waitForExit(0ms) && std::chrono::steady_clock::now() < first) {
                if (phone->waitFor("frame", {}, 500ms)) return phone;
            }
        }
        ADD_FAILURE() << "no phone session reached its first picture";
        return nullptr;
    }

    static bool isCapture(const Json& l) { return l.contains("action") && l.at("action").value("action", "") == "capture"; }

    // The capture message received after the phone sent `word` (its "sent" line), with a clear picture
    // (and, given `display`, of that display: a capture message the host sent before it took the
    // phone's choice still names the old one).
    static std::optional<Json> clearPictureAfter(JsonLineProcess& phone, const std::string& word,
                                                 std::optional<std::uint32_t> display = std::nullopt) {
        const auto sent = phone.waitFor("sent", [&](const Json& l) { return l.at("action") == word; }, 30s);
        if (!sent) return std::nullopt;
        const double at = sent->at("sentMs").get<double>();
        return phone.waitFor(
            "control",
            [at, display](const Json& l) {
                return isCapture(l) && l.at("receivedMs").get<double>() > at && l.at("action").value("x", 0.0) >= 1.0 &&
                       (!display || l.at("action").value("display", std::uint32_t{0}) == *display);
            },
            30s);
    }

    pid_t pid_ = -1;
};

std::string line(const Json& action) { return writeJson(action, JsonForm::plain); }

// The phone's pull of the computer's clipboard answers with the text only while the owner allows
// control, the phone is not viewing only and has not paused: otherwise "notAllowed" and no text.
TEST_F(HostAppSessionRulesE2ETest, TheClipboardReachesThePhoneOnlyWithControlAllowed) {
    pairedWith(Json{{"allowControl", true}});
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string text = "kept at the computer";
    // xclip owns the clipboard in the foreground until the display ends.
    x.spawn({"sh", "-c", "printf '" + text + "' | exec xclip -quiet -selection clipboard"});
    const auto owned = std::chrono::steady_clock::now() + 10s;
    while (clipboard() != text && std::chrono::steady_clock::now() < owned) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(clipboard(), text) << "xclip did not take the clipboard";
    // Each pull is answered by one clipboard line: the text, or a status.
    const auto pull = [](JsonLineProcess& phone, const std::string& transfer) {
        phone.write(line(Json{{"action", "clipboard"}, {"clipboard", {{"version", 1}, {"op", "pull"}, {"transfer", transfer}}}}));
        const auto answer = phone.waitFor("clipboard", [&](const Json& l) { return l.at("transfer") == transfer; }, 30s);
        return answer ? *answer : Json{{"transfer", transfer}, {"status", "no answer"}};
    };
    const auto refused = [](const Json& answer) { return !answer.contains("text") && answer.value("status", "") == "notAllowed"; };
    const std::vector<std::string> phoneArguments{"--features", "video.ltr.1,video.timing.1,clipboard.sync.1,features.23,features.32",
                                                  "--script", "-"};
    auto phone = phoneSession(phoneArguments);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(phone->waitFor("control", [](const Json& l) { return isCapture(l) && l.at("action").value("x", 0.0) >= 1.0; }, 30s))
        << phone->transcript();
    const Json allowed = pull(*phone, "pullallowed1");
    EXPECT_EQ(allowed.value("text", ""), text) << writeJson(allowed);

    phone->write(line(Json{{"action", "viewOnly"}, {"liveViewOnly", true}, {"liveViewOnlyRequestID", std::string(32, 'a')}}));
    ASSERT_TRUE(phone->waitFor(
        "control", [](const Json& l) { return isCapture(l) && l.at("action").value("liveViewOnly", false); }, 30s))
        << phone->transcript();
    const Json viewOnly = pull(*phone, "pullviewonly1");
    EXPECT_TRUE(refused(viewOnly)) << "viewing only: " << writeJson(viewOnly);
    phone->write(line(Json{{"action", "viewOnly"}, {"liveViewOnly", false}, {"liveViewOnlyRequestID", std::string(32, 'b')}}));
    ASSERT_TRUE(phone->waitFor(
        "control", [](const Json& l) { return isCapture(l) && l.at("action").contains("liveViewOnly") && !l.at("action").at("liveViewOnly"); }, 30s))
        << phone->transcript();

    // The pause and the pull travel in order on the control channel.
    phone->write(line(Json{{"action", "pause"}}));
    const Json paused = pull(*phone, "pullpaused1");
    EXPECT_TRUE(refused(paused)) << "paused: " << writeJson(paused);
    phone->write(line(Json{{"action", "resume"}}));
    ASSERT_TRUE(clearPictureAfter(*phone, "resume")) << phone->transcript();
    const Json resumed = pull(*phone, "pullresumed1");
    EXPECT_EQ(resumed.value("text", ""), text) << writeJson(resumed);
    phone->kill();

    // "Allow control" off in the settings file, as a new user leaves it.
    relaunchWith(Json{{"allowControl", false}});
    if (HasFatalFailure()) return;
    phone = phoneSession(phoneArguments);
    ASSERT_TRUE(phone);
    const auto viewing = phone->waitFor(
        "control", [](const Json& l) { return l.contains("action") && l.at("action").value("action", "") == "viewing"; }, 30s);
    ASSERT_TRUE(viewing) << phone->transcript();
    EXPECT_EQ(viewing->at("action").value("x", -1.0), 0.0) << "control is off";
    const Json off = pull(*phone, "pullcontroloff1");
    EXPECT_TRUE(refused(off)) << "control off: " << writeJson(off);
    for (const auto& l : phone->lines()) {
        EXPECT_FALSE(l.value("event", "") == "clipboard" && l.contains("text")) << "no text at all with control off: " << writeJson(l);
    }
    phone->kill();
}

// Input goes to the display the phone chose: its "moveTo" (10, 10) lands 10 pixels into the
// second monitor, as xdotool reads the pointer.
TEST_F(HostAppSessionRulesE2ETest, InputLandsOnTheDisplayThePhoneChose) {
    x.run("xrandr --setmonitor left 512/135x768/203+0+0 none");
    x.run("xrandr --setmonitor right 512/135x768/203+512+0 none");
    pairedWith(Json::object());
    if (HasFatalFailure() || IsSkipped()) return;
    auto phone = phoneSession({"--script", "-"});
    ASSERT_TRUE(phone);
    phone->write(line(Json{{"action", "displays"}}));
    const auto listed = phone->waitFor(
        "control", [](const Json& l) { return l.contains("action") && l.at("action").value("action", "") == "displays"; }, 30s);
    ASSERT_TRUE(listed) << phone->transcript();
    std::optional<std::uint32_t> right;
    for (const auto& d : listed->at("action").at("displays"))
        if (d.at("name").get<std::string>().find("right") != std::string::npos) right = d.at("id").get<std::uint32_t>();
    ASSERT_TRUE(right) << writeJson(*listed);
    phone->write(line(Json{{"action", "display"}, {"display", *right}}));
    ASSERT_TRUE(clearPictureAfter(*phone, "display", *right)) << "no capture message of the right monitor" << phone->transcript();
    phone->write(line(Json{{"action", "moveTo"}, {"x", 10}, {"y", 10}}));
    std::string location;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        location = x.run("xdotool getmouselocation");
        if (location.rfind("x:522 y:10 ", 0) == 0) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(location.rfind("x:522 y:10 ", 0), 0u) << "the pointer after moveTo(10, 10) on the right monitor: " << location
                                                   << phone->transcript();
    phone->kill();
}

// Three Escapes at the computer lift the curtain for the session they were pressed in; the next
// session covers the screen again.
TEST_F(HostAppSessionRulesE2ETest, ALiftAtTheComputerLastsOneSession) {
    pairedWith(Json{{"privacyCurtainWhileSharing", true}});
    if (HasFatalFailure() || IsSkipped()) return;
    const auto curtain = [](const std::string& word) {
        return [word](const Json& l) { return isCapture(l) && l.at("action").value("curtain", "") == word; };
    };
    const auto covers = [this] { return testing::coverWindows(x.run("xwininfo -root -tree")).size(); };
    const auto coversBecome = [&](bool shown) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((covers() > 0) != shown && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        return (covers() > 0) == shown;
    };
    auto first = phoneSession();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitFor("control", curtain("up"), 60s)) << first->transcript();
    EXPECT_TRUE(coversBecome(true)) << "the first session is covered";
    x.run("xdotool key Escape Escape Escape");
    ASSERT_TRUE(first->waitFor("control", curtain("liftedLocally"), 20s)) << first->transcript();
    EXPECT_TRUE(coversBecome(false)) << "lifted at the computer";
    first->kill();

    auto second = phoneSession();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->waitFor("control", curtain("up"), 60s)) << second->transcript();
    EXPECT_TRUE(coversBecome(true)) << "the next session is covered again";
    second->kill();
}

// Files and links between the phone and the application, with Settings open and openbox
// keeping the stacking order. Referees: AT-SPI for the windows and the picker's name field,
// openbox's stacking list, sha256sum for the files, python3-dbusmock's notification server for the notice
// and xclip for the clipboard.
class HostAppTransferE2ETest : public HostAppGuestE2ETest {
protected:
    void SetUp() override {
        HostAppGuestE2ETest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        MORLANE_REQUIRE_SERVICE(display,
                                testing::runCommand("command -v openbox sha256sum >/dev/null && /usr/bin/python3 -c 'import dbusmock' "
                                                    "2>/dev/null && echo y") == "y\n",
                                "needs openbox, sha256sum and python3-dbusmock");
    }

    std::string sha256(const std::string& file) const {
        const std::string out = testing::runCommand("sha256sum '" + file + "'");
        return out.substr(0, out.find(' '));
    }
    // The windows openbox stacks, bottom first (its _NET_CLIENT_LIST_STACKING).
    std::vector<unsigned long> stacking() const {
        const std::string out = x.run("xprop -root _NET_CLIENT_LIST_STACKING");
        std::vector<unsigned long> ids;
        for (auto at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2))
            ids.push_back(std::stoul(out.substr(at), nullptr, 16));
        return ids;
    }
    // Keeps a picture of the screen under /tmp for the reader of the test.
    void keepPicture(const std::string& name) const {
        const auto kept = std::filesystem::temp_directory_path() / ("morlane-transfer-" + name + ".png");
        x.run("import -window root '" + kept.string() + "'");
        std::cout << "picture of the " << name << ": " << kept.string() << "\n";
    }
};

TEST_F(HostAppTransferE2ETest, AFileRequestAFileAndALinkReachTheOwner) {
    // Received files go to the download folder the desktop names (here the test's own).
    const std::string downloads = folder.filePath("downloads").toStdString();
    ASSERT_TRUE(QDir().mkpath(folder.filePath("config")));
    std::ofstream(folder.filePath("config/user-dirs.dirs").toStdString()) << "XDG_DOWNLOAD_DIR=\"" << downloads << "\"\n";
    const std::string notices = folder.filePath("notifications.log").toStdString();
    // The desktop's notification server: python3-dbusmock's, recording each call.
    test::ChildProcess server({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon", "-l", notices});
    ASSERT_TRUE(test::waitUntil([&] {
        return testing::runCommand("dbus-send --session --print-reply --dest=org.freedesktop.Notifications "
                                   "/org/freedesktop/Notifications org.freedesktop.Notifications.GetCapabilities "
                                   ">/dev/null 2>&1 && echo y") == "y\n";
    }, 30s)) << "the mock notification server on the session bus";
    const std::string phoneFiles = folder.filePath("phone-files").toStdString();
    std::unique_ptr<JsonLineProcess> phone;
    startSession(phone, {}, {"--files", phoneFiles, "--script", "-"});
    if (HasFatalFailure() || IsSkipped()) return;
    const pid_t manager = x.spawn({"openbox", "--sm-disable"});
    ASSERT_GT(manager, 0);
    ASSERT_TRUE(test::waitUntil([&] { return !stacking().empty(); }, 30s)) << "openbox stacks the windows";
    const unsigned long settings = x.waitForWindow("Morlane Settings", 10);
    ASSERT_NE(settings, 0u);

    // The phone asks for a file: the picker opens above Settings, and the file typed into it
    // reaches the phone unchanged.
    const std::string offered = folder.filePath("report for the phone.bin").toStdString();
    {
        std::ofstream out(offered, std::ios::binary);
        for (unsigned i = 0; i < 300000; ++i) out.put(static_cast<char>((i * 7919u) >> 3));
    }
    phone->write(R"({"requestFile":true})");
    const auto picker = waitForElement([](const std::string& n) { return n == "Send to your iPhone"; });
    ASSERT_TRUE(picker) << elements().dump();
    EXPECT_TRUE(waitForElement([](const std::string& n) { return n.rfind("Choose one file to send to your iPhone.", 0) == 0; }))
        << elements().dump();
    const unsigned long pickerWindow = x.waitForWindow("Send to your iPhone", 10);
    ASSERT_NE(pickerWindow, 0u);
    std::vector<unsigned long> order;
    ASSERT_TRUE(test::waitUntil([&] {
        order = stacking();
        const auto p = std::find(order.begin(), order.end(), pickerWindow);
        const auto s = std::find(order.begin(), order.end(), settings);
        return p != order.end() && s != order.end() && p > s;
    }, 10s)) << "the picker above Settings: " << x.run("xprop -root _NET_CLIENT_LIST_STACKING");
    keepPicture("picker");
    const std::string typer = std::string(MORLANE_SOURCE_DIR) + "/tests/tools/phone/data/atspi_set_text.py";
    ASSERT_TRUE(test::waitUntil([&] {
        for (const char* app : {"Morlane", "morlane"}) {
            if (x.run("/usr/bin/python3 " + typer + " " + app + " 'File name:' '" + offered + "' 2>/dev/null") == "set\n") return true;
        }
        return false;
    }, 30s)) << "the file's path in the picker's name field";
    ASSERT_TRUE(press("Send", 30s, true)) << elements().dump();
    const auto received = phone->waitFor("file", [](const Json& l) { return l.value("direction", "") == "incoming"; }, 60s);
    ASSERT_TRUE(received) << phone->transcript();
    EXPECT_EQ(received->value("status", ""), "stored") << received->dump();
    EXPECT_EQ(received->value("name", ""), "report for the phone.bin");
    EXPECT_EQ(sha256(received->value("path", "")), sha256(offered));

    // Asked again, the owner cancels: the phone hears "cancelled".
    phone->write(R"({"requestFile":true})");
    ASSERT_NE(x.waitForWindow("Send to your iPhone", 30), 0u) << elements().dump();
    ASSERT_TRUE(press("Cancel", 30s, true)) << elements().dump();
    const auto cancelled = phone->waitFor("file", [](const Json& l) { return l.value("direction", "") == "incoming"; }, 30s);
    ASSERT_TRUE(cancelled) << phone->transcript();
    EXPECT_EQ(cancelled->value("status", ""), "cancelled") << cancelled->dump();

    // A file from the phone lands in the download folder and is announced by name, with the
    // action that shows it.
    const std::string sent = folder.filePath("from the phone.txt").toStdString();
    std::ofstream(sent) << "a note from the phone\n";
    phone->write(R"({"sendFile":")" + sent + R"("})");
    const auto stored = phone->waitFor("file", [](const Json& l) { return l.value("direction", "") == "outgoing"; }, 60s);
    ASSERT_TRUE(stored) << phone->transcript();
    EXPECT_EQ(stored->value("status", ""), "stored") << stored->dump();
    const std::string landed = downloads + "/Morlane/from the phone.txt";
    EXPECT_EQ(sha256(landed), sha256(sent));
    std::string log;
    EXPECT_TRUE(test::waitUntil([&] {
        std::ifstream in(notices);
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return log.find("Notify ") != std::string::npos;
    }, 30s)) << "a notification";
    EXPECT_NE(log.find("\"Received from your iPhone\" \"from the phone.txt is in Downloads"), std::string::npos) << log;
    EXPECT_NE(log.find("\"reveal\""), std::string::npos) << log;

    // A link is offered, not applied: the clipboard keeps its text until the owner copies.
    // xclip stays as the clipboard's owner: its output goes nowhere, or reading it would never end.
    const std::string before = folder.filePath("before.txt").toStdString();
    std::ofstream(before) << "before the link";
    x.run("xclip -selection clipboard -i '" + before + "' >/dev/null 2>&1");
    ASSERT_TRUE(test::waitUntil([&] { return clipboard() == "before the link"; }, 10s)) << clipboard();
    const std::string link = "https://example.org/morlane/e2e?x=1";
    phone->write(R"({"sendLink":")" + link + R"("})");
    const auto answered = phone->waitFor("file", [](const Json& l) { return l.value("direction", "") == "link"; }, 30s);
    ASSERT_TRUE(answered) << phone->transcript();
    EXPECT_EQ(answered->value("status", ""), "offered") << answered->dump();
    ASSERT_TRUE(waitForElement([](const std::string& n) { return n == "example.org"; })) << elements().dump();
    keepPicture("link-panel");
    EXPECT_EQ(clipboard(), "before the link");
    ASSERT_TRUE(press("Copy")) << elements().dump();
    EXPECT_TRUE(test::waitUntil([&] { return clipboard() == link; }, 10s)) << clipboard();
    EXPECT_EQ(x.waitForWindow("Link from your iPhone", 0), 0u) << "the panel closes after Copy";
    x.kill(manager);
}

// The same with the guest page in headless Chromium. The test and everything it starts live in a
// network namespace of the test's own, whose veth addresses carry the page's and the host's
// WebRTC candidates. Referees: Chromium's getStats and transceivers, and the video drawn to a
// canvas against a solid colour shown on the shared display.
class HostAppGuestPageE2ETest : public HostAppGuestE2ETest {
protected:
    static void SetUpTestSuite() { network_ = test::enterVethNetwork(); }
    void SetUp() override {
        if (network_) GTEST_SKIP() << *network_;
        if (testing::runCommand("command -v chromium >/dev/null && echo y") != "y\n") GTEST_SKIP() << "chromium is not installed";
        outputFile_ = folder.filePath("morlane.log").toStdString();
        HostAppGuestE2ETest::SetUp();
    }
    void TearDown() override {
        if (HasFailure()) {
            // Less the media library's line for each frame of a weighted-prediction stream.
            std::ifstream file(outputFile_);
            std::string all;
            for (std::string line; std::getline(file, line);) {
                if (line.find("pred_weight_table") == std::string::npos) all += line + "\n";
            }
            ADD_FAILURE() << "the application's output:\n" << all.substr(all.size() > 20000 ? all.size() - 20000 : 0);
        }
        HostAppGuestE2ETest::TearDown();
    }

    // A page opened on a new link, once it asks to view and the row shows its fingerprint. Any
    // change of the owner context (a stalled capture on a busy machine, a renewed route) ends
    // every invite, and a request for an ended invite shows nothing: such a try is repeated with
    // a new link.
    std::unique_ptr<test::GuestPage> requestingPage(const std::string& name) {
        std::string lastFailure;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string link = copyNewLink();
            if (link.empty()) {
                lastFailure = "no link: " + clipboard() + " " + elements().dump();
                continue;
            }
            const std::string folderName = name + "-" + std::to_string(attempt);
            auto page = std::make_unique<test::GuestPage>(
                link, folder.filePath(QString::fromStdString(folderName)).toStdString(), certs.path("localhost.pem"));
            if (!page->ready() || !page->waitForState("pending", 60s)) {
                lastFailure = "page not pending: " + page->state() + "\n" + page->page().transcript();
                continue;
            }
            const std::string fingerprint = page->fingerprint();
            EXPECT_EQ(fingerprint.size(), 64u) << fingerprint;
            // One reading of the tree for both (a reading takes seconds on a loaded machine, and
            // the request waits for the owner only so long).
            bool status = false, shown = false;
            if (test::waitUntil([&] {
                    for (const auto& e : elements()) {
                        const std::string n = e.at("name").get<std::string>();
                        status |= n == "Recipient requests viewing";
                        shown |= n.find(fingerprint) != std::string::npos;
                    }
                    return status && shown;
                }, 30s)) {
                return page;
            }
            lastFailure = "status " + std::to_string(status) + ", fingerprint " + fingerprint + " " +
                          std::to_string(shown) + "; page " + page->state();
            std::cerr << "guest request not shown, trying a new link: " << lastFailure << "\n";
        }
        ADD_FAILURE() << lastFailure;
        return nullptr;
    }
    // Approves the pending guest and waits for its page to view.
    // The row's own status is checked for the first guest only: on a busy machine a guest may be
    // ended again at once when the owner capture stalls, before a reading of the tree sees it.
    void approve(test::GuestPage& page, bool checkRow) {
        ASSERT_TRUE(press("Review approval")) << elements().dump();
        ASSERT_TRUE(press("Approve viewing")) << elements().dump();
        ASSERT_TRUE(page.waitForState("viewing", 60s)) << page.state() << "\n" << page.page().transcript();
        if (checkRow) {
            EXPECT_TRUE(waitForElement([](const std::string& n) { return n == "Viewing \u00b7 video only"; }))
                << elements().dump();
        }
    }
    bool viewingRowShown() const {
        for (const auto& e : elements()) {
            if (e.at("name") == "Viewing \u00b7 video only") return true;
        }
        return false;
    }
    // Moves the pointer a step, so that the shared picture changes and frames keep coming.
    void nudge(int step) const { x.run("xdotool mousemove " + std::to_string(100 + (step % 20) * 20) + " 300"); }

    static inline std::optional<std::string> network_;
};

TEST_F(HostAppGuestPageE2ETest, TheGuestPageViewsTheSharedScreenUntilEndedClosedOrTheSessionEnds) {
    std::unique_ptr<JsonLineProcess> phone;
    startSession(phone);
    if (HasFatalFailure() || IsSkipped()) return;

    // The page asks; the owner compares its fingerprint with the row's and approves.
    auto page = requestingPage("first");
    ASSERT_TRUE(page && !HasFailure());
    approve(*page, true);
    if (HasFatalFailure()) return;

    // Frames decode, at most 1280 wide and 15 a second, on one receive-only video transceiver.
    std::optional<test::GuestPageStats> before, now;
    int step = 0;
    ASSERT_TRUE(test::waitUntil([&] {
        nudge(step++);
        now = page->stats();
        if (!before && now && now->framesDecoded > 0) before = now;
        return before && now && now->framesDecoded > before->framesDecoded + 5;
    }, 60s)) << page->state() << " " << (now ? now->iceState + " " + std::to_string(now->framesDecoded) : "no peer") << " "
             << page->page().lastError;
    EXPECT_GT(now->frameWidth, 0);
    EXPECT_LE(std::max(now->frameWidth, now->frameHeight), 1280);
    EXPECT_EQ(now->transceivers, std::vector<std::string>{"video recvonly"});
    EXPECT_EQ(now->audioInbound, 0);
    EXPECT_EQ(now->dataChannels, 0);

    // A window of one colour over the whole display: the page's picture turns that colour (a
    // warm grey, its channels far enough apart to show them swapped).
    const std::array<double, 3> shown{160, 130, 110};
    const pid_t cover = x.spawn({"display", "-geometry", "+0+0", "-size", "1024x768", "xc:#a0826e"});
    ASSERT_GT(cover, 0);
    std::optional<std::array<double, 3>> mean;
    const bool coloured = test::waitUntil([&] {
        nudge(step++);
        mean = page->colourMean();
        if (!mean) return false;
        for (int c = 0; c < 3; ++c) {
            if (std::abs((*mean)[c] - shown[c]) > 12) return false;
        }
        return true;
    }, 60s);
    EXPECT_TRUE(coloured) << (mean ? std::to_string((*mean)[0]) + " " + std::to_string((*mean)[1]) + " " + std::to_string((*mean)[2])
                                   : "no picture");
    // Measured over the frames of the last second or two, with the picture changing all along.
    now = page->stats();
    ASSERT_TRUE(now);
    EXPECT_GT(now->framesPerSecond, 0);
    EXPECT_LE(now->framesPerSecond, 15.5);
    x.kill(cover);

    // How long each end takes is printed, not judged (the machine's load decides it): from the
    // owner's press or the phone's leaving to the page showing its end, and from the tab closing
    // to the application logging the guest's end.
    const auto report = [](const char* what, std::chrono::steady_clock::time_point since) {
        std::cout << "guest ended " << what << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count()
                  << " ms\n";
    };
    const auto endsLogged = [this] {
        std::ifstream file(outputFile_);
        int count = 0;
        for (std::string line; std::getline(file, line);) count += line.find("[guests] guest ") != std::string::npos;
        return count;
    };

    // "End guest": the page shows its end and the row goes.
    ASSERT_TRUE(press("End guest")) << elements().dump();
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(page->waitForState("ended", 30s)) << page->state();
    report("by the owner", since);
    EXPECT_TRUE(test::waitUntil([&] { return !viewingRowShown(); }, 30s)) << elements().dump();
    page.reset();

    // The page's tab closed (its socket goes with it): the row goes.
    page = requestingPage("second");
    ASSERT_TRUE(page);
    approve(*page, false);
    if (HasFatalFailure()) return;
    const int logged = endsLogged();
    since = std::chrono::steady_clock::now();  // the browser's own shutdown counts in
    page.reset();
    EXPECT_TRUE(test::waitUntil([&] { return endsLogged() > logged; }, 30s));
    report("by its tab closing", since);
    EXPECT_TRUE(test::waitUntil([&] { return !viewingRowShown(); }, 30s)) << elements().dump();

    // The phone leaving ends the session, and with it the guest.
    page = requestingPage("third");
    ASSERT_TRUE(page) << phone->transcript();
    approve(*page, false);
    if (HasFatalFailure()) return;
    phone->terminate();
    since = std::chrono::steady_clock::now();
    EXPECT_TRUE(page->waitForState("ended", 30s)) << page->state();
    report("by the phone leaving", since);
    EXPECT_TRUE(test::waitUntil([&] { return !viewingRowShown(); }, 30s)) << elements().dump();
}

// The Settings window walked through as its owner would, with the application itself: the lock
// warning after a lock and its Dismiss (dbusmock's logind for the lock, xprintidle for the
// computer's idle time), the coding-agent link's Reset (curl against the loopback bridge), and
// the connect chime (parec on the private sound server's null sink), and the shared content's
// picker (its own AT-SPI element, clicked where AT-SPI places it).
class HostAppSettingsWalkE2ETest : public HostAppGuestE2ETest {
protected:
    // The combo box inside the element named `name` (a Settings section) as AT-SPI reports it:
    // extents, the entry it shows, its entries; null while there is none.
    Json choices(const std::string& name) const {
        const std::string script = std::string(MORLANE_SOURCE_DIR) + "/tests/tools/phone/data/atspi_choices.py";
        for (const char* app : {"Morlane", "morlane"}) {
            try {
                Json parsed = parseJson(x.run("/usr/bin/python3 " + script + " " + app + " '" + name + "' 2>/dev/null"));
                if (parsed.is_object()) return parsed;
            } catch (const std::exception&) {
            }
        }
        return nullptr;
    }
    // Keeps a picture of the screen under /tmp for the reader of the test.
    void keepPicture(const std::string& name) const {
        const auto kept = std::filesystem::temp_directory_path() / ("morlane-settings-" + name + ".png");
        x.run("import -window root '" + kept.string() + "'");
        std::cout << "picture of the " << name << ": " << kept.string() << "\n";
    }
    // The coding-agent link as its discovery file names it once it listens: port and token.
    std::optional<std::pair<int, std::string>> agentLink() const {
        std::ifstream in(folder.filePath("data/Morlane/agent-bridge.json").toStdString());
        if (!in) return std::nullopt;
        try {
            const Json j = Json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
            const int port = j.value("port", 0);
            if (port <= 0) return std::nullopt;
            return std::make_pair(port, j.at("token").get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // The HTTP status the bridge answers a request with this token.
    static std::string statusWithToken(int port, const std::string& token) {
        return testing::runCommand("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token +
                                   "' http://127.0.0.1:" + std::to_string(port) + "/agent/v1/health");
    }
};

TEST_F(HostAppSettingsWalkE2ETest, ALockDuringASessionRaisesTheLockWarningAndDismissRemovesIt) {
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.running());
    testing::MockLogind logind(bus);
    if (!logind.running()) GTEST_SKIP() << "python3-dbusmock's logind did not start";
    environment_ = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}, {"XDG_SESSION_ID", logind.sessionId()}};
    std::unique_ptr<JsonLineProcess> phone;
    startSession(phone);
    if (HasFatalFailure() || IsSkipped()) return;

    // The session locks after half a minute without anyone at the computer: nobody chose that
    // lock. (The X server's own idle time is what the host reads too.)
    const auto idleMs = [&] { return std::atoll(x.run("xprintidle").c_str()); };
    ASSERT_TRUE(test::waitUntil([&] { return idleMs() >= 31000; }, 120s)) << "31 s without local input";
    ASSERT_TRUE(logind.lock());
    const std::string opening = "Your computer locked at ";
    const auto warning = waitForElement([&](const std::string& n) { return n.rfind(opening, 0) == 0; });
    ASSERT_TRUE(warning) << elements().dump();
    ASSERT_TRUE(press("Dismiss", 30s, true)) << elements().dump();
    EXPECT_TRUE(test::waitUntil(
        [&] {
            for (const auto& e : elements())
                if (e.at("name").get<std::string>().rfind(opening, 0) == 0) return false;
            return true;
        },
        30s))
        << "the lock warning after Dismiss: " << elements().dump();
    phone->kill();
}

TEST_F(HostAppSettingsWalkE2ETest, ResetGivesTheAgentLinkANewTokenAndRefusesTheOldOne) {
    std::unique_ptr<JsonLineProcess> phone;
    startSession(phone, R"("agentAlertsEnabled": true)");
    if (HasFatalFailure() || IsSkipped()) return;
    phone->kill();
    std::optional<std::pair<int, std::string>> before;
    ASSERT_TRUE(test::waitUntil([&] { return (before = agentLink()).has_value(); }, 30s)) << "the agent link's discovery file";
    EXPECT_EQ(statusWithToken(before->first, before->second), "200");

    ASSERT_TRUE(press("Reset the agent link")) << elements().dump();
    std::optional<std::pair<int, std::string>> after;
    ASSERT_TRUE(test::waitUntil([&] { return (after = agentLink()) && after->second != before->second; }, 30s))
        << "a new token in the discovery file";
    EXPECT_EQ(statusWithToken(after->first, before->second), "401") << "the old token";
    EXPECT_EQ(statusWithToken(after->first, after->second), "200") << "the new token";
}

TEST_F(HostAppSettingsWalkE2ETest, TheConnectChimeSoundsWithinASecondOnlyWithItsSwitchOn) {
    if (!test::PrivatePulse::available() || std::system("command -v parec >/dev/null") != 0) {
        GTEST_SKIP() << "needs pulseaudio, paplay, pactl, sox and parec";
    }
    test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    constexpr std::uintmax_t bytesPerSecond = 8000 * 2;  // 8 kHz, one 16-bit channel
    const std::string raw = folder.filePath("sink.raw").toStdString();
    test::ChildProcess parec({"sh", "-c",
                              "exec parec -d morlane_probe.monitor --format=s16le --rate=8000 --channels=1 --latency-msec=20 > '" +
                                  raw + "'"});
    ASSERT_TRUE(parec.started());
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(raw) && std::filesystem::file_size(raw) > 0; }, 10s))
        << "parec records the null sink";
    const auto size = [&] { return std::filesystem::file_size(raw); };
    // The first sample louder than the noise floor from byte `from` on, if any.
    const auto firstLoud = [&](std::uintmax_t from) -> std::optional<std::uintmax_t> {
        std::ifstream in(raw, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from & ~std::uintmax_t{1}));
        char sample[2];
        for (std::uintmax_t at = from & ~std::uintmax_t{1}; in.read(sample, 2); at += 2) {
            const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(sample[0]) |
                                                         (static_cast<std::uint8_t>(sample[1]) << 8));
            if (std::abs(static_cast<int>(value)) > 1000) return at;
        }
        return std::nullopt;
    };

    // Off: the phone's first session connects in silence.
    std::unique_ptr<JsonLineProcess> phone;
    startSession(phone, R"("chimeOnConnect": false)");
    if (HasFatalFailure() || IsSkipped()) return;
    const std::uintmax_t framed = size();
    ASSERT_TRUE(test::waitUntil([&] { return size() >= framed + 2 * bytesPerSecond; }, 20s)) << "two more seconds recorded";
    EXPECT_FALSE(firstLoud(0)) << "silence with the switch off";
    phone->kill();

    // On: the next connection sounds within a second.
    ASSERT_TRUE(press("Chime when a phone connects")) << elements().dump();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (const auto& e : elements())
                if (e.at("name").get<std::string>() == "Chime when a phone connects" && e.at("checked").get<bool>()) return true;
            return false;
        },
        30s))
        << "the switch shows on: " << elements().dump();
    const std::uintmax_t before = size();
    auto next = std::make_unique<JsonLineProcess>(
        kPhone, std::vector<std::string>{"session", "--frames", "100000", "--loopback", "--ca", certs.path("ca.pem")},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", folder.filePath("phone").toStdString()}});
    // The phone has connected once it sees the picture.
    ASSERT_TRUE(next->waitFor("frame", {}, 60s)) << next->transcript();
    const std::uintmax_t accepted = size();
    std::optional<std::uintmax_t> loud;
    EXPECT_TRUE(test::waitUntil([&] { return (loud = firstLoud(before)).has_value(); }, 10s)) << "the chime on the null sink";
    if (loud) {
        EXPECT_LE(*loud, accepted + bytesPerSecond)
            << "heard " << (static_cast<double>(*loud) - static_cast<double>(accepted)) / bytesPerSecond << " s after the connection";
    }
    next->kill();
}

// "Shared content" chosen in Settings with an xterm on the display: the picker lists the whole
// display and the xterm's window by its title; the window chosen from the opened list (clicked
// where AT-SPI places the picker and its entry), the next phone session is a view-only window
// scope whose picture is the window's size (xwininfo), and the phone's pointer and click do not
// reach the computer (xdotool reads the pointer, xinput's XI2 watch the buttons).
TEST_F(HostAppSettingsWalkE2ETest, SharedContentChosenInSettingsMakesTheNextSessionViewOnlyOnThatWindow) {
    MORLANE_REQUIRE_SERVICE(display,
                            testing::runCommand("command -v openbox xterm xwininfo xinput >/dev/null && echo y") == "y\n",
                            "needs openbox, xterm, xwininfo and xinput");
    const pid_t manager = x.spawn({"openbox", "--sm-disable"});
    ASSERT_GT(manager, 0);
    // A window mapped while openbox starts may be left unmanaged and unmapped.
    ASSERT_TRUE(test::waitUntil([&] { return x.run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }, 30s))
        << "openbox manages the display";
    const std::string title = "morlane-shared-notes";
    ASSERT_GT(x.spawn({"xterm", "-title", title, "-fn", "fixed", "-geometry", "60x16+600+420"}), 0);
    const unsigned long xterm = x.waitForWindow(title, 30);
    ASSERT_NE(xterm, 0u) << "the xterm did not show";
    // The first session shares the whole display; Settings opens with the xterm already there.
    std::unique_ptr<JsonLineProcess> phone;
    startSession(phone);
    if (HasFatalFailure() || IsSkipped()) return;
    phone->kill();

    const std::string picker = "Shared content";
    const std::string windowEntry = "Window: " + title;
    const auto entry = [](const Json& listing, const std::string& name) -> std::optional<Json> {
        if (!listing.is_object()) return std::nullopt;
        for (const auto& e : listing.at("entries"))
            if (e.at("name") == name) return e;
        return std::nullopt;
    };
    Json box;
    ASSERT_TRUE(test::waitUntil([&] {
        box = choices(picker);
        return entry(box, "Entire display") && entry(box, windowEntry) && box.at("extents").at(2).get<int>() > 0;
    }, 60s)) << "the picker lists the whole display and the xterm: " << box.dump() << " " << elements().dump();

    // Opened with a click on the picker itself, its list shows the xterm's entry; a click on
    // that entry chooses it. A click that did not open the list is repeated; never one on an
    // open list, where it would choose the entry lying over the picker.
    // The part of an entry on show in the open list (an entry may reach past the list's edge).
    const auto onShow = [](const Json& e, const Json& list) -> std::optional<Json> {
        const auto& r = e.at("extents");
        const int left = std::max(r.at(0).get<int>(), list.at(0).get<int>());
        const int top = std::max(r.at(1).get<int>(), list.at(1).get<int>());
        const int right = std::min(r.at(0).get<int>() + r.at(2).get<int>(), list.at(0).get<int>() + list.at(2).get<int>());
        const int bottom = std::min(r.at(1).get<int>() + r.at(3).get<int>(), list.at(1).get<int>() + list.at(3).get<int>());
        if (right <= left || bottom - top < r.at(3).get<int>()) return std::nullopt;
        return Json{{"extents", {left, top, right - left, bottom - top}}};
    };
    std::optional<Json> shown;
    ASSERT_TRUE(test::waitUntil([&] {
        if (const Json closed = choices(picker); closed.is_object() && closed.at("list").is_null()) click(closed);
        return test::waitUntil([&] {
            box = choices(picker);
            const auto e = entry(box, windowEntry);
            return e && box.at("list").is_array() && (shown = onShow(*e, box.at("list")));
        }, 10s);
    }, 60s)) << "the opened list: " << box.dump();
    keepPicture("shared-content-open");
    click(*shown);
    ASSERT_TRUE(test::waitUntil([&] { return (box = choices(picker)).is_object() && box.at("shown") == windowEntry; }, 30s))
        << "the picker shows the xterm: " << box.dump();
    // A window is shared view only: Settings disables its control switch.
    EXPECT_TRUE(test::waitUntil([&] {
        for (const auto& e : elements())
            if (e.at("role") == "check box" && e.at("name") == "Allow control" && !e.at("enabled").get<bool>()) return true;
        return false;
    }, 30s)) << "Allow control disabled: " << elements().dump();
    keepPicture("shared-content-chosen");

    // Choosing content stopped sharing; sharing again, the next phone session shows the window.
    ASSERT_TRUE(press("Resume Sharing", 30s, true)) << elements().dump();
    phone = framedSession({"--script", "-"});
    ASSERT_TRUE(phone) << "no session of the phone showed a frame";
    // The host tells the phone "viewing" (x 0: no control), then the capture's scope.
    const auto viewing = phone->waitFor(
        "control", [](const Json& l) { return l.contains("action") && l.at("action").value("action", "") == "viewing"; }, 30s);
    ASSERT_TRUE(viewing) << phone->transcript();
    EXPECT_EQ(viewing->at("action").value("x", -1.0), 0.0) << "view only";
    const auto capture = phone->waitFor(
        "control", [](const Json& l) { return l.contains("action") && l.at("action").contains("captureScope"); }, 30s);
    ASSERT_TRUE(capture) << phone->transcript();
    EXPECT_EQ(capture->at("action").at("captureScope").at("kind"), "window") << writeJson(*capture);
    EXPECT_EQ(capture->at("action").at("captureScope").at("viewOnly"), true) << writeJson(*capture);
    // The picture is the xterm's window, as xwininfo measures it.
    const std::string info = x.run("xwininfo -id " + std::to_string(xterm));
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(info.substr(info.find("Width:")).c_str(), "Width: %d", &width), 1) << info;
    ASSERT_EQ(std::sscanf(info.substr(info.find("Height:")).c_str(), "Height: %d", &height), 1) << info;
    const auto frame = phone->waitFor("frame", {}, 30s);
    ASSERT_TRUE(frame) << phone->transcript();
    EXPECT_EQ(frame->at("width").get<int>(), width) << info;
    EXPECT_EQ(frame->at("height").get<int>(), height) << info;

    // The phone moves to the middle of the window and clicks; its clock probe after them comes
    // back once the computer has taken both in order.
    const std::string events = folder.filePath("xi2.txt").toStdString();
    const pid_t watch = x.spawn({"sh", "-c", "exec xinput test-xi2 --root > '" + events + "'"});
    ASSERT_GT(watch, 0);
    const auto watched = [&events] {
        std::ifstream file(events);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    // The watch is listening once it reports a move at the machine.
    x.run("xdotool mousemove 5 5");
    ASSERT_TRUE(test::waitUntil([&] {
        x.run("xdotool mousemove_relative 1 0");
        return watched().find("(Motion)") != std::string::npos;
    }, 10s)) << "xinput's watch hears the pointer";
    const std::string before = x.run("xdotool getmouselocation");
    const std::size_t heard = watched().size();
    phone->write(line(Json{{"action", "moveTo"}, {"x", width / 2}, {"y", height / 2}}));
    phone->write(line(Json{{"action", "click"}}));
    phone->write(line(Json{{"action", "heartbeat"}, {"clock", {{"phoneMs", 4242.0}}}}));
    ASSERT_TRUE(phone->waitFor("echo", [](const Json& l) { return l.at("phoneMs") == 4242.0; }, 30s)) << phone->transcript();
    EXPECT_EQ(x.run("xdotool getmouselocation"), before) << "the pointer stays where the computer left it";
    EXPECT_EQ(watched().find("ButtonPress", heard), std::string::npos) << watched().substr(heard);
    // The watch itself sees a click at the machine.
    x.run("xdotool click 1");
    EXPECT_TRUE(test::waitUntil([&] { return watched().find("ButtonPress", heard) != std::string::npos; }, 10s))
        << "xinput saw no click at all";
    x.kill(watch);
    phone->kill();
    x.kill(manager);
}

}  // namespace
}  // namespace morlane::testsupport
