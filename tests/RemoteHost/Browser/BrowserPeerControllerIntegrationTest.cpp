// The host's link to the browser service against a stand-in service (Python websockets).

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Json.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Crypto/P256.hpp"
#include "Platform/Keychain/MemoryKeychain.hpp"
#include "RemoteHost/Browser/BrowserAccessSection.hpp"
#include "RemoteHost/Browser/BrowserPeerController.hpp"
#include "RemoteHost/Views/HostControls.hpp"
#include "RemoteHost/Views/HostRows.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;

QApplication& app() {
    static int argc = 1;
    static char name[] = "browser-link-test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *instance;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        app().processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The stand-in service as a child process, and what it recorded.
class Stub {
public:
    // `uid`: run the stand-in as that user (the caller is root), in a folder it may write.
    explicit Stub(std::vector<std::string> extra = {}, std::optional<unsigned> uid = std::nullopt) {
        fs::create_directories(folder_);
        const std::string script = MORLANE_SOURCE_DIR "/tests/RemoteHost/Browser/service_stub.py";
        const std::string portFile = (folder_ / "port").string();
        const std::string record = (folder_ / "record").string();
        std::vector<std::string> words;
        if (uid) {
            fs::permissions(folder_, fs::perms::all);
            words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups"};
        }
        for (const std::string& word : {std::string("/usr/bin/python3"), script, portFile, record}) words.push_back(word);
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        pumpUntil([&] { return fs::exists(portFile); });
        std::ifstream in(portFile);
        in >> port_;
    }
    ~Stub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(folder_);
    }
    std::string endpoint() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/host"; }
    int port() const { return port_; }
    std::vector<Json> received() const {
        // Whole lines only: the stub may be half-way through writing the last one.
        std::ifstream in(folder_ / "record", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<Json> out;
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            out.push_back(parseJson(std::string_view(text).substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }
    std::vector<Json> received(const std::string& type) const {
        std::vector<Json> out;
        for (auto& m : received()) {
            if (m["type"] == type) out.push_back(m);
        }
        return out;
    }

private:
    fs::path folder_ = fs::temp_directory_path() / ("morlane-browser-stub-" + std::to_string(::getpid()));
    pid_t pid_ = -1;
    int port_ = 0;
};

// A peer connection that only records: its offer is a fixed text.
class FakePeer final : public BrowserPeerConnection {
public:
    std::vector<MediaSignal> received;
    std::vector<std::string> sent;
    bool closed = false;
    void offer() override { onSignal(MediaSignal{"offer", std::string("v=0 host"), {}, {}, {}}); }
    void receive(const MediaSignal& signal) override { received.push_back(signal); }
    bool sendControl(ByteView message) override {
        sent.push_back(toString(message));
        return true;
    }
    void close() override { closed = true; }
    std::shared_ptr<BrowserPeerHandle> handle() override { return std::make_shared<BrowserPeerHandle>(); }
};

struct Link {
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    // The keyring refuses every write while set (as a locked one does).
    bool failWrites = false;
    // The display the owner has chosen in Settings.
    std::string display = "1";
    int releases = 0;
    int ends = 0;
    std::shared_ptr<FakePeer> peer;
    std::shared_ptr<BrowserPeerController> controller;

    explicit Link(const std::optional<BrowserPeerRecord>& enrolled = std::nullopt,
                  const std::optional<BrowserHostIdentity>& identity = std::nullopt) {
        auto backend = BrowserPeerStoreBackend::keychain(keychain);
        backend.write = [this, write = backend.write](const std::string& account, ByteView data) {
            if (failWrites) throw BrowserPeerStoreError::keychain(-25308);
            write(account, data);
        };
        BrowserPeerStore store(backend);
        if (enrolled) store.writePeer(*enrolled);
        if (identity) store.writeIdentity(*identity);
        BrowserPeerController::Options options;
        options.selectedDisplay = [this] { return display; };
        options.canAcquire = [] { return true; };
        options.releaseAcquired = [this] { ++releases; };
        options.makePeer = [this] {
            peer = std::make_shared<FakePeer>();
            return peer;
        };
        controller = std::make_shared<BrowserPeerController>(store, options);
        controller->onEnded = [this] { ++ends; };
    }
    bool connect(const Stub& stub) {
        controller->start(stub.endpoint());
        return pumpUntil([&] { return controller->running(); });
    }
    // Has the stand-in service send `message` to the host as if from the page.
    void fromPage(const Json& message) {
        Json relay = Json::object();
        relay["type"] = "relay";
        relay["message"] = message;
        controller->send(relay);
    }
};

BrowserPeerRecord enrolledRecord(bool revoked = false,
                                 const crypto::P256PrivateKey& key = crypto::P256PrivateKey::generate()) {
    BrowserPeerRecord record;
    record.peerID = "page-1";
    record.publicKey = base64Encode(key.publicKey().derRepresentation());
    record.origin = "http://127.0.0.1:8788";
    record.maximumMode = "view";
    record.display = "1";
    record.approvedAt = "2026-12-15T10:00:00Z";
    record.revoked = revoked;
    return record;
}

Json padded(std::size_t total) {
    Json message = Json::object();
    message["type"] = "pad";
    message["text"] = "";
    const std::size_t empty = writeJson(message).size();
    message["text"] = std::string(total - empty, 'x');
    return message;
}

TEST(BrowserPeerController, WriteQueueBounds) {
    Stub stub;
    Link link;
    ASSERT_TRUE(link.connect(stub));
    // Nothing is drained until the event loop runs: 64 wait, the 65th is refused.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(link.controller->send(padded(40)));
    EXPECT_FALSE(link.controller->send(padded(40)));
    EXPECT_EQ(link.controller->status(), "Browser service send failed");
    EXPECT_TRUE(link.controller->running());  // the connection stays
    ASSERT_TRUE(pumpUntil([&] { return stub.received("pad").size() == 64; }));

    EXPECT_TRUE(link.controller->send(padded(BrowserPeerController::maximumMessage)));
    EXPECT_FALSE(link.controller->send(padded(BrowserPeerController::maximumMessage + 1)));
    ASSERT_TRUE(pumpUntil([&] { return stub.received("pad").size() == 65; }));
    EXPECT_EQ(writeJson(stub.received("pad").back()).size(), BrowserPeerController::maximumMessage);
}

TEST(BrowserPeerController, StopAnswersWaitingRequestsAndEndsTheSession) {
    Stub stub;
    Link link(enrolledRecord());
    ASSERT_TRUE(link.connect(stub));
    link.controller->offerEnrollment();
    const std::string code = link.controller->enrollmentCode();
    ASSERT_EQ(code.size(), 8u);

    auto key = crypto::P256PrivateKey::generate();
    Json enroll = {{"type", "enroll"}, {"id", "req-1"}, {"peerID", "page-2"},
                   {"publicKey", base64Encode(key.publicKey().derRepresentation())},
                   {"code", code}, {"origin", "http://127.0.0.1:8788"}};
    link.fromPage(enroll);
    ASSERT_TRUE(pumpUntil([&] { return link.controller->pendingApproval(); }));
    EXPECT_EQ(link.controller->pendingFingerprint().size(), 64u + 15u);
    // A replay of the same enrollment is refused: the code was used.
    enroll["id"] = "req-2";
    link.fromPage(enroll);
    ASSERT_TRUE(pumpUntil([&] { return !stub.received("response").empty(); }));
    EXPECT_EQ(stub.received("response")[0]["error"], "enrollment_refused");

    // A "view" record is never granted more, however the page asks.
    link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "interactive"}});
    ASSERT_TRUE(pumpUntil([&] { return !stub.received("challenge").empty(); }));
    const Json challenge = stub.received("challenge")[0];
    EXPECT_EQ(challenge["mode"], "view");

    link.controller->stop();
    ASSERT_TRUE(pumpUntil([&] { return stub.received("response").size() == 2; }));
    EXPECT_EQ(stub.received("response")[1]["id"], "req-1");
    EXPECT_EQ(stub.received("response")[1]["error"], "host_stopped");
    const auto ends = stub.received("end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["session"], challenge["session"]);
    EXPECT_FALSE(link.controller->pendingApproval());
    EXPECT_FALSE(link.controller->running());
    EXPECT_EQ(link.controller->status(), "Browser access is stopped");
    EXPECT_EQ(link.controller->mode(), "view");
    // No session held the screen: nothing to give back.
    EXPECT_EQ(link.releases, 0);
    EXPECT_EQ(link.ends, 0);
}

TEST(BrowserPeerController, RevokedOrUnknownBrowsersGetNoChallenge) {
    Stub stub;
    Link link(enrolledRecord(true));
    ASSERT_TRUE(link.connect(stub));
    link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
    link.fromPage({{"type", "connect"}, {"id", "c-2"}, {"peerID", "other"}, {"mode", "view"}});
    // Hostile input is dropped without an answer.
    link.fromPage({{"type", "connect"}});
    link.fromPage(Json::array());
    ASSERT_TRUE(pumpUntil([&] { return stub.received("response").size() == 2; }));
    for (const auto& response : stub.received("response")) EXPECT_EQ(response["error"], "not_enrolled");
    EXPECT_TRUE(stub.received("challenge").empty());
}

// The owner's decisions: approval writes the record and the host identity and answers with the
// host key; a decline answers with an error; a revoked browser gets no challenge.
TEST(BrowserPeerController, ApproveDeclineRevoke) {
    Stub stub;
    Link link;
    ASSERT_TRUE(link.connect(stub));
    auto enrollWith = [&](const std::string& id) {
        link.controller->offerEnrollment();
        const auto key = crypto::P256PrivateKey::generate();
        link.fromPage({{"type", "enroll"}, {"id", id}, {"peerID", "page-" + id},
                       {"publicKey", base64Encode(key.publicKey().derRepresentation())},
                       {"code", link.controller->enrollmentCode()}, {"origin", "http://127.0.0.1:8788"}});
        return pumpUntil([&] { return link.controller->pendingApproval(); });
    };
    ASSERT_TRUE(enrollWith("1"));
    link.controller->approve("interactive", "1");
    ASSERT_TRUE(pumpUntil([&] { return stub.received("response").size() == 1; }));
    const Json approved = stub.received("response")[0];
    EXPECT_EQ(approved["id"], "1");
    EXPECT_FALSE(approved.contains("error"));
    BrowserPeerStore store(BrowserPeerStoreBackend::keychain(link.keychain));
    const auto record = store.readPeer();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->peerID, "page-1");
    EXPECT_EQ(record->maximumMode, "interactive");
    const auto identity = store.readIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(approved["hostID"], identity->token);
    auto raw = base64Decode(identity->signingPrivateKey);
    ASSERT_TRUE(raw);
    EXPECT_EQ(approved["hostKey"],
              base64Encode(crypto::P256PrivateKey::fromRaw(*raw).publicKey().derRepresentation()));

    ASSERT_TRUE(enrollWith("2"));
    link.controller->decline();
    ASSERT_TRUE(pumpUntil([&] { return stub.received("response").size() == 2; }));
    EXPECT_EQ(stub.received("response")[1]["error"], "declined");
    EXPECT_EQ(store.readPeer()->peerID, "page-1");

    link.controller->revoke();
    EXPECT_TRUE(store.readPeer()->revoked);
    link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return stub.received("response").size() == 3; }));
    EXPECT_EQ(stub.received("response")[2]["error"], "not_enrolled");
}

