/*
 * Runs SystemBackgroundServices over two fake items, in-memory defaults and an executor turned by
 * hand, so a test decides when the system answers. Statuses and stored defaults are set before
 * Fixture::make(), because building the service already takes the first reading and does the
 * migration. Switching an item off passes through the executor to an unregistration that stays
 * pending until finish(), while switching on answers within the call. The tests then read back
 * call counts, defaults and item states. The last two tables check install paths and the quoting
 * of program paths without a fixture.
 */
#include "RemoteHost/App/HostBackgroundServices.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/App/HostLoginItem.hpp"
#include "RemoteHost/App/HostRecoveryAgent.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Status = HostBackgroundService::Status;
using State = HostBackgroundItemState;

// A background item whose status the test sets; an unregistration waits until finish().
class FakeItem final : public HostBackgroundService {
public:
    Status status() const override { return status_; }
    std::optional<HostBackgroundError> registerItem() override {
        ++registrations;
        // A failure still counts as an attempt but leaves status_ alone, so the item doesn't look
        // enabled afterwards.
        if (failure) return failure;
        status_ = Status::enabled;
        return std::nullopt;
    }
    void unregisterAndWait(std::function<void(std::optional<HostBackgroundError>)> done) override {
        ++unregistrations;
        // status_ keeps its old value while the callback waits, so a refresh in between still sees
        // the item as it was.
        pending.push_back(std::move(done));
    }
    void finish() {
        // The list is emptied before the callbacks run: one that starts another unregistration
        // adds to the fresh list, not to the one being walked, and waits for the next finish().
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& done : waiting) {
            // Set before the callback, which may read the status. The error handed over next
            // doesn't stop the tests from expecting the item to be off, so the status decides the
            // result.
            status_ = Status::notRegistered;
            done(HostBackgroundError{5, "ignored"});
        }
    }

    // Tests write this directly to play a change made outside the application; the service learns
    // of it at its next reading.
    Status status_ = Status::notRegistered;
    std::optional<HostBackgroundError> failure;
    int registrations = 0;
    int unregistrations = 0;
    std::vector<std::function<void(std::optional<HostBackgroundError>)>> pending;
};

struct Fixture {
    std::shared_ptr<FakeItem> login = std::make_shared<FakeItem>();
    std::shared_ptr<FakeItem> agent = std::make_shared<FakeItem>();
    MemoryDefaults defaults;
    ManualExecutor main;
    int changes = 0;

    std::shared_ptr<SystemBackgroundServices> make(bool installed = true, std::optional<std::string> fingerprint = "10-20") {
        auto made = SystemBackgroundServices::create({login, agent}, defaults, main, installed, std::move(fingerprint));
        // Attached after create(), so nothing reported during building is counted. It captures the
        // fixture, which therefore has to outlive the service's last report.
        made->onChange = [this] { ++changes; };
        return made;
    }
    // The order matters: the first run starts the queued unregistrations, finish() answers them,
    // and the second run handles what those answers posted. Calling finish() first would find
    // nothing pending.
    void settle() {
        main.runUntilIdle();
        login->finish();
        agent->finish();
        main.runUntilIdle();
    }
};

TEST(HostBackgroundServices, StatusesMapToStatesAndUnknownValuesAreUnavailable) {
    const std::pair<Status, State> table[] = {{Status::notRegistered, State::off},
                                             {Status::enabled, State::on},
                                             {Status::requiresApproval, State::needsApproval},
                                             {Status::notFound, State::unavailable},
                                             {static_cast<Status>(7), State::unavailable}};
    for (const auto& [status, state] : table) EXPECT_EQ(backgroundItemState(status), state) << static_cast<int>(status);
}

