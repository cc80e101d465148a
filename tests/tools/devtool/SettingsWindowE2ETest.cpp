/*
 * Drives the settings, notices and wake windows of the devtool from outside its process. A test
 * writes a snapshot file, spawns the tool with its standard output sent to a file, waits for the
 * window title and then polls the accessibility tree until the wanted element shows. Clicks go to
 * the coordinates that tree reports, so an element has to be read before it can be clicked. What
 * the click did is then checked in the action lines of the output file, in the JSON defaults file
 * under the scratch folder, or on the clipboard. The wake tests also put the tool into a network
 * namespace, so the interface it finds is known.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Support/NamespaceLabSupport.hpp"
#include "UiHarness.hpp"

// `morlane-devtool ui` shows the real Settings window and its sheets on a private Xvfb against
// scripted snapshots: xwininfo measures it, xdotool clicks and types, pyatspi reads it, jq and
// sha256sum read the defaults file, and `morlane-devtool wake list` reads the wake store.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// The two IDs differ in their letter, so copying the owner's ID in place of the helper's would
// fail the clipboard comparison.
const std::string kHelper(64, 'a');
const std::string kOwner(64, 'b');

struct SettingsWindow : testing::UiHarness {
    const char* referee() const override { return "settings_atspi.py"; }
    const char* name() const override { return "settings-window"; }

    std::filesystem::path config() const { return scratch / "config"; }
    // start() points XDG_CONFIG_HOME at config(), which keeps the tool away from the defaults of
    // the user running the tests. Nothing here creates the folder, so a test that seeds the file
    // makes the parent folder first.
    std::filesystem::path defaultsFile() const { return config() / "tavrel" / "Quillbox.json"; }

    // Starts the harness for `window` on the snapshots `lines` (with `extra` arguments, inside
    // `prefix`, for example "ip netns exec NS"); its output goes to `file`.out.
    std::filesystem::path start(const std::string& file, const std::string& window, const std::string& lines,
                                const std::string& extra = {}, const std::string& prefix = {}) {
        const auto state = scratch / (file + ".jsonl");
        // The temporary stream closes at the end of this statement, so the snapshots are on disk
        // before the tool is spawned.
        std::ofstream(state) << lines;
        const auto output = scratch / (file + ".out");
        // A shell is needed for the two redirections. The variables are set by env after `prefix`,
        // so they also reach a tool started through "ip netns exec". The step of 3600000 ms is one
        // hour, far beyond the 30-second waits of these tests.
        x.spawn({"/bin/sh", "-c",
                 prefix + " env XDG_CONFIG_HOME=" + config().string() + " QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 " +
                     testing::devtool() + " ui --window " + window + " --state " + state.string() + " " + extra +
                     " --step-ms 3600000 > " + output.string() + " 2>/dev/null"});
        return output;
    }

    // Clicks the middle of a button or field pyatspi placed (its top-left plus a few points).
    void click(const Json& element, int dx = 8, int dy = 8) const {
        // The coordinates are those of the screen: an element at 100,200 is clicked at 108,208.
        // With --sync the click is held back until the pointer has arrived.
        x.run("xdotool mousemove --sync " + std::to_string(element["x"].get<int>() + dx) + " " +
              std::to_string(element["y"].get<int>() + dy) + " click 1 2>/dev/null");
    }

    // The element named `label` with `role` whose position differs from `other`'s.
    static std::optional<Json> namedApartFrom(const Json& elements, const std::string& label, const char* role, const Json& other) {
        // Position is what tells two buttons of equal name and role apart; a difference in x or y
        // alone is enough. Unlike named(), the name has to match in case as well.
        for (const auto& e : elements)
            if (e["name"] == label && e["role"] == role && e["showing"] && (e["x"] != other["x"] || e["y"] != other["y"]))
                return e;
        return std::nullopt;
    }
};

// Gives one snapshot as a single JSON line in which only the status varies. With "viewing" the
// stop button asks first, with "ready" it acts at once.
std::string liveState(const char* status) {
    return std::string(R"({"setupStep":"done","status":")") + status +
           R"(","hasPairedPhone":true,"phoneName":"Your iPhone","screenRecording":"granted","accessibility":"granted",)"
           R"("menuBarIconShown":true,"displays":[{"id":1,"name":"Screen 0"}],"selectedDisplayID":1})"
           "\n";
}

TEST_F(SettingsWindow, LiveWindowShowsItsColumnsAndAsksBeforeStopping) {
    const auto output = start("live", "settings", liveState("viewing"));
    const unsigned long window = x.waitForWindow("Morlane Settings", 30);
    ASSERT_NE(window, 0u);
    const std::string info = x.run("xwininfo -id " + std::to_string(window));
    // The line break in the searched text pins the whole number, so a width of 9600 would not pass
    // for 960.
    EXPECT_NE(info.find("Width: 960\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 720\n"), std::string::npos) << info;

    // The window can be on screen before its elements are readable, so the test waits for one of
    // the buttons rather than for the window alone.
    auto elements = waitForTree([](const Json& e) { return named(e, "Stop Sharing", "push button").has_value(); });
    ASSERT_TRUE(named(elements, "Live")) << elements.dump();
    // The section headings, column by column, top to bottom (the scroll view holds them all).
    std::vector<std::pair<int, std::string>> left, right;
    // The columns part at x 480, half of the 960 measured above: a heading at x 24 goes left, one
    // at x 500 goes right.
    for (const auto& e : elements) {
        if (e["role"] != "heading") continue;
        (e["x"].get<int>() < 480 ? left : right).emplace_back(e["y"].get<int>(), e["name"].get<std::string>());
    }
    // Pairs sort by y first, which gives the order from top to bottom whatever order the tree
    // listed them in.
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    std::vector<std::string> leftNames, rightNames;
    for (const auto& [y, n] : left) leftNames.push_back(n);
    for (const auto& [y, n] : right) rightNames.push_back(n);
    // Comparing whole lists also catches a heading that is extra, missing or in the wrong column.
    EXPECT_EQ(leftNames, (std::vector<std::string>{"Phone", "Shared content", "While your iPhone is connected", "Guest viewing",
                                                   "Server Data"}));
    EXPECT_EQ(rightNames, (std::vector<std::string>{"Permissions", "General", "Availability", "Experimental full color"}));
    // No check reads this picture; it stays in the scratch folder for a person to look at.
    x.run("xwd -silent -id " + std::to_string(window) + " | convert xwd:- " + (scratch / "settings-live.png").string());

    // Stop while a phone watches asks; Keep Sharing calls nothing.
    const auto stop = named(elements, "Stop Sharing", "push button");
    click(*stop);
    // The title is given as a pattern, in which [?] stands for a plain question mark.
    ASSERT_NE(x.waitForWindow("Stop sharing with your iPhone[?]", 30), 0u) << stop->dump() << x.run("xwininfo -root -tree");
    elements = waitForTree([](const Json& e) { return named(e, "Keep Sharing", "push button").has_value(); });
    const auto keep = named(elements, "Keep Sharing", "push button");
    ASSERT_TRUE(keep) << elements.dump();
    click(*keep);
    elements = waitForTree([](const Json& e) { return !named(e, "Keep Sharing", "push button").has_value(); });
    ASSERT_FALSE(named(elements, "Keep Sharing", "push button"));
    // This has to be checked before the second round, because the output file keeps its lines and
    // the confirmed stop below writes this very action.
    EXPECT_EQ(read(output).find("\"action\":\"stopSharing\""), std::string::npos) << read(output);

    // Asked again, the dialog's own Stop Sharing stops.
    click(*stop);
    elements = waitForTree([](const Json& e) { return named(e, "Keep Sharing", "push button").has_value(); });
    // Two buttons are now called "Stop Sharing", and named() would return whichever the tree lists
    // first. The one that is not at the old position belongs to the dialog.
    const auto confirm = namedApartFrom(elements, "Stop Sharing", "push button", *stop);
    ASSERT_TRUE(confirm) << elements.dump();
    click(*confirm);
    EXPECT_TRUE(waitForOutput(output, R"({"action":"stopSharing"})")) << read(output);
}

TEST_F(SettingsWindow, ReadyStopsAtOnceAndFullColorWritesOnlyItsKey) {
    std::filesystem::create_directories(defaultsFile().parent_path());
    // Three unrelated settings are in place before the tool starts, so the test can tell later
    // whether writing one key disturbed the others.
    std::ofstream(defaultsFile()) << R"({"allowControl": true, "phoneName": "Ana", "chimeOnConnect": false})" << "\n";
    const auto output = start("ready", "settings", liveState("ready"));
    ASSERT_NE(x.waitForWindow("Morlane Settings", 30), 0u);
    auto elements = waitForTree([](const Json& e) { return named(e, "Stop Sharing", "push button").has_value(); });
    const auto stop = named(elements, "Stop Sharing", "push button");
    ASSERT_TRUE(stop) << elements.dump();
    click(*stop);
    // One click and no answer to a dialog: the action has to follow directly.
    EXPECT_TRUE(waitForOutput(output, R"({"action":"stopSharing"})")) << read(output);

    // The full-colour box lies below the fold: the wheel scrolls it into view.
    const auto before = x.run("jq -S 'del(.morlaneExperimentalFullColorHEVC444)' " + defaultsFile().string());
    auto box = named(elements, "Full color detail after restarting Morlane", "check box");
    ASSERT_TRUE(box) << elements.dump();
    EXPECT_FALSE((*box)["checked"].get<bool>());
    // A round sends 30 wheel-down notches (button 5 in X), so six rounds give at most 180. The
    // tree is read again after each round because the click below needs the new position.
    for (int i = 0; i < 6 && (*box)["y"].get<int>() > 680; ++i) {
        x.run("xdotool mousemove --sync 700 500 click --repeat 30 --delay 10 5 2>/dev/null");
        elements = tree();
        // The last known box is kept when a reading does not list it, so `box` holds a value
        // throughout.
        if (auto moved = named(elements, "Full color detail after restarting Morlane", "check box")) box = moved;
    }
    ASSERT_LT((*box)["y"].get<int>(), 680) << elements.dump();
    click(*box, 6, 8);
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The tool writes the file in its own time, so the value is polled for up to 30 seconds. Until
    // the key exists jq prints null, which keeps the loop going.
    while (x.run("jq '.morlaneExperimentalFullColorHEVC444' " + defaultsFile().string()) != "true\n" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    // The loop also ends on timeout, so the value is read once more and judged here.
    EXPECT_EQ(x.run("jq '.morlaneExperimentalFullColorHEVC444' " + defaultsFile().string()), "true\n");
    // jq -S sorts the keys and del() leaves out the new one, so this compares the other settings
    // by value and not by their order in the file.
    EXPECT_EQ(x.run("jq -S 'del(.morlaneExperimentalFullColorHEVC444)' " + defaultsFile().string()), before);
    // The searched text stops after "set" on purpose: it matches the start of any action name
    // beginning that way, while "stopSharing" from the first click does not match.
    EXPECT_EQ(read(output).find("\"action\":\"set"), std::string::npos) << read(output);
}

TEST_F(SettingsWindow, NoticesFallBackOnAMissingOrBrokenFileAndDoneCloses) {
    // The byte 0xFF occurs nowhere in valid UTF-8, so this file exists but cannot be decoded as
    // such text. bash is called because its printf knows \x escapes, which a plain sh need not.
    x.run("/bin/bash -c \"printf '\\xff' > " + (scratch / "broken.txt").string() + "\"");
    for (const char* file : {"missing.txt", "broken.txt"}) {
        // The stem differs in each round, so a "closed" line from the first run cannot satisfy the
        // wait in the second. Nothing creates missing.txt.
        const auto output = start(std::string("notices-") + file, "notices", "{}\n", "--notices " + (scratch / file).string());
        ASSERT_NE(x.waitForWindow("Third-Party Notices", 30), 0u) << file;
        auto elements = waitForTree(
            [](const Json& e) { return named(e, "Third-party notices are unavailable in this build.").has_value(); });
        ASSERT_TRUE(named(elements, "Third-party notices are unavailable in this build.")) << file << elements.dump();
        const auto done = named(elements, "Done", "push button");
        ASSERT_TRUE(done) << elements.dump();
        click(*done);
        EXPECT_TRUE(waitForOutput(output, "\"closed\"")) << file << read(output);
    }
}

// The registration sheet inside a network namespace whose v0 is on a private network.
struct WakeSheet : SettingsWindow {
    // A pointer, so that the lab is built only after the checks in SetUp have passed.
    std::unique_ptr<test::NamespaceLab> lab;
    // Filled in by SetUp from what the lab returns; inside() gives a usable prefix only after
    // that.
    std::string ns;

    const char* name() const override { return "wake-sheet"; }

    void SetUp() override {
        // Asked before the base SetUp, so a test that cannot run starts no accessibility bus.
        if (const auto why = test::NamespaceLab::unavailableReason()) GTEST_SKIP() << *why;
        SettingsWindow::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be noticed here
        // before the lab is built.
        if (IsSkipped()) return;
        lab = std::make_unique<test::NamespaceLab>();
        ns = lab->add("wake");
        const std::string peer = lab->add("peer");
        ASSERT_TRUE(lab->link(ns, "v0", "10.77.0.1/24", peer, "v1", "10.77.0.2/24"));
        ASSERT_TRUE(lab->run(ns, "ip addr flush dev v0 && ip addr add 10.77.0.1/24 brd + dev v0"));
    }

    std::string inside() const { return "ip netns exec " + ns; }
    std::string state() const {
        return R"({"wakeHelperHostID":")" + kHelper + R"(","wakeOwnerPairID":")" + kOwner + "\"}\n";
    }
};

TEST_F(WakeSheet, TypedTargetIsRegisteredAndDoneCloses) {
    // The prefix swaps only the network the tool sees. Files and sockets reached by path stay the
    // same, so the window still opens on the private X server and the output lands in the scratch
    // folder.
    const auto output = start("wake", "wake", state(), {}, inside());
    ASSERT_NE(x.waitForWindow("Wake another computer on this LAN", 30), 0u);
    auto elements = waitForTree([](const Json& e) { return named(e, "Other computer’s durable host ID", "text").has_value(); });
    const auto host = named(elements, "Other computer’s durable host ID", "text");
    const auto address = named(elements, "Other computer’s network hardware address", "text");
    ASSERT_TRUE(host && address) << elements.dump();
    const auto registerButton = named(elements, "Register wake target", "push button");
    ASSERT_TRUE(registerButton);
    // With the ID and address not yet typed there is nothing to register, so the button has to
    // start disabled.
    EXPECT_FALSE((*registerButton)["sensitive"].get<bool>());
    // A third letter, so finding it in the store cannot be confused with the helper or owner ID.
    const std::string target(64, 'c');
    // xdotool types into whatever has the focus, so each field is clicked before its text is sent.
    click(*host);
    x.run("xdotool type --delay 5 " + target + " 2>/dev/null");
    click(*address);
    x.run("xdotool type --delay 5 02:00:5e:10:00:01 2>/dev/null");
    // The interface field starts with v0, the namespace's first usable interface.
    elements = waitForTree([](const Json& e) {
        const auto b = named(e, "Register wake target", "push button");
        return b && (*b)["sensitive"].get<bool>();
    });
    ASSERT_TRUE((*named(elements, "Register wake target", "push button"))["sensitive"].get<bool>()) << elements.dump();
    click(*registerButton);
    // named() compares whole names, so "Register wake target" does not count as "Register"; a
    // match means the confirmation has opened.
    elements = waitForTree([](const Json& e) { return named(e, "Register", "push button").has_value(); });
    const auto confirm = named(elements, "Register", "push button");
    ASSERT_TRUE(confirm) << elements.dump();
    click(*confirm);

    // A second process with the same config folder reads the store, so the target must have
    // reached the disk and not just the sheet.
    const std::string list = "env XDG_CONFIG_HOME=" + config().string() + " " + testing::devtool() + " wake list";
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string listed = x.run(list);
    while (listed.find(target) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        listed = x.run(list);
    }
    EXPECT_NE(listed.find(R"("targetHostID":")" + target), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("interfaceName":"v0")"), std::string::npos) << listed;
    // The record holds base64 text under "$data"; the single quotes keep the shell from expanding
    // that name. Decoded, it is cut down to version, number of targets and first ID, so one
    // registration has to give [1,1,"ccc..."] and a doubled one would show 2.
    EXPECT_EQ(x.run("jq -r '.ownerRegisteredWakeTargetsV1[\"$data\"]' " + defaultsFile().string() +
                    " | base64 -d | jq -c '[.version, (.targets | length), .targets[0].targetHostID]'"),
              "[1,1,\"" + target + "\"]\n");

    // Copying the ID leaves exactly the ID, as plain text only (xclip reads what the sheet offers).
    elements = waitForTree([](const Json& e) { return named(e, "Copy this computer’s ID", "push button").has_value(); });
    click(*named(elements, "Copy this computer’s ID", "push button"));
    const auto copied = std::chrono::steady_clock::now() + 30s;
    // Equality with all 64 characters also rules out a label or line break around the ID.
    while (x.run("xclip -o -selection clipboard 2>/dev/null") != kHelper && std::chrono::steady_clock::now() < copied)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(x.run("xclip -o -selection clipboard 2>/dev/null"), kHelper);
    // TARGETS asks the owner of the clipboard which formats it offers, not for the content.
    const std::string targets = x.run("xclip -o -selection clipboard -t TARGETS 2>/dev/null");
    EXPECT_NE(targets.find("text/plain"), std::string::npos) << targets;
    // These are fragments: "image/" stands for each image format, "application/" for each
    // application one.
    for (const char* rich : {"text/html", "image/", "text/uri-list", "application/"})
        EXPECT_EQ(targets.find(rich), std::string::npos) << targets;

    elements = waitForTree([](const Json& e) { return named(e, "Done", "push button").has_value(); });
    click(*named(elements, "Done", "push button"));
    EXPECT_TRUE(waitForOutput(output, "\"closed\"")) << read(output);
}

TEST_F(WakeSheet, UnreadableRecordIsReportedAndKeptAndEscapeCloses) {
    std::filesystem::create_directories(defaultsFile().parent_path());
    // The record is a bare string here, where a registered one is an object with "$data".
    std::ofstream(defaultsFile()) << R"({"ownerRegisteredWakeTargetsV1": "plain text"})" << "\n";
    // A hash covers every byte, so even rewriting the same JSON with other spacing would show.
    const std::string before = x.run("sha256sum < " + defaultsFile().string());
    const auto output = start("unreadable", "wake", state(), {}, inside());
    const unsigned long sheet = x.waitForWindow("Wake another computer on this LAN", 30);
    ASSERT_NE(sheet, 0u);
    const std::string unreadable = "Wake records are unreadable. Registration is unavailable; existing data was retained.";
    const auto elements = waitForTree([&](const Json& e) { return named(e, unreadable).has_value(); });
    EXPECT_TRUE(named(elements, unreadable)) << elements.dump();
    key(sheet, "Escape");
    EXPECT_TRUE(waitForOutput(output, "\"closed\"")) << read(output);
    // Compared after "closed" was reported, so that a write made while closing the sheet counts
    // too.
    EXPECT_EQ(x.run("sha256sum < " + defaultsFile().string()), before);
}

}  // namespace
}  // namespace morlane
