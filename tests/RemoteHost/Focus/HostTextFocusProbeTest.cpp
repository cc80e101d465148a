/*
 * Runs the focus and tap variants of the text focus probe over a fake accessibility tree, then
 * checks the secure-input decision. Elements sit in a map by name, and the focused and hit names
 * choose what a probe finds. Probes, budgets and the activator read one hand-moved time, so delays
 * and time limits are exact. The tap variant also compares focus between successive calls, which
 * makes the order of probes part of those tests.
 */
#include "RemoteHost/Focus/HostTextFocusProbe.hpp"

#include <gtest/gtest.h>

#include "FakeAccessibility.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/InlineExecutor.hpp"
#include "RemoteHost/Focus/HostSecureFocus.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using C = HostTextRoleClass;

// Time moves only when a probe sleeps or a test changes now; reading the fake tree costs nothing.
// The native classifier keeps web activation out of the tests that use this activator.
struct ProbeFixture : ::testing::Test {
    FakeAccessibility ax;
    double now = 50;
    HostAXWebActivator activator{[](const auto&) { return HostAppEngine::native; }, [this] { return now; }};
    HostTextFocusChanges changes;
    // Builds a new environment on each call, so a test may replace hooks in its copy, while tree,
    // activator and change record stay shared.
    HostTextFocusProbe::Environment env() {
        HostTextFocusProbe::Environment e;
        e.accessibility = &ax;
        e.activator = &activator;
        e.changes = &changes;
        e.clock = [this] { return now; };
        e.sleep = [this](double s) { now += s; };
        return e;
    }
    // Each call gets a fresh budget, 0.25 s here and 0.12 s in the tap variant, so one probe
    // cannot use up the time of the next.
    HostTextFocusResult focusVariant(std::optional<Point> point = std::nullopt, bool geometry = false) {
        HostAXBudget budget(0.25, [this] { return now; });
        return HostTextFocusProbe::inspect(env(), point, geometry, budget);
    }
    HostTextFocusResult tapVariant(std::optional<Point> point = std::nullopt, bool geometry = false,
                                   std::optional<double> tapAt = std::nullopt) {
        HostAXBudget budget(0.12, [this] { return now; });
        return HostTextFocusProbe::inspectTap(env(), point, geometry, tapAt, budget);
    }
    // Baseline that both variants accept: enabled, with a settable value and the caret at offset 5
    // with nothing selected. AXIsEditable is left out on purpose, since its absence must not count
    // as false.
    static FakeElement textField() {
        FakeElement f;
        f.role = "AXTextField";
        f.bools["AXEnabled"] = true;
        f.settable["AXValue"] = true;
        f.frame = AXRect{100, 100, 300, 34};
        f.range = {{5, 0}};
        return f;
    }
};

// The search subrole outranks the text field role, but without a role even that subrole gives
// none. Groups and web areas count as contentEditable only with the editable flag, while a button
// stays other despite it.
TEST(HostTextFocusPolicyTest, RoleClasses) {
    using P = std::optional<std::string>;
    struct Case {
        P role, subrole;
        bool editable;
        C expected;
    } cases[] = {
        {std::nullopt, P("AXSearchField"), true, C::none}, {"AXTextField", "AXSearchField", false, C::searchField},
        {"AXTextField", std::nullopt, false, C::textField}, {"AXTextField", "AXSecureTextField", true, C::textField},
        {"AXSearchField", std::nullopt, false, C::searchField}, {"AXTextArea", std::nullopt, false, C::textArea},
        {"AXComboBox", std::nullopt, false, C::comboBox},  {"AXGroup", std::nullopt, true, C::contentEditable},
        {"AXWebArea", std::nullopt, true, C::contentEditable}, {"AXGroup", std::nullopt, false, C::other},
        {"AXButton", std::nullopt, true, C::other},
    };
    for (const auto& c : cases) EXPECT_EQ(HostTextFocusPolicy::roleClass(c.role, c.subrole, c.editable), c.expected);

    MemoryDefaults defaults;
    EXPECT_TRUE(HostTextFocusTapPolicy::enabled(defaults));
    defaults.set("keyboard.tapFocusEnabled", std::string("no"));
    // A string is not read as a switch, so the default of on remains; a real boolean false turns
    // it off.
    EXPECT_TRUE(HostTextFocusTapPolicy::enabled(defaults));
    defaults.set("keyboard.tapFocusEnabled", false);
    EXPECT_FALSE(HostTextFocusTapPolicy::enabled(defaults));
}