class IdleCapture final : public BrowserCapture {
public:
    void start(const HostDisplay&, std::shared_ptr<CaptureFrameSink>,
               std::function<void(std::optional<std::string>, std::uint64_t)>) override {}
    std::uint64_t currentGeneration() const override { return 0; }
    void stop() override {}
};

// The Settings section shows the waiting browser's full fingerprint and its page's origin, and
// approves it with the highest mode the owner picked; the enrolled browser's origin, display and
// mode stay in view, revoked or not.
TEST(BrowserAccessSection, ShowsTheFingerprintAndApproves) {
    app();
    Stub stub;
    Link link;
    ManualClock clock;
    BrowserMediaSession::Environment environment;
    environment.clock = &clock;
    auto session = BrowserMediaSession::make(link.controller, std::make_unique<IdleCapture>(), std::move(environment));
    HostDisplay display;
    display.id = 7;
    display.name = "Screen 7";
    BrowserAccessSection section(link.controller, session, {display}, stub.endpoint());
    section.show();
    EXPECT_FALSE(section.fingerprint()->isVisible());

    section.accessToggle()->click();
    ASSERT_TRUE(pumpUntil([&] { return link.controller->running(); }));
    EXPECT_TRUE(section.accessToggle()->isOn());
    section.newCodeButton()->click();
    const std::string code = section.code()->text().toStdString();
    ASSERT_EQ(code, link.controller->enrollmentCode());
    ASSERT_EQ(code.size(), 8u);

    const auto key = crypto::P256PrivateKey::generate();
    const Bytes der = key.publicKey().derRepresentation();
    link.fromPage({{"type", "enroll"}, {"id", "req-1"}, {"peerID", "page-9"}, {"publicKey", base64Encode(der)},
                   {"code", code}, {"origin", "http://127.0.0.1:8788"}});
    ASSERT_TRUE(pumpUntil([&] { return section.fingerprint()->isVisible(); }));
    EXPECT_EQ(section.fingerprint()->text().remove(' ').toStdString(), hexEncode(crypto::sha256(der)));
    EXPECT_EQ(section.requestOrigin()->text().toStdString(), "From the page at http://127.0.0.1:8788");
    EXPECT_EQ(section.enrolled()->text().toStdString(), "None");

    section.modeChoice()->setCurrentIndex(1);
    section.approveButton()->click();
    EXPECT_FALSE(section.fingerprint()->isVisible());
    const auto record = BrowserPeerStore(BrowserPeerStoreBackend::keychain(link.keychain)).readPeer();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->peerID, "page-9");
    EXPECT_EQ(record->maximumMode, "interactive");
    EXPECT_EQ(record->display, "7");
    EXPECT_NE(section.notice()->text().toStdString().find("Browser enrolled"), std::string::npos);
    EXPECT_EQ(section.enrolled()->text().toStdString(), "http://127.0.0.1:8788, Screen 7, view and control");
    section.revokeButton()->click();
    EXPECT_EQ(section.enrolled()->text().toStdString(), "http://127.0.0.1:8788, Screen 7, view and control (revoked)");
}

