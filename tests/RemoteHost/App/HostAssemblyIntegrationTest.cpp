// The application's composition on a private X server, its folders and settings the test's own.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "Foundation/Defaults.hpp"
#include "Platform/Input/OwnPostLedger.hpp"
#include "RemoteHost/App/HostAssembly.hpp"
#include "RemoteHost/Input/X11InputSession.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// The input the phone posts must never look like a person at the computer: every watch of local
// input the application builds (away mode's and the curtain's keys) claims the posts of the one
// ledger the phone's input records into, and none watches another.
TEST(HostAssembly, ThePhonesInputAndEveryWatchOfLocalInputShareOneLedger) {
    MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs the session bus and keyring (scripts/with-services)");
    testing::PrivateXServer x{1024, 768};
    MORLANE_REQUIRE_SERVICE(display, x.running(), "needs Xvfb");
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Everything the application keeps stays in the test's folder.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        ASSERT_EQ(::setenv(name, folder.filePath(name).toLocal8Bit().constData(), 1), 0);
    }
    const QString runtime = folder.filePath("run");
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1), 0);
    ASSERT_EQ(::setenv("DISPLAY", x.display().c_str(), 1), 0);
    static int argc = 1;
    static char name[] = "assembly";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);

    MemoryDefaults defaults;
    HostAssembly::Options options;
    options.display = x.display();
    options.defaults = &defaults;
    options.serviceAddress = "wss://127.0.0.1:9/signal";
    const std::size_t processWatchers = OwnPostLedger::process()->watchers();
    auto assembly = std::make_unique<HostAssembly>(options);
    const std::shared_ptr<OwnPostLedger> ledger = assembly->ownPosts();
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->watchers(), 2u) << "away mode's input watch and the curtain's key watch read the host's ledger";
    EXPECT_EQ(OwnPostLedger::process()->watchers(), processWatchers) << "no watch reads the process's default ledger";

    // The phone's input, opened as a session opens it, records its posts there.
    std::string error;
    auto input = assembly->model().services().session.openInput(error);
    ASSERT_TRUE(input) << error;
    auto* session = dynamic_cast<X11InputSession*>(input.get());
    ASSERT_NE(session, nullptr);
    RemoteAction move;
    move.action = "moveTo";
    move.x = 40;
    move.y = 30;
    move.epoch = 1;
    std::optional<HostInputExecutor::Receipt> receipt;
    ASSERT_TRUE(session->submit(move, 1, [&](HostInputExecutor::Receipt r) { receipt = r; }));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!receipt && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(receipt) << "no receipt for the phone's move";
    EXPECT_TRUE(receipt->outcome.accepted);
    EXPECT_GE(ledger->size(), 1u) << "the phone's move is in the ledger the watches read";
    input.reset();
    assembly.reset();
}

}  // namespace
}  // namespace morlane
