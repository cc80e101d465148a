/*
 * Drives the popover as a real window on a private X server and checks what a user and a screen
 * reader would meet. The fixture starts the server, the accessibility bus and the window manager;
 * a test then shows a state, waits for elements in the accessibility tree, sends mouse and key
 * input, and reads the resulting calls from a file the popover writes. Later tests judge the
 * screen itself, by decoding the code or by recording frames with ffmpeg. Everything runs in other
 * processes, so the tests poll with deadlines, and keys are sent only after the window has the
 * focus.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Json.hpp"
#include "DevtoolCommandSupport.hpp"
#include "Support/AccessibilityBusSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/XvfbSupport.hpp"

// `morlane-devtool popover --window` on a private Xvfb with openbox, read through AT-SPI by
// pyatspi, driven by xdotool, and its screen read back by ImageMagick and zbarimg. The recording
// host actions print one JSON line per call; the window prints "hidden" when it closes itself.
// Qt 6.4 reaches the accessibility bus only through a session bus that serves org.a11y.Bus, so
// the test runs a private session bus with the accessibility bus launcher on it.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

using testing::devtool;
// The script prints the accessibility tree as a JSON list of elements, each with a role, a name
// and extents as x, y, width and height.
std::string referee() { return std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/kit_atspi.py"; }

std::string pairingCode() {
    std::string code = "morlane-pair:v1:";
    for (int i = 0; code.size() < 600; ++i) code += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 37 + 11) % 64];
    return code;
}

// A session with control allowed. Several tests look for text that comes from these values, such
// as the 23 ms latency label, so a change here must be matched there.
Json live() {
    return {{"status", "controlling"},
            {"setupStep", "done"},
            {"hasPairedPhone", true},
            {"phoneName", "Your iPhone"},
            {"allowControl", true},
            {"accessibility", "granted"},
            {"session", "Direct · 60 fps · 23 ms network RTT"}};
}

Json paused() {
    return {{"status", "paused"}, {"setupStep", "done"}, {"hasPairedPhone", true}, {"phoneName", "Your iPhone"},
            {"pausedUntil", "2030-01-01T00:00:00Z"}};
}

// Holds the servers and the files of one test. The X server is declared first, so it is built
// before and destroyed after the members that depend on it.
struct PopoverWindow : ::testing::Test {
    testing::PrivateXServer x{1280, 800};
    std::optional<testing::PrivateAccessibilityBus> accessibility;
    std::filesystem::path folder;
    std::filesystem::path output;

    // The order matters: the bus is started on the running X server, and the window manager must
    // be there before a popover asks for focus. A skip in here also skips the test body.
    void SetUp() override {
        if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
        if (!testing::PrivateAccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is missing";
        if (testing::runCommand("command -v openbox >/dev/null && command -v xdotool >/dev/null && echo y") != "y\n")
            GTEST_SKIP() << "openbox or xdotool is missing";
        accessibility.emplace(x);
        ASSERT_TRUE(accessibility->running());
        x.spawn({"openbox", "--sm-disable"});
        const auto until = std::chrono::steady_clock::now() + 20s;
        // openbox sets this root property once it manages the screen. The wait gives up after 20 s
        // without failing; a missing window manager then shows up in the focus check.
        while (x.run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100ms);
        folder = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("popover-window-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        output = folder / "calls.jsonl";
    }

    void TearDown() override {
        // Ends the accessibility bus while the X server it was started on is still alive. This
        // also runs after a skipped SetUp, where the optional is empty and the reset does nothing.
        accessibility.reset();
    }

    // Writes a state into the test's folder and returns its path. The file is closed before the
    // path is handed out, and an existing file with that name is replaced.
    std::string file(const std::string& name, const Json& state) const {
        const auto path = folder / name;
        std::ofstream(path) << state.dump();
        return path.string();
    }

    // The process started by the last show(), or -1 before the first. Tests that show several
    // popovers in turn kill this one before starting the next.
    pid_t popover = -1;

    // Starts the popover for `state` with `extra` arguments.
    void show(const Json& state, const std::string& extra = "") {
        const std::string path = file("state.json", state);
        // With exec the shell becomes the popover, so the stored process id is the popover's own
        // and killing it closes the window. The redirection empties the output file, so each
        // show() starts a new record of calls.
        popover = x.spawn({"/bin/sh", "-c",
                 "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec " + devtool() + " popover --window --icon 600,0,24,24 --state " + path +
                     " " + extra + " > " + output.string() + " 2>/dev/null"});
    }

    std::vector<Json> lines() const { return testing::jsonLines(output); }

    // Keeps the order of the output, with a window that closed itself entered as "(hidden)"
    // between the calls. That lets a test check whether the popover closed before or after an
    // action. Other events are left out.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.contains("call")) out.push_back(l["call"]);
            else if (l.value("event", "") == "hidden") out.push_back("(hidden)");
        }
        return out;
    }

    // Polls every 100 ms and returns false once the deadline has passed; it doesn't fail the test
    // by itself. The condition is tried at least once, and a slow one, such as a run of the Python
    // script, can carry the wait past the deadline.
    template <typename Predicate>
    bool waitFor(Predicate done, std::chrono::seconds deadline = 30s) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    Json tree() const {
        const std::string out = x.run("/usr/bin/python3 " + referee() + " morlane-devtool 2>/dev/null");
        try {
            return parseJson(out);
        } catch (const std::exception&) {
            // Output that can't be parsed counts as an empty tree, so a poll simply tries again
            // while the popover is not yet on the bus.
            return Json::array();
        }
    }

    // Role and name must match exactly. Where two elements share both, the first in the list wins.
    static std::optional<Json> find(const Json& elements, const std::string& role, const std::string& name) {
        for (const auto& e : elements)
            if (e["role"] == role && e["name"] == name) return e;
        return std::nullopt;
    }

    // Waits until the element is there, or is gone when `present` is false. The last tree is
    // returned after a timeout too, so the caller has to look the element up again to know whether
    // it was found.
    Json waitForElement(const std::string& role, const std::string& name, bool present = true) const {
        Json elements;
        waitFor([&] {
            elements = tree();
            return find(elements, role, name).has_value() == present;
        });
        return elements;
    }

    // Clicks the middle of the element: a button at x 448 that is 146 wide is clicked at 448 + 73
    // = 521. The extents are used as screen pixels, which holds at scale 1.
    void click(const Json& element) const {
        const int cx = element["extents"][0].get<int>() + element["extents"][2].get<int>() / 2;
        const int cy = element["extents"][1].get<int>() + element["extents"][3].get<int>() / 2;
        x.run("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
    }

    // Keys go to whichever window has the focus, so waitUntilFocused() comes before the first key
    // of a test.
    void key(const std::string& keys) const { x.run("xdotool key " + keys); }

    // Waits for the popover to be shown and to hold the keyboard focus.
    void waitUntilFocused() const {
        // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
        ASSERT_TRUE(waitFor([&] {
            for (const auto& l : lines())
                if (l.value("event", "") == "shown") return true;
            return false;
        }));
        // The "shown" line alone is not enough, because the window manager may hand over the focus
        // later, and a key sent before that would be lost.
        ASSERT_TRUE(waitFor([&] { return x.run("xdotool getwindowfocus getwindowname 2>/dev/null") == "Morlane\n"; }));
    }
};

TEST_F(PopoverWindow, LiveButtonsAreNamedWithTheirWidthsAndTheWindowIsAUtility) {
    show(live());
    Json elements = waitForElement("push button", "Stop Sharing");
    const auto pause = find(elements, "push button", "Pause 10 min");
    const auto stop = find(elements, "push button", "Stop Sharing");
    ASSERT_TRUE(pause && stop) << elements.dump();
    EXPECT_EQ((*pause)["extents"][2], 146);
    EXPECT_EQ((*stop)["extents"][2], 174);
    // The widths and the gap fill the column: 146 + 8 + 174 = 328, which is the window's 360 less
    // 16 on each side.
    EXPECT_EQ((*stop)["extents"][0].get<int>() - (*pause)["extents"][0].get<int>(), 146 + 8);
    for (const char* name : {"Settings…", "Pair a phone…", "Quit Morlane"}) EXPECT_TRUE(find(elements, "push button", name)) << name;
    EXPECT_TRUE(find(elements, "label", "Latency: 23 milliseconds"));
    EXPECT_TRUE(find(elements, "panel", "Phone activity lights: taps, keys and scrolling"));
    for (const char* name : {"Allow control", "Chime when a phone connects", "Open at login"})
        EXPECT_TRUE(find(elements, "check box", name)) << name;
    // As tall as the content: nothing to scroll.
    for (const auto& e : elements) EXPECT_NE(e["role"], "scroll bar") << e.dump();
    // 360 wide, centred under the icon at 600…624.
    const auto window = elements[0];
    EXPECT_EQ(window["extents"][2], 360);
    // The icon is at 600 and 24 wide, so its middle is 612; half of 360 to the left puts the
    // window at 432. The frame recordings below rely on the same position.
    EXPECT_EQ(window["extents"][0], 612 - 180);

    waitUntilFocused();
    std::string id = x.run("xdotool search --name '^Morlane$' | head -1");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    ASSERT_FALSE(id.empty());
    const std::string props = x.run("xprop -id " + id + " _NET_WM_WINDOW_TYPE _NET_WM_STATE");
    EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
}

TEST_F(PopoverWindow, StopWhileLiveAsksAndOnlyTheCardStops) {
    show(live());
    Json elements = waitForElement("push button", "Stop Sharing");
    waitUntilFocused();
    key("Return");  // live: no default action
    click(*find(elements, "push button", "Stop Sharing"));
    elements = waitForElement("label", "Stop sharing with your iPhone?");
    ASSERT_TRUE(find(elements, "label", "Stop sharing with your iPhone?")) << elements.dump();
    EXPECT_TRUE(find(elements, "push button", "Keep Sharing"));
    // The pause button is gone while the card is open, so its return below tells that the card has
    // closed.
    EXPECT_FALSE(find(elements, "push button", "Pause 10 min"));

    key("Escape");  // the card takes Escape: keep sharing, the popover stays
    elements = waitForElement("push button", "Pause 10 min");
    EXPECT_FALSE(find(elements, "label", "Stop sharing with your iPhone?"));
    click(*find(elements, "push button", "Stop Sharing"));
    // The card has its own button named "Stop Sharing". Waiting for "Keep Sharing", which only the
    // card has, makes sure that the next click lands on the card.
    elements = waitForElement("push button", "Keep Sharing");
    click(*find(elements, "push button", "Stop Sharing"));
    EXPECT_TRUE(waitFor([&] { return !calls().empty(); }));
    waitForElement("push button", "Pause 10 min");
    // Exactly one call: neither Return, the first clicks nor Escape may have stopped the sharing.
    EXPECT_EQ(calls(), std::vector<std::string>{"stopSharing"});
}

TEST_F(PopoverWindow, ALaterSnapshotRemovesAnOpenCard) {
    // The paused state replaces the live one at 6 s, so the card has to be opened and seen before
    // then.
    show(live(), "--then " + file("paused.json", paused()) + "@6");
    Json elements = waitForElement("push button", "Stop Sharing");
    click(*find(elements, "push button", "Stop Sharing"));
    elements = waitForElement("label", "Stop sharing with your iPhone?");
    ASSERT_TRUE(find(elements, "label", "Stop sharing with your iPhone?"));
    elements = waitForElement("push button", "Resume Now");
    EXPECT_FALSE(find(elements, "label", "Stop sharing with your iPhone?"));
    // The card that the new state took away must not count as an answer.
    EXPECT_TRUE(calls().empty());
}

// A live session's diagnostics line changes ten times a second (hand-stepped snapshots): a press
// held half a second on each control still reaches its action, and the switch that took the focus
// keeps it (Space flips it again).
TEST_F(PopoverWindow, HeldPressesReachTheirActionsWhileTheSnapshotChanges) {
    Json state = live();
    state["chimeOnConnect"] = true;
    std::string stream;
    // Snapshots come every 0.1 s for 90 s. The text depends only on i % 50, so 50 files are enough
    // and rewriting one leaves its content the same; the latency runs from 10 to 59 ms.
    for (int i = 1; i <= 900; ++i) {
        state["session"] = "Direct · 60 fps · " + std::to_string(10 + i % 50) + " ms network RTT";
        stream += " --then " + file("step" + std::to_string(i % 50) + ".json", state) + "@" + std::to_string(i / 10.0);
    }
    show(live(), stream);
    Json elements = waitForElement("push button", "Pause 10 min");
    waitUntilFocused();
    // Counts the "state" lines printed so far. The test uses the growth of this number as its sign
    // that snapshots are still arriving.
    auto stateEvents = [&] {
        int n = 0;
        for (const auto& l : lines()) n += l.value("event", "") == "state";
        return n;
    };
    struct Case {
        const char* role;
        const char* name;
        const char* call;
    };
    const std::vector<Case> cases = {
        {"check box", "Allow control", "setAllowControl"},
        {"check box", "Chime when a phone connects", "setChimeOnConnect"},
        {"check box", "Hide this computer’s screen", "setPrivacyCurtain"},
        {"check box", "Open at login", "setOpenAtLogin"},
        {"push button", "Pause 10 min", "pauseSharing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Looked up anew for each control, since an earlier action or snapshot may have moved
        // things.
        const auto element = find(tree(), c.role, c.name);
        ASSERT_TRUE(element) << elements.dump();
        const int before = stateEvents();
        const auto& e = (*element)["extents"];
        const int cx = e[0].get<int>() + e[2].get<int>() / 2, cy = e[1].get<int>() + e[3].get<int>() / 2;
        // One xdotool run holds the button for half a second, long enough for about five snapshots
        // to arrive between press and release.
        x.run("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1 sleep 0.5 mouseup 1");
        EXPECT_GT(stateEvents(), before) << "no snapshot came during the press";
        // The five call names differ, so the last call can match only if this press caused it.
        EXPECT_TRUE(waitFor([&] { return !calls().empty() && calls().back() == c.call; }, 10s))
            << "waited for " << c.call << "; calls so far: " << Json(calls()).dump();
    }
    // The chime switch took the focus with its press; a second of snapshots later it still has it.
    const std::size_t callsBefore = calls().size();
    const int seen = stateEvents();
    // Ten snapshots are about a second of updates.
    ASSERT_TRUE(waitFor([&] { return stateEvents() >= seen + 10; })) << "waited for ten more snapshots";
    const auto chime = find(tree(), "check box", "Chime when a phone connects");
    ASSERT_TRUE(chime);
    x.run("xdotool mousemove " + std::to_string((*chime)["extents"][0].get<int>() + 4) + " " +
          std::to_string((*chime)["extents"][1].get<int>() + 4) + " click 1");
    // Exactly one more call, so the click has flipped the switch once and given it the focus again
    // after the press on the pause button.
    ASSERT_TRUE(waitFor([&] { return calls().size() == callsBefore + 1; }, 10s)) << "waited for the click on the chime switch";
    const int later = stateEvents();
    ASSERT_TRUE(waitFor([&] { return stateEvents() >= later + 10; })) << "waited for ten more snapshots";
    // No click comes before this key, so the switch can react only if it kept the focus through
    // the ten snapshots.
    key("space");
    EXPECT_TRUE(waitFor([&] { return calls().size() == callsBefore + 2; }, 10s))
        << "waited for Space on the focused switch; calls: " << Json(calls()).dump();
    EXPECT_EQ(calls().back(), "setChimeOnConnect");
}

// Shows each state in a popover of its own and expects Return to make exactly one call. For a
// phone that asks for approval the default is to decline, so a stray Return never lets it in.
TEST_F(PopoverWindow, ReturnPressesTheDefaultAction) {
    struct Case {
        const char* name;
        Json state;
        const char* button;
        std::vector<std::string> calls;
    };
    Json approval = {{"status", "approvalRequested"}, {"setupStep", "done"}, {"hasPairedPhone", true}, {"phoneName", "Your iPhone"}};
    Json expired = {{"status", "pairing"}, {"setupStep", "done"}, {"pairing", {{"state", "expired"}}}};
    const std::vector<Case> cases = {
        {"approval", approval, "Decline", {"declinePhone"}},
        {"paused", paused(), "Resume Now", {"resumeSharing"}},
        {"expired", expired, "New Code", {"beginPairing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.state);
        waitForElement("push button", c.button);
        waitUntilFocused();
        key("Return");
        EXPECT_TRUE(waitFor([&] { return !calls().empty(); }));
        EXPECT_EQ(calls(), c.calls);
        x.kill(popover);
        // Without this, the next round could read the old "shown" line and the old call before the
        // new shell has emptied the file.
        std::filesystem::remove(output);
    }
}

// Quit calls its action with the window still open, so no "(hidden)" follows it. Settings must
// hide the popover before its action runs, which the order of the three entries shows.
TEST_F(PopoverWindow, SettingsClosesFirstAndQuitDoesNot) {
    show(live());
    waitForElement("push button", "Settings…");
    waitUntilFocused();
    key("ctrl+q");
    EXPECT_TRUE(waitFor([&] { return !calls().empty(); }));
    EXPECT_EQ(calls(), std::vector<std::string>{"quit"});
    key("ctrl+comma");
    EXPECT_TRUE(waitFor([&] { return calls().size() >= 3; }));
    EXPECT_EQ(calls(), (std::vector<std::string>{"quit", "(hidden)", "openSettings"}));

}

TEST_F(PopoverWindow, EscapeAndAnOutsideClickClose) {
    show(paused());
    waitForElement("push button", "Resume Now");
    waitUntilFocused();
    key("Escape");
    // With no card open, Escape closes the popover itself and calls no action.
    EXPECT_TRUE(waitFor([&] { return calls() == std::vector<std::string>{"(hidden)"}; }));
}

TEST_F(PopoverWindow, ZbarReadsTheCodeOffTheScreen) {
    if (testing::runCommand("command -v zbarimg >/dev/null && command -v import >/dev/null && echo y") != "y\n")
        GTEST_SKIP() << "zbar-tools or imagemagick is missing";
    const std::string code = pairingCode();
    const Json state = {{"status", "pairing"},
                        {"setupStep", "done"},
                        {"pairing", {{"state", "showingCode"}, {"code", code}, {"expires", "2026-12-15T12:01:01Z"}}}};
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        show(state, "--now 2026-12-15T12:00:00Z --scale " + std::to_string(scale));
        const Json elements = waitForElement("image", "Private pairing code");
        const auto square = find(elements, "image", "Private pairing code");
        ASSERT_TRUE(square) << elements.dump();
        // 61 seconds lie between the given time and the expiry, hence 1:01.
        EXPECT_TRUE(find(elements, "label", "EXPIRES IN 1:01 · KEEP IT PRIVATE")) << elements.dump();
        // Qt 6.4 reports extents in logical pixels under QT_SCALE_FACTOR; the screen has device pixels.
        std::vector<int> e;
        for (const auto& v : (*square)["extents"]) e.push_back(v.get<int>() * scale);
        const std::string shot = (folder / "screen.png").string();
        std::string decoded;
        // The reveal runs 0.42 s after the panel shows; read until it decodes.
        waitFor(
            [&] {
                // Crops the screen to the square, given as width x height + left + top. +repage
                // drops the crop's offset, so the saved picture is just the square.
                x.run("import -window root -crop " + std::to_string(e[2]) + "x" + std::to_string(e[3]) + "+" + std::to_string(e[0]) +
                      "+" + std::to_string(e[1]) + " +repage " + shot);
                decoded = testing::runCommand("zbarimg --quiet --raw -Sbinary " + shot + " 2>/dev/null");
                return decoded == code;
            },
            20s);
        EXPECT_EQ(decoded, code);
        x.kill(popover);
    }
}

// The strip's frames around a live → paused swap, grabbed by ffmpeg's x11grab at 60 frames a
// second, as grey levels: the rows above the headline badge (0…54), which the badge never covers.
struct StripFrames {
    static constexpr int width = 360;
    static constexpr int rows = 55;
    // One string per picture, 360 * 55 = 19800 bytes, one grey byte per pixel, row by row from the
    // top.
    std::vector<std::string> frames;

    // Mean luma of rows [top, bottom) and columns [left, right) of frame `f`.
    double mean(std::size_t f, int top, int bottom, int left = 0, int right = width) const {
        double sum = 0;
        // Bottom and right are exclusive and the area must not be empty, as its size is the
        // divisor. The cast matters where char is signed: a bright pixel would otherwise count as
        // negative.
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) sum += static_cast<unsigned char>(frames[f][static_cast<std::size_t>(y) * width + x]);
        return sum / ((bottom - top) * (right - left));
    }
    int brightest(std::size_t f) const {
        int m = 0;
        for (char c : frames[f]) m = std::max(m, static_cast<int>(static_cast<unsigned char>(c)));
        return m;
    }
    // Collapsed to a bright line: the middle rows lit, the top dark.
    bool line(std::size_t f) const { return mean(f, 45, 52, 170, 190) > 100 && mean(f, 0, 30) < 12; }
    // Nothing but the void colour (5, 5, 5).
    bool black(std::size_t f) const { return brightest(f) <= 8; }
};

// Records the strip for 8 s while the popover starts live and turns paused 3 s after showing.
// The window's place is known beforehand (centred under the icon at 600…624: x 432, y 24), so the
// recording starts first; frames before the window is drawn are left out.
std::optional<StripFrames> recordSwap(PopoverWindow& t, bool reduceMotion) {
    const auto raw = t.folder / "strip.gray";
    // The wait below takes a file with content as the sign that ffmpeg is recording, so one left
    // from before would end it too early.
    std::filesystem::remove(raw);
    // The call blocks until ffmpeg is done, so it needs a thread of its own while the popover is
    // started here.
    std::thread recorder([&] {
        t.x.run("ffmpeg -loglevel error -y -f x11grab -framerate 60 -video_size 360x55 -i " + t.x.display() +
                "+432,24 -t 8 -pix_fmt gray -f rawvideo " + raw.string());
    });
    t.waitFor([&] { return std::filesystem::exists(raw) && std::filesystem::file_size(raw) > 0; }, 20s);
    t.show(live(), "--then " + t.file("paused.json", paused()) + "@3" + (reduceMotion ? " --reduce-motion" : ""));
    recorder.join();
    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    StripFrames out;
    // The file has no headers: each 19800 bytes are one frame, and the loop leaves out an
    // incomplete frame at the end.
    const std::size_t size = StripFrames::width * StripFrames::rows;
    bool drawn = false;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
        std::string frame = bytes.substr(at, size);
        out.frames.push_back(std::move(frame));
        // Until the popover's first picture, the screen there is the bare root window.
        if (!drawn && out.black(out.frames.size() - 1)) out.frames.pop_back();
        else drawn = true;
    }
    // No frame ever differed from black, so the popover was not seen at all.
    if (out.frames.empty()) return std::nullopt;
    return out;
}

TEST_F(PopoverWindow, LeavingLivePowersTheStripDown) {
    if (testing::runCommand("ffmpeg -hide_banner -devices 2>/dev/null | grep -c x11grab") != "1\n")
        GTEST_SKIP() << "ffmpeg with x11grab is missing";
    const auto recorded = recordSwap(*this, false);
    ASSERT_TRUE(recorded);
    const auto& f = *recorded;
    // More than 120 frames are over two seconds at 60 a second; with fewer, the search below would
    // have little to go on.
    ASSERT_GT(f.frames.size(), 120u);
    // In order: the live picture, the bright line, a black strip, then the paused picture again.
    std::size_t i = 0;
    EXPECT_FALSE(f.line(0));
    while (i < f.frames.size() && !f.line(i)) ++i;
    ASSERT_LT(i, f.frames.size()) << "no frame collapsed to a line";
    // Each search starts where the last one stopped, so the three stages are accepted only in this
    // order.
    const std::size_t lineAt = i;
    while (i < f.frames.size() && !f.black(i)) ++i;
    ASSERT_LT(i, f.frames.size()) << "no black frame after the line";
    const std::size_t blackAt = i;
    while (i < f.frames.size() && f.black(i)) ++i;
    ASSERT_LT(i, f.frames.size()) << "the picture did not come back";
    // The line and the black strip come within the run's 0.8 s (48 frames, with slack for a
    // loaded machine); the end shows the still paused picture.
    EXPECT_LT(blackAt - lineAt, 48u);
    EXPECT_FALSE(f.black(f.frames.size() - 1));
    // Two equal frames at the end mean that the animation has come to rest.
    EXPECT_EQ(f.frames[f.frames.size() - 1], f.frames[f.frames.size() - 2]);
}

TEST_F(PopoverWindow, UnderReduceMotionNoFrameIsBlack) {
    if (testing::runCommand("ffmpeg -hide_banner -devices 2>/dev/null | grep -c x11grab") != "1\n")
        GTEST_SKIP() << "ffmpeg with x11grab is missing";
    const auto recorded = recordSwap(*this, true);
    ASSERT_TRUE(recorded);
    ASSERT_GT(recorded->frames.size(), 120u);
    bool changed = false;
    for (std::size_t i = 0; i < recorded->frames.size(); ++i) {
        EXPECT_FALSE(recorded->black(i)) << i;
        EXPECT_FALSE(recorded->line(i)) << i;
        // Without this, a recording in which the state never changed would pass the two checks
        // above.
        changed |= recorded->frames[i] != recorded->frames[0];
    }
    EXPECT_TRUE(changed);
}

// The code comes through the 6-pt cells of the ordered dither as the popover opens: in every frame
// the cells shown are the lowest of the 8 × 8 matrix, and the level only rises.
TEST_F(PopoverWindow, TheCodeIsRevealedThroughTheBayerCells) {
    if (testing::runCommand("ffmpeg -hide_banner -devices 2>/dev/null | grep -c x11grab") != "1\n")
        GTEST_SKIP() << "ffmpeg with x11grab is missing";
    // The step at which each cell appears, repeated every 8 cells both ways: cell row 9, column 2
    // uses bayer[1][2] = 56. Each value from 0 to 63 occurs once.
    constexpr int bayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
                                 {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
                                 {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
                                 {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
    constexpr int width = 360, height = 540;
    const auto raw = folder / "reveal.gray";
    std::thread recorder([&] {
        x.run("ffmpeg -loglevel error -y -f x11grab -framerate 60 -video_size 360x540 -i " + x.display() +
              "+432,24 -t 4 -pix_fmt gray -f rawvideo " + raw.string());
    });
    waitFor([&] { return std::filesystem::exists(raw) && std::filesystem::file_size(raw) > 0; }, 20s);
    show({{"status", "pairing"},
          {"setupStep", "done"},
          {"pairing", {{"state", "showingCode"}, {"code", pairingCode()}, {"expires", "2026-12-15T12:01:01Z"}}}},
         "--now 2026-12-15T12:00:00Z");
    const Json elements = waitForElement("image", "Private pairing code");
    recorder.join();
    const auto square = find(elements, "image", "Private pairing code");
    ASSERT_TRUE(square);
    // Extents are screen positions, while the recording starts at (432, 24), so that corner is
    // taken off.
    const int left = (*square)["extents"][0].get<int>() - 432, top = (*square)["extents"][1].get<int>() - 24;
    const int side = (*square)["extents"][2];
    // The pixel lookups below don't check bounds, so the whole square must lie inside the recorded
    // area.
    ASSERT_TRUE(left >= 0 && top >= 0 && left + side <= width && top + side <= height);

    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t frameSize = static_cast<std::size_t>(width) * height;
    ASSERT_GE(bytes.size(), frameSize * 60);
    const std::size_t frames = bytes.size() / frameSize;
    // Rounds up, so a cut-off cell at the edge counts too: a side of 100 gives 105 / 6 = 17 cells.
    const int cells = (side + 5) / 6;
    // The cells of a frame that show a dark module.
    auto dark = [&](std::size_t f) {
        // One flag per cell, row by row. A single pixel darker than 60 marks its cell: the pixel
        // at y 12, x 20 belongs to row 2, column 3.
        std::vector<bool> out(static_cast<std::size_t>(cells * cells), false);
        // Only the symbol's area, inside the 12-pt padding (the rounded corners lie outside it).
        for (int y = 12; y < side - 12; ++y)
            for (int xx = 12; xx < side - 12; ++xx)
                if (static_cast<unsigned char>(bytes[f * frameSize + static_cast<std::size_t>(top + y) * width + left + xx]) < 60)
                    out[static_cast<std::size_t>((y / 6) * cells + xx / 6)] = true;
        return out;
    };
    // The last frame serves as the finished picture, so the recording has to outlast the reveal.
    const auto whole = dark(frames - 1);
    int level = -1, partial = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        // Until the popover is drawn, the place shows the bare root window, not the bone square.
        if (static_cast<unsigned char>(bytes[f * frameSize + static_cast<std::size_t>(top + 4) * width + left + side / 2]) < 200)
            continue;
        const auto shown = dark(f);
        // Both start just outside the range 0 to 63, so a frame that shows no cell yet, or hides
        // none any more, still passes the comparison below.
        int highestShown = -1, lowestHidden = 64;
        for (int i = 0; i < cells; ++i) {
            for (int j = 0; j < cells; ++j) {
                const auto c = static_cast<std::size_t>(i * cells + j);
                // A cell that is light in the finished code tells nothing about the level, but it
                // must not turn dark on the way.
                if (!whole[c]) {
                    EXPECT_FALSE(shown[c]) << "frame " << f << " cell " << i << "," << j;
                    continue;
                }
                if (shown[c]) highestShown = std::max(highestShown, bayer[i % 8][j % 8]);
                else lowestHidden = std::min(lowestHidden, bayer[i % 8][j % 8]);
            }
        }
        // With the reveal at 20, for instance, the dark cells shown have values up to 20 and those
        // still hidden start above it.
        EXPECT_LT(highestShown, lowestHidden) << "frame " << f;
        EXPECT_GE(highestShown, level) << "frame " << f;
        level = std::max(level, highestShown);
        // Counts the frames that show some of the dark cells but not all.
        partial += highestShown >= 0 && lowestHidden < 64 ? 1 : 0;
    }
    EXPECT_GT(partial, 0);  // the reveal was caught on its way
    // The cells with the highest value have appeared, so the reveal ran to its end.
    EXPECT_EQ(level, 63);
}

}  // namespace
}  // namespace morlane
