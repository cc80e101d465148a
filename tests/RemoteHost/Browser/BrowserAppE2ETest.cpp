// Browser access in the running application, end to end: the development browser service,
// `morlane` on a private X server and headless Chromium, whose page is driven over the DevTools
// protocol (Support/ChromiumPageSupport), all inside a network namespace of the test's own
// (loopback, and a veth pair whose addresses carry the WebRTC host candidates: Chromium offers
// none on loopback). Referees: AT-SPI
// (pyatspi) for the Settings section, xdotool for the clicks and the pointer, secret-tool for the
// keyring.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "Foundation/Json.hpp"
#include "JsonLineProcess.hpp"
#include "SignalingTestSupport.hpp"
#include "Support/ChromiumPageSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHere = std::string(MORLANE_SOURCE_DIR) + "/tests/RemoteHost/Browser/";
constexpr int kWidth = 1024;
constexpr int kHeight = 1000;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    return test::waitUntil(condition, limit);
}

// The keyring's host trust item is shared by every end-to-end test that runs the host: held by
// one test at a time and cleared for it (the same lock the phone tests take).
class TrustLease {
public:
    TrustLease() : lock_(::open("/tmp/morlane-e2e-host-trust.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (lock_ >= 0 && ::flock(lock_, LOCK_EX) != 0) {
            ::close(lock_);
            lock_ = -1;
        }
        testing::runCommand("secret-tool clear service Quillbox.Remote.Trust.v1 account host 2>/dev/null; "
                            "secret-tool clear service Quillbox.Browser.Trust.v1 account peer 2>/dev/null; "
                            "secret-tool clear service Quillbox.Browser.Trust.v1 account host.identity 2>/dev/null");
    }
    ~TrustLease() {
        if (lock_ >= 0) ::close(lock_);
    }
    bool held() const { return lock_ >= 0; }

private:
    int lock_;
};

using Page = test::ChromiumPage;