// The page's side played by Python's cryptography package: the host's challenge signature
// verifies, the browser's answer is accepted, and both ends derive the same session key.
TEST(BrowserPeerController, ChallengeAnswerAgreesOnASessionKey) {
    const auto host = crypto::P256PrivateKey::generate();
    const auto browser = crypto::P256PrivateKey::generate();
    const auto impostor = crypto::P256PrivateKey::generate();
    BrowserHostIdentity identity{1, "host-token", base64Encode(host.rawRepresentation())};
    struct Case {
        const char* name;
        const crypto::P256PrivateKey* answeringKey;
        bool accepted;
    };
    for (const Case& c : {Case{"enrolled key", &browser, true}, Case{"another key", &impostor, false}}) {
        SCOPED_TRACE(c.name);
        Stub stub({base64Encode(host.publicKey().derRepresentation()), hexEncode(c.answeringKey->rawRepresentation())});
        Link link(enrolledRecord(false, browser), identity);
        ASSERT_TRUE(link.connect(stub));
        link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
        if (c.accepted) {
            ASSERT_TRUE(pumpUntil([&] { return stub.received("stub-check").size() == 3; }));
            for (const auto& check : stub.received("stub-check")) EXPECT_EQ(check["ok"], true) << check["what"];
            EXPECT_TRUE(link.controller->hasSessionKey());
            EXPECT_EQ(link.controller->sessionID(), stub.received("challenge")[0]["session"]);
            link.controller->stop();
            EXPECT_EQ(link.releases, 1);  // the screen was held and is given back once
            EXPECT_EQ(link.ends, 1);
        } else {
            ASSERT_TRUE(pumpUntil([&] { return !stub.received("response").empty(); }));
            EXPECT_EQ(stub.received("response")[0]["error"], "answer_refused");
            EXPECT_FALSE(link.controller->hasSessionKey());
            EXPECT_TRUE(stub.received("accepted").empty());
        }
    }
}