TEST(HostBackgroundServices, OutsideChangesOfTheLoginItemBecomeTheWishAfterTheFirstRefresh) {
    struct Case {
        Status before, after;
        std::optional<bool> written;
    };
    // The wish follows a move into or out of enabled. Going from off to approval pending writes
    // nothing, and neither does enabled to notFound, since an unavailable item says nothing about
    // what the user wants.
    const Case cases[] = {{Status::notRegistered, Status::enabled, true},
                          {Status::enabled, Status::requiresApproval, false},
                          {Status::notRegistered, Status::requiresApproval, std::nullopt},
                          {Status::enabled, Status::notRegistered, false},
                          {Status::enabled, Status::notFound, std::nullopt}};
    for (const auto& c : cases) {
        Fixture f;
        f.login->status_ = c.before;
        // A string, so that a write of either true or false would replace it visibly.
        f.defaults.set("openAtLoginWanted", std::string("marker"));  // the migration leaves it alone
        auto services = f.make();
        EXPECT_EQ(f.defaults.stringValue("openAtLoginWanted"), "marker") << "the first refresh never writes";
        f.login->status_ = c.after;
        services->refresh();
        if (c.written) {
            EXPECT_EQ(f.defaults.boolValue("openAtLoginWanted"), c.written);
        } else {
            EXPECT_EQ(f.defaults.stringValue("openAtLoginWanted"), "marker");
        }
    }
}

TEST(HostBackgroundServices, TurningTheLoginItemOffWaitsForTheSystemWithoutRewritingTheWish) {
    Fixture f;
    f.login->status_ = Status::enabled;
    auto services = f.make();
    // No value means no immediate error, not that the item is off: the unregistration starts once
    // the executor runs.
    EXPECT_EQ(services->setLoginItem(false), std::nullopt);
    f.main.runUntilIdle();
    ASSERT_EQ(f.login->unregistrations, 1);
    // Meanwhile the system shows approval pending: the wish stays off.
    f.login->status_ = Status::requiresApproval;
    services->refresh();
    f.login->status_ = Status::enabled;
    services->refresh();
    // Seen while idle, off to enabled would be stored as a wish for on, as in the table above. The
    // running operation keeps false in place.
    EXPECT_EQ(f.defaults.boolValue("openAtLoginWanted"), false);
    EXPECT_TRUE(services->busy());
    f.login->finish();
    EXPECT_FALSE(services->busy());
    EXPECT_EQ(services->loginItemState(), State::off);
    // One report for the whole switch, the two refreshes included.
    EXPECT_EQ(f.changes, 1);
}

TEST(HostBackgroundServices, RegistrationFailuresAnswerOneLineAndAlreadyRegisteredCountsAsSuccess) {
    Fixture f;
    auto services = f.make();
    f.login->failure = HostBackgroundError{13, "Permission denied"};
    EXPECT_EQ(services->setLoginItem(true), "Couldn’t turn on open at login: Permission denied");
    // The wish survives the failed registration; the failure is told through the returned line
    // alone.
    EXPECT_EQ(f.defaults.boolValue("openAtLoginWanted"), true);
    EXPECT_EQ(f.defaults.boolValue("launchAtLoginDefaultApplied"), true);

    f.agent->failure = HostBackgroundError{HostBackgroundService::alreadyRegistered, "already"};
    // The fake reports an error and stays unregistered, so success here comes from the error's
    // code. The fingerprint is stored as after a real registration.
    EXPECT_EQ(services->setRecovery(true, true), std::nullopt);
    EXPECT_EQ(f.defaults.stringValue("automaticRecoveryHelperFingerprint"), "10-20");
    f.agent->failure = HostBackgroundError{2, "No such file or directory"};
    EXPECT_EQ(services->setRecovery(true, true), "Couldn’t turn on automatic recovery: No such file or directory");
}

