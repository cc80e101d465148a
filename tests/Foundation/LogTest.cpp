/*
 * Checks how log messages are formatted, what reaches the installed sink, and that logging during
 * process exit is harmless. The formatter is called directly first; the later tests send records
 * through a Log object or straight into a sink and compare the result. The sink is shared by the
 * whole process, so a test that installs one either puts nullptr back or does it in a forked
 * child.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Foundation/Log.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(Log, FormatsPlaceholdersInOrderAndRedactsPrivateArguments) {
    struct Case {
        std::string_view format;
        std::initializer_list<LogArg> args;
        std::string expected;
    };
    const std::string secret = "s3cr3t-token";
    // A {} with no argument left stays in the text, a surplus argument is dropped, and braces that
    // are not an adjacent pair, as in {"a":1}, are copied unchanged. A private argument still uses
    // up its placeholder.
    const Case cases[] = {
        {"plain text", {}, "plain text"},
        {"room {} from {}", {pub("R1"), priv("10.0.0.7")}, "room R1 from <private>"},
        {"{}{}", {priv(secret), pub("x")}, "<private>x"},
        {"json {\"a\":1} and {}", {pub("v")}, "json {\"a\":1} and v"},
        {"missing {} and {}", {pub("one")}, "missing one and {}"},
        {"extra {}", {pub("a"), pub("b")}, "extra a"},
        {"braces in args {}", {pub("{}")}, "braces in args {}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogMessage(c.format, c.args), c.expected) << c.format;
    }
}

TEST(Log, PrivateValuesNeverReachTheSink) {
    auto sink = std::make_shared<CapturingLogSink>();
    Log::setSink(sink);
    Log log("pairing");
    log.info("paired {} with key {}", {pub("phone-1"), priv("KEYMATERIAL")});
    log.fault("fault {}", {priv("KEYMATERIAL")});
    // Reset before the ASSERT below: a failed ASSERT returns from the test at once and would leave
    // the capture installed for later tests.
    Log::setSink(nullptr);
    log.info("after {}", {pub("reset")});  // goes to stderr, not to the capture

    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, LogLevel::info);
    EXPECT_EQ(records[0].subsystem, "com.tavrel.Quillbox");
    EXPECT_EQ(records[0].category, "pairing");
    EXPECT_EQ(records[0].message, "paired phone-1 with key <private>");
    EXPECT_EQ(records[1].level, LogLevel::fault);
    EXPECT_FALSE(sink->contains("KEYMATERIAL"));
    EXPECT_TRUE(sink->contains("phone-1"));
    sink->clear();
    EXPECT_TRUE(sink->records().empty());
}

TEST(Log, StderrSinkWritesOneLinePerRecord) {
    testing::internal::CaptureStderr();
    StderrLogSink().write({LogLevel::notice, "sub", "cat", "hello"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "notice sub[cat] hello\n");
}

// A thread that keeps logging while the process exits (a work queue finishing a job after main
// returned) must not crash the exit: the sink outlives the static destructors.
TEST(Log, LoggingWhileTheProcessExitsDoesNotCrashIt) {
    struct Quiet final : morlane::LogSink {
        void write(const morlane::LogRecord&) override {}
    };
    for (int run = 0; run < 10; ++run) {
        // std::exit ends the whole process, so each run gets its own child and the parent judges
        // it by its wait status.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            morlane::Log::setSink(std::make_shared<Quiet>());
            std::thread([] {
                const morlane::Log log("exit");
                for (;;) log.info("still here {}", {morlane::pub("x")});
            }).detach();
            // Gives the detached thread time to be inside its logging loop when exit starts
            // running the static destructors.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << run << ": " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit status");
    }
}

}  // namespace