// Offer and answer travel sealed under the session key: the page (Python) opens the host's offer,
// the host takes the page's answer, and the page's key confirmation on the data channel binds the
// session. An answer altered on the way ends the session instead.
TEST(BrowserPeerController, SealedSignalsAndChannelBinding) {
    const auto host = crypto::P256PrivateKey::generate();
    const auto browser = crypto::P256PrivateKey::generate();
    BrowserHostIdentity identity{1, "host-token", base64Encode(host.rawRepresentation())};
    for (bool tampered : {false, true}) {
        SCOPED_TRACE(tampered ? "tampered" : "intact");
        std::vector<std::string> extra = {base64Encode(host.publicKey().derRepresentation()),
                                          hexEncode(browser.rawRepresentation())};
        if (tampered) extra.push_back("tamper");
        Stub stub(extra);
        Link link(enrolledRecord(false, browser), identity);
        std::vector<std::string> authenticated;
        std::vector<std::string> controls;
        link.controller->onAuthenticated = [&](const std::shared_ptr<BrowserPeerHandle>&, const std::string& mode) {
            authenticated.push_back(mode);
        };
        link.controller->onControl = [&](const std::string& packet) { controls.push_back(packet); };
        // What the host model sees of the session each time it hears that it began or ended.
        std::vector<bool> live;
        link.controller->onLiveChanged = [&] { live.push_back(link.controller->connected()); };
        ASSERT_TRUE(link.connect(stub));
        link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
        ASSERT_TRUE(pumpUntil([&] { return stub.received("stub-check").size() == 3; }));
        for (const auto& check : stub.received("stub-check")) EXPECT_EQ(check["ok"], true) << check["what"];
        ASSERT_TRUE(link.peer);
        if (tampered) {
            ASSERT_TRUE(pumpUntil([&] { return !link.controller->hasSessionKey(); }));
            EXPECT_TRUE(link.peer->received.empty());
            EXPECT_TRUE(link.peer->closed);
            EXPECT_EQ(link.releases, 1);
            EXPECT_TRUE(live.empty()) << "no session was live";
            continue;
        }
        ASSERT_TRUE(pumpUntil([&] { return !link.peer->received.empty(); }));
        EXPECT_EQ(link.peer->received[0].kind, "answer");
        EXPECT_EQ(link.peer->received[0].sdp, "v=0 page");
        EXPECT_FALSE(link.controller->sendStatus("{}"));  // not bound yet

        // A wrong confirmation would end the session; the page's own binds it.
        const std::string mac = stub.received("stub-confirm").at(0)["mac"];
        link.peer->onControl(toBytes(writeJson(Json{{"type", "confirm"}, {"mac", mac}})));
        EXPECT_EQ(authenticated, std::vector<std::string>{"view"});
        EXPECT_TRUE(link.controller->connected());
        EXPECT_TRUE(link.controller->sendStatus("{\"type\":\"status\"}"));
        EXPECT_EQ(link.peer->sent.size(), 1u);
        link.peer->onControl(toBytes("{\"type\":\"input\"}"));
        EXPECT_EQ(controls, std::vector<std::string>{"{\"type\":\"input\"}"});
        EXPECT_EQ(live, std::vector<bool>{true});
        link.controller->stop();
        EXPECT_EQ(live, (std::vector<bool>{true, false}));
    }
}

