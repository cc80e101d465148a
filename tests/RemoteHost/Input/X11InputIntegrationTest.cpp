// Remote input on a private X server, observed by independent tools: `xinput test-xi2 --root`
// records the raw events our posts produce, xdotool gives the pointer position and the key
// events it makes for the same keysyms, and a GTK entry read back through AT-SPI shows typed text.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Capture/X11Connection.hpp"
#include "Platform/Input/X11KeyboardGrab.hpp"
#include "Platform/Pointer/X11Pointer.hpp"
#include "RemoteHost/Focus/HostPointerTelemetry.hpp"
#include "RemoteHost/Input/RemoteInputDriver.hpp"
#include "RemoteHost/Input/X11EventSink.hpp"
#include "tools/devtool/DevtoolCommands.hpp"
#include "RemoteHost/Input/X11InputSession.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with optional pipes to its standard input and from its standard output.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, bool pipeIn, bool pipeOut,
          const std::string& outFile = {}) {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
        }
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (pipeIn && pipe2(in, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (pipeOut && pipe2(out, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else if (!outFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (in[0] >= 0) {
            close(in[0]);
            in_ = in[1];
        }
        if (out[1] >= 0) {
            close(out[1]);
            out_ = fdopen(out[0], "r");
        }
    }
    // Closes the child's input and gives it 10 s to finish on its own (a D-Bus session runner
    // stopped by a signal would leave its bus behind) before it is terminated.
    ~Child() {
        if (in_ >= 0) close(in_);
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    bool running() const { return pid_ > 0; }
    // True when the child could not be started or has ended (and is then reaped).
    bool exited() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }
    // For a child that runs until it is stopped.
    void terminate() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void write(const std::string& text) {
        if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
    }
    std::string readLine() {
        char buffer[4096];
        if (!out_ || !fgets(buffer, sizeof buffer, out_)) return {};
        std::string line(buffer);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    int wait() {
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};

std::string run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    Child child(argv, env, false, true);
    std::string all, line;
    while (!(line = child.readLine()).empty()) all += line + "\n";
    child.wait();
    return all;
}

struct RawEvent {
    RawEvent(std::string t = {}, int d = 0) : type(std::move(t)), detail(d) {}
    std::string type;
    int detail = 0;
    std::string buttons;
    std::string root;
    bool operator==(const RawEvent& o) const { return type == o.type && detail == o.detail; }
};

std::ostream& operator<<(std::ostream& os, const RawEvent& e) { return os << e.type << ":" << e.detail; }

// Starts a private Xvfb and records its input with xinput test-xi2.
class XServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(display,
                                access("/usr/bin/Xvfb", X_OK) == 0 && access("/usr/bin/xinput", X_OK) == 0 &&
                                    access("/usr/bin/xdotool", X_OK) == 0,
                                "Xvfb, xinput or xdotool is missing");
        dir_ = fs::temp_directory_path() / ("morlane-input-" + std::to_string(getpid()) + "-" + std::to_string(++serial_));
        fs::create_directories(dir_);
        const testing::StartedXServer started =
            testing::startXServer({"Xvfb", "-displayfd", "3", "-screen", "0", screen_, "-nolisten", "tcp"}, 30);
        xvfb_ = started.pid;
        ASSERT_FALSE(started.display.empty()) << "Xvfb did not start";
        display_ = started.display;
        env_ = {{"DISPLAY", display_}};
    }
    void TearDown() override {
        if (recorder_) recorder_->terminate();
        recorder_.reset();
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            waitpid(xvfb_, nullptr, 0);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Starts the recorder and moves the pointer until its first motion event is logged. A
    // recorder that has exited (it could not reach the server in time on a crowded machine) is
    // started again; the deadline is generous because nothing here measures speed.
    void startRecording() {
        log_ = (dir_ / "xi2.log").string();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int starts = 0;
        for (int i = 0; std::chrono::steady_clock::now() < deadline && contents().find("(Motion)") == std::string::npos; ++i) {
            if (!recorder_ || recorder_->exited()) {
                // Line-buffered, so that each event reaches the log as it happens.
                recorder_ = std::make_unique<Child>(
                    std::vector<std::string>{"stdbuf", "-oL", "xinput", "test-xi2", "--root"}, env_, false, false, log_);
                ++starts;
            }
            run({"xdotool", "mousemove", std::to_string(1 + i % 2), "1"}, env_);
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(contents().find("(Motion)"), std::string::npos)
            << "xinput test-xi2 is not recording after " << starts << " start(s); X server "
            << (kill(xvfb_, 0) == 0 ? "alive" : "gone") << "; its log begins:\n"
            << contents().substr(0, 400);
        mark_ = events().size();
    }

    // The raw button and key events recorded since the last call, waiting for a marker click
    // of button 10 to arrive so that everything posted before it is in.
    std::vector<RawEvent> take(bool withMotion = false) {
        run({"xdotool", "click", "10"}, env_);
        std::vector<RawEvent> all;
        for (int i = 0; i < 100; ++i) {
            all = events();
            bool seen = false;
            for (std::size_t k = mark_; k < all.size(); ++k) {
                if (all[k].type == "RawButtonRelease" && all[k].detail == 10) seen = true;
            }
            if (seen) break;
            std::this_thread::sleep_for(50ms);
        }
        std::vector<RawEvent> result;
        for (std::size_t k = mark_; k < all.size(); ++k) {
            const auto& e = all[k];
            if (e.detail == 10 && e.type.find("Button") != std::string::npos) continue;
            if (e.type.rfind("Raw", 0) == 0 && e.type != "RawMotion") result.push_back(e);
            if (withMotion && e.type == "Motion") result.push_back(e);
        }
        mark_ = all.size();
        return result;
    }

    std::string contents() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::vector<RawEvent> events() const {
        std::vector<RawEvent> result;
        std::istringstream in(contents());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("EVENT type", 0) == 0) {
                const auto open = line.find('('), close = line.find(')');
                result.push_back({line.substr(open + 1, close - open - 1)});
            } else if (!result.empty()) {
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                const auto key = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
                const auto value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
                if (key == "detail") result.back().detail = std::atoi(value.c_str());
                if (key == "buttons") result.back().buttons = value;
                if (key == "root") result.back().root = value;
            }
        }
        // A complete block only: the last one may still be being written.
        if (!result.empty()) result.pop_back();
        return result;
    }

    std::string devtoolInput(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        std::istringstream in(text);
        std::ostringstream out, err;
        const std::vector<std::string> args{"--display", display_};
        EXPECT_EQ(devtool::input(args, in, out, err), 0) << err.str();
        return out.str();
    }

    static std::string action(const std::string& name, double x = 0, double y = 0, const std::string& text = "",
                              const std::string& key = "", const std::string& modifiers = "") {
        return R"({"action":")" + name + R"(","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
               R"(,"text":")" + text + R"(","key":")" + key + R"(","modifiers":[)" + modifiers + R"(],"epoch":1})";
    }

    inline static int serial_ = 0;
    std::string screen_ = "1280x800x24";
    fs::path dir_;
    pid_t xvfb_ = -1;
    std::string display_;
    std::map<std::string, std::string> env_;
    std::string log_;
    std::unique_ptr<Child> recorder_;
    std::size_t mark_ = 0;
};

// A screen two monitors wide, for tests of where input lands.
class WideXServerTest : public XServerTest {
protected:
    WideXServerTest() { screen_ = "3840x1080x24"; }
};

// Where the pointer is, as xdotool reports it.
std::pair<int, int> mouseLocation(const std::map<std::string, std::string>& env) {
    int x = -1, y = -1;
    std::sscanf(run({"xdotool", "getmouselocation"}, env).c_str(), "x:%d y:%d", &x, &y);
    return {x, y};
}

RemoteAction pointerAction(const std::string& name, double x, double y) {
    RemoteAction a;
    a.action = name;
    a.x = x;
    a.y = y;
    a.epoch = 1;
    return a;
}

// Input is bound to the main monitor in global points (Xft.dpi / 96 pixels each): a move lands
// where the picture shows it, a relative move stops at the main monitor's edge, and pointer
// telemetry reads back the point the phone sent.
TEST_F(WideXServerTest, InputLandsOnTheMainMonitorInPoints) {
    struct Case {
        std::string name;
        std::vector<std::string> setup;
        RemoteAction action;
        std::pair<int, int> pixel;
        Point point;  // what telemetry reports
    } cases[] = {
        {"main monitor right of another",
         {"xrandr --setmonitor left 1920/508x1080/286+0+0 none",
          "xrandr --setmonitor '*main' 1920/508x1080/286+1920+0 none"},
         pointerAction("moveTo", 100, 100), {2020, 100}, {100, 100}},
        {"a relative move stops at the main monitor's edge", {}, pointerAction("move", -500, 0), {1920, 100}, {0, 100}},
        {"two pixels a point", {"xrandr --delmonitor main", "xrandr --delmonitor left", "echo 'Xft.dpi: 192' | xrdb -merge"},
         pointerAction("moveTo", 500, 300), {1000, 600}, {500, 300}},
    };
    // Keeps the server from resetting (and forgetting monitors and resources) between clients.
    const auto keeper = X11Connection::open(display_);
    ASSERT_TRUE(keeper);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& command : c.setup) ASSERT_EQ(std::system(("export DISPLAY=" + display_ + "; " + command).c_str()), 0);
        SerialQueue main("test.main");
        std::string error;
        auto session = X11InputSession::open(display_, 0, main, error);
        ASSERT_TRUE(session) << error;
        std::promise<HostInputExecutor::Receipt> done;
        ASSERT_TRUE(session->submit(c.action, 1, [&](HostInputExecutor::Receipt r) { done.set_value(r); }));
        ASSERT_TRUE(done.get_future().get().outcome.accepted);
        EXPECT_EQ(mouseLocation(env_), c.pixel);

        ManualExecutor telemetryMain;
        auto pointer = X11Pointer::open(display_);
        ASSERT_TRUE(pointer);
        MemoryDefaults defaults;
        auto telemetry = std::make_shared<HostPointerTelemetry>(
            telemetryMain,
            HostPointerTelemetry::Sources{[&, space = session->pointSpace()]() -> std::optional<Point> {
                                              const auto p = pointer->position(space);
                                              if (!p) return std::nullopt;
                                              return Point{p->first, p->second};
                                          },
                                          nullptr, [&] { return telemetryMain.clock().uptimeSeconds(); }},
            defaults);
        std::optional<PointerSync> sample;
        telemetry->send = [&](const RemoteAction& a) {
            sample = a.pointerSync;
            return true;
        };
        telemetry->begin(session->displayFrame(), 1);
        telemetry->phoneHeartbeat(PointerSync{}, 1, telemetryMain.clock().uptimeSeconds());
        telemetryMain.advance(std::chrono::milliseconds(50));
        ASSERT_TRUE(sample);
        EXPECT_EQ((Point{*sample->x, *sample->y}), c.point);
        EXPECT_EQ(sample->visible, true);
        telemetry->end();
    }
}