TEST(HostBackgroundServices, TheAgentIsRegisteredAgainOnlyWhenTheHelperChanged) {
    Fixture f;
    f.agent->status_ = Status::enabled;
    f.defaults.set("automaticRecoveryEnabled", true);
    f.defaults.set("automaticRecoveryHelperFingerprint", std::string("10-20"));
    {
        // The inner scope ends this service before the next one is built over the same items and
        // defaults.
        auto same = f.make(true, "10-20");
        EXPECT_EQ(same->applyDefaults(true), std::nullopt);
        f.settle();
        // Both counters can only grow, so a sum of 0 means neither call was made.
        EXPECT_EQ(f.agent->unregistrations + f.agent->registrations, 0);
    }
    auto changed = f.make(true, "10-21");
    EXPECT_EQ(changed->applyDefaults(true), std::nullopt);
    // The stored 10-20 differs from 10-21, so the agent is unregistered, and after that answer
    // registered again, which leaves it enabled. Both halves together report one change.
    f.settle();
    EXPECT_EQ(f.agent->unregistrations, 1);
    EXPECT_EQ(f.agent->registrations, 1);
    EXPECT_EQ(f.defaults.stringValue("automaticRecoveryHelperFingerprint"), "10-21");
    EXPECT_EQ(changed->recoveryState(), State::on);
    EXPECT_EQ(f.changes, 1);
}

TEST(HostBackgroundServices, ApplyingDefaultsRegistersTheAgentOnlyForACompleteInstalledCopyWithAFingerprint) {
    struct Case {
        bool setupComplete, installed;
        std::optional<std::string> fingerprint;
        bool registers;
    };
    // The first row meets all three conditions and each later row breaks one of them. Skipping the
    // registration is no error, so applyDefaults() returns no value in every row.
    const Case cases[] = {{true, true, "1-2", true},
                          {false, true, "1-2", false},
                          {true, false, "1-2", false},
                          {true, true, std::nullopt, false}};
    for (const auto& c : cases) {
        Fixture f;
        f.defaults.set("automaticRecoveryEnabled", true);
        auto services = f.make(c.installed, c.fingerprint);
        EXPECT_EQ(services->applyDefaults(c.setupComplete), std::nullopt);
        f.settle();
        EXPECT_EQ(f.agent->registrations, c.registers ? 1 : 0);
    }
    // A switch by the user registers a copy that is not installed directly.
    Fixture f;
    auto services = f.make(false);
    EXPECT_EQ(services->setRecovery(true, false), std::nullopt);
    // Checked without settle(): the registration happens inside setRecovery().
    EXPECT_EQ(f.agent->registrations, 1);
}

TEST(HostBackgroundServices, TurningRecoveryOffUnregistersAnAgentAwaitingApprovalAndForgetsTheFingerprint) {
    Fixture f;
    // An agent awaiting approval is already registered with the system, so turning recovery off
    // has to unregister it too.
    f.agent->status_ = Status::requiresApproval;
    f.defaults.set("automaticRecoveryHelperFingerprint", std::string("10-20"));
    auto services = f.make();
    EXPECT_EQ(services->setRecovery(false, true), std::nullopt);
    f.settle();
    EXPECT_EQ(f.agent->unregistrations, 1);
    EXPECT_FALSE(f.defaults.contains("automaticRecoveryHelperFingerprint"));
    EXPECT_EQ(services->recoveryState(), State::off);
    EXPECT_EQ(f.changes, 1);
}

TEST(HostBackgroundServices, ANewAgentOperationReplacesTheRunningOne) {
    Fixture f;
    f.agent->status_ = Status::enabled;
    auto services = f.make();
    services->setRecovery(false, true);
    f.main.runUntilIdle();
    services->setRecovery(false, true);
    // finish() also answers the older operation's waiting callback. If that answer counted, there
    // would be two changes.
    f.settle();
    EXPECT_EQ(f.changes, 1) << "only the newer operation finishes";
}

