// The received-file notification against a notification server and a file manager that the
// test puts on a session bus of its own.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QUrl>
#include <QFileDialog>
#include <QPushButton>
#include <QStringList>
#include <QVariantMap>

#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/ManualExecutor.hpp"
#include "HostTransferTestSupport.hpp"
#include "PrivateDesktopSupport.hpp"
#include "RemoteHost/Transfer/HostFileTransferService.hpp"
#include "RemoteHost/Transfer/HostTransferNotifier.hpp"
#include "RemoteHost/Transfer/QtFilePicker.hpp"
#include "RemoteHost/Transfer/QtLinkOfferPanel.hpp"
#include "Support/TransferPairSupport.hpp"
#include "Support/TestServices.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::TemporaryFolder;

// Answers Notify with increasing numbers and records every call; stands in for the desktop's
// notification server and for its file manager.
class FakeDesktopServer final : public QDBusVirtualObject {
public:
    struct Notification {
        QString summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    std::vector<Notification> notifications;
    std::vector<QStringList> shown;  // ShowItems calls

    // Goes by the member name alone, ignoring path and interface, so one object can be registered
    // at both paths. Returning false leaves other calls to Qt's own handling.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QLatin1String("Notify")) {
            const auto args = message.arguments();
            // Positions follow the Notify signature: summary is argument 3, body 4, actions 5 and
            // hints 6. value() gives an empty variant for a missing argument instead of reading
            // out of range. Hints arrive as a packed D-Bus map, which is why they need qdbus_cast.
            notifications.push_back({args.value(3).toString(), args.value(4).toString(), args.value(5).toStringList(),
                                     qdbus_cast<QVariantMap>(args.value(6))});
            // The size after the push serves as the id, so ids start at 1 and click(2, ...) means
            // notifications[1].
            connection.send(message.createReply(QVariant::fromValue(uint(notifications.size()))));
            return true;
        }
        if (message.member() == QLatin1String("ShowItems")) {
            shown.push_back(message.arguments().value(0).toStringList());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
};

// Sets up a session bus, a QApplication and a fake desktop on a connection of its own. Notifier
// and fake share this thread, so D-Bus traffic moves only while events are processed: a test acts,
// then waits with spin().
class NotifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Comes before anything uses Qt's session connection. That connection is made once per
        // process, and its address cannot be changed afterwards.
        if (!sessionBus) sessionBus = std::make_unique<testing::PrivateSessionBus>();
        // QApplication keeps references to argc and argv, so they have to live as long as it does.
        static int argc = 1;
        static char name[] = "notifier";
        static char* argv[] = {name, nullptr};
        // Lets the windows open without a display, unless the caller has chosen a platform. It
        // must be set before the application is constructed, which is when Qt reads it.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static QApplication app(argc, argv);
    }
    // Windows the tests closed are deleted later; that happens here, before the application goes
    // at exit (a window outliving it crashes in Qt's teardown).
    static void TearDownTestSuite() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(bus, sessionBus->running() && QDBusConnection::sessionBus().isConnected(),
                                "no session bus could be started");
        server = std::make_unique<FakeDesktopServer>();
        // A second, named connection makes the fake a separate peer on the bus, with its own
        // unique name, instead of sharing the notifier's connection.
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-desktop"));
        ASSERT_TRUE(bus->registerVirtualObject("/org/freedesktop/Notifications", server.get()));
        ASSERT_TRUE(bus->registerVirtualObject("/org/freedesktop/FileManager1", server.get()));
        // The names are claimed after the objects are in place, so a call that reaches a name
        // finds its object.
        ASSERT_TRUE(bus->registerService("org.freedesktop.Notifications"));
        ASSERT_TRUE(bus->registerService("org.freedesktop.FileManager1"));
    }
    void TearDown() override {
        // Null when SetUp ended early, since TearDown still runs then, or when a test has already
        // taken the fake down itself.
        if (!bus) return;
        bus->unregisterService("org.freedesktop.Notifications");
        bus->unregisterService("org.freedesktop.FileManager1");
        bus->unregisterObject("/org/freedesktop/Notifications");
        bus->unregisterObject("/org/freedesktop/FileManager1");
        // Connections are kept by name, and connecting again under a name still in use would
        // return the old one to the next test.
        QDBusConnection::disconnectFromBus("fake-desktop");
    }
    // Runs the event loop until `done` or the time is up.
    static bool spin(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // A steady clock keeps the limit right even if the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Asks once more, so a condition met by the last batch of events still counts. done can be
        // called many times and must tolerate that.
        return done();
    }
    void click(uint id, const char* key) {
        auto signal = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                 "ActionInvoked");
        // The signal carries a uint32 and a string, so the argument types matter: another integer
        // type would change its signature and the listener would not match it. "default" is the
        // key for a click on the notification itself.
        signal << id << QString(key);
        bus->send(signal);
    }

    // Lives until the program ends (Qt keeps its session connection that long).
    static inline std::unique_ptr<testing::PrivateSessionBus> sessionBus;
    // Declared before bus, so it is destroyed after the connection it is registered on.
    std::unique_ptr<FakeDesktopServer> server;
    std::unique_ptr<QDBusConnection> bus;
};

