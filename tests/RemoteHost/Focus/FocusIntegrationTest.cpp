// The focus probes, secure focus and pointer telemetry against a GTK3 fixture on a private
// desktop with its own accessibility bus; pyatspi and xdotool are the referees.

#include <gtest/gtest.h>

#include <chrono>

#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "AccessibilityDesktopSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/InlineExecutor.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Accessibility/AtspiAccessibility.hpp"
#include "Platform/Accessibility/AtspiFocusEvents.hpp"
#include "Platform/Input/X11KeyboardGrab.hpp"
#include "Platform/Pointer/X11Pointer.hpp"
#include "RemoteHost/Focus/HostAXWebPrewarm.hpp"
#include "RemoteHost/Focus/HostPointerTelemetry.hpp"
#include "RemoteHost/Focus/HostSecureFocus.hpp"
#include "RemoteHost/Focus/HostTextFocusProbe.hpp"
#include "Support/TestServices.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::AccessibilityDesktop;
using Json = nlohmann::json;

double uptime() { return Clock::system().uptimeSeconds(); }

// Waits (up to 10 s) until the referee sees the named element focused; its report.
Json focusedReport(AccessibilityDesktop& desktop, const std::string& name) {
    Json report;
    for (int i = 0; i < 100; ++i) {
        report = Json::parse(desktop.referee("atspi_focused.py"), nullptr, false);
        if (report.is_object() && report.value("name", "") == name) return report;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return report;
}

class FocusIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(display, desktop.unavailable().empty(), desktop.unavailable());
    }
    AccessibilityDesktop desktop;
};