// The secure-entry probe grabs the keyboard for a moment; run in the input executor's exclusive
// section it never takes a key the phone typed. xev's window has the focus and counts the keys.
// A window of xev's that has the keyboard focus and logs the keys it gets.
class KeyWindow {
public:
    // An xev that has ended (it could not reach the server in time on a crowded machine) is
    // started again; the deadline is generous because nothing here measures speed.
    KeyWindow(const fs::path& dir, const std::map<std::string, std::string>& env) : log_((dir / "xev.log").string()) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!focused_ && std::chrono::steady_clock::now() < deadline) {
            if (!xev_ || xev_->exited()) {
                xev_ = std::make_unique<Child>(
                    std::vector<std::string>{"stdbuf", "-oL", "xev", "-event", "keyboard", "-name", "morlane-keys"}, env,
                    false, false, log_);
                ++starts_;
            }
            run({"xdotool", "search", "--name", "^morlane-keys$", "windowfocus", "--sync"}, env);
            focused_ = run({"xdotool", "getwindowfocus", "-f", "getwindowname"}, env).find("morlane-keys") != std::string::npos;
            if (!focused_) std::this_thread::sleep_for(100ms);
        }
        // xev's Xlib reads the keymap at its first key lookup and only then follows map changes;
        // one Shift before any test typing settles that, so a key code bound in the middle of a
        // typed string cannot fall between xev's read and its subscription.
        if (focused_) {
            run({"xdotool", "key", "Shift_L"}, env);
            for (int i = 0; i < 600 && !logged("KeyRelease event"); ++i) std::this_thread::sleep_for(50ms);
        }
    }
    ~KeyWindow() { xev_->terminate(); }
    bool focused() const { return focused_; }
    // What to say when the focus never came.
    std::string why() const {
        return "xev's window did not get the focus after " + std::to_string(starts_) + " start(s) of xev";
    }
    // The keysyms of the key presses so far, as xev translates them ("0x61"); modifier keys
    // (Shift, Control, Alt) left out.
    std::vector<std::string> presses() const {
        std::ifstream in(log_);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        std::vector<std::string> keysyms;
        for (auto at = text.find("KeyPress event"); at != std::string::npos; at = text.find("KeyPress event", at + 1)) {
            const auto sym = text.find("(keysym ", at);
            const auto end = sym == std::string::npos ? sym : text.find(',', sym);
            const std::string keysym = end == std::string::npos ? std::string() : text.substr(sym + 8, end - sym - 8);
            if (keysym.rfind("0xffe", 0) != 0) keysyms.push_back(keysym);
        }
        return keysyms;
    }
    bool logged(const std::string& text) const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
    }
    // Waits (generously) until `count` presses are logged; the presses.
    std::vector<std::string> waitFor(std::size_t count) const {
        for (int i = 0; i < 600 && presses().size() < count; ++i) std::this_thread::sleep_for(50ms);
        return presses();
    }