// A browser whose connection fails or closes (its tab went) gives the screen back at once.
TEST(BrowserPeerController, AConnectionThatEndsEndsTheSession) {
    const auto host = crypto::P256PrivateKey::generate();
    const auto browser = crypto::P256PrivateKey::generate();
    Stub stub({base64Encode(host.publicKey().derRepresentation()), hexEncode(browser.rawRepresentation())});
    Link link(enrolledRecord(false, browser), BrowserHostIdentity{1, "host-token", base64Encode(host.rawRepresentation())});
    std::vector<bool> live;
    link.controller->onLiveChanged = [&] { live.push_back(link.controller->connected()); };
    ASSERT_TRUE(link.connect(stub));
    link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return link.peer && !link.peer->received.empty(); }));
    ASSERT_TRUE(pumpUntil([&] { return !stub.received("stub-confirm").empty(); }));
    const std::string mac = stub.received("stub-confirm").at(0)["mac"];
    link.peer->onControl(toBytes(writeJson(Json{{"type", "confirm"}, {"mac", mac}})));
    ASSERT_TRUE(link.controller->connected());

    ASSERT_TRUE(link.peer->onEnded);
    link.peer->onEnded();
    ASSERT_TRUE(pumpUntil([&] { return !link.controller->connected(); }));
    EXPECT_TRUE(link.peer->closed);
    EXPECT_EQ(link.releases, 1);
    EXPECT_EQ(live, (std::vector<bool>{true, false}));
}