TEST_F(NotifierTest, EachReceivedFileIsAnnouncedAndAClickRevealsIt) {
    TemporaryFolder folder;
    const auto first = folder.path() / "photo.jpg";
    const auto second = folder.path() / "notes.txt";
    // The files have to exist, because a click on the notification of a missing file reveals
    // nothing, as the end of this test shows.
    std::ofstream(first) << "x";
    std::ofstream(second) << "y";
    HostTransferNotifier notifier;
    notifier.announceReceived(first);
    notifier.announceReceived(second);
    ASSERT_TRUE(spin([&] { return server->notifications.size() == 2; }));
    EXPECT_EQ(server->notifications[0].summary, "Received from your iPhone");
    EXPECT_EQ(server->notifications[0].body, QString::fromUtf8("photo.jpg is in Downloads \u203a Morlane."));
    EXPECT_TRUE(server->notifications[0].actions.contains("reveal"));
    EXPECT_TRUE(server->notifications[0].actions.contains("default"));
    EXPECT_EQ(server->notifications[1].body, QString::fromUtf8("notes.txt is in Downloads \u203a Morlane."));

    click(2, "reveal");
    ASSERT_TRUE(spin([&] { return !server->shown.empty(); }));
    EXPECT_EQ(server->shown[0], QStringList{QUrl::fromLocalFile(QString::fromStdString(second.string())).toString()});

    // A file that is gone, or a notification that is not ours, does nothing: the click after
    // them reveals its file, and nothing came before it.
    std::filesystem::remove(first);
    // Id 1 belongs to the photo just removed, and 77 was never given out. The last click is valid
    // and marks the point by which any wrong reaction would have arrived.
    click(1, "default");
    click(77, "default");
    click(2, "default");
    // Waits for at least two, so that a surplus call ends the wait as well and is then reported by
    // the exact count below.
    ASSERT_TRUE(spin([&] { return server->shown.size() >= 2; }));
    EXPECT_EQ(server->shown.size(), 2u);
    EXPECT_EQ(server->shown[1], server->shown[0]);
}

// python3-dbusmock's notification server in place of the fake one, with the capabilities given.
class MockNotificationServer {
public:
    explicit MockNotificationServer(const std::optional<std::string>& capabilities) {
        std::vector<std::string> words{"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon"};
        // Without capabilities the template's defaults apply; "body actions" yields
        // {"capabilities": "body actions"}. The text is inserted unescaped, so it must not contain
        // quotes or backslashes.
        if (capabilities) words.insert(words.end(), {"-p", R"({"capabilities": ")" + *capabilities + R"("})"});
        std::vector<char*> argv;
        // argv points into the strings of words, so words must be complete before this loop and
        // stay unchanged until the spawn.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Keeps the mock's output out of the test's own.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number instead of setting -1, and the pid is not to be
        // relied on after a failure. Passing environ lets --session find the bus this process
        // uses.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~MockNotificationServer() {
        // The guard matters: kill() with 0 signals the whole process group, and with -1 every
        // process it may reach. Waiting for the child afterwards avoids a zombie and lets the next
        // mock take over the bus name.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The arguments of every Notify call so far, from the mock's own record; none while it is
    // not on the bus yet.
    std::optional<std::vector<QVariantList>> notifyCalls() const {
        auto ask = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.DBus.Mock", "GetMethodCalls");
        ask << QString("Notify");
        // Blocking is fine here, since the mock is another process and can answer while this
        // thread waits, for up to 2 s.
        const QDBusMessage reply = QDBusConnection::sessionBus().call(ask, QDBus::Block, 2000);
        // Keeps "not answering yet" (nullopt) apart from "running, but no calls so far" (an empty
        // list). The first wait in the test below depends on this.
        if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
        std::vector<QVariantList> calls;
        // The reply is an array of structures, each a timestamp followed by an array of variants.
        // It is unpacked by hand, and every begin needs its matching end before the next element
        // can be read.
        const auto list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            qulonglong time = 0;
            QVariantList arguments;
            list.beginStructure();
            // The time is not used, but has to be read to move on to the arguments.
            list >> time;
            list.beginArray();
            while (!list.atEnd()) {
                QDBusVariant v;
                list >> v;
                // Unwraps the D-Bus variant, so that callers can use value(3).toString() directly.
                arguments << v.variant();
            }
            list.endArray();
            list.endStructure();
            calls.push_back(arguments);
        }
        list.endArray();
        return calls;
    }

private:
    pid_t pid_ = -1;
};