// The variants differ in two rows. A missing AXEnabled counts as not editable for the focus
// variant but is tolerated by the tap variant, and a plain group gives the tap variant no
// candidate at all instead of a false.
TEST_F(ProbeFixture, EditableDecisionInBothVariants) {
    struct Case {
        const char* name;
        std::function<void(FakeElement&)> edit;
        bool focusEditable;
        std::optional<bool> tapEditable;  // absent: no candidate in the tap variant
        C role;
    } cases[] = {
        {"text field, AXIsEditable absent", [](FakeElement&) {}, true, true, C::textField},
        {"AXIsEditable false", [](FakeElement& f) { f.bools["AXIsEditable"] = false; }, false, false, C::textField},
        {"disabled", [](FakeElement& f) { f.bools["AXEnabled"] = false; }, false, false, C::textField},
        {"AXEnabled absent", [](FakeElement& f) { f.bools.erase("AXEnabled"); }, false, true, C::textField},
        {"button", [](FakeElement& f) { f.role = "AXButton"; }, false, false, C::other},
        {"own editable root group",
         [](FakeElement& f) {
             f.role = "AXGroup";
             // Only the selection can be set here, not the value, so the editable verdict has to
             // come from the ancestor link below.
             f.settable = {{"AXSelectedTextRange", true}};
             f.range.reset();
             // The link names the element itself, which makes the group the root of its own
             // editable region.
             f.links["AXEditableAncestor"] = "focused";
         },
         true, true, C::contentEditable},
        {"plain group",
         [](FakeElement& f) {
             f.role = "AXGroup";
             f.settable.clear();
             f.range.reset();
         },
         false, std::nullopt, C::other},
    };
    for (const auto& c : cases) {
        FakeElement f = textField();
        c.edit(f);
        ax.elements = {{"focused", f}};
        ax.focused = "focused";
        const auto focusResult = focusVariant();
        EXPECT_EQ(focusResult.editable, c.focusEditable) << c.name;
        const auto tap = tapVariant();
        EXPECT_EQ(tap.axEditable, c.tapEditable) << c.name;
        EXPECT_EQ(tap.editable, c.tapEditable.value_or(false)) << c.name;
        // With no candidate, the role is left unchecked.
        if (c.tapEditable) {
            EXPECT_EQ(tap.role, c.role) << c.name;
        }
    }
}

// The anchor is the caret's x and the vertical middle of its bounds: a caret at y 108 with height
// 18 gives 117. Where no caret can be read the tap point is used, and without a tap there is no
// anchor.
TEST_F(ProbeFixture, GeometryCaretAndSecureFields) {
    struct Case {
        const char* name;
        std::function<void(FakeElement&)> edit;
        std::optional<Point> tap;
        std::optional<Point> anchor;
    } cases[] = {
        {"caret edge", [](FakeElement& f) { f.bounds[{5, 0}] = AXRect{140, 108, 0, 18}; }, std::nullopt, Point{140, 117}},
        {"end of text: right edge of the last character",
         [](FakeElement& f) { f.bounds[{4, 1}] = AXRect{130, 108, 8, 18}; }, std::nullopt, Point{138, 117}},
        {"selection: caret at its end",
         [](FakeElement& f) {
             // The selection starts at 1 and is 3 long, so its end is offset 4, the only place
             // given bounds.
             f.range = {{1, 3}};
             f.bounds[{4, 0}] = AXRect{120, 100, 0, 20};
         },
         std::nullopt, Point{120, 110}},
        {"empty field without bounds", [](FakeElement& f) { f.range = {{0, 0}}; }, std::nullopt, std::nullopt},
        {"no caret: the tap point", [](FakeElement& f) { f.range.reset(); }, Point{150, 110}, Point{150, 110}},
        {"secure: no caret read",
         [](FakeElement& f) {
             f.subrole = "AXSecureTextField";
             // These bounds would give 140, 117 if they were read; the expected tap point shows
             // that a secure field's caret is not used.
             f.bounds[{5, 0}] = AXRect{140, 108, 0, 18};
         },
         Point{150, 110}, Point{150, 110}},
    };
    for (const auto& c : cases) {
        FakeElement f = textField();
        c.edit(f);
        ax.elements = {{"focused", f}};
        ax.focused = "focused";
        // Puts the tap on the focused field, so that the tap point can serve as its anchor.
        ax.hit = "focused";
        const auto r = focusVariant(c.tap, true);
        ASSERT_TRUE(r.editable) << c.name;
        EXPECT_EQ(r.frame, Rect(100, 100, 300, 34)) << c.name;
        EXPECT_EQ(r.anchor, c.anchor) << c.name;
        const auto t = tapVariant(c.tap, true);
        EXPECT_EQ(t.anchor, c.anchor) << c.name;
    }
}

