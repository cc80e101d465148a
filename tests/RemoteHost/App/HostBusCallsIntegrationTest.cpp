// The host's calls to system services while those take 2 s to answer (python3-dbusmock on a bus
// of the test's own): the main loop keeps turning (a probe like the hang watchdog's), and the
// answers still arrive. Automatic recovery through a slow user service manager, and away mode's
// locker with a logind that stops for 2 s.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <QTemporaryDir>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Defaults.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteHost/App/HostBackgroundServices.hpp"
#include "RemoteHost/App/HostRecoveryAgent.hpp"
#include "RemoteHost/Model/SystemAwayMode.hpp"
#include "Support/MainLoopProbe.hpp"
#include "Support/SystemBusSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = HostBackgroundItemState;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "recovery-agent";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// A login item that is never registered and answers at once.
class StillLoginItem final : public HostBackgroundService {
public:
    Status status() const override { return Status::notRegistered; }
    std::optional<HostBackgroundError> registerItem() override { return std::nullopt; }
    void unregisterAndWait(std::function<void(std::optional<HostBackgroundError>)> done) override { done(std::nullopt); }
};

// The process's session bus for the test's length.
class SessionBusAddress {
public:
    explicit SessionBusAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBusAddress() {
        if (saved_) {
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST(HostRecoveryAgent, ASlowServiceManagerNeverHoldsTheMainLoop) {
    application();
    testing::PrivateSystemBus bus;
    testing::BusMock manager(bus,
                             {"--template", MORLANE_TESTDATA_DIR "/dbusmock/systemd_user.py", "--parameters", R"({"delay": 2})"},
                             "org.freedesktop.systemd1");
    if (!manager.running()) GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    SessionBusAddress session(bus.address());

    // An installed copy: the unit template and the helper.
    QTemporaryDir folder;
    const fs::path bundle = fs::path(folder.path().toStdString()) / "bundle";
    fs::create_directories(bundle / "share/morlane/systemd");
    fs::create_directories(bundle / "bin");
    std::ofstream(HostRecoveryAgent::unitTemplate(bundle)) << "[Service]\nExecStart=/old\nRestart=always\n";
    std::ofstream(bundle / "bin/morlane-watchdog") << "#!/bin/sh\n";

    QtMainExecutor main;
    MemoryDefaults defaults;
    auto agent = std::make_shared<HostRecoveryAgent>(bundle, main, fs::path(folder.path().toStdString()) / "units");
    std::shared_ptr<SystemBackgroundServices> services;
    std::optional<std::string> answer{"none yet"};
    // Each step runs on the main loop, as the windows' actions do, under the probe.
    testing::MainLoopProbe probe;
    const auto step = [&](const std::function<void()>& body) {
        probe.resume();
        main.post(body);
    };
    const auto settled = [&] { return services && !services->busy(); };

    step([&] {
        services = SystemBackgroundServices::create({std::make_shared<StillLoginItem>(), agent}, defaults, main, true, "1-2");
    });
    ASSERT_TRUE(testing::runMainLoopUntil(settled, 30s)) << "the manager's answer for the agent's state";
    EXPECT_EQ(services->recoveryState(), State::off);

    step([&] {
        answer = services->setRecovery(true, true);
        services->refresh();
    });
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return !answer && settled(); }, 60s))
        << "the registration through the manager: " << answer.value_or("");
    EXPECT_EQ(services->recoveryState(), State::on);
    EXPECT_EQ(defaults.stringValue("automaticRecoveryHelperFingerprint"), "1-2");
    EXPECT_TRUE(fs::exists(agent->unitFile()));

    answer = "none yet";
    step([&] { answer = services->setRecovery(false, true); });
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return !answer && settled(); }, 60s))
        << "the unregistration through the manager: " << answer.value_or("");
    EXPECT_EQ(services->recoveryState(), State::off);

    EXPECT_LT(probe.longestMs(), 50.0) << "the longest main-loop turn while the manager took 2 s a call"
        << " (by the clock, with waits for a processor: " << probe.longestByClockMs() << " ms)";
}

TEST(HostScreenLocker, ALogindThatAnswersLateNeverHoldsTheMainLoop) {
    application();
    testing::PrivateSystemBus bus;
    testing::MockLogind logind(bus, "morlane7");
    if (!logind.running()) GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    LinuxScreenLocker::Options options;
    options.systemBus = bus.address();
    options.sessionBus = "unix:path=/nonexistent/morlane-no-bus";  // no screen saver to fall back on
    options.sessionId = "morlane7";
    options.refused = false;
    options.callTimeoutUs = 10'000'000;

    // Stopped, logind answers nothing until it goes on 2 s later.
    ASSERT_EQ(::kill(logind.pid(), SIGSTOP), 0);
    QtMainExecutor main;
    testing::MainLoopProbe probe;
    std::shared_ptr<HostScreenLocking> locker;
    std::optional<bool> accepted;
    main.post([&] {
        locker = makeSystemScreenLocker(main, options);
        (void)locker->isLocked();
        locker->requestLockAndWait([&accepted](bool answer) { accepted = answer; });
    });
    QTimer::singleShot(2000, [&] { ::kill(logind.pid(), SIGCONT); });
    const bool answered = testing::runMainLoopUntil([&] { return accepted.has_value(); }, 60s);
    ::kill(logind.pid(), SIGCONT);
    ASSERT_TRUE(answered) << "logind's answer to the lock request";
    EXPECT_TRUE(*accepted);
    EXPECT_LT(probe.longestMs(), 50.0) << "the longest main-loop turn while logind took 2 s to answer"
        << " (by the clock, with waits for a processor: " << probe.longestByClockMs() << " ms)";

    // The session's lock reaches isLocked() through the watch.
    ASSERT_TRUE(logind.setLockedHint(true));
    probe.resume();
    EXPECT_TRUE(testing::runMainLoopUntil([&] { return locker->isLocked(); }, 30s)) << "the session's lock";
    EXPECT_LT(probe.longestMs(), 50.0) << "the longest main-loop turn while the lock came"
        << " (by the clock, with waits for a processor: " << probe.longestByClockMs() << " ms)";
    main.post([&] { locker.reset(); });
    testing::runMainLoopUntil([&] { return !locker; }, 30s);
}

}  // namespace
}  // namespace morlane