TEST_F(NotifierTest, AFileNameReachesTheServerAsTextNotMarkup) {
    // Also skips when python3 itself is missing, because the shell then returns a non-zero code.
    if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-dbusmock is not installed";
    TearDown();  // the mock takes the notification server's name instead
    // With bus empty, the automatic TearDown at the end returns at once instead of unregistering
    // everything again.
    bus.reset();
    struct Case {
        const char* name;
        std::optional<std::string> capabilities;
        std::string body;
    };
    // The template's default server understands markup, so in the name "<" has to become "&lt;",
    // ">" "&gt;" and "&" "&amp;". The list "body actions" lacks markup support, and such a server
    // would show those escapes literally, so the name goes out unchanged.
    const Case cases[] = {
        {"a server that reads markup", std::nullopt, "&lt;b&gt;x&lt;b&gt; &amp; y.txt is in Downloads \u203a Morlane."},
        {"a server that shows the body as it is", "body actions", "<b>x<b> & y.txt is in Downloads \u203a Morlane."},
    };
    TemporaryFolder folder;
    const auto file = folder.path() / "<b>x<b> & y.txt";  // a file name holds no "/"
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockNotificationServer mock(c.capabilities);
        // The limit is generous because a Python interpreter has to start first. The notifier is
        // created only once the mock answers, and anew for each case, so nothing learnt from the
        // previous server carries over.
        ASSERT_TRUE(spin([&] { return mock.notifyCalls().has_value(); }, std::chrono::seconds(20)));
        HostTransferNotifier notifier;
        notifier.announceReceived(file);
        std::vector<QVariantList> calls;
        ASSERT_TRUE(spin([&] {
            // A failed query counts as no calls yet, and spin() simply asks again.
            calls = mock.notifyCalls().value_or(std::vector<QVariantList>{});
            return !calls.empty();
        }));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].value(3).toString().toStdString(), "Received from your iPhone");
        EXPECT_EQ(calls[0].value(4).toString().toStdString(), c.body);
    }
}

TEST_F(NotifierTest, OnlyStoredIncomingFilesAreAnnounced) {
    ManualExecutor main;
    TemporaryFolder downloads;
    HostFileTransferService::Parts parts;
    parts.destination = [&] { return std::optional(downloads.path()); };
    parts.notifier = std::make_shared<HostTransferNotifier>();
    parts.io = FileTransferIO::make(main);
    parts.makePicker = [] { return nullptr; };
    auto service = HostFileTransferService::make(main, main, parts);
    auto& engine = service->engine();
    // make() has installed this handler. Calling it directly tests the choice of what to announce
    // without running a transfer.
    ASSERT_TRUE(engine.onFinish);
    // The first finish fails on direction and the second on status; only the third is both
    // incoming and stored. got.txt is never created, so announcing does not depend on the file
    // being there.
    engine.onFinish({"a", FileTransferDirection::outgoing, "sent.txt", FileTransferStatus::stored, "/tmp/sent.txt", {}});
    engine.onFinish({"b", FileTransferDirection::incoming, "bad.txt", FileTransferStatus::invalid, std::nullopt, {}});
    engine.onFinish({"c", FileTransferDirection::incoming, "got.txt", FileTransferStatus::stored, downloads.path() / "got.txt", {}});
    // The notifications go out in order on one connection: one for the first two would arrive
    // before the stored file's.
    ASSERT_TRUE(spin([&] { return !server->notifications.empty(); }));
    ASSERT_EQ(server->notifications.size(), 1u);
    EXPECT_TRUE(server->notifications[0].body.startsWith("got.txt"));
}

