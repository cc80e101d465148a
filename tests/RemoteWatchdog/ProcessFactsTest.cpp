/*
 * Checks what the process helpers report about live, ended and traced pids, and when killIfRunning
 * sends its signal. Real children run a private copy of sleep from a temporary folder, so the path
 * to match belongs to that test's child alone. The traced case forks directly, because the child
 * itself has to ask for tracing.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RemoteWatchdog/Helper/ProcessControl.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"
#include "WatchdogTestSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane::watchdog;
namespace fs = std::filesystem;

using namespace morlane::watchdog::testing;

// A child running its own copy of sleep, once its exec has landed.
struct Sleeper : Child {
    explicit Sleeper(const fs::path& program) : Child({program.string(), "600"}) {
        EXPECT_TRUE(waitFor([&] { return process::executablePath(pid()) == program.string(); }));
    }
};

TEST(ProcessFacts, ExecutableOfAProcessWhoseFileWasReplaced) {
    TempFolder tmp;
    const fs::path program = tmp.path() / "bin" / "morlane";
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program);
    Sleeper child(program);
    ASSERT_EQ(process::executablePath(child.pid()), program.string());

    // An update moves a new file over the running one.
    fs::copy_file("/bin/sleep", tmp.path() / "new");
    fs::rename(tmp.path() / "new", program);
    // The child still runs the old file, whose directory entry the rename replaced. Linux then
    // appends " (deleted)" to the /proc exe link, and the reported path has to come without that
    // mark.
    EXPECT_EQ(process::executablePath(child.pid()), program.string());
    EXPECT_FALSE(process::isTraced(child.pid()));

    // Another program's path: no signal.
    EXPECT_FALSE(killIfRunning(child.pid(), "/bin/sleep"));
    EXPECT_TRUE(child.running());
    // Its own path, spelt loosely: killed.
    ASSERT_TRUE(killIfRunning(child.pid(), (tmp.path() / "bin" / "." / "morlane").string()));
    EXPECT_EQ(WTERMSIG(child.reap()), SIGKILL);
}

TEST(ProcessFacts, AbsentFacts) {
    TempFolder tmp;
    fs::copy_file("/bin/sleep", tmp.path() / "s");
    Sleeper child(tmp.path() / "s");
    const pid_t ended = child.pid();
    ::kill(ended, SIGKILL);
    // Reaping frees the pid; a killed but unreaped child would linger as a zombie that still holds
    // it.
    child.reap();
    // To kill(2), 0 means the caller's process group and -1 every process it may signal, so
    // neither may reach it as a target.
    for (pid_t pid : {0, -1, ended}) {
        EXPECT_EQ(process::executablePath(pid), std::nullopt) << pid;
        EXPECT_FALSE(process::isTraced(pid)) << pid;
        EXPECT_FALSE(killIfRunning(pid, (tmp.path() / "s").string())) << pid;
    }
    EXPECT_EQ(process::bootSession(tmp.path() / "missing"), "unknown");
    std::ofstream(tmp.path() / "id") << "";
    EXPECT_EQ(process::bootSession(tmp.path() / "id"), "unknown");
    std::string expected;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), expected);
    EXPECT_EQ(process::bootSession(), expected);
    // The boot id is a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(expected.size(), 36u);
}

TEST(ProcessFacts, TracedProcess) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    // Seeing the stop guarantees that PTRACE_TRACEME has run before isTraced looks.
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);  // stopped under our trace
    EXPECT_TRUE(process::isTraced(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

}  // namespace