private:
    std::string log_;
    std::unique_ptr<Child> xev_;
    int starts_ = 0;
    bool focused_ = false;
};

RemoteAction textAction(const std::string& text, const std::string& request) {
    RemoteAction a;
    a.action = "text";
    a.text = text;
    a.key = request;
    a.epoch = 1;
    return a;
}

// Typed text is the string's own characters whichever keyboard group (layout) is in force.
TEST_F(XServerTest, TypedTextIgnoresTheActiveLayout) {
    KeyWindow window(dir_, env_);
    ASSERT_TRUE(window.focused()) << window.why();
    ASSERT_EQ(run({"sh", "-c", "setxkbmap -layout us,ru && echo done"}, env_), "done\n") << "no two-group keymap";
    const auto keeper = X11Connection::open(display_);
    ASSERT_TRUE(keeper);
    SerialQueue main("test.main");
    std::string error;
    auto session = X11InputSession::open(display_, 0, main, error);
    ASSERT_TRUE(session) << error;
    std::size_t seen = 0;
    for (const int group : {0, 1, 0}) {
        SCOPED_TRACE(group);
        ASSERT_TRUE(XkbLockGroup(keeper->display(), XkbUseCoreKbd, group));
        XSync(keeper->display(), False);
        std::promise<bool> done;
        // a and A (on one key in the first group, on none in the second), the full stop (on
        // different keys in the two) and Cyrillic ef (on the key of a in the second).
        ASSERT_TRUE(session->submit(textAction("a.A\u0444", "r"), 1,
                                    [&](HostInputExecutor::Receipt r) { done.set_value(r.outcome.accepted); }));
        ASSERT_TRUE(done.get_future().get());
        const auto presses = window.waitFor(seen + 4);
        ASSERT_GE(presses.size(), seen + 4);
        EXPECT_EQ(std::vector<std::string>(presses.begin() + seen, presses.end()),
                  (std::vector<std::string>{"0x61", "0x2e", "0x41", "0x1000444"}));
        seen = presses.size();
    }
}