TEST_F(NotifierTest, TheLinkWindowShowsTheHostAndItsButtonsAct) {
    QtLinkOfferPanel panel;
    int opens = 0, copies = 0, dismissals = 0;
    // The callbacks are given in the order open, copy, dismiss. They hold references to the
    // counters above.
    panel.show("https://example.org/a?b", {[&] { ++opens; }, [&] { ++copies; }, [&] { ++dismissals; }});
    QWidget* window = nullptr;
    // The panel's window is looked up by title among the top-level widgets. The visibility test
    // passes over closed windows that are still waiting for deletion.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == "Link from your iPhone" && w->isVisible()) window = w;
    ASSERT_NE(window, nullptr);
    // These object names are the lookup keys: renaming a button in the panel makes findChild
    // return null here.
    auto* open = window->findChild<QPushButton*>("morlane.link.open");
    auto* copy = window->findChild<QPushButton*>("morlane.link.copy");
    auto* dismiss = window->findChild<QPushButton*>("morlane.link.dismiss");
    ASSERT_TRUE(open && copy && dismiss);
    EXPECT_TRUE(open->isDefault());
    // All three are pressed on one window and all three count, so one click does not disarm the
    // other buttons. Making an offer usable once is left to the code behind the callbacks.
    open->click();
    copy->click();
    dismiss->click();
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(dismissals, 1);
    panel.close();
    // The pointer is still good here because closed windows are deleted later, by an event, and no
    // events have been processed since close().
    EXPECT_FALSE(window->isVisible());
}

TEST_F(NotifierTest, ThePickerIsANonModalDialogThatAnswersOnceOrNotAtAll) {
    TemporaryFolder folder;
    const auto file = folder.path() / "report.pdf";
    std::ofstream(file) << "pdf";
    // Returns null when no file dialog is visible, which the cancel part below uses to show that
    // the dialog has gone.
    const auto shownDialog = [] {
        QFileDialog* found = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) found = d;
        return found;
    };
    std::vector<std::optional<std::filesystem::path>> answers;
    {
        QtFilePicker picker;
        picker.present([&](std::optional<std::filesystem::path> p) { answers.push_back(p); });
        QFileDialog* dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Send to your iPhone");
        EXPECT_FALSE(dialog->isModal());
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        dialog->setDirectory(QString::fromStdString(folder.path().string()));
        dialog->selectFile(QString::fromStdString(file.string()));
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
        // The result is not checked here. The count after the block covers a missing answer, and
        // also a second one given while the picker is destroyed.
        spin([&] { return !answers.empty(); }, std::chrono::milliseconds(2000));
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], file);
    {
        QtFilePicker picker;
        picker.present([&](std::optional<std::filesystem::path> p) { answers.push_back(p); });
        ASSERT_NE(shownDialog(), nullptr);
        // The dialog is up but nothing has been chosen, so the callback must stay silent and
        // answers must keep its one entry from the first picker.
        picker.cancel();
        // An event queued after the cancel runs after whatever the cancel queued.
        bool later = false;
        QMetaObject::invokeMethod(qApp, [&later] { later = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(spin([&] { return later; }));
        EXPECT_EQ(shownDialog(), nullptr);
    }
    EXPECT_EQ(answers.size(), 1u) << "a cancelled picker answers nothing";
}

TEST_F(NotifierTest, FreeSpaceBelowTheOfferPlusFiftyMiBIsDiskFull) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TemporaryFolder mountPoint;
    ASSERT_EQ(::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=64m"), 0);
    // Declared after mountPoint, so it unmounts before the folder is removed, also when an ASSERT
    // leaves the test early. MNT_DETACH succeeds even if something in the mount is still open.
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path()};
    // With a margin of 50 MiB, room is 67108864 - 52428800 = 14680064 bytes, or 14 MiB. An offer
    // of exactly that size still fits; 4096 bytes more must be refused.
    const std::int64_t room = (64 << 20) - HostFileTransferService::freeSpaceMargin;
    const std::pair<std::int64_t, bool> cases[] = {{1000, true}, {room, true}, {room + 4096, false}};
    for (const auto& [bytes, admitted] : cases) {
        SCOPED_TRACE(bytes);
        // Calls the admission step directly, so no service, engine or executor is needed.
        const auto result = HostFileTransferService::prepareSink(
            {"0123456789abcdef0123456789abcdef", "f.bin", bytes, std::nullopt}, mountPoint.path() / "Morlane");
        if (admitted) {
            ASSERT_TRUE(std::holds_alternative<std::shared_ptr<FileByteSink>>(result));
            // Removes the partial file, so the next case finds the same free space.
            std::get<std::shared_ptr<FileByteSink>>(result)->discard();
        } else {
            ASSERT_TRUE(std::holds_alternative<FileTransferStatus>(result));
            EXPECT_EQ(std::get<FileTransferStatus>(result), FileTransferStatus::diskFull);
        }
    }
}

}  // namespace
}  // namespace morlane
