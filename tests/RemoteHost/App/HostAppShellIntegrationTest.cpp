// One instance per user and the quit signals, on real files, sockets and signals.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "RemoteHost/App/HostQuitSignals.hpp"
#include "RemoteHost/App/HostSingleInstance.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;

// QCoreApplication refers to argc and argv for as long as it lives, so they are static as well.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "app-shell";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// done is asked once more after the deadline, so a result from the last slice still counts. It is
// called many times and should only look at state, not change it.
bool spin(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(HostSingleInstance, TheSecondLaunchFindsTheFirstAndAsksItToComeForward) {
    application();
    QTemporaryDir temporary;
    const fs::path base = temporary.path().toStdString();
    const fs::path folder = base / "run";
    auto first = HostSingleInstance::claim(folder);
    ASSERT_EQ(first.outcome, HostSingleInstance::Outcome::first) << first.error;
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // Both claims come from one process, so the lock has to hold against its own process too;
    // fcntl record locks would not.
    EXPECT_EQ(HostSingleInstance::claim(folder).outcome, HostSingleInstance::Outcome::another);

    std::vector<std::string> reopened;
    ASSERT_TRUE(first.instance->listen([&](const std::string& id) { reopened.push_back(id); }));
    // The sender blocks; the listener answers on this thread's loop, so it runs beside it.
    for (const std::string id : {"morlane-42_TIME123", "", "bad id\twith spaces"}) {
        ASSERT_TRUE(HostSingleInstance::sendReopen(folder, id));
    }
    ASSERT_TRUE(spin([&] { return reopened.size() == 3; }));
    EXPECT_EQ(reopened[0], "morlane-42_TIME123");
    EXPECT_EQ(reopened[1], "");
    // The bad id is replaced by an empty one, but the request itself is kept: the list still
    // reaches three entries.
    EXPECT_EQ(reopened[2], "") << "an id with control characters is not passed on";

    // The lock goes with the instance; the next launch is the first again.
    first.instance.reset();
    EXPECT_EQ(HostSingleInstance::claim(folder).outcome, HostSingleInstance::Outcome::first);
}

TEST(HostSingleInstance, NoListenerMeansNoReopenAndAFolderOthersMayEnterIsRefused) {
    QTemporaryDir temporary;
    const fs::path base = temporary.path().toStdString();
    const fs::path folder = base / "run";
    auto claim = HostSingleInstance::claim(folder);
    ASSERT_EQ(claim.outcome, HostSingleInstance::Outcome::first);
    const auto started = std::chrono::steady_clock::now();
    // The first instance holds the lock but has not called listen. The sender has to use up its
    // 200 ms before it reports failure, which the next check measures.
    EXPECT_FALSE(HostSingleInstance::sendReopen(folder, "", 200));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

    const fs::path open = base / "open";
    fs::create_directories(open);
    fs::create_directory_symlink(open, base / "link");
    // The claim goes through a symbolic link and is refused with a reason, although the directory
    // behind it exists.
    const auto refused = HostSingleInstance::claim(base / "link");
    EXPECT_EQ(refused.outcome, HostSingleInstance::Outcome::failed);
    EXPECT_FALSE(refused.error.empty());
}

// The signal masks a process reports: "SigBlk" and "SigCgt" of /proc/PID/status, as hex.
std::string statusField(const std::string& status, const std::string& field) {
    // In "SigBlk:\t0000", the value starts 6 + 2 characters after the match, past the colon and
    // the tab. If no newline follows, find gives npos and substr stops at the end of the text.
    const auto at = status.find(field + ":\t");
    if (at == std::string::npos) return "missing";
    const auto start = at + field.size() + 2;
    return status.substr(start, status.find('\n', start) - start);
}

// /proc/self is the process that opens it, here cat, so the text describes a child that has been
// through fork and exec. If popen fails the text is empty, and statusField then gives "missing".
std::string childStatus() {
    std::string out;
    if (FILE* pipe = ::popen("cat /proc/self/status", "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

TEST(HostQuitSignals, TermAndIntArriveOnTheMainLoopAndChildrenKeepAnOrdinaryMask) {
    application();
    // Has to come before the raise below, since SIGTERM at its default action would end the test
    // process.
    catchQuitSignals();
    std::vector<int> received;
    HostQuitSignals watcher([&](int signal) { received.push_back(signal); });
    ASSERT_TRUE(watcher.listening());
    ASSERT_EQ(::raise(SIGTERM), 0);
    // Each arrival is awaited before the next signal is sent; that fixes the order which the
    // comparison of the whole list relies on.
    ASSERT_TRUE(spin([&] { return received.size() == 1; })) << "waited for SIGTERM on the main loop";
    std::thread([] { ::kill(::getpid(), SIGINT); }).join();  // taken by any thread
    ASSERT_TRUE(spin([&] { return received.size() == 2; })) << "waited for SIGINT on the main loop";
    requestQuitFromAnyThread(77);
    ASSERT_TRUE(spin([&] { return received.size() == 3; })) << "waited for the request from another thread";
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, 77}));

    // Children started from the main thread and from another thread: nothing blocked, and the
    // quit signals at their default action (bit 15 is SIGTERM, bit 2 SIGINT).
    std::string fromWorker;
    // The join makes fromWorker complete before it is read. exec sets caught signals back to their
    // default but keeps the blocked mask, so a signal blocked in the starting thread would stay
    // blocked in the child.
    std::thread([&] { fromWorker = childStatus(); }).join();
    for (const auto& status : {childStatus(), fromWorker}) {
        EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000");
        const auto caught = std::stoull(statusField(status, "SigCgt"), nullptr, 16);
        // Signal n is the bit 1 << (n - 1): SIGTERM, 15, gives 0x4000 and SIGINT, 2, gives 0x2, so
        // the value is tested against 0x4002.
        EXPECT_EQ(caught & ((1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1))), 0ULL) << status;
    }
}

}  // namespace
}  // namespace morlane