TEST_F(XServerTest, SecureProbeNeverSwallowsTypedKeys) {
    KeyWindow window(dir_, env_);
    ASSERT_TRUE(window.focused()) << window.why();

    SerialQueue main("test.main");
    std::string error;
    auto session = X11InputSession::open(display_, 0, main, error);
    ASSERT_TRUE(session) << error;
    auto grab = X11KeyboardGrab::open(display_);
    ASSERT_TRUE(grab);
    std::atomic<bool> typing{true};
    std::atomic<int> probes{0};
    std::thread prober([&] {
        while (typing) {
            EXPECT_FALSE(session->executor().exclusively([&] { return grab->heldByAnother(); }));
            ++probes;
            // A breath between probes, so that the posting queue gets the lock too.
            std::this_thread::sleep_for(200us);
        }
    });
    constexpr int characters = 1000;
    for (int i = 0; i < characters; ++i) {
        std::promise<bool> done;
        ASSERT_TRUE(session->submit(textAction("a", "r" + std::to_string(i)), 1,
                                    [&](HostInputExecutor::Receipt r) { done.set_value(r.outcome.accepted); }));
        ASSERT_TRUE(done.get_future().get());
    }
    typing = false;
    prober.join();
    EXPECT_GT(probes, 0);
    // Every key the server took is in xev's log once its last one is (or after a generous wait).
    EXPECT_EQ(window.waitFor(characters).size(), std::size_t(characters));
}