TEST_F(ProbeFixture, TapLandingAndFocusChanges) {
    FakeElement field = textField();
    FakeElement inner;
    inner.role = "AXStaticText";
    inner.links["AXParent"] = "mid";
    FakeElement mid;
    mid.role = "AXGroup";
    mid.links["AXParent"] = "focused";
    FakeElement other = textField();
    // Makes the second field a definite no, which can be told apart from a target that was not
    // examined.
    other.bools["AXIsEditable"] = false;
    ax.elements = {{"focused", field}, {"inner", inner}, {"mid", mid}, {"other", other}};
    ax.focused = "focused";

    ax.hit = "inner";  // two parents up: lands on the focused field
    auto r = tapVariant(Point{1, 1});
    EXPECT_TRUE(r.tapHitsFocused);
    // Tests that the optional is empty: a tap on the focused field needs no separate target. The
    // comparison with false further down instead demands a value.
    EXPECT_FALSE(r.tapTargetEditable);
    ax.hit = "other";  // another field: examined on its own
    r = tapVariant(Point{1, 1});
    EXPECT_FALSE(r.tapHitsFocused);
    EXPECT_EQ(r.tapTargetEditable, false);

    // The focus-change record: a change 0.3 s after the tap suppresses the hit test, 0.5 s not.
    changes.setSessionActive(true);
    changes.watch(10);
    // Each round needs two probes: the first records the focus at the tap, the second sees that it
    // moved. The first round taps at 50 and finds the change at 50.3; the second taps at 50.3 and
    // finds it at 50.8.
    for (double delay : {0.3, 0.5}) {
        ax.focused = "focused";
        const double tapAt = now;
        tapVariant(std::nullopt, false, tapAt);  // sample at the tap
        now += delay;
        ax.focused = "other";
        // The hit element now differs from the focused one, so the target would be examined if the
        // recent change did not prevent it.
        ax.hit = "focused";
        r = tapVariant(Point{1, 1}, false, tapAt);
        ASSERT_TRUE(r.focusChangedAt) << delay;
        EXPECT_DOUBLE_EQ(*r.focusChangedAt, tapAt + delay);
        // 0.4 merely separates the two delays; the exact limit is not tested here.
        EXPECT_EQ(r.tapTargetEditable.has_value(), delay > 0.4) << delay;
    }
    changes.stop();
    // Once the record is stopped, a probe reports no change time, not even the one found before.
    EXPECT_FALSE(tapVariant().focusChangedAt);

    // Focus in another process than the frontmost application: the default result.
    ax.elements["other"].pid = 99;
    // Focus is still on "other" from the loop, so changing that element's pid is enough to move
    // focus out of the frontmost process.
    EXPECT_EQ(tapVariant(Point{1, 1}, true), HostTextFocusResult{});
}

TEST_F(ProbeFixture, NothingWithoutAccessibilityOrTime) {
    ax.elements = {{"focused", textField()}};
    ax.focused = "focused";
    ax.isTrusted = false;
    EXPECT_EQ(focusVariant(), HostTextFocusResult{});
    EXPECT_EQ(tapVariant(), HostTextFocusResult{});
    ax.isTrusted = true;
    // The budget is not yet empty, but 4 ms is too little for the probe to start.
    HostAXBudget spent(0.004, [this] { return now; });
    EXPECT_EQ(HostTextFocusProbe::inspect(env(), std::nullopt, true, spent), HostTextFocusResult{});
    // The counter covers the whole test, so the untrusted probes made no counted calls either.
    EXPECT_EQ(ax.calls, 0);
}