TEST(BrowserPeerController, WrongKeyConfirmationEndsTheSession) {
    const auto host = crypto::P256PrivateKey::generate();
    const auto browser = crypto::P256PrivateKey::generate();
    Stub stub({base64Encode(host.publicKey().derRepresentation()), hexEncode(browser.rawRepresentation())});
    Link link(enrolledRecord(false, browser), BrowserHostIdentity{1, "host-token", base64Encode(host.rawRepresentation())});
    bool authenticated = false;
    link.controller->onAuthenticated = [&](const std::shared_ptr<BrowserPeerHandle>&, const std::string&) {
        authenticated = true;
    };
    ASSERT_TRUE(link.connect(stub));
    link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return link.peer && !link.peer->received.empty(); }));
    link.peer->onControl(toBytes(writeJson(Json{{"type", "confirm"}, {"mac", base64Encode(Bytes(32, 7))}})));
    EXPECT_FALSE(authenticated);
    EXPECT_FALSE(link.controller->hasSessionKey());
    EXPECT_EQ(link.ends, 1);
}

}  // namespace
}  // namespace morlane

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// A new session of the enrolled browser (a reload of the page) replaces the live one: the old
// peer closes and the screen is handed back once before the new session holds it.
TEST(BrowserPeerController, ANewSessionClosesTheLiveOne) {
    const auto host = crypto::P256PrivateKey::generate();
    const auto browser = crypto::P256PrivateKey::generate();
    Stub stub({base64Encode(host.publicKey().derRepresentation()), hexEncode(browser.rawRepresentation())});
    Link link(enrolledRecord(false, browser), BrowserHostIdentity{1, "host-token", base64Encode(host.rawRepresentation())});
    ASSERT_TRUE(link.connect(stub));
    link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return link.peer && !link.peer->received.empty(); }));
    const std::shared_ptr<FakePeer> first = link.peer;
    const std::string firstSession = link.controller->sessionID();

    link.fromPage({{"type", "connect"}, {"id", "c-2"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return link.peer != first && !link.peer->received.empty(); }));
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(link.releases, 1);
    EXPECT_EQ(link.ends, 1);
    EXPECT_TRUE(link.controller->hasSessionKey());
    EXPECT_NE(link.controller->sessionID(), firstSession);
    link.controller->stop();
    EXPECT_EQ(link.releases, 2);
}

