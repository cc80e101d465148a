// The helper as a process over a temporary install, the test playing the service manager: it
// starts the helper, ends it, starts it again. The host is the stand-in (see
// WatchdogStandInHost.cpp), which keeps the run record the way the host does.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"
#include "WatchdogTestSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane::watchdog;
using namespace morlane::watchdog::testing;
namespace fs = std::filesystem;

const fs::path kHelper = fs::path(MORLANE_BINARY_DIR) / "bin" / "morlane-watchdog";
const fs::path kStandIn = fs::path(MORLANE_BINARY_DIR) / "bin" / "morlane-watchdog-standin";

std::string cmdline(pid_t pid) {
    std::string text = run("tr '\\0' ' ' < /proc/" + std::to_string(pid) + "/cmdline");
    if (!text.empty()) text.pop_back();
    return text;
}

// Stopped by SIGSTOP: "T" in /proc/PID/stat, or "t" under a tracer.
bool stopped(pid_t pid) {
    const std::string state = run("cut -d' ' -f3 /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
    return state == "T\n" || state == "t\n";
}

// A temporary install with the helper and the stand-in host copied in (a link would resolve
// outside it), its data under a private XDG_DATA_HOME.
class Install {
public:
    TempFolder tmp;
    const fs::path bundle = tmp.path() / "Example";
    const fs::path host = bundle / "bin" / "morlane";
    const fs::path helper = bundle / "bin" / "morlane-watchdog";
    const fs::path log = tmp.path() / "helper.log";
    WatchdogFiles files;

    Install() {
        fs::create_directories(bundle / "bin");
        fs::create_directories(bundle / "share" / "morlane");
        std::ofstream(bundle / "share" / "morlane" / "Info.json") << R"({"identifier":"com.example.Watchdog"})";
        fs::copy_file(kHelper, helper);
        fs::copy_file(kStandIn, host);
        files = WatchdogFiles::forBundle(tmp.path() / "data", "com.example.Watchdog", bundle.string());
    }
    // Hosts the helper started are not our children: end them by pid.
    ~Install() {
        for (pid_t pid : hosts()) ::kill(pid, SIGKILL);
    }

    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        extra.push_back("XDG_DATA_HOME=" + (tmp.path() / "data").string());
        return extra;
    }
    // What the stand-in host decides (see WatchdogStandInHost.cpp), replaced whole.
    void settings(const std::string& json) const {
        std::ofstream(bundle / "bin" / "standin.json.new") << json;
        fs::rename(bundle / "bin" / "standin.json.new", bundle / "bin" / "standin.json");
    }
    // A host started as the user would, once it has written its run record.
    std::unique_ptr<Child> startHost(std::vector<std::string> extraEnv = {}) const {
        auto child = std::make_unique<Child>(std::vector<std::string>{host.string()}, environment(std::move(extraEnv)));
        EXPECT_NE(child->pid(), 0);
        EXPECT_TRUE(waitFor([&] { return recordPid() == child->pid(); })) << "the host wrote no run record";
        return child;
    }
    // The helper, holding a descriptor it inherited open on `inherited` when one is given.
    std::unique_ptr<Child> startHelper(std::vector<std::string> extraEnv = {}, const fs::path& inherited = {}) const {
        std::vector<std::string> args = {helper.string()};
        if (!inherited.empty()) args = {"/bin/sh", "-c", "exec 7<\"$0\"; exec \"$1\"", inherited.string(), helper.string()};
        return std::make_unique<Child>(args, environment(std::move(extraEnv)), log);
    }

    std::optional<HostRunRecord> record() const { return store::readRunRecord(files.hostFile()); }
    pid_t recordPid() const {
        const auto r = record();
        return r ? r->pid : 0;
    }
    // The live processes of this install's host (a zombie is not one).
    std::set<pid_t> hosts() const {
        std::set<pid_t> out;
        DIR* proc = ::opendir("/proc");
        while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0 && process::executablePath(pid) == host.string()) out.insert(pid);
        }
        if (proc) ::closedir(proc);
        return out;
    }
    bool hostAlive(pid_t pid) const { return process::executablePath(pid) == host.string(); }
    // Waits for a host other than `old` that has written its run record; 0 if none comes.
    pid_t relaunchedHost(pid_t old, double seconds = 30) const {
        pid_t found = 0;
        waitFor(
            [&] {
                const pid_t pid = recordPid();
                if (pid != old && hostAlive(pid)) found = pid;
                return found != 0;
            },
            seconds);
        return found;
    }
    std::string ledger(const std::string& field) const {
        return run("jq -r ." + field + " " + files.ledgerFile().string() + " 2>/dev/null");
    }
    int logCount(const std::string& text) const {
        return std::atoi(run("grep -c '" + text + "' " + log.string()).c_str());
    }
};