TEST_F(ProbeFixture, WebEngineActivationAndRetry) {
    // A web-engine process whose tree appears after the request.
    HostAXWebActivator web{[](const auto&) { return HostAppEngine::chromium; }, [this] { return now; }};
    ax.frontPid = ::getpid();  // a real process, so that its folder can be read
    auto e = env();
    e.activator = &web;
    int sets = 0;
    // Counts both steps of one request: manual is refused, then enhanced is applied, which makes
    // two.
    e.setAttribute = [&](HostAXWebAttribute a, std::int32_t, HostAXBudget&) {
        ++sets;
        return a == HostAXWebAttribute::manual ? HostAXSetOutcome::unsupported : HostAXSetOutcome::applied;
    };
    // Reading off means that the attribute is not already set, so the probe has to ask for it.
    e.readAttribute = [](HostAXWebAttribute, std::int32_t, HostAXBudget&) { return HostAXFlagRead::off; };
    int sleeps = 0;
    // Waiting moves the budget's clock as well, so the retries must fit into the 0.25 s. The field
    // appears in the second wait and carries this process's pid, because focus outside the
    // frontmost process would be discarded.
    e.sleep = [&](double s) {
        now += s;
        if (++sleeps == 2) {
            FakeElement f = textField();
            f.pid = ::getpid();
            ax.elements["focused"] = f;
            ax.focused = "focused";
        }
    };
    HostAXBudget budget(0.25, [this] { return now; });
    const auto r = HostTextFocusProbe::inspect(e, std::nullopt, false, budget);
    EXPECT_TRUE(r.editable);
    EXPECT_TRUE(r.retried);
    EXPECT_EQ(r.engine, HostAppEngine::chromium);
    EXPECT_EQ(r.activation, (HostAXWebActivation{HostAXWebAttribute::enhanced, HostAXSetOutcome::applied}));
    EXPECT_EQ(sets, 2);
    // Asked once: the next probe does not ask again.
    ax.focused.reset();
    HostAXBudget again(0.25, [this] { return now; });
    // Focus is empty again, the state that led to the first request, yet the activator remembers
    // the process. The missing activation and the unchanged count of 2 show it.
    const auto second = HostTextFocusProbe::inspect(e, std::nullopt, false, again);
    EXPECT_FALSE(second.activation);
    EXPECT_EQ(sets, 2);
}

// A failed read counts as secure, because the answer is then unknown. A missing value or an
// unsupported subrole is a definite reply and counts as not secure.
TEST(HostSecureFocusTest, LeansToSecure) {
    struct Case {
        const char* name;
        bool grabbed;
        bool connects;
        // Empty means that the focused element has no subrole; the word "none" means that no
        // element is focused at all.
        std::optional<std::string> focusedSubrole;  // the focused element's subrole
        AXStatus focusedError;                      // when nothing is focused
        AXStatus subroleError;
        bool expected;
        // Matters when nothing is focused: a focused window gives secure only if no application on
        // the bus is frontmost, as the last two rows show.
        bool windowFocused = false;
        bool frontmost = true;  // an application on the bus holds the active window
    } cases[] = {
        {"keyboard grabbed", true, false, std::nullopt, AXStatus::noValue, AXStatus::noValue, true},
        {"password field", false, true, "AXSecureTextField", AXStatus::noValue, AXStatus::noValue, true},
        {"search field", false, true, "AXSearchField", AXStatus::noValue, AXStatus::noValue, false},
        {"no subrole", false, true, std::nullopt, AXStatus::noValue, AXStatus::noValue, false},
        {"subrole unsupported", false, true, std::nullopt, AXStatus::noValue, AXStatus::unsupported, false},
        {"subrole read fails", false, true, std::nullopt, AXStatus::noValue, AXStatus::failed, true},
        {"nothing focused", false, true, "none", AXStatus::noValue, AXStatus::noValue, false},
        {"focus read fails", false, true, "none", AXStatus::failed, AXStatus::noValue, true},
        {"no accessibility bus", false, false, std::nullopt, AXStatus::noValue, AXStatus::noValue, true},
        {"nothing focused in the active window", false, true, "none", AXStatus::noValue, AXStatus::noValue, false,
         true, true},
        {"a window outside accessibility has the keyboard", false, true, "none", AXStatus::noValue, AXStatus::noValue,
         true, true, false},
    };
    for (const auto& c : cases) {
        auto connect = [&c]() -> std::unique_ptr<Accessibility> {
            // A null connection stands for a missing accessibility bus, which must give secure.
            if (!c.connects) return nullptr;
            auto fake = std::make_unique<FakeAccessibility>();
            if (c.focusedSubrole != std::optional<std::string>("none")) {
                FakeElement f;
                f.role = "AXTextField";
                f.subrole = c.focusedSubrole;
                f.subroleError = c.subroleError;
                fake->elements["focused"] = f;
                fake->focused = "focused";
            }
            fake->focusedError = c.focusedError;
            // Without a front pid, no application known to accessibility owns the active window.
            if (!c.frontmost) fake->frontPid.reset();
            return fake;
        };
        double now = 0;
        // Runs the work inline, so the answer is there when isSecureNow returns and now can stay
        // at 0.
        InlineExecutor queue;
        HostSecureFocus secure(queue, {[&c] { return c.grabbed; }, connect, [&now] { return now; },
                                       [&c] { return c.windowFocused; }});
        std::optional<bool> answer;
        secure.isSecureNow([&](bool s) { answer = s; });
        // An answer that never came would fail here too, since an empty optional equals neither
        // true nor false.
        EXPECT_EQ(answer, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace morlane
