/*
 * Runs a browser media session against a fake link, a fake capture, a manual clock and an event
 * recorder, so a test decides when anything happens. Authentication on the link makes the session
 * start the capture and install a frame transform on the peer; frames pushed through that
 * transform come back with a token in their band, and control packets naming such a token can post
 * events. Tests then watch the posted events, the status messages, the notice and the stop counts.
 * Control must be allowed and a display set before authentication.
 */
#include <gtest/gtest.h>

#include "Foundation/Json.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Browser/BrowserHostAdapters.hpp"
#include "RemoteHost/Browser/BrowserMediaSession.hpp"
#include "RemoteHost/Input/RecordingEventSink.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Tests change the fields and call the link's callbacks to play the browser. Stopping is merely
// counted: it leaves the connected and running flags as they are.
class FakeLink final : public BrowserLink {
public:
    std::string session = "session-1";
    std::string currentMode = "interactive";
    bool isConnected = true;
    bool isRunning = true;
    int stops = 0;
    std::vector<Json> sent;

    const std::string& sessionID() const override { return session; }
    const std::string& mode() const override { return currentMode; }
    bool connected() const override { return isConnected; }
    bool running() const override { return isRunning; }
    bool sendStatus(const std::string& message) override {
        sent.push_back(parseJson(message));
        return true;
    }
    void stop() override { ++stops; }

    std::vector<Json> of(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& m : sent) {
            if (m["type"] == type) out.push_back(m);
        }
        return out;
    }
};

// A start does not finish by itself: its callback waits in pending until the test calls it with an
// error or with nullopt for success. The generation rises with each start, which tells a late
// answer from a current one.
class FakeCapture final : public BrowserCapture {
public:
    int starts = 0;
    int stopsCount = 0;
    std::uint64_t generation = 0;
    std::function<void(std::optional<std::string>, std::uint64_t)> pending;

    void start(const HostDisplay&, std::shared_ptr<CaptureFrameSink>,
               std::function<void(std::optional<std::string>, std::uint64_t)> done) override {
        ++starts;
        ++generation;
        pending = std::move(done);
    }
    std::uint64_t currentGeneration() const override { return generation; }
    void stop() override { ++stopsCount; }
};

struct Fixture {
    ManualExecutor main;
    ManualClock clock;
    RecordingEventSink recorder;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    FakeCapture* capture = nullptr;
    std::shared_ptr<BrowserMediaSession> session;
    BrowserPeerHandle::FrameTransform transform;
    std::shared_ptr<BrowserPeerHandle> peer = std::make_shared<BrowserPeerHandle>();
    std::uint64_t sequence = 0;

    Fixture() {
        auto fake = std::make_unique<FakeCapture>();
        // Taken before the move, because the session owns the capture from then on. The pointer is
        // valid as long as the session lives.
        capture = fake.get();
        BrowserMediaSession::Environment environment;
        environment.main = &main;
        environment.clock = &clock;
        environment.canPostEvents = [] { return true; };
        environment.sink = recorder.sink();
        // Input reads the same manual clock as the session, so a frame ages when a test advances
        // that clock.
        environment.input.mediaTime = [this] { return clock.uptimeSeconds(); };
        environment.input.doubleClickInterval = [] { return 0.5; };
        environment.input.windowBounds = [](std::uint32_t) { return std::optional<Rect>(); };
        session = BrowserMediaSession::make(link, std::move(fake), std::move(environment));
        HostDisplay display;
        display.id = 1;
        display.pixelWidth = 320;
        display.pixelHeight = 200;
        session->display = display;
        session->allowControl = true;
        session->canAcquire = [] { return true; };
        peer->setFrameTransform = [this](BrowserPeerHandle::FrameTransform t) { transform = std::move(t); };
    }

    // Members declared after the session would be destroyed before it. Resetting it here lets it
    // shut down while the peer and the transform that the peer's callback writes to still exist.
    ~Fixture() { session.reset(); }

    // Begins, completes the capture start and reports a healthy capture.
    void live() {
        link->onAuthenticated(peer, link->currentMode);
        // Needs a begin that got as far as starting the capture; after a refused one, pending is
        // empty and calling it throws.
        capture->pending(std::nullopt, capture->generation);
        capture->onHealth(true);
    }