TEST(WatchdogHelper, OutsideAnInstallItSaysSoOnceAndIdlesUntilSigterm) {
    TempFolder tmp;
    const fs::path helper = tmp.path() / "bin" / "morlane-watchdog";  // no Info.json beside it
    fs::create_directories(helper.parent_path());
    fs::copy_file(kHelper, helper);
    const fs::path err = tmp.path() / "err";
    Child child({helper.string()}, {}, err);
    ASSERT_TRUE(waitFor([&] { return fs::exists(err) && fs::file_size(err) > 0; }));
    // Still idling, having said nothing more, five seconds on.
    EXPECT_TRUE(holdsFor([&] { return child.running(); }, 5));
    EXPECT_EQ(run("wc -c < " + err.string()), "59\n");
    EXPECT_EQ(run("cat " + err.string()), "MorlaneWatchdog: not part of an installed Morlane; idling.\n");
    EXPECT_EQ(child.terminate(), 0);
}

TEST(WatchdogHelper, KilledHostIsRelaunchedAndARestartedHelperLeavesItRunning) {
    Install install;
    // The service manager's environment may lack the session's display: the relaunched host gets
    // the live host's display and session variables, and the rest of the helper's environment.
    auto first = install.startHost({"DISPLAY=:77", "XAUTHORITY=/tmp/example-xauthority", "XDG_SESSION_ID=c7",
                                    "LC_TIME=C.UTF-8", "MORLANE_EXAMPLE=host"});
    const fs::path inherited = install.tmp.path() / "inherited";
    std::ofstream(inherited) << "x";
    auto helper = install.startHelper({"DISPLAY=:5", "XDG_SESSION_ID=c5", "MORLANE_EXAMPLE=helper"}, inherited);
    // The helper has judged the live host once it wrote its first ledger.
    ASSERT_TRUE(waitFor([&] { return fs::exists(install.files.ledgerFile()); }));

    const std::string firstLaunch = install.record()->launchID;
    const double killedAt = bootSeconds();
    ::kill(first->pid(), SIGKILL);
    const pid_t relaunched = install.relaunchedHost(first->pid());
    ASSERT_NE(relaunched, 0);
    EXPECT_LT(startedAt(relaunched) - killedAt, 1.5);
    EXPECT_EQ(cmdline(relaunched), install.host.string() + " --morlane-recovered");
    const std::string environment = "\n" + run("tr '\\0' '\\n' < /proc/" + std::to_string(relaunched) + "/environ");
    for (const char* entry : {"DISPLAY=:77", "XAUTHORITY=/tmp/example-xauthority", "XDG_SESSION_ID=c7",
                              "LC_TIME=C.UTF-8", "MORLANE_EXAMPLE=helper"})
        EXPECT_NE(environment.find(std::string("\n") + entry + "\n"), std::string::npos) << entry;
    // Standard input from /dev/null, output to the helper's, nothing else of the helper's.
    const std::string fds = "/proc/" + std::to_string(relaunched) + "/fd/";
    EXPECT_EQ(fs::read_symlink(fds + "0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fds + "2"), install.log);
    for (const auto& fd : fs::directory_iterator(fds)) {
        std::error_code ec;
        EXPECT_NE(fs::read_symlink(fd.path(), ec), inherited) << fd.path();
    }
    EXPECT_EQ(install.ledger("relaunches"), "1\n");
    EXPECT_EQ(install.ledger("lastExit"), "crash\n");
    EXPECT_EQ(install.ledger("handledLaunchID"), firstLaunch + "\n");
    EXPECT_EQ(run("stat -c %a " + install.files.directory.string()), "700\n");

    // The service manager restarts the helper: the relaunched host keeps running and is watched.
    EXPECT_EQ(helper->terminate(), 0);
    helper = install.startHelper();
    EXPECT_TRUE(holdsFor([&] { return install.hostAlive(relaunched); }, 3));
    ::kill(relaunched, SIGKILL);
    const pid_t again = install.relaunchedHost(relaunched);
    ASSERT_NE(again, 0);
    EXPECT_EQ(install.ledger("relaunches"), "2\n");
    EXPECT_EQ(install.hosts(), std::set<pid_t>{again});
    EXPECT_EQ(helper->terminate(), 0);
    EXPECT_TRUE(install.hostAlive(again));
}

TEST(WatchdogHelper, SilentHostUnderTheCurtainIsEndedAfterSixSeconds) {
    Install install;
    install.settings(R"({"curtainUp":true})");
    auto host = install.startHost();
    auto helper = install.startHelper();
    ASSERT_TRUE(waitFor([&] { return fs::exists(install.files.ledgerFile()); }));

    ::kill(host->pid(), SIGSTOP);
    ASSERT_TRUE(waitFor([&] { return stopped(host->pid()); }));
    const double lastBeat = install.record()->heartbeatUptime;
    ASSERT_TRUE(waitFor([&] { return !install.hostAlive(host->pid()); }));
    const double silence = uptimeSeconds(morlane::Clock::system()) - lastBeat;
    EXPECT_GT(silence, 6.0);
    EXPECT_LE(silence, 7.5);
    ASSERT_NE(install.relaunchedHost(host->pid()), 0);
    EXPECT_EQ(install.ledger("lastExit"), "hang\n");
    EXPECT_EQ(install.ledger("relaunches"), "1\n");
    EXPECT_EQ(helper->terminate(), 0);
}

// Three installs side by side, so that the three one-minute cases share one minute. Each host
// is stopped (SIGSTOP); one under a tracer, one under the away cover.
TEST(WatchdogHelper, LongSilenceEndsAHostAfter45SecondsButNeverATracedOneOrOneUnderTheAwayCover) {
    Install plain, traced, away;
    away.settings(R"({"awayCoverUp":true})");
    auto plainHost = plain.startHost();
    auto tracedHost = traced.startHost();
    auto awayHost = away.startHost();
    ASSERT_TRUE(waitFor([&] { return away.record()->awayCoverUp == true; }));
    Child strace({"/usr/bin/strace", "-p", std::to_string(tracedHost->pid()), "-o", "/dev/null"});
    ASSERT_TRUE(waitFor([&] { return process::isTraced(tracedHost->pid()); }));
    auto plainHelper = plain.startHelper();
    auto tracedHelper = traced.startHelper();
    auto awayHelper = away.startHelper();

    double lastBeat[3] = {};
    const Install* installs[3] = {&plain, &traced, &away};
    const pid_t hosts[3] = {plainHost->pid(), tracedHost->pid(), awayHost->pid()};
    for (int i = 0; i < 3; ++i) {
        ::kill(hosts[i], SIGSTOP);
        ASSERT_TRUE(waitFor([&] { return stopped(hosts[i]); })) << i;
        lastBeat[i] = installs[i]->record()->heartbeatUptime;
    }
    const auto silence = [&](int i) { return uptimeSeconds(morlane::Clock::system()) - lastBeat[i]; };

    ASSERT_TRUE(waitFor([&] { return !plain.hostAlive(plainHost->pid()); }, 60));
    EXPECT_GT(silence(0), 45.0);
    EXPECT_LE(silence(0), 49.0);
    EXPECT_TRUE(waitFor([&] { return plain.ledger("lastExit") == "hang\n"; }));

    // The other two are alive a minute on.
    ASSERT_TRUE(waitFor([&] { return silence(1) > 60 && silence(2) > 60; }, 30));
    EXPECT_TRUE(traced.hostAlive(tracedHost->pid()));
    EXPECT_TRUE(away.hostAlive(awayHost->pid()));
    EXPECT_EQ(traced.ledger("relaunches"), "0\n");
    EXPECT_EQ(away.ledger("relaunches"), "0\n");
    EXPECT_EQ(away.logCount("under the away cover"), 1);
}

TEST(WatchdogHelper, CrashLoopRelaunchesInSafeModeThenStopsUntilSharingIsResumed) {
    Install install;
    auto first = install.startHost();
    auto helper = install.startHelper();
    ASSERT_TRUE(waitFor([&] { return fs::exists(install.files.ledgerFile()); }));

    const std::vector<std::string> expected = {" --morlane-recovered", " --morlane-recovered",
                                               " --morlane-recovered --morlane-safe-mode"};
    pid_t current = first->pid();
    for (const auto& arguments : expected) {
        SCOPED_TRACE(arguments);
        ::kill(current, SIGKILL);
        const pid_t next = install.relaunchedHost(current);
        ASSERT_NE(next, 0);
        EXPECT_EQ(cmdline(next), install.host.string() + arguments);
        current = next;
    }
    EXPECT_EQ(install.record()->safeMode, true);
    EXPECT_NE(install.ledger("stoppedAt"), "null\n");

    // The fourth exit in the window: the host stays down.
    ::kill(current, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !install.hostAlive(current); }));
    EXPECT_TRUE(holdsFor([&] { return install.hosts().empty(); }, 10));
    EXPECT_EQ(install.ledger("relaunches"), "3\n");
    EXPECT_EQ(install.logCount("again; stopping after repeated crashes"), 1);
    EXPECT_EQ(install.logCount("while stopped after repeated crashes; not relaunching"), 1);
    // The three killed hosts were the helper's children: reaped, no zombie left.
    EXPECT_EQ(run("ps -o stat= --ppid " + std::to_string(helper->pid())), "");

    // The user opens the app and resumes sharing; its next crash is relaunched again.
    install.settings(R"({"resumeSharing":true})");
    auto resumed = install.startHost();
    ::kill(resumed->pid(), SIGKILL);
    const pid_t after = install.relaunchedHost(resumed->pid());
    ASSERT_NE(after, 0);
    EXPECT_EQ(cmdline(after), install.host.string() + " --morlane-recovered");
    EXPECT_EQ(install.ledger("stoppedAt"), "null\n");
    EXPECT_EQ(install.ledger("relaunches"), "4\n");
}