class BrowserAppE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = test::enterVethNetwork()) GTEST_SKIP() << *reason;
        MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs the session bus and keyring (scripts/with-services)");
        MORLANE_REQUIRE_SERVICE(display, x.running() && testing::runCommand("command -v xdotool secret-tool >/dev/null && echo y") == "y\n",
                                "needs Xvfb, xdotool and secret-tool");
        if (testing::runCommand("command -v chromium >/dev/null && echo y") != "y\n") GTEST_SKIP() << "chromium is not installed";
        trust_ = std::make_unique<TrustLease>();
        ASSERT_TRUE(trust_->held());
        folder_ = fs::temp_directory_path() / ("morlane-browser-app-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "config" / "tavrel");
        fs::create_directories(folder_ / "run");
        fs::permissions(folder_ / "run", fs::perms::owner_all);
        // A profile past setup with the tray icon hidden: the launch opens Settings.
        std::ofstream(folder_ / "config" / "tavrel" / "Quillbox.json")
            << R"({"setupPairingDeferred":true,"setupAccessibilitySkipped":true,"menuBarIconShown":false,"morlaneConsentVersion":1})";

    }
    // The application with its browser link on `port`, its Settings window up. Nothing else draws:
    // the screen is still but for what the test does, so the tokens the page reads come from the
    // capture's repeats of a still picture.
    // `extra` goes to the application besides its browser link.
    void launch(const std::string& port, const std::vector<std::string>& extra = {}) {
        // Accessibility on whatever the desktop's setting says: the referee reads Settings
        // through AT-SPI.
        std::vector<std::string> argv{"env", "DISPLAY=" + x.display(), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "XDG_DATA_HOME=" + (folder_ / "data").string(),
                                      "XDG_CONFIG_HOME=" + (folder_ / "config").string(), "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
                                      "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                      "sh", "-c", "exec \"$0\" \"$@\" 2>&1", std::string(MORLANE_BINARY_DIR) + "/bin/morlane",
                                      "--browser-service", "ws://127.0.0.1:" + port + "/host"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        app_ = std::make_unique<test::ChildProcess>(argv);
        settings_ = x.waitForWindow("Morlane Settings", 30);
        ASSERT_NE(settings_, 0u);
    }
    // The development service, then the application on it.
    void launchWithService(const std::vector<std::string>& extra = {}) {
        service_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            MORLANE_BINARY_DIR "/tools/browser-service/morlane-browser-service", "--listen", "127.0.0.1:0"});
        const auto listening = service_->waitForLine("morlane-browser-service listening on ", 10s);
        ASSERT_TRUE(listening);
        origin_ = listening->substr(listening->find("http://"));
        launch(origin_.substr(origin_.rfind(':') + 1), extra);
    }
    void TearDown() override {
        app_.reset();
        service_.reset();
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    Json elements() const {
        try {
            const Json parsed = parseJson(x.run("/usr/bin/python3 " + kHere + "browser_atspi.py Morlane 2>/dev/null"));
            if (parsed.is_array()) return parsed;
        } catch (const std::exception&) {
        }
        return Json::array();
    }
    // The showing elements that pass `matches`, waiting until there is one.
    std::vector<Json> waitForElements(const std::function<bool(const Json&)>& matches, std::chrono::milliseconds limit = 30s) const {
        std::vector<Json> found;
        waitFor([&] {
            found.clear();
            for (const auto& e : elements()) {
                if (e.at("showing") == true && e.at("extents").at(2).get<int>() > 0 && matches(e)) found.push_back(e);
            }
            return !found.empty();
        }, limit);
        return found;
    }
    std::optional<std::string> labelText(const std::string& description, const std::function<bool(const std::string&)>& accept) const {
        const auto found = waitForElements([&](const Json& e) {
            return e.at("description") == description && accept(e.at("name").get<std::string>());
        });
        if (found.empty()) return std::nullopt;
        return found.front().at("name").get<std::string>();
    }
    // Turns browser access on, waits for the service's connection and asks for a code: the
    // enrollment code, or nothing (the failure said).
    std::optional<std::string> enrollmentCode() {
        if (!click("check box", "Browser access")) {
            ADD_FAILURE() << "no Browser access check box";
            return std::nullopt;
        }
        if (!labelText("Browser access notice",
                       [](const std::string& t) { return t.rfind("Connected to the browser service", 0) == 0; })) {
            ADD_FAILURE() << "not connected to the browser service\n" << transcript();
            return std::nullopt;
        }
        if (!click("push button", "New code")) {
            ADD_FAILURE() << "no New code button";
            return std::nullopt;
        }
        return labelText("Enrollment code", [](const std::string& t) { return t.size() == 8; });
    }
    // Clicks the middle of the first (or last) showing element of that role and name.
    // The browser section lies at the foot of Settings' scrolling columns, where an element out of
    // the viewport is not showing: the columns are scrolled with the wheel over their scroll bar
    // (32 px in from the window's right edge) until the element shows with its middle inside the
    // window. Each look is a whole accessibility-tree walk, seconds long on a loaded machine, so a
    // scroll covers the whole distance at once: the first moves one notch and shows how far a notch
    // goes, the next as many notches as the distance left needs.
    // `description`, when given, must match too (Settings has two "Allow control" switches: the
    // phone's and the browser's).
    bool click(const std::string& role, const std::string& name, bool last = false,
               const std::optional<std::string>& description = std::nullopt) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::optional<int> scrolledFrom;  // the element's middle before the last scroll
        int notchesSent = 0;
        double pixelsPerNotch = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // Showing ones first (Qt reports a widget scrolled out of the viewport as showing, a
            // hidden one not).
            std::vector<Json> found;
            for (const auto& e : elements()) {
                if (e.at("role") == role && e.at("name") == name && e.at("showing") == true &&
                    (!description || e.at("description") == *description)) {
                    found.push_back(e);
                }
            }
            if (found.empty()) {
                std::this_thread::sleep_for(200ms);
                continue;
            }
            const Json& element = last ? found.back() : found.front();
            const auto& e = element.at("extents");
            const auto [top, height] = settingsSpan();
            const int middle = e.at(1).get<int>() + e.at(3).get<int>() / 2;
            const bool placed = e.at(2).get<int>() > 0;
            const bool inside = height == 0 || (middle > top + 8 && middle < top + height - 8);
            if (placed && inside) return clickAt(element);
            if (scrolledFrom && middle != *scrolledFrom && notchesSent > 0) {
                pixelsPerNotch = std::abs(middle - *scrolledFrom) / static_cast<double>(notchesSent);
            }
            // An element above the viewport (placed, but with its middle above the window's top)
            // scrolls the columns up; one below or not yet placed, down.
            const bool up = middle <= top + 8 && (middle > 0 || placed);
            const int distance = std::abs(middle - (top + height / 2));
            notchesSent = placed && pixelsPerNotch > 0
                              ? std::clamp(static_cast<int>(distance / pixelsPerNotch + 0.5), 1, 40)
                              : 1;
            scrolledFrom = placed ? std::optional<int>(middle) : std::nullopt;
            x.run("xdotool mousemove --window " + std::to_string(settings_) + " " + std::to_string(settingsWidth() - 32) +
                  " " + std::to_string(height / 2) + " click --repeat " + std::to_string(notchesSent) + " --delay 15 " +
                  (up ? "4" : "5"));
        }
        return false;
    }
    // The Settings window's top and height on the screen (0 height: unknown).
    std::pair<int, int> settingsSpan() const {
        const std::string out = x.run("xdotool getwindowgeometry --shell " + std::to_string(settings_));
        std::smatch y, h;
        if (!std::regex_search(out, y, std::regex("Y=(-?\\d+)")) || !std::regex_search(out, h, std::regex("HEIGHT=(\\d+)"))) {
            return {0, 0};
        }
        return {std::stoi(y[1]), std::stoi(h[1])};
    }
    int settingsWidth() const {
        const std::string out = x.run("xdotool getwindowgeometry --shell " + std::to_string(settings_));
        std::smatch w;
        return std::regex_search(out, w, std::regex("WIDTH=(\\d+)")) ? std::stoi(w[1]) : 960;
    }
    bool clickAt(const Json& element) const {
        const auto& e = element.at("extents");
        x.run("xdotool mousemove " + std::to_string(e.at(0).get<int>() + e.at(2).get<int>() / 2) + " " +
              std::to_string(e.at(1).get<int>() + e.at(3).get<int>() / 2) + " click 1");
        return true;
    }
    std::pair<int, int> pointer() const {
        const std::string out = x.run("xdotool getmouselocation");
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("x:(-?\\d+) y:(-?\\d+)"))) return {-1, -1};
        return {std::stoi(m[1]), std::stoi(m[2])};
    }
    // The text of the first QR symbol on the screen.
    std::optional<std::string> readSymbol(std::chrono::milliseconds limit) const {
        const std::string shot = (folder_ / "screen.png").string();
        std::optional<std::string> text;
        waitFor([&] { return (text = testing::readScreenSymbol(x, shot)).has_value(); }, limit);
        return text;
    }
    std::string transcript() const {
        std::string all;
        if (app_) {
            app_->waitForLine("\x01", 10ms);  // reads what is waiting
            for (const auto& line : app_->output()) all += line + "\n";
        }
        return all;
    }

    testing::PrivateXServer x{kWidth, kHeight};
    std::string origin_;
    fs::path folder_;