    // Pushes one frame through the peer's transform: the token in its band.
    std::string frame() {
        auto pixels = PixelBuffer::make(320, 200, PixelFormat::bgra);
        auto marked = transform(pixels, 0);
        EXPECT_TRUE(marked);
        EXPECT_EQ(marked->height(), 248);
        std::uint8_t payload[25] = {};
        for (int i = 0; i < 200; ++i) {
            const std::uint8_t* p = marked->plane(0) + (200 + 4 + (i / 20) * 4 + 1) * marked->stride(0) +
                                    4 * (320 - 84 + (i % 20) * 4 + 1);
            if (p[0] != 0) payload[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        }
        return hexEncode(ByteView(payload + 5, 16));
    }

    std::string packet(const std::string& action, const std::string& token, const std::string& key = "") {
        RemoteAction a;
        a.action = action;
        a.epoch = 1;
        a.x = 10;
        a.y = 10;
        a.key = key;
        if (action == "text") a.text = "hi";
        Json json = Json::object();
        json["type"] = "input";
        json["session"] = link->session;
        // Rises with every packet built, so a refusal in these tests is not caused by a repeated
        // sequence. The revision and epoch are fixed at 1, which fits the first begin of a
        // fixture.
        json["sequence"] = std::to_string(++sequence);
        json["revision"] = "1";
        json["frameToken"] = token;
        json["action"] = a.toJson();
        return writeJson(json);
    }
};

// The host model keeps the phone out while the browser viewer runs: only while an authenticated
// browser session is live, not while browser access merely waits for one.
TEST(HostBrowserAccess, RunsOnlyWhileABrowserSessionIsLive) {
    struct Row {
        const char* name;
        bool linkUp;
        bool sessionLive;
        bool running;
    };
    const Row rows[] = {
        {"browser access off", false, false, false},
        {"waiting for a browser", true, false, false},
        {"a browser views", true, true, true},
    };
    // No session is authenticated here, so the answer comes from the link's flags and not from
    // running media.
    for (const auto& row : rows) {
        Fixture f;
        f.link->isRunning = row.linkUp;
        f.link->isConnected = row.sessionLive;
        EXPECT_EQ(HostBrowserAccess(f.session).running(), row.running) << row.name;
    }
}

TEST(BrowserMediaSession, BeginRefusedWithoutAdmissionOrDisplay) {
    for (int variant = 0; variant < 2; ++variant) {
        Fixture f;
        if (variant == 0) f.session->canAcquire = [] { return false; };
        else f.session->display.reset();
        f.link->onAuthenticated(f.peer, "interactive");
        // A refused begin ends the link and withdraws the permission to control, before any
        // capture or transform exists.
        EXPECT_EQ(f.link->stops, 1);
        EXPECT_FALSE(f.session->allowControl);
        EXPECT_EQ(f.capture->starts, 0);
        EXPECT_FALSE(f.transform);
        EXPECT_FALSE(f.session->running());
    }
}

TEST(BrowserMediaSession, MarkedFrameAdmitsInput) {
    Fixture f;
    f.live();
    EXPECT_EQ(f.session->notice(), BrowserMediaSession::connectedNotice);
    const auto status = f.link->of("status").back();
    EXPECT_EQ(status["revision"], "1");
    EXPECT_EQ(status["control"], true);
    EXPECT_EQ(status["healthy"], true);
    EXPECT_EQ(status["width"], 320);

    const std::string token = f.frame();
    f.link->onControl(f.packet("move", token));
    EXPECT_EQ(f.recorder.count(), 1u);
    // A token from no frame, or a frame too old, moves nothing.
    f.link->onControl(f.packet("move", std::string(32, '0')));
    // Just past the 0.6 s a frame stays usable, so the token that was admitted above is now
    // refused.
    f.clock.advance(std::chrono::milliseconds(610));
    f.link->onControl(f.packet("move", token));
    EXPECT_EQ(f.recorder.count(), 1u);
    EXPECT_EQ(f.session->notice(), BrowserMediaSession::rejectedNotice);

    // A refused "text" is answered when its key is at most 32 bytes, not otherwise.
    f.link->sent.clear();
    f.link->onControl(f.packet("text", token, std::string(32, 'k')));
    f.link->onControl(f.packet("text", token, std::string(33, 'k')));
    f.link->onControl("not json");
    const auto replies = f.link->of("textResult");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["key"], std::string(32, 'k'));
    EXPECT_EQ(replies[0]["accepted"], false);
    // One status for each of the three refused messages, including the one that is not JSON, while
    // a single textResult went out.
    EXPECT_EQ(f.link->of("status").size(), 3u);