TEST(WatchdogHelper, UpdatedHostKeepsRunningAloneAndACleanQuitIsNotRelaunched) {
    Install install;
    auto host = install.startHost();
    auto helper = install.startHelper();
    ASSERT_TRUE(waitFor([&] { return fs::exists(install.files.ledgerFile()); }));

    // An update moves a new host binary over the running one.
    fs::copy_file(kStandIn, install.tmp.path() / "morlane.new");
    fs::rename(install.tmp.path() / "morlane.new", install.host);
    const std::string count = "pgrep -c -f '^" + install.host.string() + "( |$)'";
    EXPECT_TRUE(holdsFor([&] { return run(count) == "1\n"; }, 10));

    EXPECT_EQ(host->terminate(), 0);
    EXPECT_TRUE(install.record()->cleanExit);
    EXPECT_TRUE(holdsFor([&] { return run(count) == "0\n"; }, 4));
    EXPECT_EQ(install.ledger("relaunches"), "0\n");
    EXPECT_EQ(helper->terminate(), 0);
}

TEST(WatchdogHelper, UpdatedHelperExitsWithStatusZero) {
    Install install;
    auto helper = install.startHelper();
    ASSERT_TRUE(waitFor([&] { return fs::exists(install.files.ledgerFile()); }));
    EXPECT_EQ(install.logCount("Watching " + install.bundle.string()), 1);
    fs::copy_file(kHelper, install.tmp.path() / "helper.new");
    fs::rename(install.tmp.path() / "helper.new", install.helper);
    ASSERT_TRUE(waitFor([&] { return !helper->running(); }));
    const int status = helper->reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(install.logCount("Helper was updated"), 1);
}