TEST_F(FocusIntegrationTest, FocusedFieldsAsTheRefereeSeesThem) {
    ASSERT_TRUE(desktop.startFixture("focus"));
    desktop.run("xdotool search --name '^morlane-focus-fixture$' windowfocus --sync");
    auto ax = AtspiAccessibility::connect(1.0);
    ASSERT_TRUE(ax);
    HostAXWebActivator activator([](const auto&) { return HostAppEngine::native; }, uptime);
    HostTextFocusProbe::Environment env;
    env.accessibility = ax.get();
    env.activator = &activator;
    env.clock = uptime;
    env.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    // The same desktop in the global points of a screen whose main monitor starts at pixel
    // (40, 20), two pixels a point.
    const PointSpace space{40, 20, 2};
    auto scaled = AtspiAccessibility::connect(1.0, space);
    ASSERT_TRUE(scaled);
    auto grab = X11KeyboardGrab::open(desktop.x().display());
    ASSERT_TRUE(grab);
    InlineExecutor inline_;
    HostSecureFocus secure(inline_, {[&] { return grab->heldByAnother(); },
                                     [] { return std::unique_ptr<Accessibility>(AtspiAccessibility::connect(1.0)); },
                                     uptime, [&] { return grab->windowFocused(); }});

    // Widgets of the fixture window (at 100,100, 300 wide), tapped at their middle.
    struct Case {
        std::string name;
        double tapY;
        bool editable;
        HostTextRoleClass role;
        bool secure;
    } cases[] = {
        {"entry", 117, true, HostTextRoleClass::textField, false},
        {"password", 157, true, HostTextRoleClass::textField, true},
        {"notes", 220, true, HostTextRoleClass::textArea, false},
        {"button", 283, false, HostTextRoleClass::other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Point tap{250, c.tapY};
        desktop.run("xdotool mousemove 250 " + std::to_string(int(c.tapY)) + " click 1");
        const Json referee = focusedReport(desktop, c.name);
        ASSERT_EQ(referee.value("name", ""), c.name) << referee.dump();

        // The facade's focused element: role, states and extents as the referee reports them.
        const AXTimeoutSource t = [] { return std::optional<float>(0.5f); };
        const auto focused = ax->focusedElement(std::nullopt, t);
        ASSERT_TRUE(focused.value);
        EXPECT_EQ(ax->atspiRole(*focused.value, t).value, referee["role"].get<std::uint32_t>());
        EXPECT_EQ(ax->states(*focused.value, t).value, referee["states"].get<std::uint64_t>());
        const auto ext = referee["extents"];
        const auto box = ax->frame(*focused.value, t).value;
        ASSERT_TRUE(box);
        EXPECT_EQ(*box, (AXRect{ext[0].get<double>(), ext[1].get<double>(), ext[2].get<double>(), ext[3].get<double>()}));
        EXPECT_EQ(scaled->frame(*focused.value, t).value,
                  (AXRect{(ext[0].get<double>() - 40) / 2, (ext[1].get<double>() - 20) / 2, ext[2].get<double>() / 2,
                          ext[3].get<double>() / 2}));
        EXPECT_EQ(scaled->elementAtPosition((tap.x - 40) / 2, (tap.y - 20) / 2, t).value, focused.value);

        // The tap probe: editable, frame, and the caret anchor from the character extents
        // (none read in a password field: the anchor is the tap).
        HostAXBudget budget(1.0, uptime);
        const auto result = HostTextFocusProbe::inspectTap(env, tap, true, uptime(), budget);
        EXPECT_EQ(result.editable, c.editable);
        EXPECT_EQ(result.role, c.role);
        if (c.editable) {
            EXPECT_EQ(result.frame, Rect(box->x, box->y, box->width, box->height));
            EXPECT_TRUE(result.tapHitsFocused);
            if (c.secure) {
                EXPECT_EQ(result.anchor, tap);
            } else {
                ASSERT_FALSE(referee["caret"].is_null());
                EXPECT_EQ(result.anchor, (Point{referee["caret"][0].get<double>(), referee["caret"][1].get<double>()}));
            }
        } else {
            EXPECT_FALSE(result.frame);
        }
        // The focus variant agrees.
        HostAXBudget focusBudget(1.0, uptime);
        EXPECT_EQ(HostTextFocusProbe::inspect(env, std::nullopt, false, focusBudget).editable, c.editable);
        EXPECT_EQ(secure.check(), c.secure);
    }

    // Focus events of the watched process reach the focus-change record; another process's do not.
    HostTextFocusChanges changes;
    changes.setSessionActive(true);
    const auto front = ax->frontmostApplication([] { return std::optional<float>(0.5f); });
    ASSERT_TRUE(front.value);
    changes.watch(front.value->first + 1);  // a process that is not the fixture
    auto events = AtspiFocusEvents::start(1.0, [&](std::int32_t pid) { changes.focusChanged(pid, uptime()); });
    ASSERT_TRUE(events);
    const auto changedAt = [&](std::int32_t pid) {
        return changes.sample(pid, std::nullopt, std::nullopt, uptime()).value_or(std::nullopt);
    };
    desktop.run("xdotool mousemove 250 117 click 1");
    ASSERT_EQ(focusedReport(desktop, "entry").value("name", ""), "entry");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    changes.watch(front.value->first);
    EXPECT_FALSE(changedAt(front.value->first));
    const double before = uptime();
    desktop.run("xdotool mousemove 250 157 click 1");
    std::optional<double> seen;
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = changedAt(front.value->first);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(seen);
    EXPECT_GE(*seen, before);
    events.reset();

    // Without a readable cursor the sampler asks what lies under the pointer: the entry shows an
    // I-beam, the button an arrow.
    SerialQueue lookups("morlane.cursor-ax");
    ManualExecutor main;
    auto sources = HostCursorShapeSampler::desktopSources(X11Pointer::open(desktop.x().display()));
    sources.currentCursor = [] { return std::optional<CursorImage>(); };
    auto fallback = std::make_shared<HostCursorShapeSampler>(sources, main, lookups);
    double at = 100;
    for (const auto& [point, shape] : {std::pair{Point{250, 117}, PointerShape::iBeam},
                                       std::pair{Point{250, 283}, PointerShape::arrow},
                                       std::pair{Point{250, 220}, PointerShape::iBeam}}) {
        fallback->currentShape(point, at);
        at += 1;
        PointerShape answer = PointerShape::unknown;
        for (int i = 0; i < 100; ++i) {
            lookups.sync([] {});
            main.runUntilIdle();
            answer = fallback->currentShape(point, at);
            if (answer == shape) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(answer, shape) << point.y;
    }

    // Another client holding the keyboard (as a password prompt does) is secure entry.
    auto holder = desktop.holdKeyboard();
    ASSERT_TRUE(holder);
    EXPECT_TRUE(secure.check());
}

// Secure focus leans to secure when it cannot tell: the application holding the active window
// does not answer (its main loop stopped), or the focused window is a program outside
// accessibility (xterm).
TEST_F(FocusIntegrationTest, SecureWhenTheFocusCannotBeRead) {
    ASSERT_TRUE(desktop.startFixture("focus"));
    auto grab = X11KeyboardGrab::open(desktop.x().display());
    ASSERT_TRUE(grab);
    InlineExecutor inline_;
    HostSecureFocus secure(inline_, {[&] { return grab->heldByAnother(); },
                                     [] { return std::unique_ptr<Accessibility>(AtspiAccessibility::connect(1.0)); },
                                     uptime, [&] { return grab->windowFocused(); }});
    const pid_t fixture = std::stoi(desktop.run("xdotool search --name '^morlane-focus-fixture$' getwindowpid"));
    ASSERT_GT(fixture, 0);
    const pid_t xterm = desktop.x().spawn({"xterm", "-T", "morlane-xterm", "-geometry", "40x10+600+0"});
    ASSERT_TRUE(desktop.x().waitForWindow("morlane-xterm", 20));

    struct Case {
        std::string name;
        std::string focus;  // xdotool window name to focus
        std::string field;  // then the fixture's field clicked and seen focused by the referee
        bool frozen;        // the fixture stopped while asked
        bool expected;
    } cases[] = {
        {"entry", "morlane-focus-fixture", "entry", false, false},
        {"password field", "morlane-focus-fixture", "password", false, true},
        {"password field of a stopped application", "morlane-focus-fixture", "password", true, true},
        {"entry again", "morlane-focus-fixture", "entry", false, false},
        {"xterm", "morlane-xterm", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.run("xdotool search --name '^" + c.focus + "$' windowfocus --sync");
        if (!c.field.empty()) {
            desktop.run(std::string("xdotool mousemove 250 ") + (c.field == "entry" ? "117" : "157") + " click 1");
            ASSERT_EQ(focusedReport(desktop, c.field).value("name", ""), c.field);
        }
        if (c.frozen) {
            ::kill(fixture, SIGSTOP);
            const bool answer = secure.check();
            ::kill(fixture, SIGCONT);
            EXPECT_EQ(answer, c.expected);
            continue;
        }
        // Checks in a row: the probe's own keyboard grab must not disturb the next one.
        int answers[2] = {0, 0};
        for (int i = 0; i < 100; ++i) ++answers[secure.check() ? 1 : 0];
        EXPECT_EQ(answers[c.expected ? 1 : 0], 100) << answers[0] << " not secure, " << answers[1] << " secure";
    }
    desktop.x().kill(xterm);
}

TEST_F(FocusIntegrationTest, CursorShapesAndPointerSamples) {
    ASSERT_TRUE(desktop.startFixture("cursors"));
    auto pointer = X11Pointer::open(desktop.x().display());
    ASSERT_TRUE(pointer);
    ManualExecutor main;
    auto shapes = std::make_shared<HostCursorShapeSampler>(
        // Shapes from the pixels alone: the cursor's name is withheld.
        HostCursorShapeSampler::Sources{[&] {
                                            auto cursor = pointer->currentCursor();
                                            if (cursor) cursor->name.clear();
                                            return cursor;
                                        },
                                        [&](const std::string& name) { return pointer->themeCursor(name); },
                                        nullptr, nullptr},
        main, main);
    MemoryDefaults defaults;
    // A display whose origin is not the screen's: samples are relative to it.
    const Rect display{20, 10, 1000, 700};
    auto telemetry = std::make_shared<HostPointerTelemetry>(
        main,
        HostPointerTelemetry::Sources{[&]() -> std::optional<Point> {
                                          auto p = pointer->position();
                                          if (!p) return std::nullopt;
                                          return Point{p->first, p->second};
                                      },
                                      shapes, [&] { return main.clock().uptimeSeconds(); }},
        defaults);
    std::vector<PointerSync> samples;
    telemetry->send = [&](const RemoteAction& a) {
        samples.push_back(*a.pointerSync);
        return true;
    };
    telemetry->begin(display, 1);

    struct Case {
        int x;
        PointerShape shape;
    } cases[] = {
        {50, PointerShape::iBeam},
        {150, PointerShape::pointingHand},
        {250, PointerShape::arrow},
        {350, PointerShape::resizeLeftRight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        desktop.run("xdotool mousemove " + std::to_string(c.x) + " 57");
        // The toolkit sets the cursor when the pointer enters: wait for the server to show it.
        std::optional<PointerShape> shape;
        for (int i = 0; i < 100 && shape != c.shape; ++i) {
            shape = shapes->actualSystemShape();
            if (shape != c.shape) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(shape, c.shape);
        // Without heartbeats nothing is sent.
        samples.clear();
        main.advance(std::chrono::milliseconds(100));
        EXPECT_TRUE(samples.empty());
        telemetry->phoneHeartbeat(PointerSync{}, 1, main.clock().uptimeSeconds());
        main.advance(std::chrono::milliseconds(100));
        ASSERT_FALSE(samples.empty());
        const std::string location = desktop.run("xdotool getmouselocation --shell");
        const auto field = [&](const std::string& key) {
            const auto at = location.find(key + "=");
            return std::stod(location.substr(at + key.size() + 1));
        };
        EXPECT_EQ(samples.back().x, field("X") - display.minX());
        EXPECT_EQ(samples.back().y, field("Y") - display.minY());
        EXPECT_EQ(samples.back().shape, std::string(rawValue(c.shape)));
        EXPECT_EQ(samples.back().visible, true);
        // Let capability lapse before the next position.
        main.advance(std::chrono::milliseconds(1100));
    }
}

// The enhanced interface is the desktop's accessibility flag on the session bus; dbus-send reads
// it back. Needs the session bus of scripts/with-services (the accessibility bus launcher is
// activated on it).
TEST(DesktopAccessibilityFlagIntegrationTest, EnhancedInterfaceSwitchesTheSessionFlag) {
    MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "no session bus");
    const auto read = [] {
        const std::string out = testing::runCommand(
            "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
            "org.freedesktop.DBus.Properties.Get string:org.a11y.Status string:IsEnabled 2>/dev/null");
        if (out.find("boolean true") != std::string::npos) return std::optional<bool>(true);
        if (out.find("boolean false") != std::string::npos) return std::optional<bool>(false);
        return std::optional<bool>();
    };
    const auto before = read();
    MORLANE_REQUIRE_SERVICE(bus, before, "the accessibility bus launcher is not on this session bus");
    // The launcher stores the flag in the settings service, which starts on the first write;
    // write once without a deadline so that the bounded calls below meet a running service.
    testing::runCommand(std::string("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                                    "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled "
                                    "variant:boolean:") +
                        (*before ? "true" : "false") + " >/dev/null 2>&1");
    MemoryDefaults defaults;
    const auto prewarm = HostAXWebPrewarm::desktop(defaults);
    // Each call is bounded at 0.12 s and the launcher writes the flag through the settings
    // service, which a busy machine can make slower than that: a bounded call may fail, and the
    // activation policy asks again later. Here: again until one is applied, for up to 20 s.
    const auto setFlag = [&](bool on) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            HostAXBudget budget(1.0, uptime);
            if (prewarm.set(HostAXWebAttribute::enhanced, on, 1, budget) == HostAXSetOutcome::applied) return true;
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    };
    for (bool on : {true, false}) {
        EXPECT_TRUE(setFlag(on)) << "no bounded call set the flag to " << on << " within 20 s";
        EXPECT_EQ(read(), on);
        HostAXBudget readBudget(1.0, uptime);
        EXPECT_EQ(prewarm.isOn(HostAXWebAttribute::enhanced, 1, readBudget), on ? HostAXFlagRead::on : HostAXFlagRead::off);
    }
    HostAXBudget budget(1.0, uptime);
    EXPECT_EQ(prewarm.set(HostAXWebAttribute::manual, true, 1, budget), HostAXSetOutcome::unsupported);
    setFlag(*before);
}

}  // namespace
}  // namespace morlane
