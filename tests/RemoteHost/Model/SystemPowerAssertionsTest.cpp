/*
 * Drives SystemPowerAssertions with hand-made inputs and checks when it takes and gives back its
 * two assertions, one for the system and one for the display. Fixture joins two counting backends
 * and a fixed power reading to the object under test, so a test can compare what the object says
 * it holds with the calls that reached the backend. Calls to apply carry the wanted state,
 * releaseAll drops what is held, and systemAnswered delivers a late verdict on an earlier request.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>

#include <memory>
#include <optional>
#include <vector>

#include "RemoteHost/Model/SystemPowerAssertions.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// A backend that counts its calls; `refuse` and `failReleases` make it fail.
struct CountingBackend {
    // Attempts are counted before refusal or failure is decided, so acquired minus released equals
    // what is held only while nothing is refused and no release fails.
    int acquired = 0, released = 0;
    bool refuse = false;
    int failReleases = 0;
    // Numbers start at 1 and a refusal uses none up. The late-answer test relies on this when it
    // answers requests 1, 2 and 3.
    std::uint32_t next = 0;
    // Both lambdas capture this, so the CountingBackend must stay at its address and outlive
    // whatever holds the returned backend.
    HostKeepAwakeBackend backend() {
        return {[this]() -> std::optional<std::uint32_t> {
                    ++acquired;
                    if (refuse) return std::nullopt;
                    return ++next;
                },
                [this](std::uint32_t) {
                    ++released;
                    if (failReleases > 0) {
                        --failReleases;
                        return false;
                    }
                    return true;
                }};
    }
};

struct FixedPower final : HostPowerSourceReading {
    HostPowerSnapshot value;
    HostPowerSnapshot snapshot() const override { return value; }
};

struct Fixture {
    // Declared before assertions and so destroyed after it: a release made during its destruction
    // still finds the counters.
    CountingBackend system, display;
    std::shared_ptr<FixedPower> power = std::make_shared<FixedPower>();
    std::unique_ptr<SystemPowerAssertions> assertions;
    explicit Fixture(HostPowerSnapshot snapshot = {}) {
        // Set before the assertions are built, so a reading taken during construction already sees
        // this snapshot.
        power->value = snapshot;
        // No connection was opened under this bus name, so Qt hands back a disconnected one and
        // the tests need no running bus.
        assertions = std::make_unique<SystemPowerAssertions>(
            system.backend(), display.backend(),
            std::make_shared<HostBatteryWatch>(power, QDBusConnection(QStringLiteral("morlane-no-bus"))));
    }
};

const HostPowerSnapshot kOnPower{true, 80, false};
const HostPowerSnapshot kOnBattery{false, 50, false};
// The first field is false here as in kOnBattery; only the missing charge tells the two apart.
const HostPowerSnapshot kNoBatteryReading{false, std::nullopt, false};  // no readable battery: never on battery

struct Inputs {
    bool keepAwake, sharing, phone, away;
};

TEST(SystemPowerAssertions, HoldsWhatTheStateWants) {
    struct Case {
        const char* name;
        HostPowerSnapshot power;
        std::vector<Inputs> applies;
        bool system, display;
    };
    // The rows fit this rule: with sharing on, the system assertion is held for away, or for
    // keep-awake when not on battery; the display assertion is held for away or a phone. With
    // sharing off both go.
    const Case cases[] = {
        {"keep-awake on power, no phone: system only", kOnPower, {{true, true, false, false}}, true, false},
        {"phone connects: both", kOnPower, {{true, true, false, false}, {true, true, true, false}}, true, true},
        {"phone pauses: display dropped", kOnPower, {{true, true, true, false}, {true, true, false, false}}, true,
         false},
        {"keep-awake on battery: system dropped", kOnBattery, {{true, true, false, false}}, false, false},
        {"keep-awake on battery, phone: display kept", kOnBattery, {{true, true, true, false}}, false, true},
        {"away armed on battery: both whatever keep-awake", kOnBattery, {{false, true, false, true}}, true, true},
        {"sharing off drops both", kOnPower, {{true, true, true, true}, {true, false, true, true}}, false, false},
        {"no battery reading never counts as battery", kNoBatteryReading, {{true, true, false, false}}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.power);
        // True means that nothing failed, not that something is held: keep-awake on battery also
        // returns true while the system assertion stays off.
        for (const auto& i : c.applies) EXPECT_TRUE(f.assertions->apply(i.keepAwake, i.sharing, i.phone, i.away));
        EXPECT_EQ(f.assertions->systemAssertionHeld(), c.system);
        EXPECT_EQ(f.assertions->displayAssertionHeld(), c.display);
        // Comparing the counts catches a leaked or doubled request that the held flag would hide.
        // When the phone pauses, the display has one acquire and one release, which leaves 0.
        EXPECT_EQ(f.system.acquired - f.system.released, c.system ? 1 : 0);
        EXPECT_EQ(f.display.acquired - f.display.released, c.display ? 1 : 0);
    }
}

TEST(SystemPowerAssertions, UnchangedInputsMakeNoCallsAndReleaseAllThenApplyTakesAgain) {
    Fixture f(kOnPower);
    for (int i = 0; i < 1000; ++i) f.assertions->apply(true, true, true, false);
    EXPECT_EQ(f.system.acquired, 1);
    EXPECT_EQ(f.display.acquired, 1);
    f.assertions->releaseAll();
    EXPECT_FALSE(f.assertions->systemAssertionHeld());
    EXPECT_FALSE(f.assertions->displayAssertionHeld());
    // These are the inputs of the loop above, so the shortcut for unchanged inputs must not
    // survive releaseAll.
    f.assertions->apply(true, true, true, false);
    EXPECT_EQ(f.system.acquired, 2);
    EXPECT_EQ(f.display.acquired, 2);
}

TEST(SystemPowerAssertions, RefusalAndReleaseRetries) {
    {
        SCOPED_TRACE("refused system assertion reports false; refused display does not");
        Fixture f(kOnPower);
        f.system.refuse = true;
        f.display.refuse = true;
        EXPECT_FALSE(f.assertions->apply(true, true, true, false));
        // Only the system backend recovers; the display still refuses, which is why the true below
        // shows that a display refusal goes unreported.
        f.system.refuse = false;
        EXPECT_TRUE(f.assertions->apply(true, true, true, false));  // the next apply tries again
        EXPECT_TRUE(f.assertions->systemAssertionHeld());
    }
    {
        SCOPED_TRACE("two failures then success: released after three attempts");
        Fixture f(kOnPower);
        f.assertions->apply(true, true, false, false);
        // The release calls return false, false, true, so a single releaseAll has to make three
        // attempts.
        f.system.failReleases = 2;
        f.assertions->releaseAll();
        EXPECT_EQ(f.system.released, 3);
        EXPECT_FALSE(f.assertions->systemAssertionHeld());
    }
    {
        SCOPED_TRACE("three failures: still held, the next release tries again");
        Fixture f(kOnPower);
        f.assertions->apply(true, true, false, false);
        f.system.failReleases = 3;
        f.assertions->releaseAll();
        EXPECT_EQ(f.system.released, 3);
        EXPECT_TRUE(f.assertions->systemAssertionHeld());
        // No failures remain, so the fourth call succeeds. The assertion had to be remembered
        // after the three failures for this apply to have anything to release.
        f.assertions->apply(false, false, false, false);
        EXPECT_EQ(f.system.released, 4);
        EXPECT_FALSE(f.assertions->systemAssertionHeld());
    }
}

TEST(SystemPowerAssertions, ALaterRefusalIsReportedByTheNextApplyWithoutARetryLoop) {
    Fixture f(kOnPower);
    auto& a = *f.assertions;
    int reapplied = 0;
    // Starts true so that the false expected below can only have come from the callback.
    bool lastResult = true;
    // This runs inside systemAnswered and calls apply again, so the object must be ready for
    // re-entry before it invokes the callback.
    a.onBatteryChange = [&] {
        ++reapplied;
        lastResult = a.apply(true, true, false, false);
    };
    EXPECT_TRUE(a.apply(true, true, false, false));  // asked; the answer comes later
    a.systemAnswered(1, false);
    EXPECT_EQ(reapplied, 1) << "the host applies again";
    EXPECT_FALSE(lastResult) << "and learns that keep-awake failed";
    // The apply inside the callback did two things: it returned false for request 1 and sent
    // request 2.
    EXPECT_EQ(f.system.acquired, 2);
    a.systemAnswered(2, false);
    EXPECT_EQ(reapplied, 1) << "a second refusal in a row does not loop";
    EXPECT_FALSE(a.systemAssertionHeld());
    // Reports the refusal of request 2 and sends request 3, the one answered next.
    EXPECT_FALSE(a.apply(true, true, false, false));
    a.systemAnswered(3, true);
    EXPECT_TRUE(a.systemAssertionHeld());
    EXPECT_TRUE(a.apply(true, true, false, false));
    // Once request 3 is granted, the last apply finds the assertion held and asks for nothing
    // more.
    EXPECT_EQ(f.system.acquired, 3);
}

}  // namespace
}  // namespace morlane