private:
    std::unique_ptr<TrustLease> trust_;
    std::unique_ptr<test::ChildProcess> service_;
    std::unique_ptr<test::ChildProcess> app_;
    unsigned long settings_ = 0;

protected:
    unsigned long settings() const { return settings_; }
};

// The page's JavaScript for one text action with a token ("now": the frame on screen), and the
// computer's answer to it.
std::string sendText(const std::string& key, const std::string& token) {
    return "window.morlaneSendInput({action: 'text', text: 'a', key: '" + key + "'}" +
           (token == "now" ? std::string() : ", '" + token + "'") + ")";
}
std::string textAnswer(const std::string& key) {
    return "(() => { const r = window.morlaneTextResults.find((t) => t.key === '" + key +
           "'); return r === undefined ? null : r.accepted; })()";
}

TEST_F(BrowserAppE2ETest, EnrollWatchSteerAndRevoke) {
    ASSERT_NO_FATAL_FAILURE(launchWithService());
    const auto code = enrollmentCode();
    ASSERT_TRUE(code);

    Page page(origin_ + "/", folder_ / "chromium");
    ASSERT_TRUE(page.ready());
    ASSERT_TRUE(page.waitUntil("window.morlaneReady === true"));

    // 1. Enrollment: the section shows the page's own full fingerprint; the owner approves
    // control.
    page.evaluate("window.morlaneEnroll('" + *code + "')");
    const Json fingerprint = page.evaluate("window.morlaneFingerprint");
    ASSERT_TRUE(fingerprint.is_string());
    EXPECT_EQ(fingerprint.get<std::string>().size(), 79u);  // 64 hex digits in groups of four
    EXPECT_TRUE(labelText("Browser key fingerprint", [&](const std::string& t) { return t == fingerprint; }))
        << elements().dump();
    // The list opens over the box with the current item in place (the only one AT-SPI places);
    // the next item lies right under it.
    ASSERT_TRUE(click("combo box", "View only"));
    auto item = waitForElements([](const Json& e) {
        return e.at("role") == "list item" && e.at("name") == "View only" && e.at("extents").at(0).get<int>() > 0;
    });
    ASSERT_FALSE(item.empty()) << elements().dump() << x.run("xwininfo -root -tree");
    Json& below = item.front().at("extents");
    below[1] = below.at(1).get<int>() + below.at(3).get<int>();
    ASSERT_TRUE(clickAt(item.front()));
    ASSERT_FALSE(waitForElements([](const Json& e) { return e.at("role") == "combo box" && e.at("name") == "View and control"; }).empty());
    ASSERT_TRUE(click("push button", "Approve"));
    ASSERT_TRUE(page.waitUntil("document.getElementById('status').textContent === 'enrolled'"));
    const std::string records = testing::runCommand("secret-tool search --all service Quillbox.Browser.Trust.v1 2>&1");
    EXPECT_NE(records.find("attribute.account = host.identity"), std::string::npos);
    EXPECT_NE(records.find("attribute.account = peer"), std::string::npos);
    ASSERT_TRUE(click("check box", "Allow control", false, "The browser may move the pointer and type."));

    // 2. The video decodes, with the band under the picture; a move quoting the frame on screen
    // moves the pointer.
    page.evaluate("window.morlaneConnect('interactive')");
    ASSERT_TRUE(page.waitUntil("window.morlaneStatus !== null && window.morlaneStatus.control === true && "
                               "document.getElementById('video').videoWidth > 0", 40s))
        << page.evaluate("document.getElementById('state').textContent + ' ' + JSON.stringify(window.morlaneStatus) + ' ' + "
                         "document.getElementById('video').videoWidth")
               .dump()
        << page.evaluate("window.morlaneVideoStats()").dump()
        << "\n"
        << transcript();
    EXPECT_EQ(page.evaluate("document.getElementById('video').videoWidth"), kWidth);
    EXPECT_EQ(page.evaluate("document.getElementById('video').videoHeight"), kHeight + 48);
    x.run("xdotool mousemove 5 5");
    ASSERT_TRUE(page.waitUntil("window.morlaneReadToken() !== null"));
    // "move" goes by points from where the pointer is (one point a pixel at 96 dpi). On a loaded
    // machine the frame on screen may already be older than the gate allows: send again, from
    // wherever the pointer is then.
    const std::pair target{kWidth / 4, kHeight / 2};
    EXPECT_TRUE(waitFor([&] {
        const auto [px, py] = pointer();
        page.evaluate("window.morlaneSendInput({action: 'move', x: " + std::to_string(target.first - px) +
                      ", y: " + std::to_string(target.second - py) + "})");
        return waitFor([&] { return pointer() == target; }, 2s);
    }, 20s))
        << pointer().first << "," << pointer().second << "\n" << transcript()
        << page.evaluate("document.getElementById('state').textContent + JSON.stringify(window.morlaneStatus)").dump();

    // 3. A token 0.7 s old is refused, a fresh one accepted; a token of an earlier session is
    // refused in the next.
    const Json old = page.evaluate("window.morlaneReadToken()");
    ASSERT_TRUE(old.is_string());
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(page.evaluate(sendText("stale", old.get<std::string>())), true);
    EXPECT_TRUE(page.waitUntil(textAnswer("stale") + " === false"));
    // The token of the picture on the page is accepted. A busy machine may show a picture late
    // enough that its token is past the limit too: a refusal there is tried again with the next.
    bool fresh = false;
    for (int attempt = 0; attempt < 5 && !fresh; ++attempt) {
        const std::string key = "fresh" + std::to_string(attempt);
        ASSERT_TRUE(page.waitUntil(sendText(key, "now")));
        ASSERT_TRUE(page.waitUntil(textAnswer(key) + " !== null"));
        fresh = page.evaluate(textAnswer(key)) == true;
    }
    EXPECT_TRUE(fresh) << page.evaluate("JSON.stringify(window.morlaneTextResults)").dump() << "\n" << transcript();
    const Json earlier = page.evaluate("window.morlaneReadToken()");
    ASSERT_TRUE(earlier.is_string());
    page.evaluate("window.morlaneConnect('interactive')");
    ASSERT_TRUE(page.waitUntil("window.morlaneStatus !== null && window.morlaneStatus.control === true", 40s));
    ASSERT_EQ(page.evaluate(sendText("earlier", earlier.get<std::string>())), true)
        << page.evaluate("document.getElementById('state').textContent + JSON.stringify(window.morlaneStatus)").dump()
        << "\n" << transcript();
    EXPECT_TRUE(page.waitUntil(textAnswer("earlier") + " === false"));

    // 4. In view mode nothing steers: "control" is false and input is refused.
    page.evaluate("window.morlaneConnect('view')");
    ASSERT_TRUE(page.waitUntil("window.morlaneStatus !== null && window.morlaneStatus.mode === 'view' && "
                               "window.morlaneReadToken() !== null", 40s))
        << page.evaluate("document.getElementById('state').textContent + JSON.stringify(window.morlaneStatus)").dump()
        << "\n" << transcript();
    EXPECT_EQ(page.evaluate("window.morlaneStatus.control"), false);
    ASSERT_TRUE(page.waitUntil(sendText("viewing", "now")));
    EXPECT_TRUE(page.waitUntil(textAnswer("viewing") + " === false"));

    // 7. Revoked: the session ends and the next one is refused.
    ASSERT_TRUE(click("push button", "Revoke browser"));
    page.evaluate("window.morlaneConnect('view')");
    EXPECT_TRUE(page.waitUntil("document.getElementById('state').textContent === 'refused: not_enrolled'"))
        << page.evaluate("document.getElementById('state').textContent").dump();
}

}  // namespace
}  // namespace morlane

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// 5. An impostor that took the service's port before the application started replays a
// genuine page's enrollment and session request, recorded earlier: the host refuses both, shows
// the owner nothing to approve, and nothing steers the pointer.
TEST_F(BrowserAppE2ETest, AnImpostorServiceReplayingAnEnrollmentGetsNothing) {
    const fs::path replay = folder_ / "replay.jsonl";
    test::ChildProcess impostor({"/usr/bin/python3", kHere + "impostor.py", replay.string()});
    const auto port = impostor.waitForLine("port ", 30s);
    ASSERT_TRUE(port);
    ASSERT_NO_FATAL_FAILURE(launch(port->substr(5)));
    ASSERT_TRUE(enrollmentCode());
    x.run("xdotool mousemove 7 7");

    // The recording: the enrollment with the code of its day, then the session request.
    std::ofstream(replay.string() + ".tmp")
        << R"({"type":"enroll","id":"r-1","peerID":"page-7","publicKey":")"
        << "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEuxFmOGeEc/HxmaNP1T86ZUlX5lRS7cmJ24rmKngIs6ru1hcXWJSpMlxAma029i6n"
           "0IH9l0Ck5U7HIfxhlF4YEQ=="
        << R"(","code":"K7MW2QPA","origin":"http://127.0.0.1:8788"})" << "\n"
        << R"({"type":"connect","id":"c-1","peerID":"page-7","mode":"interactive"})" << "\n";
    fs::rename(replay.string() + ".tmp", replay);

    const auto refused = impostor.waitForLine(R"({"type":"response","id":"r-1")", 30s);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("enrollment_refused"), std::string::npos) << *refused;
    const auto unknown = impostor.waitForLine(R"({"type":"response","id":"c-1")", 30s);
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->find("not_enrolled"), std::string::npos) << *unknown;
    for (const auto& line : impostor.output()) EXPECT_EQ(line.find("challenge"), std::string::npos) << line;
    EXPECT_TRUE(waitForElements([](const Json& e) { return e.at("name") == "Approve"; }, 1s).empty());
    EXPECT_EQ(pointer(), (std::pair{7, 7}));
}

}  // namespace
}  // namespace morlane

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// 6. While the browser views, a phone cannot come in: "Pair a Phone…" opens setup on pairing, no
// code comes and the page says why, and the browser's video goes on decoding. Once the owner
// revokes the browser, the waiting page asks again by itself: the code comes and the phone
// (morlane-phone over the relay) pairs.
TEST_F(BrowserAppE2ETest, APhoneArrivingWhileTheBrowserViewsIsRefused) {
    // Presses a showing button through AT-SPI (Settings' "Pair a Phone…" lies far above the
    // browser section).
    const auto press = [this](const std::string& name) {
        return waitFor([&] { return x.run("/usr/bin/python3 " + kHere + "browser_atspi.py Morlane press '" + name + "'") == "true\n"; });
    };
    const auto& certs = testsupport::TestCertificates::shared();
    testsupport::RelayProcess relay({"--cert", certs.path("localhost.pem"), "--key", certs.path("localhost.key")});
    ASSERT_NO_FATAL_FAILURE(launchWithService({"--service-url", relay.signalUrl(), "--ca", certs.path("ca.pem")}));
    const auto code = enrollmentCode();
    ASSERT_TRUE(code);
    auto page = std::make_unique<Page>(origin_ + "/", folder_ / "chromium");
    ASSERT_TRUE(page->ready());
    ASSERT_TRUE(page->waitUntil("window.morlaneReady === true"));
    page->evaluate("window.morlaneEnroll('" + *code + "')");
    ASSERT_TRUE(click("push button", "Approve"));
    ASSERT_TRUE(page->waitUntil("document.getElementById('status').textContent === 'enrolled'"));
    page->evaluate("window.morlaneConnect('view')");
    ASSERT_TRUE(page->waitUntil("window.morlaneStatus !== null && document.getElementById('video').videoWidth > 0", 40s))
        << page->evaluate("document.getElementById('state').textContent").dump() << "\n" << transcript();

    ASSERT_TRUE(press("Pair a Phone\u2026"));
    ASSERT_NE(x.waitForWindow("Set Up Morlane", 30), 0u);
    EXPECT_FALSE(waitForElements([](const Json& e) {
                     return e.at("role") == "label" && e.at("name") == "Browser access is on. Stop it before pairing a phone.";
                 }).empty())
        << elements().dump();
    const auto decoded = [&] {
        const Json stats = page->evaluate("window.morlaneVideoStats()");
        return stats.is_object() ? stats.value("decoded", 0) : 0;
    };
    const int before = decoded();
    int step = 0;
    EXPECT_TRUE(waitFor([&] {
        x.run("xdotool mousemove " + std::to_string(100 + (step++ % 20) * 20) + " 300");
        return decoded() > before + 5;
    })) << before << " " << decoded();
    EXPECT_FALSE(readSymbol(5s)) << "a pairing code is on the screen";

    // The owner revokes the browser; the page, left alone, asks again: a code, and the phone
    // pairs.
    ASSERT_TRUE(press("Revoke browser"));
    EXPECT_TRUE(page->waitUntil("window.morlaneStatus === null"));
    const auto symbol = readSymbol(60s);
    ASSERT_TRUE(symbol) << elements().dump() << transcript();
    testsupport::JsonLineProcess phone("tools/phone/morlane-phone", {"pair", "--code", *symbol, "--ca", certs.path("ca.pem")},
                                       {{"XDG_DATA_HOME", (folder_ / "phone").string()}});
    ASSERT_TRUE(phone.waitFor("comparison", {}, 60s)) << phone.transcript();
    ASSERT_TRUE(press("Allow")) << elements().dump();
    EXPECT_EQ(phone.waitForExit(60s), 0) << phone.transcript();
}

}  // namespace
}  // namespace morlane

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// 8. Another user's service holds the port (the development service, run under another uid by
// setpriv): the host drops its link once the service answers, says so in Settings and hears
// nothing of the page that service serves, whose enrollment finds no host. Once that service is
// gone, the owner's own service on the same port takes the link and the page's enrollment
// reaches the owner.
TEST_F(BrowserAppE2ETest, AnotherUsersServiceOnThePortIsRefused) {
    if (::getuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run a service as another user";
    // Presses the showing element of that role and name wherever Settings' columns are
    // scrolled: AT-SPI gives it the focus and the space bar presses it (as a keyboard user does).
    const auto press = [this](const std::string& role, const std::string& name) {
        return waitFor([&] {
            int index = -1;
            int seen = 0;
            for (const auto& e : elements()) {
                if (e.at("name") != name || e.at("showing") != true) continue;
                if (e.at("role") == role) {
                    index = seen;
                    break;
                }
                ++seen;
            }
            if (index < 0 || x.run("/usr/bin/python3 " + kHere + "browser_atspi.py Morlane focus '" + name + "' " +
                                   std::to_string(index)) != "true\n") {
                return false;
            }
            x.run("xdotool mousemove --window " + std::to_string(settings()) + " 20 20 key space");
            return true;
        });
    };
    const auto code = [this] { return labelText("Enrollment code", [](const std::string& t) { return t.size() == 8; }); };
    const std::string service = MORLANE_BINARY_DIR "/tools/browser-service/morlane-browser-service";
    auto impostor = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", service, "--listen", "127.0.0.1:0"});
    const auto listening = impostor->waitForLine("morlane-browser-service listening on ", 10s);
    ASSERT_TRUE(listening) << "waited for the other user's service to listen";
    origin_ = listening->substr(listening->find("http://"));
    const std::string port = origin_.substr(origin_.rfind(':') + 1);
    ASSERT_NO_FATAL_FAILURE(launch(port));

    ASSERT_TRUE(press("check box", "Browser access")) << "waited to turn browser access on";
    EXPECT_TRUE(labelText("Browser access notice", [&](const std::string& t) {
        return t.rfind("Browser access refused: the service on port " + port + " belongs to another user.", 0) == 0;
    })) << "waited for the refusal in Settings\n" << transcript();
    ASSERT_TRUE(press("push button", "New code"));
    const auto refusedCode = code();
    ASSERT_TRUE(refusedCode);
    {
        Page page(origin_ + "/", folder_ / "chromium");
        ASSERT_TRUE(page.ready());
        ASSERT_TRUE(page.waitUntil("window.morlaneReady === true"));
        page.evaluate("window.morlaneEnroll('" + *refusedCode + "')");
        page.evaluate("window.morlaneConnect('view')");
        EXPECT_TRUE(waitForElements([](const Json& e) { return e.at("name") == "Approve"; }, 2s).empty())
            << "an enrollment through the other user's service reached the owner";
        EXPECT_NE(page.evaluate("document.getElementById('status').textContent"), "enrolled");
        EXPECT_EQ(page.evaluate("window.morlaneStatus"), nullptr);
    }

    impostor.reset();
    test::ChildProcess own({service, "--listen", "127.0.0.1:" + port});
    ASSERT_TRUE(own.waitForLine("morlane-browser-service listening on ", 10s)) << "waited for the owner's service on port " << port;
    ASSERT_TRUE(press("check box", "Browser access")) << "waited to turn browser access on again";
    ASSERT_TRUE(labelText("Browser access notice",
                          [](const std::string& t) { return t.rfind("Connected to the browser service", 0) == 0; }))
        << "waited for the owner's service to take the link\n" << transcript();
    ASSERT_TRUE(press("push button", "New code"));
    const auto ownCode = code();
    ASSERT_TRUE(ownCode);
    Page page(origin_ + "/", folder_ / "chromium-own");
    ASSERT_TRUE(page.ready());
    ASSERT_TRUE(page.waitUntil("window.morlaneReady === true"));
    page.evaluate("window.morlaneEnroll('" + *ownCode + "')");
    EXPECT_FALSE(waitForElements([](const Json& e) { return e.at("name") == "Approve"; }).empty())
        << "waited for the owner's service to bring the enrollment to Settings\n" << transcript();
}

}  // namespace
}  // namespace morlane