RawEvent press(int code, bool key = true) { return {key ? "RawKeyPress" : "RawButtonPress", code}; }
RawEvent lift(int code, bool key = true) { return {key ? "RawKeyRelease" : "RawButtonRelease", code}; }

TEST_F(XServerTest, ScriptedRunProducesTheExpectedRawEvents) {
    startRecording();
    const std::string out = devtoolInput({
        action("moveTo", 100, 200),
        action("click"),
        action("right"),
        action("scroll", 0, -120),
        action("key", 0, 0, "", "c", R"("command")"),
        "not json",
        action("text", 0, 0, "h\u00e9llo \u2713\\n", "r1"),
    });
    EXPECT_NE(out.find(R"("error")"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7);
    const auto events = take();
    // Key codes of the default US map: Control_L 37, c 54, h 43, l 46, o 32, space 65, Return 36;
    // é and ✓ are not on it and arrive on spare codes (0 below: any code that is neither).
    const std::vector<RawEvent> expected{
        press(1, false), lift(1, false), press(3, false), lift(3, false),
        press(5, false), lift(5, false), press(5, false), lift(5, false), press(5, false), lift(5, false),
        press(37), press(54), lift(54), lift(37),
        press(43), lift(43), press(0), lift(0), press(46), lift(46), press(46), lift(46), press(32), lift(32),
        press(65), lift(65), press(0), lift(0), press(36), lift(36),
    };
    ASSERT_EQ(events.size(), expected.size()) << ::testing::PrintToString(events);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].detail == 0) {
            EXPECT_EQ(events[i].type, expected[i].type) << i;
            EXPECT_TRUE(events[i].detail != 43 && events[i].detail != 46 && events[i].detail >= 8) << i;
        } else {
            EXPECT_EQ(events[i], expected[i]) << i;
        }
    }
    EXPECT_NE(events[16].detail, events[26].detail);  // é and ✓ on different codes
    const auto location = run({"xdotool", "getmouselocation"}, env_);
    EXPECT_EQ(location.rfind("x:100 y:200 ", 0), 0u) << location;
}