    // After the media ends, no frame is marked into the gate and nothing is admitted.
    f.link->onEnded();
    EXPECT_FALSE(f.transform);
    EXPECT_FALSE(f.session->running());
}

TEST(BrowserMediaSession, ViewModeAndNoControlPostNothing) {
    for (int variant = 0; variant < 2; ++variant) {
        Fixture f;
        // Set before live(), since the mode and the permission are read when the session begins.
        // Frames are still marked in both variants; it is the input that is refused.
        if (variant == 0) f.link->currentMode = "view";
        else f.session->allowControl = false;
        f.live();
        EXPECT_EQ(f.link->of("status").back()["control"], false);
        f.link->onControl(f.packet("move", f.frame()));
        EXPECT_EQ(f.recorder.count(), 0u);
    }
}

TEST(BrowserMediaSession, HeldButtonReleasedAfterTheLease) {
    Fixture f;
    f.live();
    f.link->onControl(f.packet("dragDown", f.frame()));
    ASSERT_TRUE(f.session->input().held());
    ASSERT_TRUE(f.session->lease().deadline);
    // Clock and executor are separate. The clock moves first, so that the delayed work run by the
    // executor finds the lease's deadline already past and lets go of the button.
    f.clock.advance(std::chrono::milliseconds(2100));
    f.main.advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(f.session->input().held());
    EXPECT_FALSE(f.session->lease().deadline);
}

TEST(BrowserMediaSession, LateStartIsStoppedAndFailuresEndMedia) {
    Fixture f;
    f.link->onAuthenticated(f.peer, "interactive");
    // Copied, because the next start overwrites pending. The success that arrives after the media
    // ended must stop the capture again, or it would run with no session using it.
    auto late = f.capture->pending;
    f.session->endMedia();
    const int stopsBefore = f.capture->stopsCount;
    late(std::nullopt, f.capture->generation);
    EXPECT_EQ(f.capture->stopsCount, stopsBefore + 1);
    EXPECT_NE(f.session->notice(), BrowserMediaSession::connectedNotice);

    f.link->onAuthenticated(f.peer, "interactive");
    // The error counts although its generation is 0 and the capture is at 2 by now.
    f.capture->pending(std::string("no display"), 0);
    EXPECT_EQ(f.session->notice(), BrowserMediaSession::startFailedNotice);
    EXPECT_FALSE(f.session->allowControl);
    EXPECT_FALSE(f.session->running());

    // The failed start withdrew the permission, so it has to be given again.
    f.session->allowControl = true;
    f.live();
    f.capture->onFailure("gone");
    EXPECT_EQ(f.session->notice(), BrowserMediaSession::captureStoppedNotice);
    EXPECT_FALSE(f.session->running());
}

TEST(BrowserMediaSession, UnhealthyCaptureForgetsFrames) {
    Fixture f;
    f.live();
    const std::string token = f.frame();
    f.capture->onHealth(false);
    EXPECT_EQ(f.link->of("status").back()["healthy"], false);
    f.capture->onHealth(true);
    // The clock has not moved, so the token is not too old: it is refused because the unhealthy
    // spell emptied the recorded frames. A frame marked afterwards works.
    f.link->onControl(f.packet("move", token));
    EXPECT_EQ(f.recorder.count(), 0u);
    f.link->onControl(f.packet("move", f.frame()));
    EXPECT_EQ(f.recorder.count(), 1u);
}

}  // namespace
}  // namespace morlane
