#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Session/Relaunch.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The relaunched program is a shell that writes whether the waited-for process was gone, whether
// it leads a session of its own, and then each argument it was given on a line of its own.
TEST(Relaunch, ArgumentsPassThroughUnchangedAfterTheProcessEnds) {
    char pattern[] = "/tmp/morlane-relaunch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const fs::path output = folder / "out";
    const fs::path marker = folder / "ran";

    int gate[2];  // inherited on purpose: the helper must not keep it open
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t waited = ::fork();
    if (waited == 0) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);
        ::_exit(0);
    }
    ::close(gate[0]);

    const std::vector<std::string> arguments{
        "a b", "it's", "\"quoted\"", "$(touch " + marker.string() + ")", "`touch " + marker.string() + "`",
        "*", "", "-n", "back\\slash", "line\nbreak", "; touch " + marker.string()};
    const std::string target =
        "{ if kill -0 \"$1\" 2>/dev/null; then echo alive; else echo gone; fi; shift; "
        "read -r _ _ _ _ _ sid _ < /proc/$$/stat; if [ \"$sid\" = \"$$\" ]; then echo leader; else echo member; fi; "
        "for a in \"$@\"; do printf '%s|\\n' \"$a\"; done; } > \"$0.part\"; mv \"$0.part\" \"$0\"";
    std::vector<std::string> all{"-c", target, output.string(), std::to_string(waited)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(relaunchAfterExit(waited, "/bin/sh", all));

    ::close(gate[1]);  // the waited-for process ends now, unless the helper kept the pipe open
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool ended = false;
    while (!(ended = ::waitpid(waited, nullptr, WNOHANG) == waited) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
        ::kill(waited, SIGKILL);
        ::waitpid(waited, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the helper held a descriptor of ours";

    while (!fs::exists(output) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(output));
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    std::string expected = "gone\nleader\n";
    for (const auto& a : arguments) expected += a + "|\n";
    EXPECT_EQ(text.str(), expected);
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace morlane
