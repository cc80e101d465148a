#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

using namespace morlane::watchdog;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const fs::path kHelper = fs::path(MORLANE_BINARY_DIR) / "bin" / "morlane-watchdog";

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "watchdog-e2e-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A child process, ended and reaped on destruction.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
          const fs::path& stderrFile = "/dev/null") {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env(extraEnv);
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Sends SIGTERM and returns the exit status (-1 when ended by a signal).
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
};

template <class Condition>
bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

TEST(WatchdogHelper, OutsideAnInstallItSaysSoOnceAndIdlesUntilSigterm) {
    TempFolder tmp;
    const fs::path helper = tmp.path() / "bin" / "morlane-watchdog";  // no Info.json beside it
    fs::create_directories(helper.parent_path());
    fs::copy_file(kHelper, helper);
    const fs::path err = tmp.path() / "err";
    Child child({helper.string()}, {}, err);
    ASSERT_TRUE(waitFor([&] { return fs::exists(err) && fs::file_size(err) > 0; }));
    EXPECT_EQ(run("wc -c < " + err.string()), "58\n");
    EXPECT_EQ(run("cat " + err.string()), "MorlaneWatchdog: not inside a Morlane app bundle; idling.\n");
    EXPECT_EQ(child.terminate(), 0);
}

namespace {

// A temporary install with the helper copied in (a link would resolve outside it) and a stand-in
// host that only sleeps.
struct Install {
    TempFolder tmp;
    fs::path bundle = tmp.path() / "Example";
    fs::path data = tmp.path() / "data";
    WatchdogFiles files;

    Install() {
        fs::create_directories(bundle / "bin");
        fs::create_directories(bundle / "share" / "morlane");
        std::ofstream(bundle / "share" / "morlane" / "Info.json") << R"({"identifier":"com.example.Watchdog"})";
        fs::copy_file(kHelper, bundle / "bin" / "morlane-watchdog");
        fs::copy_file("/bin/sleep", bundle / "bin" / "morlane");
        files = WatchdogFiles::forBundle(data, "com.example.Watchdog", bundle.string());
    }

    // The run record of a host that beat just now.
    HostRunRecord record(pid_t pid, bool curtainUp) const {
        HostRunRecord r;
        r.pid = pid;
        r.launchID = "5A1E4C3B-0000-4000-8000-000000000001";
        r.bootSession = process::bootSession();
        r.executablePath = (bundle / "bin" / "morlane").string();
        r.startedAt = 1714979289;
        r.beat(morlane::Clock::system());
        r.heartbeatAt = r.startedAt;
        r.curtainUp = curtainUp;
        return r;
    }
};

}  // namespace

TEST(WatchdogHelper, CrashedHostIsCountedAndRelaunched) {
    Install install;
    const auto& bundle = install.bundle;
    const auto& files = install.files;
    const auto& data = install.data;
    Child host({(bundle / "bin" / "morlane").string(), "600"});
    const HostRunRecord record = install.record(host.pid(), false);
    ASSERT_TRUE(store::write(record, files.hostFile()));
    ASSERT_TRUE(waitFor([&] { return process::executablePath(host.pid()) == record.executablePath; }));

    const fs::path log = install.tmp.path() / "helper.log";
    Child helper({(bundle / "bin" / "morlane-watchdog").string()}, {"XDG_DATA_HOME=" + data.string()}, log);
    ::kill(host.pid(), SIGKILL);
    const std::string ledger = files.ledgerFile().string();
    ASSERT_TRUE(waitFor([&] { return run("jq -r .relaunches " + ledger + " 2>/dev/null") == "1\n"; }));
    EXPECT_EQ(run("jq -r .lastExit " + ledger), "crash\n");
    EXPECT_EQ(run("jq -r .handledLaunchID " + ledger), record.launchID + "\n");
    EXPECT_EQ(run("stat -c %a " + files.directory.string()), "700\n");
    // The relaunched stand-in rejects the recovery option and ends at once; the helper reaps it.
    ASSERT_TRUE(waitFor([&] { return run("grep -c 'Relaunched the host' " + log.string()) == "1\n"; }));
    EXPECT_TRUE(waitFor([&] { return run("ps -o pid= --ppid " + std::to_string(helper.pid())).empty(); }));
    EXPECT_EQ(helper.terminate(), 0);
}

TEST(WatchdogHelper, SilentHostUnderTheCurtainIsEndedAfterSixSeconds) {
    Install install;
    Child host({(install.bundle / "bin" / "morlane").string(), "600"});
    const HostRunRecord record = install.record(host.pid(), true);
    ASSERT_TRUE(waitFor([&] { return process::executablePath(host.pid()) == record.executablePath; }));
    ASSERT_TRUE(store::write(record, install.files.hostFile()));
    Child helper({(install.bundle / "bin" / "morlane-watchdog").string()}, {"XDG_DATA_HOME=" + install.data.string()});

    // The host is our child: once killed it stays a zombie until we reap it.
    ASSERT_TRUE(waitFor([&] { return !process::executablePath(host.pid()); }));
    const double silence = morlane::watchdog::uptimeSeconds(morlane::Clock::system()) - record.heartbeatUptime;
    EXPECT_GT(silence, 6.0);
    const std::string ledger = install.files.ledgerFile().string();
    ASSERT_TRUE(waitFor([&] { return run("jq -r .lastExit " + ledger + " 2>/dev/null") == "hang\n"; }));
    EXPECT_EQ(run("jq -r .relaunches " + ledger), "1\n");
    EXPECT_EQ(helper.terminate(), 0);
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

    Child host({(install.bundle / "bin" / "morlane").string(), "600"});
    const HostRunRecord record = install.record(host.pid(), false);
    ASSERT_TRUE(waitFor([&] { return process::executablePath(host.pid()) == record.executablePath; }));
    ASSERT_TRUE(store::write(record, install.files.hostFile()));
    const fs::path log = install.tmp.path() / "helper.log";
    Child helper({(install.bundle / "bin" / "morlane-watchdog").string()},
                 {"XDG_DATA_HOME=" + install.data.string(), systemBus}, log);
    // The helper has judged the live host once it wrote its first ledger.
    ASSERT_TRUE(waitFor([&] { return fs::exists(install.files.ledgerFile()); }));
    run(onBus + "gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 -m "
                "org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager PrepareForShutdown b '[<true>]'");
    ASSERT_TRUE(waitFor([&] { return run("grep -c 'powering off' " + log.string()) == "1\n"; }));
    ::kill(host.pid(), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !process::executablePath(host.pid()); }));
    // Several ticks later nothing was counted or relaunched.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(run("jq -r .relaunches " + install.files.ledgerFile().string()), "0\n");
    EXPECT_EQ(run("grep -c 'Relaunched' " + log.string()), "0\n");
    EXPECT_EQ(helper.terminate(), 0);
}