// The page closes its live connection as it connects anew: the host may notice the old one end
// after it sent the new challenge and before the page's answer comes. The old session ends; the
// new one is still accepted.
TEST(BrowserPeerController, TheOldConnectionEndingDoesNotDropTheNewChallenge) {
    const auto host = crypto::P256PrivateKey::generate();
    const auto browser = crypto::P256PrivateKey::generate();
    Stub stub({base64Encode(host.publicKey().derRepresentation()), hexEncode(browser.rawRepresentation()), "slow"});
    Link link(enrolledRecord(false, browser), BrowserHostIdentity{1, "host-token", base64Encode(host.rawRepresentation())});
    ASSERT_TRUE(link.connect(stub));
    link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return link.peer && !link.peer->received.empty(); }));
    const std::shared_ptr<FakePeer> first = link.peer;

    link.fromPage({{"type", "connect"}, {"id", "c-2"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return stub.received("challenge").size() == 2; }));
    first->onEnded();  // the page's answer is a second away
    ASSERT_TRUE(pumpUntil([&] { return link.ends == 1; }));
    EXPECT_TRUE(first->closed);
    ASSERT_TRUE(pumpUntil([&] { return link.peer != first && link.peer && !link.peer->received.empty(); }))
        << "the new session was not accepted";
    EXPECT_EQ(link.controller->sessionID(), stub.received("challenge")[1]["session"]);
    EXPECT_TRUE(stub.received("response").empty());
    link.controller->stop();
    EXPECT_EQ(link.releases, 2);
}

}  // namespace
}  // namespace morlane

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Only a service of this user carries the link: one run by another user on the port is dropped
// once it has answered, before the host sends it anything, and the owner is told why. Referee of
// the ownership: the kernel, through setpriv's change of uid.
TEST(BrowserPeerController, OnlyThisUsersServiceCarriesTheLink) {
    if (::getuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run a service as another user";
    struct Case {
        const char* name;
        std::optional<unsigned> uid;
        bool trusted;
    };
    for (const Case& c : {Case{"this user's service", std::nullopt, true}, Case{"another user's service", 65534u, false}}) {
        SCOPED_TRACE(c.name);
        Stub stub({}, c.uid);
        Link link(enrolledRecord());
        link.controller->start(stub.endpoint());
        ASSERT_TRUE(pumpUntil([&] { return link.controller->running() || !link.controller->status().starts_with("Connecting"); }))
            << "waited for the service's connection to be taken or refused";
        EXPECT_EQ(link.controller->running(), c.trusted) << link.controller->status();
        if (c.trusted) continue;
        EXPECT_EQ(link.controller->status(), "Browser access refused: the service on port " + std::to_string(stub.port()) +
                                                 " belongs to another user. Stop it and start your own browser service.");
        // Nothing reaches the impostor, and nothing of it reaches the host.
        link.controller->offerEnrollment();
        EXPECT_FALSE(link.controller->send(Json{{"type", "relay"}, {"message", {{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}}}}));
        EXPECT_TRUE(stub.received().empty());
        EXPECT_FALSE(link.controller->hasSessionKey());
    }
}

// A revocation the keyring cannot save still holds in memory: the browser gets no challenge,
// not even after browser access is turned off and on again, and the owner is told.
TEST(BrowserPeerController, RevocationHoldsWhenTheKeyringFails) {
    Stub stub;
    Link link(enrolledRecord());
    ASSERT_TRUE(link.connect(stub));
    link.failWrites = true;
    link.controller->revoke();
    EXPECT_EQ(link.controller->status(), BrowserPeerController::revokedUnsaved);
    ASSERT_TRUE(link.controller->enrolledPeer());
    EXPECT_TRUE(link.controller->enrolledPeer()->revoked);
    link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return stub.received("response").size() == 1; })) << "waited for the answer to c-1";

    link.controller->stop();
    ASSERT_TRUE(link.connect(stub)) << "waited for the link to come up again";
    EXPECT_TRUE(link.controller->enrolledPeer()->revoked);
    link.fromPage({{"type", "connect"}, {"id", "c-2"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return stub.received("response").size() == 2; })) << "waited for the answer to c-2";
    for (const auto& response : stub.received("response")) EXPECT_EQ(response["error"], "not_enrolled") << response.dump();
    EXPECT_TRUE(stub.received("challenge").empty());

    // Once the keyring takes writes again, the next revocation is saved.
    link.failWrites = false;
    link.controller->revoke();
    EXPECT_EQ(link.controller->status(), "Browser access revoked");
    EXPECT_TRUE(BrowserPeerStore(BrowserPeerStoreBackend::keychain(link.keychain)).readPeer()->revoked);
}

