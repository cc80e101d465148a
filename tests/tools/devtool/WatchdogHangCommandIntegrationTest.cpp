#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Foundation/Json.hpp"
#include "DevtoolCommandSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/SystemBusSupport.hpp"

// `morlane-devtool watchdog hang` and `watchdog status`: the real run-record reporter, hang
// watchdog and hang handler around a main loop that stops answering, judged by the process's exit
// status, its threads' names in /proc, the files read back with jq, a debugger (gdb) and
// python3-dbusmock's logind on a private system bus. The runs of the table go side by side.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

using testing::count;
using testing::devtool;
using testing::readAll;
using testing::waitFor;

std::string jq(const std::string& filter, const std::filesystem::path& file) {
    std::string out = testing::runCommand("jq -c '" + filter + "' '" + file.string() + "' 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// One run of the command in a folder of its own, output in a file.
class HangRun {
public:
    HangRun(const std::filesystem::path& root, const std::string& name, const std::string& environment,
            const std::string& arguments, const std::string& wrapper = {})
        : folder_(root / name), output_(root / (name + ".out")) {
        const std::string command = environment + " " + wrapper + " " + devtool() + " watchdog hang " + arguments +
                                    " --folder '" + folder_.string() + "' >'" + output_.string() + "' 2>&1";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~HangRun() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status; -1 when it ended otherwise.
    int wait() {
        if (!status_) {
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        return *status_;
    }
    std::string output() const { return readAll(output_); }
    // The process's id from its "started" line; 0 until then.
    pid_t pid() const {
        const std::string text = output();
        const auto at = text.find("{\"event\":\"started\"");
        if (at == std::string::npos) return 0;
        try {
            return parseJson(text.substr(at, text.find('\n', at) - at)).at("pid").get<pid_t>();
        } catch (const std::exception&) {
            return 0;
        }
    }
    std::string launchID() const {
        const std::string text = output();
        const auto at = text.find("\"launchID\":\"");
        return at == std::string::npos ? std::string() : text.substr(at + 12, 36);
    }
    std::filesystem::path hangFile() const { return folder_ / "hang.json"; }
    std::filesystem::path hostFile() const { return folder_ / "host.json"; }

private:
    std::filesystem::path folder_;
    std::filesystem::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool hasHangThread(pid_t pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (readAll(task.path() / "comm") == "morlane-hang\n") return true;
    }
    return false;
}

// The runs' folders.
class Scratch : public testing::ScratchFolder {
public:
    Scratch() : ScratchFolder("hang") {}
};

TEST(WatchdogHangCommandIntegration, EndsTheHungProcessOnlyWhenArmedPastItsLimitAndNeverUnderADebugger) {
    Scratch scratch;
    struct Row {
        const char* name;
        const char* arguments;
        const char* environment = "";
        const char* wrapper = "";
        bool ends = false;
    };
    const std::vector<Row> rows{
        // The rows that end block a second longer than the limit plus the probe's first interval
        // need, so that a slow start on a loaded machine still reaches the limit inside the block.
        {"curtain-6", "--curtain --block 6", "", "", true},
        {"recovery-5", "--recovery --block 5"},
        {"recovery-14", "--recovery --block 14", "", "", true},
        {"none-20", "--none --block 20"},
        {"debugger", "--curtain --block 6", "", "gdb -q -batch -ex run --args"},
        {"disabled", "--curtain --block 6", "MORLANE_DISABLE_HANG_WATCHDOG=1"},
    };
    std::vector<std::unique_ptr<HangRun>> runs;
    for (const auto& row : rows)
        runs.push_back(std::make_unique<HangRun>(scratch.root(), row.name, row.environment, row.arguments, row.wrapper));

    // While the main loops are blocked: the watchdog's thread runs under its name, unless turned off.
    for (std::size_t i : {std::size_t(0), std::size_t(5)}) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(waitFor([&] { return runs[i]->pid() != 0; }, 60s)) << runs[i]->output();
        EXPECT_EQ(waitFor([&] { return hasHangThread(runs[i]->pid()); }, i == 0 ? 20s : 1s), i == 0);
    }

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const int status = runs[i]->wait();
        const std::string output = runs[i]->output();
        if (rows[i].ends) {
            EXPECT_EQ(status, 3) << output;
            EXPECT_EQ(jq(".launchID", runs[i]->hangFile()), "\"" + runs[i]->launchID() + "\"") << output;
            const double limit = std::string(rows[i].arguments).find("curtain") != std::string::npos ? 4 : 12;
            EXPECT_EQ(jq(".stalledSeconds >= " + std::to_string(limit), runs[i]->hangFile()), "true");
            EXPECT_EQ(jq(".cleanExit", runs[i]->hostFile()), "false");
        } else {
            if (rows[i].wrapper[0] == '\0') {
                EXPECT_EQ(status, 0) << output;
            }
            EXPECT_EQ(count(output, "\"event\":\"answered\""), 1u) << output;
            EXPECT_FALSE(std::filesystem::exists(runs[i]->hangFile())) << output;
            EXPECT_EQ(jq("[.cleanExit, .curtainUp]", runs[i]->hostFile()), "[true,false]") << output;
        }
    }
}

// With the away cover up the handler locks the session before anything else; logind here never
// reports the lock, so the host is not ended and no note is left, and each attempt asks for the
// lock once.
TEST(WatchdogHangCommandIntegration, UnderTheAwayCoverAHangIsEndedOnlyOnceTheSessionIsLocked) {
    testing::PrivateSystemBus system;
    testing::PrivateSystemBus session;  // stands in for the session bus: no screen saver there
    testing::MockLogind logind{system, "c1"};
    ASSERT_TRUE(logind.running() && session.running());
    Scratch scratch;
    const std::string environment = "env -u MORLANE_LOCK_REFUSED XDG_SESSION_ID=c1 DBUS_SYSTEM_BUS_ADDRESS='" +
                                    system.address() + "' DBUS_SESSION_BUS_ADDRESS='" + session.address() + "'";
    HangRun run(scratch.root(), "covered", environment, "--curtain --away-cover --block 14");
    EXPECT_EQ(run.wait(), 0) << run.output();
    const std::string output = run.output();
    EXPECT_FALSE(std::filesystem::exists(run.hangFile())) << output;
    const std::size_t attempts = count(output, "Main thread stalled");
    const std::size_t locks =
        count(system.call("org.freedesktop.login1", logind.sessionPath(), "org.freedesktop.DBus.Mock.GetCalls")
                  .value_or(""),
              "'Lock'");
    EXPECT_GE(attempts, 2u) << output;
    EXPECT_EQ(locks, attempts) << output;
    EXPECT_EQ(jq("[.awayCoverUp, .cleanExit]", run.hostFile()), "[true,true]");
}

// `watchdog status` after each way a run can end, as the next launch would judge it.
TEST(WatchdogHangCommandIntegration, StatusTellsHowThePreviousRunEnded) {
    Scratch scratch;
    const auto status = [&](const std::string& name) {
        return testing::runCommand(devtool() + " watchdog status --folder '" + (scratch.root() / name).string() +
                                   "' | jq -c '[.assessment.recoveredFromUnexpectedExit, .assessment.previousExit, "
                                   ".summary]'");
    };
    HangRun hung(scratch.root(), "hung", "", "--curtain --block 6");
    HangRun killed(scratch.root(), "killed", "", "--none --block 30");
    HangRun clean(scratch.root(), "clean", "", "--none --block 0");
    // Its record is written before the block starts; on a busy machine that can come well after
    // the process itself.
    ASSERT_TRUE(waitFor([&] { return killed.pid() != 0 && std::filesystem::exists(killed.hostFile()); }, 60s))
        << killed.output();
    EXPECT_EQ(status("killed"), "[false,null,\"the previous run is still running\"]\n");
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(hung.wait(), 3);
    killed.wait();
    EXPECT_EQ(clean.wait(), 0);
    EXPECT_EQ(status("hung"), "[true,\"hang\",\"recovered from a hang\"]\n");
    EXPECT_EQ(status("killed"), "[true,\"crash\",\"recovered from a crash\"]\n");
    EXPECT_EQ(status("clean"), "[false,null,\"the previous run ended normally or in another boot\"]\n");
}

}  // namespace
}  // namespace morlane