TEST(WatchdogHelper, NoRelaunchOncePowerOffIsAnnounced) {
    Install install;
    const fs::path address = install.tmp.path() / "bus-address";
    Child bus({"/bin/sh", "-c", "exec dbus-daemon --session --nofork --print-address=3 3>" + address.string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(address) && fs::file_size(address) > 0; }));
    std::string busAddress = run("head -1 " + address.string());
    busAddress.pop_back();
    const std::string systemBus = "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress;
    Child logind({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, {systemBus});
    const std::string onBus = "env " + systemBus + " ";
    ASSERT_TRUE(waitFor([&] {
        return !run(onBus + "gdbus introspect --system -d org.freedesktop.login1 -o /org/freedesktop/login1 2>/dev/null").empty();
    }));

    auto host = install.startHost();
    auto helper = install.startHelper({systemBus});
    ASSERT_TRUE(waitFor([&] { return fs::exists(install.files.ledgerFile()); }));
    run(onBus + "gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 -m "
                "org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager PrepareForShutdown b '[<true>]'");
    ASSERT_TRUE(waitFor([&] { return install.logCount("powering off") == 1; }));
    ::kill(host->pid(), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !install.hostAlive(host->pid()); }));
    // Several ticks later nothing was counted or relaunched.
    EXPECT_TRUE(holdsFor([&] { return install.hosts().empty(); }, 4));
    EXPECT_EQ(install.ledger("relaunches"), "0\n");
    EXPECT_EQ(install.logCount("Relaunched"), 0);
    EXPECT_EQ(helper->terminate(), 0);
}

TEST(WatchdogHelper, StagedServiceUnitPassesSystemdsCheck) {
    const fs::path unit = fs::path(MORLANE_BINARY_DIR) / "share" / "morlane" / "systemd" / "morlane-watchdog.service";
    EXPECT_EQ(run("grep ^ExecStart= " + unit.string()), "ExecStart=" + kHelper.string() + "\n");
    // The check needs a user runtime folder, even for a unit file given by path.
    TempFolder runtime;
    EXPECT_EQ(run("XDG_RUNTIME_DIR=" + runtime.path().string() + " systemd-analyze verify --user " + unit.string() +
                  " 2>&1; echo status $?"),
              "status 0\n");
}

}  // namespace