// Wrong codes are bounded per offer: after the fifth the offer is withdrawn and even the right
// code is refused until the owner makes a new one. Every character of a code is equally likely
// (a chi-squared test over 20000 codes; bias towards part of the alphabet lands far above the
// bound).
TEST(BrowserPeerController, EnrollmentCodes) {
    struct Case {
        int wrong;
        bool accepted;
    };
    for (const Case& c : {Case{0, true}, Case{4, true}, Case{5, false}}) {
        SCOPED_TRACE(std::to_string(c.wrong) + " wrong codes first");
        Stub stub;
        Link link;
        ASSERT_TRUE(link.connect(stub));
        link.controller->offerEnrollment();
        const std::string code = link.controller->enrollmentCode();
        const auto key = crypto::P256PrivateKey::generate();
        const auto enroll = [&](const std::string& id, const std::string& attempt) {
            link.fromPage({{"type", "enroll"}, {"id", id}, {"peerID", "page-" + id},
                           {"publicKey", base64Encode(key.publicKey().derRepresentation())}, {"code", attempt},
                           {"origin", "http://127.0.0.1:8788"}});
        };
        for (int i = 0; i < c.wrong; ++i) enroll("w" + std::to_string(i), code == "AAAAAAAA" ? "BBBBBBBB" : "AAAAAAAA");
        enroll("right", code);
        ASSERT_TRUE(pumpUntil([&] {
            return link.controller->pendingApproval() || stub.received("response").size() == static_cast<std::size_t>(c.wrong) + 1;
        })) << "waited for the right code's answer";
        EXPECT_EQ(link.controller->pendingApproval(), c.accepted);
        if (c.accepted) continue;
        EXPECT_EQ(stub.received("response").back()["id"], "right");
        EXPECT_TRUE(link.controller->enrollmentCode().empty());
        EXPECT_EQ(link.controller->status(), "Too many wrong enrollment codes. Make a new code to enroll a browser.");
        link.controller->offerEnrollment();
        enroll("again", link.controller->enrollmentCode());
        EXPECT_TRUE(pumpUntil([&] { return link.controller->pendingApproval(); })) << "waited for the new code to be taken";
    }

    Link link;
    const std::string alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    std::map<char, int> counts;
    constexpr int codes = 20000;
    for (int i = 0; i < codes; ++i) {
        link.controller->offerEnrollment();
        const std::string code = link.controller->enrollmentCode();
        ASSERT_EQ(code.size(), 8u);
        for (char ch : code) {
            ASSERT_NE(alphabet.find(ch), std::string::npos) << code;
            ++counts[ch];
        }
    }
    const double expected = codes * 8.0 / static_cast<double>(alphabet.size());
    double chiSquared = 0;
    for (char ch : alphabet) chiSquared += (counts[ch] - expected) * (counts[ch] - expected) / expected;
    // 30 degrees of freedom: 80 is passed by chance about once in a million runs.
    EXPECT_LT(chiSquared, 80.0);
}

// The enrolled browser watches only the display the owner approved it for.
TEST(BrowserPeerController, OnlyTheApprovedDisplay) {
    Stub stub;
    Link link(enrolledRecord());  // approved for display "1"
    ASSERT_TRUE(link.connect(stub));
    link.display = "2";
    link.fromPage({{"type", "connect"}, {"id", "c-1"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return !stub.received("response").empty(); })) << "waited for the answer to c-1";
    EXPECT_EQ(stub.received("response")[0]["error"], "display_not_approved");
    link.display = "1";
    link.fromPage({{"type", "connect"}, {"id", "c-2"}, {"peerID", "page-1"}, {"mode", "view"}});
    ASSERT_TRUE(pumpUntil([&] { return !stub.received("challenge").empty(); })) << "waited for the challenge of c-2";
    EXPECT_EQ(stub.received("challenge").size(), 1u);
    EXPECT_EQ(stub.received("challenge")[0]["id"], "c-2");
}

}  // namespace
}  // namespace morlane