TEST(HostBackgroundServices, TheOneTimeMigration) {
    struct Case {
        std::optional<bool> defaultApplied;
        Status agent;
        Status login;
        bool recovery;
        bool loginWanted;
    };
    // Row one gets recovery from the applied default although its agent is off; row three gets it
    // from the agent awaiting approval although the flag is false. An approval still pending
    // counts as wanted for the login item as well.
    const Case cases[] = {{true, Status::notRegistered, Status::enabled, true, true},
                          {std::nullopt, Status::notRegistered, Status::notRegistered, false, false},
                          {false, Status::requiresApproval, Status::requiresApproval, true, true}};
    for (const auto& c : cases) {
        Fixture f;
        if (c.defaultApplied) f.defaults.set("launchAtLoginDefaultApplied", *c.defaultApplied);
        f.agent->status_ = c.agent;
        f.login->status_ = c.login;
        // The returned service is dropped at once, because the migration is done while it is
        // built.
        f.make();
        EXPECT_EQ(f.defaults.boolValue("automaticRecoveryEnabled"), c.recovery);
        EXPECT_EQ(f.defaults.boolValue("openAtLoginWanted"), c.loginWanted);
        EXPECT_EQ(f.defaults.boolValue("backgroundChoicePolicyV2"), true);
    }
    // Once migrated, a missing wish stays missing.
    Fixture f;
    f.defaults.set("backgroundChoicePolicyV2", true);
    f.defaults.set("launchAtLoginDefaultApplied", true);
    f.make();
    // The applied default would have turned recovery on, as in the first row, had the policy flag
    // not been set beforehand.
    EXPECT_FALSE(f.defaults.contains("automaticRecoveryEnabled"));
}

TEST(HostInstallLocation, InstalledCopiesLieUnderTheSystemOrTheUsersLocalFolders) {
    // Folders match by whole names, so /usr2 and .localx are outside, and a trailing slash changes
    // nothing. Dot segments are resolved first: /opt/../home/ana/build becomes /home/ana/build,
    // which is not installed.
    const std::pair<const char*, bool> table[] = {
        {"/usr", true},           {"/usr/", true},           {"/opt/morlane", true},
        {"/home/ana/.local", true}, {"/home/ana/.local/morlane/", true}, {"/home/ana/Downloads/morlane", false},
        {"/usr2/morlane", false},  {"/home/ana/.localx", false}, {"/opt/../home/ana/build", false},
    };
    for (const auto& [path, installed] : table) {
        EXPECT_EQ(HostInstallLocation::isInstalled(path, "/home/ana"), installed) << path;
    }
}

TEST(HostBackgroundExec, AutostartAndServiceQuoting) {
    struct Case {
        const char* path;
        std::optional<std::string> exec;
        std::optional<std::string> execStart;
    };
    // The autostart value is escaped twice, once for the quoted argument and once for the string
    // holding it, so a single backslash becomes four. The service line escapes once, giving two,
    // and doubles $ and % instead. A percent sign is refused for autostart, a tab for both.
    const Case cases[] = {
        {"/opt/My Apps/bin/morlane", R"("/opt/My Apps/bin/morlane" --autostart)", R"("/opt/My Apps/bin/morlane")"},
        {"/a\"b/$x/`c`", R"("/a\\"b/\\$x/\\`c\\`" --autostart)", R"("/a\"b/$$x/`c`")"},
        {"/a\\b", R"("/a\\\\b" --autostart)", R"("/a\\b")"},
        {"/50% off", std::nullopt, R"("/50%% off")"},
        {"/tab\there", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_EQ(HostLoginItem::execValue(c.path, problem), c.exec) << c.path;
        // The lines around ExecStart have to come through unchanged, and a refused path gives no
        // unit at all.
        const auto unit = HostRecoveryAgent::unitText("[Service]\nExecStart=/old\nRestart=always\n", c.path, problem);
        EXPECT_EQ(unit, c.execStart ? std::optional<std::string>("[Service]\nExecStart=" + *c.execStart + "\nRestart=always\n")
                                    : std::nullopt)
            << c.path;
    }
    std::string problem;
    // Called by itself, so the text in problem can only come from execValue() and not from
    // unitText().
    HostLoginItem::execValue("/50% off", problem);
    EXPECT_NE(problem.find("“%”"), std::string::npos) << problem;
}

}  // namespace
}  // namespace morlane
