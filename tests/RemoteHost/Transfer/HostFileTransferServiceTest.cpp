/*
 * Drives the host side of file and link transfer in one thread, against a real phone-side engine
 * and recording fakes for the picker, link panel, clipboard and file channels. Control frames
 * enter through the service's receive(); its answers are recorded in toPhone and posted on to the
 * phone engine, while file bytes cross between the two IO objects over the fake links. Work waits
 * on manual executors, so a test acts, calls run(), and then looks at what was recorded. Tests
 * that need a state halfway through drain single executors by hand. User choices are played by
 * calling the callbacks the fakes have kept.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Foundation/Log.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "HostTransferTestSupport.hpp"
#include "RemoteHost/Transfer/HostFileTransferService.hpp"
#include "RemoteShared/Transfer/FolderFileSink.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace morlane::testing;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// The default id makes successive frames speak of one transfer, which is how a later "cancel"
// finds its "request". A test that needs a second transfer has to pass another id.
FileFrame makeFrame(const std::string& op, const std::string& transfer = kID) {
    FileFrame f;
    f.op = op;
    f.transfer = transfer;
    return f;
}

FileFrame link(const std::string& url) {
    FileFrame f = makeFrame("link");
    f.url = url;
    return f;
}

// Flattens a frame for comparison: op "result", status "disabled" and reason "window" give
// "result:disabled/window". An absent part drops its separator too, so a match on
// "result:notAllowed" also proves that no reason was sent.
std::string answer(const FileFrame& f) { return f.op + (f.status ? ":" + *f.status : "") + (f.reason ? "/" + *f.reason : ""); }

// The service with its own engine, and a phone engine joined to it through recorded control
// frames and fake file channels. Main, destination and transfer queues run in virtual time.
class HostFileTransferServiceTest : public ::testing::Test {
public:
    // Members are initialised in the order of declaration, and much below is built from earlier
    // ones: the executors from the clock, the link offer from main, both IO objects from transfer
    // and uptime. Keep that order when adding members.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ManualExecutor main{clock};
    ManualExecutor destination{clock};
    ManualExecutor transfer{clock};
    TemporaryFolder downloads;
    TemporaryFolder phoneFolder;
    TemporaryFolder sources;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    PickerLog pickers;
    PanelLog panels;
    std::vector<std::string> opened;
    std::shared_ptr<HostLinkOffer> linkOffer = std::make_shared<HostLinkOffer>(
        main, [this] { return std::make_unique<FakeLinkPanel>(panels); },
        [this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    // Reads the clock that the executors share, so timers and engine time cannot drift apart.
    std::function<double()> uptime = [this] { return clock->uptimeSeconds(); };
    std::shared_ptr<FakeFileChannelLink> hostLink = std::make_shared<FakeFileChannelLink>();
    std::shared_ptr<FakeFileChannelLink> phoneLink = std::make_shared<FakeFileChannelLink>();
    std::shared_ptr<FileTransferIO> hostIO = FileTransferIO::make(transfer, uptime);
    // Both sides' IO run on the one transfer executor, so draining it moves the host and the
    // phone.
    std::shared_ptr<FileTransferIO> phoneIO = FileTransferIO::make(transfer, uptime);
    std::shared_ptr<FileTransferEngine> phone = FileTransferEngine::make(false, uptime, phoneIO, main);
    std::shared_ptr<HostFileTransferService> service;
    std::vector<FileFrame> toPhone;
    std::vector<FileTransferFinish> phoneFinishes;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();

    void SetUp() override {
        Log::setSink(logs);
        HostFileTransferService::Parts parts;
        // The fixture does not create this subfolder. Files are later read from it, so making it
        // is left to the code under test.
        parts.destination = [this] { return std::optional(downloads.path() / "Morlane"); };
        parts.pasteboard = pasteboard;
        parts.linkOffer = linkOffer;
        parts.makePicker = [this] { return std::make_unique<FakeFilePicker>(pickers); };
        parts.io = hostIO;
        parts.clock = uptime;
        service = HostFileTransferService::make(main, destination, parts);
        // Nothing is refused unless a test replaces this rule.
        service->refusal = [] { return std::nullopt; };
        auto& engine = service->engine();
        // The frame is recorded first, then posted as a copy instead of being handed over
        // directly. That keeps the phone engine from running, and answering, inside the host
        // engine's own send.
        engine.sendControl = [this](const FileFrame& f) {
            toPhone.push_back(f);
            main.post([this, f] { phone->receive(f); });
            return true;
        };
        engine.link = [this] { return std::static_pointer_cast<FileChannelLink>(hostLink); };
        phone->sendControl = [this](const FileFrame& f) {
            main.post([this, f] { service->receive(f, true); });
            return true;
        };
        phone->link = [this] { return std::static_pointer_cast<FileChannelLink>(phoneLink); };
        phone->onFinish = [this](const FileTransferFinish& f) { phoneFinishes.push_back(f); };
        // The phone accepts every offer, completing inside the call with a sink in phoneFolder, so
        // a refusal seen in these tests comes from the host.
        phone->admit = [this](const FileTransferOffer& offer, FileTransferEngine::AdmissionCompletion done) {
            done(std::make_shared<FolderFileSink>(phoneFolder.path(), phoneFolder.path(), offer.name, offer.transfer, nullptr));
        };
        // The receivers are crossed: what hostLink delivers goes into the phone's IO, and what
        // phoneLink delivers goes into the host's.
        hostLink->setReceiver([this](Bytes m) { phoneIO->receive(std::move(m)); });
        phoneLink->setReceiver([this](Bytes m) { hostIO->receive(std::move(m)); });
        // Creating the service already queues work, such as the sweep for stale partial files.
        // Draining it here lets each test start from idle queues.
        run();
    }
    // The sink is set through a static call and would outlive the fixture, so it is taken out
    // again here.
    void TearDown() override { Log::setSink(nullptr); }

    void run() {
        // One queue's work can post to another, so rounds repeat until all three report nothing
        // run. The plain + matters: || would stop at the first busy queue. The order of the three
        // calls within a round is unspecified, so a test that depends on order must drain the
        // queues itself.
        while (main.runUntilIdle() + destination.runUntilIdle() + transfer.runUntilIdle() > 0) {}
    }
    // Bypasses the phone engine and hands the frame straight to the service. The phone engine
    // still receives the host's answers.
    void fromPhone(const FileFrame& f) {
        service->receive(f, true);
        run();
    }
    std::filesystem::path source(const std::string& name, const std::string& content) {
        const auto path = sources.path() / name;
        // The temporary stream is destroyed at the end of this statement, so the content is on
        // disk before the path is returned.
        std::ofstream(path) << content;
        return path;
    }
    std::string read(const std::filesystem::path& p) {
        // A file that cannot be opened reads as "", so comparing with expected content also
        // catches a missing file.
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(HostFileTransferServiceTest, TheDefaultRuleRefusesEverythingWithoutAReason) {
    service->refusal = [] { return FileTransferStatus::notAllowed; };
    FileFrame offer = makeFrame("offer");
    offer.name = "a.txt";
    offer.bytes = 10;
    for (const auto& f : {offer, makeFrame("request"), link("https://example.org/")}) {
        // Cleared per frame, so that the single answer checked below belongs to this one.
        toPhone.clear();
        fromPhone(f);
        ASSERT_EQ(toPhone.size(), 1u) << f.op;
        EXPECT_EQ(answer(toPhone[0]), "result:notAllowed");
    }
    EXPECT_EQ(pickers.presented, 0);
    EXPECT_TRUE(pasteboard->writes.empty());

    // A refusal with a reason word tells the phone why.
    service->refusal = [] { return FileTransferStatus::disabled; };
    service->refusalReason = [] { return std::string("window"); };
    toPhone.clear();
    fromPhone(offer);
    // at() throws if no answer came, where [] would read past the end.
    EXPECT_EQ(answer(toPhone.at(0)), "result:disabled/window");
}

TEST_F(HostFileTransferServiceTest, AnOfferedFileIsStoredInTheMorlaneFolder) {
    // The offer, the host's answer, the bytes and the final status all pass within the one run()
    // below. The status is checked on the phone's side, so it has also made the way back.
    phone->send(std::make_shared<DataByteSource>(toBytes("pixels")), "holiday.jpg", "public.jpeg", std::nullopt);
    run();
    ASSERT_EQ(phoneFinishes.size(), 1u);
    EXPECT_EQ(phoneFinishes[0].status, FileTransferStatus::stored);
    EXPECT_EQ(read(downloads.path() / "Morlane" / "holiday.jpg"), "pixels");
    // A second file of that name gets " 2".
    phone->send(std::make_shared<DataByteSource>(toBytes("more")), "holiday.jpg", std::nullopt, std::nullopt);
    run();
    // The number goes before the extension, and the first file keeps its name and content.
    EXPECT_EQ(read(downloads.path() / "Morlane" / "holiday 2.jpg"), "more");
}

TEST_F(HostFileTransferServiceTest, AResetWhileAdmittingRefusesAndRemovesThePartialFile) {
    FileFrame offer = makeFrame("offer");
    offer.name = "a.txt";
    offer.bytes = 10;
    service->receive(offer, true);
    // Single drains stop the admission halfway: main takes in the offer and hands over to
    // destination, which creates the partial file. A full run() would finish the admission before
    // the reset.
    main.runUntilIdle();
    destination.runUntilIdle();  // the partial file now exists; its answer waits on main
    // Without this check the empty folder below would prove nothing, since the file might never
    // have existed.
    ASSERT_TRUE(std::filesystem::exists(downloads.path() / "Morlane" / FolderFileSink::partialName(kID)));
    service->reset();
    // Delivers the late admission answer after the reset. Its sink now belongs to no session and
    // has to be discarded, which is what empties the folder.
    run();
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path() / "Morlane"));
    bool logged = false;
    for (const auto& r : logs->records()) logged |= r.message == "file refused: superseded (session reset while admitting)";
    EXPECT_TRUE(logged);
}

TEST_F(HostFileTransferServiceTest, ARequestSendsOnlyThePickedFile) {
    const auto picked = source("report.pdf", "the report");
    // A decoy beside the picked file, to show that the folder around it is not sent.
    source("other.pdf", "not this one");
    const auto asked = phone->request(std::string(kID));
    run();
    ASSERT_EQ(pickers.presented, 1);
    // The queues are idle here, so silence means the service is waiting for the picker, not that a
    // frame is still under way.
    EXPECT_TRUE(toPhone.empty()) << "nothing goes out before the user picks";
    pickers.completion(picked);
    run();
    ASSERT_EQ(phoneFinishes.size(), 1u);
    EXPECT_EQ(phoneFinishes[0].status, FileTransferStatus::stored);
    // The host's offer reuses the id of the request, which lets the phone match the file to what
    // it asked for.
    EXPECT_EQ(phoneFinishes[0].transfer, kID);
    ASSERT_FALSE(toPhone.empty());
    EXPECT_EQ(toPhone[0].op, "offer");
    EXPECT_EQ(toPhone[0].name, "report.pdf");
    EXPECT_EQ(toPhone[0].type, "com.adobe.pdf");
    // Lists the whole folder instead of testing for one file, so a second file or a leftover
    // partial would fail the test.
    std::vector<std::string> received;
    for (const auto& e : std::filesystem::directory_iterator(phoneFolder.path())) received.push_back(e.path().filename());
    EXPECT_EQ(received, std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(read(phoneFolder.path() / "report.pdf"), "the report");
}

TEST_F(HostFileTransferServiceTest, PickerOutcomes) {
    // act runs while the picker is open. answers holds the frames the host sends from then on, and
    // cancelledPickers counts the pickers the host closed itself.
    struct Case {
        const char* name;
        std::function<void(HostFileTransferServiceTest&)> act;
        std::vector<std::string> answers;
        int cancelledPickers;
    };
    const Case cases[] = {
        {"dismissed", [](HostFileTransferServiceTest& t) { t.pickers.completion(std::nullopt); }, {"result:cancelled"}, 0},
        {"a second request while open", [](HostFileTransferServiceTest& t) {
             // Another id makes this a competing request. It is turned away as busy, while the
             // first picker stays open and is not cancelled.
             t.fromPhone(makeFrame("request", "ffffffffffffffffffffffffffffffff"));
         }, {"result:busy"}, 0},
        {"phone cancels its request", [](HostFileTransferServiceTest& t) { t.fromPhone(makeFrame("cancel")); }, {}, 1},
        {"control withdrawn", [](HostFileTransferServiceTest& t) { t.service->revoke(); }, {"result:notAllowed"}, 1},
        {"a folder picked", [](HostFileTransferServiceTest& t) { t.pickers.completion(t.sources.path()); },
         {"result:unsupported"}, 0},
        {"an empty file picked", [](HostFileTransferServiceTest& t) { t.pickers.completion(t.source("e", "")); },
         {"result:empty"}, 0},
        {"a missing file picked", [](HostFileTransferServiceTest& t) { t.pickers.completion(t.sources.path() / "gone"); },
         {"result:unreadable"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts the counters, so every case expects exactly one presented picker.
        pickers = {};
        fromPhone(makeFrame("request"));
        ASSERT_EQ(pickers.presented, 1);
        // Cleared after the picker is up, so that only answers caused by act are compared. An
        // empty list then means silence, as when the phone withdraws its own request.
        toPhone.clear();
        c.act(*this);
        run();
        std::vector<std::string> answers;
        for (const auto& f : toPhone) answers.push_back(answer(f));
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(pickers.cancelled, c.cancelledPickers);
        // The busy case leaves its first picker open. Without a reset the next case's request
        // would be answered "busy" too.
        service->reset();
        run();
    }
}

TEST_F(HostFileTransferServiceTest, ALinkIsOfferedAndOpenedOrCopiedOnlyByTheUser) {
    fromPhone(link("https://example.org/page"));
    EXPECT_EQ(answer(toPhone.at(0)), "result:offered");
    EXPECT_TRUE(pasteboard->writes.empty()) << "not copied by itself";
    EXPECT_EQ(panels.shown, 1);
    EXPECT_EQ(panels.url, "https://example.org/page");
    EXPECT_TRUE(opened.empty()) << "never opened by itself";

    // Open at 119 s opens it once and closes the panel; it is still not copied.
    main.advance(std::chrono::seconds(119));
    // One second before the 120 s limit the offer still stands. The second press must find it used
    // up: one URL opened, one panel closed.
    panels.open();
    panels.open();
    run();
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/page"});
    EXPECT_EQ(panels.closed, 1);
    EXPECT_TRUE(pasteboard->writes.empty());

    // Copy puts it on the clipboard once and closes the panel; it is not opened.
    fromPhone(link("https://example.org/copy"));
    ASSERT_TRUE(panels.copy);
    panels.copy();
    panels.copy();
    run();
    ASSERT_EQ(pasteboard->writes.size(), 1u);
    EXPECT_EQ(pasteboard->writes[0], (ClipboardPayload{ClipboardKind::url, "https://example.org/copy"}));
    EXPECT_EQ(opened.size(), 1u);
    // The counters run through the whole test: closed is 1 after Open, 2 after Copy, 3 after the
    // timeout and 4 after the reset.
    EXPECT_EQ(panels.closed, 2);

    // Left alone, an offer closes after 120 s.
    fromPhone(link("https://example.org/two"));
    main.advance(std::chrono::seconds(120));
    // No run() comes between, so the timeout has to fire on main within advance().
    EXPECT_EQ(panels.closed, 3);
    EXPECT_FALSE(linkOffer->currentID());

    // A reset dismisses the offer; a stale Open or Copy does nothing.
    fromPhone(link("https://example.org/three"));
    // Copies taken before the reset stand for a click that was already on its way when the offer
    // was dismissed.
    auto staleOpen = panels.open;
    auto staleCopy = panels.copy;
    service->reset();
    run();
    staleOpen();
    staleCopy();
    run();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(pasteboard->writes.size(), 1u);
    EXPECT_EQ(panels.closed, 4);

    // A refusal that comes into force while the panel is up holds both buttons.
    fromPhone(link("https://example.org/four"));
    // The link was accepted before this rule changed, so the buttons can only be held if the rule
    // is asked again at the click.
    service->refusal = [] { return FileTransferStatus::notAllowed; };
    panels.open();
    panels.copy();
    run();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(pasteboard->writes.size(), 1u);
}

TEST_F(HostFileTransferServiceTest, ALinkWhileRefusedIsNeitherCopiedNorShown) {
    service->refusal = [] { return FileTransferStatus::disabled; };
    service->refusalReason = [] { return std::string("window"); };
    fromPhone(link("https://example.org/"));
    EXPECT_EQ(answer(toPhone.at(0)), "result:disabled/window");
    EXPECT_TRUE(pasteboard->writes.empty());
    EXPECT_EQ(panels.shown, 0);
}

TEST_F(HostFileTransferServiceTest, ACopiedLinkGoesThroughTheClipboardWriterWhenOneIsInstalled) {
    std::vector<ClipboardPayload> written;
    service->clipboardWriter = [&](const ClipboardPayload& p, std::shared_ptr<TransferEffectLease> lease) {
        // The lease is checked at the moment of writing, so the count below also shows that it was
        // still active when the copy reached the writer.
        if (lease->isActive()) written.push_back(p);
    };
    fromPhone(link("https://example.org/"));
    EXPECT_TRUE(written.empty());
    panels.copy();
    run();
    EXPECT_EQ(written.size(), 1u);
    EXPECT_TRUE(pasteboard->writes.empty());
}

// A host without the owner's windows (the development host) cannot let anyone choose: a link is
// answered "unsupported" and left alone, and so is a request for a file.
TEST_F(HostFileTransferServiceTest, WithoutTheOwnersWindowsNothingIsOfferedOrApplied) {
    // No linkOffer and no makePicker are given. This service replaces the fixture's, and its
    // answers are only recorded, not passed on to the phone.
    HostFileTransferService::Parts parts;
    parts.destination = [this] { return std::optional(downloads.path() / "Morlane"); };
    parts.pasteboard = pasteboard;
    parts.io = hostIO;
    parts.clock = uptime;
    service = HostFileTransferService::make(main, destination, parts);
    service->refusal = [] { return std::nullopt; };
    service->engine().sendControl = [this](const FileFrame& f) {
        toPhone.push_back(f);
        return true;
    };
    fromPhone(link("https://example.org/"));
    // A different id keeps the request apart from the link before it, which used the default one.
    fromPhone(makeFrame("request", "fedcba9876543210fedcba9876543210"));
    ASSERT_EQ(toPhone.size(), 2u);
    EXPECT_EQ(answer(toPhone[0]), "result:unsupported");
    EXPECT_EQ(answer(toPhone[1]), "result:unsupported");
    EXPECT_TRUE(pasteboard->writes.empty());
    EXPECT_EQ(panels.shown, 0);
}

TEST(HostFileTransferServiceStart, SweepsStalePartialFilesOfTheDestination) {
    TemporaryFolder folder;
    const auto stale = folder.path() / FolderFileSink::partialName(kID);
    std::ofstream(stale) << "half";
    // Must follow the write, which sets the time to now.
    std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    ManualExecutor main;
    HostFileTransferService::Parts parts;
    parts.destination = [&] { return std::optional(folder.path()); };
    parts.io = FileTransferIO::make(main);
    // One executor serves as main and destination, so a single drain reaches the sweep wherever it
    // is queued. Nothing but make() is called: starting the service is enough to trigger it.
    auto service = HostFileTransferService::make(main, main, parts);
    main.runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(stale));
}

}  // namespace
}  // namespace morlane
