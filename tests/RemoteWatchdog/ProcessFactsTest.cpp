#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "RemoteWatchdog/Helper/ProcessControl.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

using namespace morlane::watchdog;
namespace fs = std::filesystem;

extern char** environ;

namespace {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "watchdog-facts-XXXXXX").string();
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

// A child running its own copy of sleep, ended and reaped on destruction.
class Sleeper {
public:
    explicit Sleeper(const fs::path& program) : program_(program) {
        const std::string p = program.string();
        char* argv[] = {const_cast<char*>(p.c_str()), const_cast<char*>("600"), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, p.c_str(), nullptr, nullptr, argv, environ), 0);
        // Wait for the exec to land (generous deadline, real condition).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (process::executablePath(pid_) != p && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Sleeper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Reaps the child; the signal that ended it, or 0.
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    bool running() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

private:
    fs::path program_;
    pid_t pid_ = 0;
};

}  // namespace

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
    EXPECT_EQ(process::executablePath(child.pid()), program.string());
    EXPECT_FALSE(process::isTraced(child.pid()));

    // Another program's path: no signal.
    EXPECT_FALSE(killIfRunning(child.pid(), "/bin/sleep"));
    EXPECT_TRUE(child.running());
    // Its own path, spelt loosely: killed.
    ASSERT_TRUE(killIfRunning(child.pid(), (tmp.path() / "bin" / "." / "morlane").string()));
    EXPECT_EQ(child.reap(), SIGKILL);
}

TEST(ProcessFacts, AbsentFacts) {
    TempFolder tmp;
    fs::copy_file("/bin/sleep", tmp.path() / "s");
    Sleeper child(tmp.path() / "s");
    const pid_t ended = child.pid();
    ::kill(ended, SIGKILL);
    child.reap();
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
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);  // stopped under our trace
    EXPECT_TRUE(process::isTraced(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}