// The tool posts each action as it reads it: with standard input left open after one line, the
// pointer is where that line put it (the next line is not needed to let it through).
TEST_F(XServerTest, InputCommandPostsWithoutWaitingForTheNextLine) {
    run({"xdotool", "mousemove", "5", "5"}, env_);
    Child tool({MORLANE_BINARY_DIR "/tools/devtool/morlane-devtool", "input", "--display", display_}, env_, true, true);
    ASSERT_TRUE(tool.running());
    tool.write(action("moveTo", 321, 123) + "\n");
    EXPECT_NE(tool.readLine().find(R"("accepted":true)"), std::string::npos);
    std::pair<int, int> at;
    for (int i = 0; i < 100 && at != std::pair{321, 123}; ++i) {
        at = mouseLocation(env_);
        if (at != std::pair{321, 123}) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(at, (std::pair{321, 123}));
    EXPECT_FALSE(tool.exited()) << "standard input is still open";
}

TEST_F(XServerTest, DoubleClickAndDrag) {
    startRecording();
    devtoolInput({action("moveTo", 300, 300), action("double"), action("dragDown"), action("move", 40, 0),
                  action("dragUp")});
    const auto events = take(true);
    std::vector<RawEvent> buttons;
    bool draggedWithButton1 = false;
    bool pressed = false;
    for (const auto& e : events) {
        if (e.type == "Motion") {
            if (pressed && e.buttons == "1" && e.root == "340.00/300.00") draggedWithButton1 = true;
            continue;
        }
        buttons.push_back(e);
        if (e.type == "RawButtonPress") pressed = buttons.size() == 5;
        if (e.type == "RawButtonRelease") pressed = false;
    }
    EXPECT_EQ(buttons, (std::vector<RawEvent>{press(1, false), lift(1, false), press(1, false), lift(1, false),
                                               press(1, false), lift(1, false)}));
    EXPECT_TRUE(draggedWithButton1);
    EXPECT_EQ(run({"xdotool", "getmouselocation"}, env_).rfind("x:340 y:300 ", 0), 0u);
}

// Splits key events into strokes: each ends when no key is down any more.
std::vector<std::pair<std::vector<int>, std::multiset<int>>> strokes(const std::vector<RawEvent>& events) {
    std::vector<std::pair<std::vector<int>, std::multiset<int>>> result;
    std::pair<std::vector<int>, std::multiset<int>> current;
    int down = 0;
    for (const auto& e : events) {
        if (e.type == "RawKeyPress") {
            current.first.push_back(e.detail);
            ++down;
        } else if (e.type == "RawKeyRelease" && down > 0) {  // xdotool may release a key twice
            current.second.insert(e.detail);
            if (--down == 0) {
                result.push_back(current);
                current = {};
            }
        }
    }
    return result;
}

TEST_F(XServerTest, EveryKeyNamePostsWhatXdotoolPostsForItsKeysym) {
    std::string error;
    auto poster = XTestPoster::open(display_, error);
    ASSERT_TRUE(poster) << error;
    X11EventSink x11(*poster);
    RemoteInputDriver driver(x11.sink(), [] { return true; }, {});
    driver.enabled = true;
    startRecording();

    std::vector<std::string> names;
    for (const auto& [name, code] : RemoteInputKeys::keys()) names.push_back(name);
    for (const auto& name : names) {
        RemoteAction a;
        a.action = "key";
        a.key = name;
        ASSERT_TRUE(driver.handle(a, false, 1).accepted) << name;
        poster->restoreKeyboardMapping(0);  // as xdotool does, a spare code serves one key at a time
    }
    const auto ours = strokes(take());
    for (const auto& name : names) {
        char keysym[16];
        std::snprintf(keysym, sizeof keysym, "0x%x", *RemoteInputKeys::keysym(RemoteInputKeys::keys().at(name)));
        run({"xdotool", "key", keysym}, env_);
    }
    const auto theirs = strokes(take());
    ASSERT_EQ(ours.size(), names.size());
    ASSERT_EQ(theirs.size(), names.size());
    // Where the two differ on purpose: xdotool reaches the keypad digits by pressing Num_Lock
    // (77), which leaves Num Lock toggled; we hold Shift (50) for the same level of the same
    // key. For KP_Decimal it takes the Num Lock level of key 91; we press key 129, which has
    // it on its plain level.
    const int shiftKey = 50, numLockKey = 77;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& name = names[i];
        if (name.rfind("keypad", 0) == 0 && name.size() == 7 && std::isdigit(static_cast<unsigned char>(name[6]))) {
            ASSERT_EQ(ours[i].first.size(), 2u) << name;
            EXPECT_EQ(ours[i].first.back(), theirs[i].first.back()) << name << ": the key itself";
            EXPECT_EQ(ours[i].first.front(), shiftKey) << name;
            EXPECT_EQ(theirs[i].first.front(), numLockKey) << name;
        } else if (name == "keypadDecimal") {
            EXPECT_EQ(ours[i].first.size(), 1u) << name << ": no modifier needed";
        } else {
            EXPECT_EQ(ours[i].first, theirs[i].first) << name << ": keys pressed";
            EXPECT_EQ(ours[i].second, theirs[i].second) << name << ": keys released";
        }
    }
}

TEST_F(XServerTest, KeypadDigitsFollowNumLock) {
    std::string error;
    auto poster = XTestPoster::open(display_, error);
    ASSERT_TRUE(poster) << error;
    X11EventSink x11(*poster);
    RemoteInputDriver driver(x11.sink(), [] { return true; }, {});
    driver.enabled = true;
    RemoteAction keypad1;
    keypad1.action = "key";
    keypad1.key = "keypad1";
    startRecording();
    ASSERT_TRUE(driver.handle(keypad1, false, 1).accepted);
    run({"xdotool", "key", "Num_Lock"}, env_);
    ASSERT_TRUE(driver.handle(keypad1, false, 2).accepted);
    const auto raw = take();
    const auto events = strokes(raw);
    ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(raw);
    EXPECT_EQ(events[0].first, (std::vector<int>{50, 87}));  // Shift selects the digit
    EXPECT_EQ(events[2].first, (std::vector<int>{87}));      // Num Lock already does
}

TEST_F(XServerTest, TypedTextLandsInAGtkEntry) {
    MORLANE_REQUIRE_SERVICE(bus, access("/usr/bin/dbus-run-session", X_OK) == 0 && access("/usr/bin/python3", X_OK) == 0,
                            "dbus-run-session or python3 is missing");
    const std::string referee = std::string(MORLANE_SOURCE_DIR) + "/tests/RemoteHost/Input/data/atspi_referee.py";
    Child fixture({"dbus-run-session", "--", "/usr/bin/python3", referee}, {{"DISPLAY", display_}}, true, true);
    ASSERT_TRUE(fixture.running());
    const std::string ready = fixture.readLine();
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(ready.c_str(), "ready %d %d %d %d", &x, &y, &w, &h), 4) << ready;
    const std::string out = devtoolInput({action("moveTo", x + w / 2, y + h / 2), action("click"),
                                          action("text", 0, 0, "h\u00e9llo \u2713\\n", "r1")});
    EXPECT_EQ(out.find(R"("accepted":false)"), std::string::npos) << out;
    fixture.write("read\n");
    const std::string atspi = fixture.readLine();
    const std::string entry = fixture.readLine();
    EXPECT_EQ(entry, "entry \"h\\u00e9llo \\u2713\"");
    EXPECT_EQ(atspi, "atspi \"h\\u00e9llo \\u2713\"") << "read back through AT-SPI";
}

}  // namespace
}  // namespace morlane
