/*
 * Drives the host model with a phone's control messages and checks its replies, its state and what
 * reaches the desktop. RequestSession builds a paired model on fakes for the desk, big text and
 * input, then opens a picture or couch session over a chosen route. A test sends an action under
 * an input epoch, moves the manual clock and reads the packets sent back, the fakes' records or
 * the event log. Input passes through a queue of its own, which a test runs before reading the
 * recorder. Tests with a table of cases build a new session for each row, since pauses, epochs and
 * counters carry over.
 */
#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "ModelTestSupport.hpp"
#include "RemoteHost/Input/RecordingEventSink.hpp"
#include "RemoteHost/Wake/HostWakeTarget.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

// Phone input made of an executor and a driver over a recording sink. It works on `queue` and not
// on the main executor, so a test runs that queue before it reads the recorder.
class RecordingInput final : public HostPhoneInput {
public:
    explicit RecordingInput(ManualExecutor& main) {
        auto driver = std::make_unique<RemoteInputDriver>(recorder.sink(), [] { return true; }, RemoteInputDriver::Environment{});
        // The clock is captured by address, so the executor given as `main` has to outlive this
        // input.
        executor_ = HostInputExecutor::create(std::move(driver), queue, main,
                                              [clock = &main.clock()] { return clock->uptimeSeconds(); }, main.clock(),
                                              [] { return true; });
        // The target matches display 1 of RequestSession, 1280 × 720 at the origin, so input has
        // somewhere to land from the start.
        executor_->configure(InputCaptureTarget{InputCaptureTarget::Style::display, Rect(0, 0, 1280, 720), {}});
    }
    HostInputExecutor& executor() override { return *executor_; }
    RecordingEventSink recorder;
    ManualExecutor queue;

private:
    // Declared last, so this share is released first, while the recorder and the queue that the
    // executor was built on still exist.
    std::shared_ptr<HostInputExecutor> executor_;
};

// The desktop as the phone's requests meet it: calls are counted or listed, and answers come from
// fields that a test sets beforehand.
struct FakeDesk final : HostPhoneDesk {
    void wakeDisplay() override { ++wakes; }
    std::optional<Point> pointerPosition() override { return pointer; }
    // The fake reports "sent" for whatever target it gets, so a "denied" reply in a test was
    // decided by the model.
    WakeReply::Status sendWakePacket(const HostWakeTarget& target) override {
        packets.push_back(target.interfaceName);
        return WakeReply::Status::sent;
    }
    // One interface is usable, the one that the wake targets in these tests name.
    bool wakeInterfaceUsable(const std::string& name) override { return name == "eth0"; }
    // Queries and points are recorded under the same index, so points[0] belongs to queries[0].
    // With holdReplies the answer waits in `held` until the test calls it, which lets something
    // change while a query is under way.
    void textFocus(std::optional<Point> point, bool, std::optional<double> tapIssuedAt, bool, double budget,
                   std::function<void(std::optional<HostTextFocusResult>)> reply) override {
        queries.push_back({tapIssuedAt, budget});
        points.push_back(point);
        if (holdReplies) {
            held.push_back(std::move(reply));
        } else {
            reply(focus);
        }
    }
    void secureNow(std::function<void(bool)> reply) override { reply(secure); }
    bool cursorIsTextBeam() override { return textBeam; }
    void prewarmActivated(std::int32_t pid, bool sessionActive) override { activated.emplace_back(pid, sessionActive); }
    std::vector<std::pair<std::int32_t, bool>> activated;
    std::vector<std::pair<std::optional<double>, double>> queries;
    std::vector<std::optional<Point>> points;
    std::vector<std::function<void(std::optional<HostTextFocusResult>)>> held;
    std::optional<HostTextFocusResult> focus;
    bool holdReplies = false;
    bool secure = false;
    bool textBeam = false;
    int wakes = 0;
    std::optional<Point> pointer;
    std::vector<std::string> packets;
};

// Big text as the phone's requests see it: what was asked, and a fixed offer.
struct FakeBigText final : HostBigText {
    void sessionEnded() override { asked.push_back("sessionEnded"); }
    // The reason is written as its word, for example "restore:displaySwitched".
    void restoreFor(RestoreReason reason) override { asked.push_back(std::string("restore:") + BigTextController::word(reason)); }
    std::optional<BigTextOffer> offer(std::uint32_t) override { return offered; }
    // The width is cut to a whole number, so a request for 1352 on display 1 reads
    // "enqueue:1:1352:" followed by the id. A request to restore has width 0 and reads
    // "enqueue:1:0:".
    void enqueueForPhone(std::uint32_t display, double width, std::optional<std::string> id) override {
        asked.push_back("enqueue:" + std::to_string(display) + ":" + std::to_string(static_cast<int>(width)) + ":" +
                        id.value_or(""));
    }
    Phase phase() const override { return phaseNow; }
    bool restorePending() const override { return pending; }
    // There are no bounds until a test sets a shift. Then display 2 starts at 1280 plus the shift
    // and other ids start at the shift itself: 0.5 puts display 2 at 1280.5.
    std::optional<ScreenRect> displayBounds(std::uint32_t id) override {
        if (!boundsShift) return std::nullopt;
        const double x = id == 2 ? 1280 : 0;
        return ScreenRect{x + *boundsShift, 0, 1280, 720};
    }
    bool ownsLiveConfiguration() override { return owns; }
    bool screenChangeIsForeign() const override { return foreign; }
    std::optional<ChangeTarget> changeTarget() override { return target; }
    void cancelGrace() override { asked.push_back("cancelGrace"); }
    std::vector<std::string> asked;
    // True by default, so a screen change counts as somebody else's unless a test says that big
    // text made it.
    bool foreign = true;
    std::optional<ChangeTarget> target;
    std::optional<BigTextOffer> offered;
    Phase phaseNow = Phase::idle;
    bool pending = false;
    bool owns = true;
    std::optional<double> boundsShift;  // the server's bounds, this far right of the listed frames
};

// A paired, sharing model with displays 1 (main, at 0,0) and 2 (at 1280,0).
struct RequestSession : ModelHarness {
    std::shared_ptr<FakeDesk> desk = std::make_shared<FakeDesk>();
    std::shared_ptr<FakeBigText> bigText = std::make_shared<FakeBigText>();
    // Points into the input that the session owns. It is null until the session opens one, follows
    // the newest one opened, and must not be used after the session has let that input go.
    RecordingInput* input = nullptr;
    std::vector<HostEventLog::Entry> events;

    // `postingOptional`: the owner went on without event posting, so sharing stays on without it.
    explicit RequestSession(bool allowControl = true, bool localIdentity = false, bool postingOptional = false) {
        // These settings are in place before the model is built, so it starts with them. Tests
        // that set others between construction and connecting rely on the model reading those
        // later.
        defaults.set("allowControl", allowControl);
        if (postingOptional) defaults.set("setupAccessibilitySkipped", true);
        h.storePaired(localIdentity);
        // The fake proof stays open until a test reports the link as proven, so it is also kept in
        // the harness, where connectCouch finds it.
        proofBuilder = [this](const std::string&, const std::string&, const std::string&, const Bytes&) {
            auto proof = std::make_shared<FakeProof>();
            h.proofs.push_back(proof);
            return std::shared_ptr<SessionLocalProof>(proof);
        };
        auto modelServices = services.make();
        modelServices.desk = desk;
        modelServices.bigText = bigText;
        modelServices.session.openInput = [this](std::string&) -> std::unique_ptr<HostPhoneInput> {
            auto made = std::make_unique<RecordingInput>(h.main);
            input = made.get();
            return made;
        };
        build(std::move(modelServices));
        // Events are collected from here on, so anything logged while the model was built is not
        // among them.
        m().onEvent = [this](const HostEventLog::Entry& entry) { events.push_back(entry); };
        // Display 2 sits right of display 1, so a global x from 1280 on belongs to it, which lets
        // the pointer and input tests tell the two apart.
        auto second = display(2);
        second.x = 1280;
        displays.answer(std::vector<HostDisplay>{display(1, true), second});
        h.run();
    }
    // Opens a healthy picture session over the remote route with the features the phone announces.
    // The order counts: the host registers and gets its route before the session opens, and the
    // media connects before the capture is reported healthy.
    void connect(const std::vector<std::string>& features = {}) {
        h.registerHost();
        h.cloud->deliver(h.routeMessage("remote"));
        auto side = h.openSession(features);
        h.connectMedia(side);
        h.run();
        // A fatal assertion in a helper leaves the helper and not the test, so the caller runs on
        // after a failure here.
        ASSERT_TRUE(h.c().connected());
        m().captureHealthChanged(true);
    }
    // A phone asking for couch mode over the route given ("local" or "remote").
    void connectCouch(const std::string& access, bool pathAuthorized = true, bool posting = true,
                      const std::vector<std::string>& features = {}) {
        h.registerHost();
        h.cloud->deliver(h.routeMessage(access));
        auto side = h.openSession(features, "couch");
        // Set before the phone's acknowledgement is delivered, so this is the value in force when
        // couch mode is admitted or refused.
        probes->posting = posting;
        h.transport().deliver(side.message("acceptedAck", toBytes(R"({"name":"Ana's phone","mode":"couch"})")));
        h.run();
        // A local route starts a proof of the link, which the fake leaves open; the newest one is
        // reported as proven here before the media is used.
        if (access == "local") {
            h.proofQueue.runUntilIdle();
            h.run();
            ASSERT_FALSE(h.proofs.empty());
            h.proofs.back()->onProven(ProvenLocalLink{"192.0.2.10", "192.0.2.4"});
            h.run();
        }
        ASSERT_FALSE(h.engine->made.empty());
        // Set before "connected" is reported, because a local route over an unauthorized path is
        // refused as "notLocal".
        h.media().pathAuthorized = pathAuthorized;
        h.media().onState("connected");
        h.run();
        ASSERT_TRUE(h.c().connected());
    }
    // A heartbeat under the current epoch at the present clock reading. Unlike send, it does not
    // run the main queue afterwards, so waiting work stays where it is.
    void beat() {
        RemoteAction beat;
        beat.action = "heartbeat";
        beat.epoch = m().inputEpoch();
        m().receiveControl(beat);
    }
    // The default epoch is read when the request is built, so a request kept across a pause or a
    // mode switch can be stale and needs its epoch set again.
    RemoteAction request(const std::string& word, std::optional<std::uint64_t> epoch = std::nullopt) {
        RemoteAction action;
        action.action = word;
        action.epoch = epoch.value_or(m().inputEpoch());
        return action;
    }
    void send(const RemoteAction& action) {
        m().receiveControl(action);
        h.run();
    }
    // Collects from all packets the current media has recorded, so a test that looks for new
    // messages compares the count before and after.
    std::vector<RemoteAction> sent(const std::string& action) {
        std::vector<RemoteAction> out;
        for (const auto& packet : h.media().packets())
            if (packet.action.action == action) out.push_back(packet.action);
        return out;
    }
    bool logged(const std::string& text) const {
        return std::any_of(events.begin(), events.end(), [&](const HostEventLog::Entry& e) { return e.message == text; });
    }
};

// A pause is accepted with the current epoch, or with an old one if the phone advertised
// session.end.1. At epoch 9, for example, the old pause carries 8, and then a resume with 8 is
// taken while one with 7 is not.
TEST(RemoteHostModelRequests, PauseAndResumeFollowTheirEpochs) {
    struct Case {
        const char* name;
        bool endFeature;
        bool oldPauseEpoch;
        bool resumeMatchesPause;  // the resume carries the pause's epoch (else the current one)
        bool paused;
        bool resumed;
    };
    const Case cases[] = {
        {"current epochs", false, false, false, true, true},
        {"old pause without session.end.1", false, true, false, false, false},
        {"old pause with session.end.1, resume with its epoch", true, true, true, true, true},
        {"old pause with session.end.1, resume with another old epoch", true, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSession t;
        t.connect(c.endFeature ? std::vector<std::string>{"session.end.1"} : std::vector<std::string>{});
        const std::uint64_t old = t.m().inputEpoch() - 1;
        const std::uint64_t pauseEpoch = c.oldPauseEpoch ? old : t.m().inputEpoch();
        t.send(t.request("pause", pauseEpoch));
        EXPECT_EQ(t.m().phonePauseSince().has_value(), c.paused);
        if (!c.paused) continue;
        // The model remembers the epoch the pause came with and not its own, because a resume with
        // an old epoch is matched against it.
        EXPECT_EQ(t.m().acceptedPhonePauseEpoch(), std::optional<std::uint64_t>(pauseEpoch));
        EXPECT_FALSE(t.m().captureHealthy());
        EXPECT_FALSE(t.m().capturedDisplayID());
        EXPECT_EQ(t.bigText->asked, std::vector<std::string>{"sessionEnded"});
        // Paused: two seconds without a capture-health message.
        const auto before = t.sent("capture").size();
        t.advance(2.0);
        EXPECT_EQ(t.sent("capture").size(), before);
        // After a current pause the epoch is read again, since the pause may have moved it. After
        // an old one the resume repeats the pause's epoch or goes one below it.
        std::uint64_t resumeEpoch = c.oldPauseEpoch ? (c.resumeMatchesPause ? pauseEpoch : old - 1) : t.m().inputEpoch();
        t.send(t.request("resume", resumeEpoch));
        EXPECT_EQ(!t.m().phonePauseSince().has_value(), c.resumed);
        if (!c.resumed) continue;
        EXPECT_FALSE(t.m().acceptedPhonePauseEpoch());
        EXPECT_EQ(t.m().capturedDisplayID(), std::optional<std::uint32_t>(1));
        const auto resumedAt = t.sent("capture").size();
        t.advance(1.0);
        EXPECT_GT(t.sent("capture").size(), resumedAt) << "capture health flows again";
    }
}

// The acknowledgement needs the feature, the developer switch off and no application being shared.
// An accepted end also pauses the model, and from then on the phone can neither resume nor get a
// second acknowledgement.
TEST(RemoteHostModelRequests, SessionEndIsAcknowledgedOnlyForAPhoneThatAdvertisesIt) {
    struct Case {
        const char* name;
        std::vector<std::string> features;
        bool switchOff;
        bool ends;
    };
    const Case cases[] = {
        {"advertised", {"session.end.1"}, false, true},
        {"not advertised", {}, false, false},
        {"developer switch on", {"session.end.1"}, true, false},
        {"an application shared", {"session.end.1"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSession t;
        // The switch is set before connecting, so the session is under it from its start.
        if (c.switchOff) t.defaults.set("morlaneDeliberateSessionEndDisabled", true);
        t.connect(c.features);
        // The row is recognised by its name, so a new name has to be changed in both places.
        if (std::string(c.name) == "an application shared") t.m().setCaptureScopeKind(CaptureScopeFrame::Kind::application);
        const std::uint64_t epoch = t.m().inputEpoch();
        t.send(t.request("sessionEnd"));
        const auto acks = t.sent("sessionEnd");
        ASSERT_EQ(acks.size(), c.ends ? 1u : 0u);
        EXPECT_EQ(t.m().deliberatePeerEnding(), c.ends);
        EXPECT_EQ(t.m().phonePauseSince().has_value(), c.ends);
        if (!c.ends) continue;
        // Compared with the epoch read before the request was sent, since ending the session may
        // move the model's own.
        EXPECT_EQ(acks[0].epoch, epoch);
        t.send(t.request("resume"));
        EXPECT_TRUE(t.m().phonePauseSince()) << "no resume after a deliberate end";
        t.send(t.request("pause"));
        EXPECT_EQ(t.sent("sessionEnd").size(), 1u);
    }
}

// Switching to view-only turns the input executor off and confirms the phone's request id once;
// later capture messages repeat the flag without the id. After switching back, the test reports
// healthy capture before it expects input to work again.
TEST(RemoteHostModelRequests, ViewOnlyStopsControlAndComesBack) {
    RequestSession t;
    t.connect({"features.32", "features.23"});
    ASSERT_TRUE(t.input);
    ASSERT_TRUE(t.input->executor().enabled());
    auto on = t.request("viewOnly");
    on.liveViewOnly = true;
    on.liveViewOnlyRequestID = std::string(32, '1');
    t.send(on);
    EXPECT_TRUE(t.m().liveViewOnly());
    EXPECT_FALSE(t.input->executor().enabled());
    auto capture = t.sent("capture");
    ASSERT_FALSE(capture.empty());
    EXPECT_EQ(capture.back().liveViewOnly, std::optional<bool>(true));
    EXPECT_EQ(capture.back().liveViewOnlyRequestID, std::optional<std::string>(std::string(32, '1')));
    // A "viewing" message with x 0 goes with view-only, and one with x 1 with the return to
    // control.
    EXPECT_EQ(t.sent("viewing").back().x, 0.0);
    t.advance(0.3);
    EXPECT_EQ(t.sent("capture").back().liveViewOnly, std::optional<bool>(true)) << "every capture message says so";
    EXPECT_FALSE(t.sent("capture").back().liveViewOnlyRequestID);
    // Requests that need control are ignored while viewing only.
    t.send(t.request("wake"));
    EXPECT_EQ(t.desk->wakes, 0);

    auto off = t.request("viewOnly");
    off.liveViewOnly = false;
    off.liveViewOnlyRequestID = std::string(32, '2');
    t.send(off);
    EXPECT_FALSE(t.m().liveViewOnly());
    EXPECT_EQ(t.sent("viewing").back().x, 1.0);
    t.m().captureHealthChanged(true);
    EXPECT_TRUE(t.input->executor().enabled());

    RequestSession plain;
    plain.connect();
    plain.send(on);
    EXPECT_FALSE(plain.m().liveViewOnly()) << "a phone without features.32";

    // A phone that does not read the view-only flag ("features.23") gets no request id either:
    // an id without the flag is not a valid message, and sending one would end the session.
    RequestSession older;
    older.connect({"features.32"});
    on.epoch = older.m().inputEpoch();
    older.send(on);
    EXPECT_TRUE(older.m().liveViewOnly());
    EXPECT_TRUE(older.h.c().connected());
    EXPECT_FALSE(older.sent("capture").back().liveViewOnlyRequestID);
}

// "wake" reaches the desk only with control allowed and no pause. A curtain request that changes
// nothing, because its word is unknown or control is off, is still answered with a capture
// message, so the phone learns the actual state.
TEST(RemoteHostModelRequests, WakeCurtainAndLockNotice) {
    struct Case {
        const char* word;
        std::optional<std::string> curtain;
        bool control;
        bool paused;
        int wakes;
        bool curtainOn;
        bool healthSent;
    };
    const Case cases[] = {
        {"wake", std::nullopt, true, false, 1, false, false},
        {"wake", std::nullopt, false, false, 0, false, false},
        {"wake", std::nullopt, true, true, 0, false, false},
        // Raising the curtain reports its new word in a capture message.
        {"curtain", "up", true, false, 0, true, true},
        {"curtain", "sideways", true, false, 0, false, true},
        {"curtain", "up", false, false, 0, false, true},
        {"lockMac", std::nullopt, true, false, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.curtain.value_or("-") + (c.control ? " control" : "") +
                     (c.paused ? " paused" : ""));
        RequestSession t(c.control);
        t.connect();
        if (c.paused) t.send(t.request("pause"));
        auto action = t.request(c.word);
        action.curtain = c.curtain;
        // Counted after the pause, so messages that the pause itself caused are not taken for the
        // answer.
        const auto before = t.sent("capture").size();
        t.send(action);
        EXPECT_EQ(t.desk->wakes, c.wakes);
        EXPECT_EQ(t.m().curtainPreference(), c.curtainOn);
        EXPECT_EQ(t.logged("Phone asked to hide the screen"), c.curtainOn);
        EXPECT_EQ(t.sent("capture").size() > before, c.healthSent);
    }
}

// Thirty a second means a gap of about 33 ms. "a" at 0 ms is answered, "b" at 20 ms is not, and
// "c" at 40 ms is, because the time runs from the last answer and not from the last probe.
TEST(RemoteHostModelRequests, PointerProbesAreAnsweredAtMostOnceInAThirtiethOfASecond) {
    RequestSession t;
    t.connect();
    // x 1380 is 100 points into display 2, while display 1 is the one captured.
    t.desk->pointer = Point{1280 + 100, 50};
    const auto probe = [&](const std::string& id) {
        auto beat = t.request("heartbeat");
        beat.pointerProbe = id;
        t.send(beat);
    };
    probe("a");
    t.advance(0.020);
    probe("b");
    t.advance(0.020);
    probe("c");
    auto answers = t.sent("heartbeat");
    ASSERT_EQ(answers.size(), 2u) << "the probe 20 ms after an answer is not answered";
    EXPECT_EQ(answers[0].pointerProbe, std::optional<std::string>("a"));
    EXPECT_EQ(answers[1].pointerProbe, std::optional<std::string>("c"));
    EXPECT_FALSE(answers[0].pointerLocation) << "the cursor is on the other display";

    // On the captured display the answer is relative to its origin.
    t.desk->pointer = Point{100, 50};
    t.advance(0.1);
    probe("d");
    answers = t.sent("heartbeat");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers.back().pointerLocation, std::optional<PointerLocation>(PointerLocation{100, 50}));

    // Moved to display 2 (selected, not yet captured): ignored.
    t.m().selectDisplay(2);
    t.advance(0.1);
    probe("e");
    EXPECT_EQ(t.sent("heartbeat").size(), 3u);
}

TEST(RemoteHostModelRequests, TheDisplayListAndTheDisplaySwitch) {
    RequestSession t;
    t.connect();
    t.send(t.request("displays"));
    auto lists = t.sent("displays");
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_TRUE(lists[0].displays);
    ASSERT_EQ(lists[0].displays->size(), 2u);
    EXPECT_EQ(lists[0].display, std::optional<std::uint32_t>(1));
    EXPECT_EQ(lists[0].epoch, t.m().inputEpoch());

    // 0 and 7 are in no list and 1 is already selected. Their three answers and the first list
    // make the four counted below.
    for (const std::uint32_t id : {0u, 7u, 1u}) {
        auto unchanged = t.request("display");
        unchanged.display = id;
        t.send(unchanged);
        EXPECT_EQ(t.m().selected(), 1u);
    }
    EXPECT_EQ(t.sent("displays").size(), 4u) << "each answered with the unchanged list";
    EXPECT_TRUE(t.events.empty() || !t.logged("Phone switched the shared display to Screen 1"));

    auto other = t.request("display");
    other.display = 2;
    t.send(other);
    EXPECT_EQ(t.m().selected(), 2u);
    EXPECT_EQ(t.m().capturedDisplayID(), std::optional<std::uint32_t>(2));
    EXPECT_TRUE(t.logged("Phone switched the shared display to Screen 2"));
    EXPECT_EQ(t.bigText->asked.back(), "restore:displaySwitched");
    EXPECT_EQ(t.sent("displays").back().display, std::optional<std::uint32_t>(2));

    // A stale request gets no answer.
    const auto answered = t.sent("displays").size();
    t.send(t.request("displays", t.m().inputEpoch() - 1));
    EXPECT_EQ(t.sent("displays").size(), answered);
}

// A "moveTo" lands inside the display being captured: the first one, one the phone switched to,
// and the picture's display again after couch mode steered across every screen.
TEST(RemoteHostModelRequests, InputLandsOnTheCapturedDisplay) {
    RequestSession t;
    // Couch mode's desktop: the main display second, left of the first.
    t.services.couch->listing = {{{1, Rect(0, 0, 1280, 720), false}, {2, Rect(-1920, 0, 1920, 1080), false}}, 2};
    // Sends a "moveTo" and returns the point of the last mouse event it led to, or nothing if none
    // was posted. The main queue, the input queue and the main queue again are run in turn so that
    // the move gets all the way through.
    const auto moveTo = [&t](double x, double y) -> std::optional<Point> {
        auto action = t.request("moveTo");
        action.x = x;
        action.y = y;
        t.send(action);
        t.input->queue.runUntilIdle();
        t.h.run();
        std::optional<Point> last;
        for (const auto& entry : t.input->recorder.take()) {
            if (const auto* mouse = std::get_if<RecordingEventSink::Mouse>(&entry); mouse && !mouse->events.empty())
                last = mouse->events.back().point;
        }
        return last;
    };
    t.connectCouch("local");
    ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
    t.beat();
    auto picture = t.request("mode");
    picture.mode = "picture";
    t.send(picture);
    ASSERT_EQ(t.m().capturedDisplayID(), std::optional<std::uint32_t>(1));
    t.m().captureHealthChanged(true);
    // On the couch desktop the main display starts at x -1920, so a target left over from couch
    // would put this point elsewhere.
    EXPECT_EQ(moveTo(10, 10), std::optional<Point>(Point{10, 10})) << "on display 1, not the couch desktop";

    auto other = t.request("display");
    other.display = 2;
    t.send(other);
    ASSERT_EQ(t.m().capturedDisplayID(), std::optional<std::uint32_t>(2));
    t.m().captureHealthChanged(true);
    EXPECT_EQ(moveTo(10, 10), std::optional<Point>(Point{1290, 10})) << "display 2 lies right of display 1";
    // 5000, 5000 lies beyond both displays. The point has to be held within display 2, with x from
    // 1280 to below 2560 and y from 0 to below 720.
    const auto far = moveTo(5000, 5000);
    ASSERT_TRUE(far);
    EXPECT_TRUE(far->x >= 1280 && far->x < 2560 && far->y >= 0 && far->y < 720) << "input stays on it: " << far->x << "," << far->y;
}

// A request that fails a check is answered at once with a list that carries the error and the
// phone's request id. One that passes goes to big text's queue, and no list is sent yet.
TEST(RemoteHostModelRequests, BigTextRequestsAreAnsweredOrQueued) {
    const std::string kQ(32, 'f');
    struct Case {
        const char* name;
        bool allowed;
        bool accessibility;
        std::uint32_t display;
        bool stale;
        double width;
        std::optional<std::string> error;
        std::optional<std::string> queued;
    };
    const Case cases[] = {
        {"queued", true, true, 1, false, 1352, std::nullopt, "enqueue:1:1352:" + kQ},
        {"restore", true, true, 1, false, 0, std::nullopt, "enqueue:1:0:" + kQ},
        {"setting off", false, true, 1, false, 1352, "disabled", std::nullopt},
        {"no accessibility", true, false, 1, false, 1352, "noAccessibility", std::nullopt},
        {"another display", true, true, 2, false, 1352, "unsupported", std::nullopt},
        {"stale", true, true, 1, true, 1352, "failed", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSession t;
        t.defaults.set("allowBigTextFromPhone", c.allowed);
        t.probes->accessibility = c.accessibility;
        t.connect();
        // The access check runs again so that the model knows the state of accessibility before
        // the request arrives.
        t.m().refreshInputAccess();
        // Connecting may leave entries of its own, and the check at the end reads the last one.
        t.bigText->asked.clear();
        auto scale = t.request("displayScale", c.stale ? t.m().inputEpoch() - 1 : t.m().inputEpoch());
        scale.display = c.display;
        scale.looksLikeWidth = c.width;
        scale.scaleRequestID = kQ;
        t.send(scale);
        const auto lists = t.sent("displays");
        if (c.error) {
            ASSERT_EQ(lists.size(), 1u);
            EXPECT_EQ(lists[0].scaleError, c.error);
            EXPECT_EQ(lists[0].scaleRequestID, std::optional<std::string>(kQ));
        } else {
            EXPECT_TRUE(lists.empty()) << "the controller answers later";
        }
        // In the refused rows nothing may have reached big text, so an empty record is compared
        // with an empty expectation.
        EXPECT_EQ(t.bigText->asked.empty() ? std::optional<std::string>() : t.bigText->asked.back(), c.queued);
    }
}

// A phone back within big text's grace finds its step: the capture that starts for it on a whole
// display calls off the restore its drop started. One window shared is not the display the
// step was for, and leaves the grace running.
TEST(RemoteHostModelRequests, ACaptureOfTheWholeDisplayCallsOffBigTextsGrace) {
    using Kind = CaptureScopeFrame::Kind;
    for (const Kind kind : {Kind::display, Kind::window}) {
        SCOPED_TRACE(static_cast<int>(kind));
        RequestSession t;
        t.connect();
        t.m().setCaptureScopeKind(kind);
        t.bigText->asked.clear();
        t.m().captureStarted(nullptr);  // the fake session has no video sender of its own
        const bool cancelled =
            std::find(t.bigText->asked.begin(), t.bigText->asked.end(), "cancelGrace") != t.bigText->asked.end();
        EXPECT_EQ(cancelled, kind == Kind::display);
    }
}

TEST(RemoteHostModelRequests, TheListOffersBigTextStepsOnlyWhenAllowed) {
    DisplayModeInfo baseline{1, 1280, 720, 1280, 720, 60, true};
    DisplayModeInfo step{2, 1024, 576, 2048, 1152, 60, true};
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        RequestSession t;
        t.defaults.set("allowBigTextFromPhone", allowed);
        // The offer is there in both runs, so what keeps the steps out of the first list is the
        // setting alone.
        t.bigText->offered = BigTextOffer{baseline, {step}, baseline};
        t.connect();
        t.m().refreshInputAccess();
        t.send(t.request("displays"));
        const auto lists = t.sent("displays");
        ASSERT_EQ(lists.size(), 1u);
        for (const auto& descriptor : *lists[0].displays) {
            const bool steps = descriptor.scaleSteps.has_value();
            // The fake offers steps for whatever display it is asked about, yet they may appear on
            // the captured display 1 alone.
            EXPECT_EQ(steps, allowed && descriptor.id == 1) << descriptor.id;
        }
    }
}

// Registers a target under this pairing and asks three times. The first request goes out on eth0;
// the same id again and a new id during a pause are denied, which leaves one packet at the end.
TEST(RemoteHostModelRequests, AWakeRequestIsDecidedUnderTheSessionGate) {
    // The second argument gives the pairing the host's identity, because the target is registered
    // under the host and pair ids in the invitation.
    RequestSession t(true, true);
    t.connect({"features.32"});  // a phone that reads the long feature list
    const auto& invitation = *t.h.c().invitation();
    ASSERT_TRUE(invitation.durableHostID && invitation.ownerPairID);
    HostWakeTarget target;
    target.id = Uuid::random();
    target.targetHostID = hex64('b');
    target.helperHostID = *invitation.durableHostID;
    target.ownerPairID = *invitation.ownerPairID;
    target.hardwareAddress = WakeHardwareAddress::parse("02:11:22:33:44:55");
    target.interfaceName = "eth0";
    // The phone learns of the helper through "wake.helper.1" in the capture message's features,
    // which appears once a target is registered.
    const auto advertised = [&] {
        const auto words = t.m().captureHealthMessage(true, std::nullopt).features.value_or(std::vector<std::string>{});
        return std::find(words.begin(), words.end(), "wake.helper.1") != words.end();
    };
    EXPECT_FALSE(advertised()) << "no target registered";
    HostWakeTargetStore(t.defaults).registerTarget(target, *invitation.durableHostID, *invitation.ownerPairID);
    EXPECT_TRUE(t.m().wakeHelperAvailable());
    EXPECT_TRUE(advertised());

    const auto wake = [&](const std::string& requestID) {
        auto action = t.request("wakeRequest");
        action.wakeRequest = WakeRequest{target.id, requestID};
        t.send(action);
    };
    wake(std::string(32, 'a'));
    wake(std::string(32, 'a'));
    t.send(t.request("pause"));
    // A new id, so the denial comes from the pause and not from the repeated request.
    wake(std::string(32, 'c'));
    const auto replies = t.sent("wakeReply");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].wakeReply->status, WakeReply::Status::sent);
    EXPECT_EQ(replies[1].wakeReply->status, WakeReply::Status::denied) << "the same request again";
    EXPECT_EQ(replies[2].wakeReply->status, WakeReply::Status::denied) << "paused";
    for (const auto& reply : replies) EXPECT_EQ(reply.epoch, t.m().inputEpoch());
    EXPECT_EQ(t.desk->packets, std::vector<std::string>{"eth0"});
}

// A couch session may wake another computer too; a closed control channel or a target store
// that cannot be read is answered "denied", and the session goes on.
TEST(RemoteHostModelRequests, AWakeRequestInCouchWithoutItsChannelOrWithAnUnreadableStore) {
    struct Case {
        const char* name;
        bool couch;
        bool routable;
        bool unreadable;
        WakeReply::Status status;
    };
    const Case cases[] = {
        {"a couch session", true, true, false, WakeReply::Status::sent},
        {"the control channel closed", false, false, false, WakeReply::Status::denied},
        {"the store cannot be read", false, true, true, WakeReply::Status::denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSession t(true, true);
        if (c.couch) {
            t.connectCouch("local");
            ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
        } else {
            t.connect({"features.32"});
        }
        const auto& invitation = *t.h.c().invitation();
        HostWakeTarget target;
        target.id = Uuid::random();
        target.targetHostID = hex64('b');
        target.helperHostID = *invitation.durableHostID;
        target.ownerPairID = *invitation.ownerPairID;
        target.hardwareAddress = WakeHardwareAddress::parse("02:11:22:33:44:55");
        target.interfaceName = "eth0";
        HostWakeTargetStore(t.defaults).registerTarget(target, *invitation.durableHostID, *invitation.ownerPairID);
        // Written after the registration, so a value of the wrong kind takes the place of a list
        // that held the target.
        if (c.unreadable) t.defaults.set(std::string(HostWakeTargetStore::key), std::string("not a list"));
        // Closed once the session is up, so the request arrives normally and the denial comes from
        // the channel's state.
        t.h.media().inputRoutable = c.routable;
        auto action = t.request("wakeRequest");
        action.wakeRequest = WakeRequest{target.id, std::string(32, 'a')};
        t.send(action);
        const auto replies = t.sent("wakeReply");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].wakeReply->status, c.status);
        EXPECT_TRUE(t.h.c().connected()) << "the session goes on";
        EXPECT_EQ(t.desk->packets.size(), c.status == WakeReply::Status::sent ? 1u : 0u);
    }
}

// ---- big text's side of a mode change ----

std::vector<HostDisplay> twoDisplays(int secondWidth = 1280) {
    auto second = display(2);
    // The second screen's left edge stays at 1280, the first one's right edge, whatever width is
    // asked for the second.
    second.x = 1280;
    second.pixelWidth = secondWidth;
    return {display(1, true), second};
}

// After a mode change the resume lists the displays until the list and the server's bounds agree
// to less than one point. A listing that does not agree is followed by another 0.2 s later, and
// after the sixth the resume gives up.
TEST(RemoteHostModelBigText, ResumeWaitsForASettledListOfAtMostSixFetches) {
    struct Case {
        const char* name;
        std::optional<double> shift;
        int fetches;  // listings answered before the outcome
        bool resumed;
    };
    const Case cases[] = {
        {"agreeing at once", 0.0, 1, true},
        {"half a point off passes", 0.5, 1, true},
        {"one point off never settles", 1.0, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSession t;
        t.connect();
        t.bigText->boundsShift = c.shift;
        t.m().bigTextQuiesce();
        EXPECT_FALSE(t.m().captureHealthy());
        std::optional<bool> outcome;
        const double started = t.h.main.clock().uptimeSeconds();
        t.m().bigTextResume(1, [&](bool resumed) { outcome = resumed; });
        EXPECT_TRUE(t.m().bigTextResuming());
        int fetches = 0;
        // The bound of ten ends the loop if no outcome comes; the number of fetches is checked
        // afterwards.
        while (!outcome && fetches < 10) {
            ASSERT_EQ(t.displays.pending.size(), 1u) << "one listing at a time";
            t.displays.answer(twoDisplays());
            ++fetches;
            t.advance(0.2);
        }
        EXPECT_EQ(fetches, c.fetches);
        EXPECT_EQ(outcome, std::optional<bool>(c.resumed));
        EXPECT_FALSE(t.m().bigTextResuming());
        if (!c.resumed) {
            // The loop also moves the clock after the sixth answer, so it reads 6 × 0.2 = 1.2 s.
            EXPECT_NEAR(t.h.main.clock().uptimeSeconds() - started, 1.2, 0.01) << "five waits of 0.2 s, then the answer";
            EXPECT_NE(t.m().displayRefreshStatus(), HostDisplayRefreshStatus::ready) << "handled as a screen change";
        } else {
            EXPECT_EQ(t.m().capturedDisplayID(), std::optional<std::uint32_t>(1)) << "the picture restarted";
        }
    }
}

// Display 3 is in none of the listings, so the resume has to report failure within six fetches and
// not go on waiting.
TEST(RemoteHostModelBigText, ResumeOfADisplayThatNeverAppears) {
    RequestSession t;
    t.connect();
    std::optional<bool> outcome;
    t.m().bigTextResume(3, [&](bool resumed) { outcome = resumed; });
    for (int i = 0; i < 6 && !outcome; ++i) {
        t.displays.answer(twoDisplays());
        t.advance(0.2);
    }
    EXPECT_EQ(outcome, std::optional<bool>(false));
}

// When big text leaves "changing", the model fetches the list once more. If the captured display
// is still 1280 pixels wide, the picture goes on under the same attempt; 1024 means another frame
// size and so a new attempt.
TEST(RemoteHostModelBigText, ARefreshRestartsThePictureOnlyWhenTheCapturedFrameChanged) {
    for (const int width : {1280, 1024}) {
        SCOPED_TRACE(width);
        RequestSession t;
        t.connect();
        const auto attempt = t.m().captureAttempt();
        t.bigText->phaseNow = HostBigText::Phase::changing;
        t.m().bigTextStateChanged();
        // The refresh is owed while the mode changes. Once the phase has settled it turns into a
        // fetch, so the flag is already down although the listing is not yet answered.
        EXPECT_TRUE(t.m().bigTextNeedsRefresh());
        t.bigText->phaseNow = HostBigText::Phase::applied;
        t.m().bigTextStateChanged();
        EXPECT_FALSE(t.m().bigTextNeedsRefresh());
        auto listed = twoDisplays();
        listed[0].pixelWidth = width;
        t.displays.answer(listed);
        t.h.run();
        EXPECT_EQ(t.m().captureAttempt() != attempt, width != 1280);
        EXPECT_EQ(t.m().displays().front().pixelWidth, width);
    }
}

// A resume goes back to the kind of session it interrupted. The epoch is compared because the
// state alone would read the same if couch had not begun again.
TEST(RemoteHostModelBigText, AResumeInCouchRestartsCouchNotThePicture) {
    RequestSession t;
    t.connectCouch("local");
    const auto epoch = t.m().inputEpoch();
    t.m().bigTextQuiesce();
    std::optional<bool> outcome;
    t.m().bigTextResume(1, [&](bool resumed) { outcome = resumed; });
    t.displays.answer(twoDisplays());
    t.h.run();
    EXPECT_EQ(outcome, std::optional<bool>(true));
    EXPECT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
    EXPECT_NE(t.m().inputEpoch(), epoch) << "couch began again";
    EXPECT_FALSE(t.m().capturedDisplayID());
}

// Screen events are collapsed, so the last one of a mode switch may come after the controller
// left "changing": it still belongs to the change while the resume or the refresh runs.
TEST(RemoteHostModelBigText, ALateScreenEventOfItsOwnChangeKeepsTheSession) {
    using Phase = HostBigText::Phase;
    struct Case {
        const char* name;
        std::function<void(RequestSession&)> reach;
        // A change made by somebody else ends the session even while big text's own refresh is
        // running.
        bool foreign;
        bool kept;
    };
    // Leaves big text in "applied" while the last phase the model was told of is "changing", a gap
    // in which a late screen event can arrive.
    const auto changing = [](RequestSession& t) {
        t.bigText->phaseNow = Phase::changing;
        t.m().bigTextStateChanged();
        t.bigText->phaseNow = Phase::applied;
    };
    // The rows leave their listing unanswered, so a resume or a refresh is still running when the
    // screen event comes. For the refresh, the second notice to the model is what starts it.
    const Case cases[] = {
        {"the phase changed, not yet told", changing, false, true},
        {"resuming", [&](RequestSession& t) { changing(t); t.m().bigTextResume(1, [](bool) {}); }, false, true},
        {"the refresh running",
         [&](RequestSession& t) {
             changing(t);
             t.m().bigTextStateChanged();
         },
         false, true},
        {"the refresh running, somebody else's change", [&](RequestSession& t) {
             changing(t);
             t.m().bigTextStateChanged();
         },
         true, false},
        {"nothing of big text's running", [](RequestSession&) {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSession t;
        t.connect();
        t.bigText->foreign = c.foreign;
        c.reach(t);
        t.services.journal.clear();
        t.desktop->handlers.screenParametersChanged();
        t.h.run();
        EXPECT_EQ(t.m().active(), c.kept);
        EXPECT_EQ(t.h.c().connected(), c.kept);
        const auto& j = t.services.journal;
        EXPECT_EQ(std::count(j.begin(), j.end(), "curtain.refitDuring"), c.kept ? 1 : 0) << "the covers follow the change";
    }
}

// The covers are enlarged and held before the mode changes, and fitted again once the resume has
// its list, so that the desktop stays covered while its size is in motion.
TEST(RemoteHostModelBigText, TheCurtainGrowsHoldsAndRefitsAroundAChange) {
    RequestSession t;
    t.connect();
    t.services.journal.clear();
    // Display 1 goes from 1280 × 720 to 1024 × 576 pixels.
    t.bigText->target = HostBigText::ChangeTarget{1, Size{1280, 720}, Size{1024, 576}};
    t.bigText->phaseNow = HostBigText::Phase::changing;
    t.m().bigTextStateChanged();
    t.m().bigTextQuiesce();
    std::optional<bool> outcome;
    t.m().bigTextResume(1, [&](bool resumed) { outcome = resumed; });
    t.displays.answer(twoDisplays());
    t.h.run();
    ASSERT_EQ(outcome, std::optional<bool>(true));
    Journal curtain;
    for (const auto& entry : t.services.journal)
        if (entry.rfind("curtain.", 0) == 0 && entry != "curtain.lift") curtain.push_back(entry);
    // Both screens, grown by twice the change plus a pixel on every side.
    const Journal expected{"curtain.prepare:-513,-289,3586,1298", "curtain.holds", "curtain.refit", "curtain.follows"};
    // The change is 1280 - 1024 = 256 wide and 720 - 576 = 144 high. Twice that plus one gives 513
    // and 289 per side, so the 2560 × 720 desktop grows to 2560 + 1026 = 3586 by 720 + 578 = 1298
    // and starts at -513, -289.
    EXPECT_EQ(curtain, expected);
}

// Building a capture message issues a token, so one is built first. Quiesce has to withdraw it,
// since the geometry it was offered for is about to change.
TEST(RemoteHostModelBigText, QuiesceDropsTheOfferedInputTokens) {
    RequestSession t;
    t.connect();
    t.m().refreshInputAccess();
    ASSERT_TRUE(t.m().captureHealthMessage(true, std::nullopt).interaction);
    ASSERT_FALSE(t.m().inputFreshness().issued.empty());
    t.m().bigTextQuiesce();
    EXPECT_TRUE(t.m().inputFreshness().issued.empty());
}

// Idle with a restore still pending means that the mode is due to change once more, so a list
// fetched now would describe a passing state.
TEST(RemoteHostModelBigText, NoRefreshWhileARestoreIsOwed) {
    RequestSession t;
    t.connect();
    t.bigText->phaseNow = HostBigText::Phase::restoring;
    t.m().bigTextStateChanged();
    t.bigText->phaseNow = HostBigText::Phase::idle;
    t.bigText->pending = true;
    t.m().bigTextStateChanged();
    EXPECT_FALSE(t.m().bigTextNeedsRefresh());
    EXPECT_TRUE(t.displays.pending.empty());
}

// ---- couch and refused sessions ----

TEST(RemoteHostModelCouch, AdmissionFollowsTheRouteAndControl) {
    // Couch needs a local route, an authorized path, control switched on and event posting. A
    // fault in the first two is reported as "notLocal" and in the other two as "controlOff"; a
    // relay route with all else in order gives "notLocal".
    struct Case {
        const char* name;
        std::string access;
        bool pathAuthorized;
        bool control;
        bool posting;
        RemoteHostModel::SessionState state;
        std::optional<std::string> reason;
    };
    using S = RemoteHostModel::SessionState;
    const Case cases[] = {
        {"local", "local", true, true, true, S::couch, std::nullopt},
        {"through the relay", "remote", true, true, true, S::refused, "notLocal"},
        {"local but unproven", "local", false, true, true, S::refused, "notLocal"},
        {"control off", "local", true, false, true, S::refused, "controlOff"},
        {"no event posting", "local", true, true, false, S::refused, "controlOff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument keeps sharing on without event posting, so the last row gets as far
        // as the refusal.
        RequestSession t(c.control, false, true);
        t.connectCouch(c.access, c.pathAuthorized, c.posting);
        EXPECT_EQ(t.m().sessionState(), c.state);
        EXPECT_EQ(t.m().viewState().couchMode, c.state == S::couch) << "the windows see couch mode";
        const auto capture = t.sent("capture");
        ASSERT_FALSE(capture.empty());
        EXPECT_EQ(capture.back().mode, std::optional<std::string>(c.state == S::couch ? "couch" : "refused"));
        EXPECT_EQ(capture.back().modeReason, c.reason);
        if (c.state == S::couch) {
            EXPECT_TRUE(t.m().active());
            EXPECT_FALSE(t.m().capturedDisplayID()) << "no picture";
            const auto geometry = t.sent("geometry");
            // Instead of a picture the phone gets the size of the main display, as x and y of one
            // geometry message.
            ASSERT_EQ(geometry.size(), 1u);
            EXPECT_EQ(geometry[0].x, 1280);
            EXPECT_EQ(geometry[0].y, 720);
            EXPECT_TRUE(t.logged("Phone connected in Couch mode"));
        } else {
            EXPECT_TRUE(t.logged("Couch mode refused: " + *c.reason));
        }
    }
}

// Its start is a wall date like the picture's, and it counts as a session of this launch.
TEST(RemoteHostModelCouch, ASessionStartsOnTheWallClockAndCounts) {
    RequestSession t;
    const double before = t.h.wallNow();
    t.connectCouch("local");
    ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
    const auto started = t.m().viewState().sessionStartedAt;
    ASSERT_TRUE(started);
    EXPECT_GE(*started, before);
    t.advance(5);
    const auto snapshot = t.m().diagnosticsSnapshot();
    EXPECT_EQ(snapshot.sessionsThisLaunch, 1);
    ASSERT_TRUE(snapshot.lastSessionDuration);
    EXPECT_NEAR(*snapshot.lastSessionDuration, 5.0, 0.01);
}

// The status and the diagnostics say the phone controls the computer while it steers: in a
// healthy couch session as in a healthy picture session, and not while it watches view-only.
TEST(RemoteHostModelCouch, ControlIsInEffectWhileTheSessionIsHealthyAndNotViewOnly) {
    {
        RequestSession t;
        t.connectCouch("local");
        t.beat();
        ASSERT_TRUE(t.m().refreshCouchHealth());
        EXPECT_EQ(t.m().status(), HostStatus::controlling);
        EXPECT_TRUE(t.m().diagnosticsSnapshot().controlEffective);
        // One second is past the 0.75 s for which a heartbeat counts, and the refresh below has to
        // notice it.
        t.h.main.clock().advance(std::chrono::seconds(1));  // the heartbeats stopped
        ASSERT_FALSE(t.m().refreshCouchHealth());
        EXPECT_EQ(t.m().status(), HostStatus::viewing);
        EXPECT_FALSE(t.m().diagnosticsSnapshot().controlEffective);
    }
    {
        RequestSession t;
        t.connect({"features.32"});
        EXPECT_EQ(t.m().status(), HostStatus::controlling);
        auto on = t.request("viewOnly");
        on.liveViewOnly = true;
        on.liveViewOnlyRequestID = std::string(32, '1');
        t.send(on);
        ASSERT_TRUE(t.m().liveViewOnly());
        EXPECT_EQ(t.m().status(), HostStatus::viewing);
        EXPECT_FALSE(t.m().diagnosticsSnapshot().controlEffective);
    }
}

// The drop is timed from the refusal: after 1.9 s the phone is still connected, after 2.1 s it is
// gone. A begin in between keeps the earlier drop from ending the session at that moment.
TEST(RemoteHostModelCouch, ARefusedPhoneIsDroppedTwoSecondsLaterUnlessABeginReplacesIt) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced);
        RequestSession t;
        t.connectCouch("remote");
        ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::refused);
        t.advance(1.9);
        EXPECT_TRUE(t.h.c().connected());
        if (replaced) t.m().beginCouch(false);
        t.advance(0.2);
        EXPECT_EQ(t.h.c().connected(), replaced);
    }
}

// The limit is exclusive: 0.74 s still counts and 0.75 s exactly does not. The executor has to
// follow the health, so that input stops along with it.
TEST(RemoteHostModelCouch, HealthNeedsAHeartbeatYoungerThanThreeQuartersOfASecond) {
    for (const double age : {0.74, 0.75}) {
        SCOPED_TRACE(age);
        RequestSession t;
        t.connectCouch("local");
        t.beat();
        t.h.main.clock().advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(age)));
        EXPECT_EQ(t.m().refreshCouchHealth(), age < 0.75);
        EXPECT_EQ(t.input->executor().enabled(), age < 0.75);
    }
}

// With the cache, the refreshes at 0, 20, 40, 60 and 80 ms share one read, and the one at 100 ms
// makes a second. Without it the six refreshes make six reads.
TEST(RemoteHostModelCouch, TheLoginSessionIsReadAtMostOnceATenthOfASecond) {
    for (const bool cacheOff : {false, true}) {
        SCOPED_TRACE(cacheOff);
        RequestSession t;
        if (cacheOff) t.defaults.set("couchSessionSnapshotCacheDisabled", true);
        t.connectCouch("local");
        t.beat();
        // Ages whatever connecting has read by 0.1 s, so the first refresh of the loop reads anew.
        // The heartbeat is 0.2 s old by the end and still counts.
        t.h.main.clock().advance(std::chrono::milliseconds(100));
        const auto before = t.m().sessionStateReads();
        for (int i = 0; i < 5; ++i) {
            t.m().refreshCouchHealth();
            t.h.main.clock().advance(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(t.m().sessionStateReads() - before, cacheOff ? 5u : 1u);
        t.m().refreshCouchHealth();
        EXPECT_EQ(t.m().sessionStateReads() - before, cacheOff ? 6u : 2u) << "0.1 s old is read again";
    }
}

TEST(RemoteHostModelCouch, ModeRequestsFromThePictureAndTheCurtainInCouch) {
    {
        SCOPED_TRACE("couch asked for in a picture on the local route without event posting");
        RequestSession t(true, false, true);
        t.connectCouch("local");
        auto picture = t.request("mode");
        picture.mode = "picture";
        t.beat();
        t.send(picture);
        ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::picture);
        // Posting is withdrawn after the picture has begun, so the phone's wish for couch meets a
        // host that can no longer post events.
        t.probes->posting = false;
        t.m().refreshInputAccess();
        auto couch = t.request("mode");
        couch.mode = "couch";
        t.send(couch);
        EXPECT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::picture);
        EXPECT_EQ(t.sent("capture").back().modeReason, std::optional<std::string>("controlOff"));
        // The reason has gone out with a capture message and is cleared, so it is not reported
        // again with the next one.
        EXPECT_FALSE(t.m().pendingModeReason()) << "told once";
    }
    {
        SCOPED_TRACE("curtain up in couch");
        RequestSession t;
        t.connectCouch("local");
        auto up = t.request("curtain");
        up.curtain = "up";
        const auto before = t.sent("capture").size();
        t.send(up);
        EXPECT_FALSE(t.m().curtainPreference());
        EXPECT_GT(t.sent("capture").size(), before) << "answered with capture health";
    }
}

// A pause turns off health and the input executor together, and the resume goes back to couch
// without capturing a display.
TEST(RemoteHostModelCouch, PauseAndResumeKeepCouch) {
    RequestSession t;
    t.connectCouch("local");
    t.beat();
    ASSERT_TRUE(t.m().refreshCouchHealth());
    t.send(t.request("pause"));
    EXPECT_FALSE(t.m().couchHealthy());
    EXPECT_FALSE(t.input->executor().enabled());
    t.send(t.request("resume"));
    EXPECT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
    EXPECT_FALSE(t.m().capturedDisplayID()) << "no picture after a resume in couch";
}

// The switch is immediate while the display list is ready and otherwise waits up to 4 s. If the
// list is not ready by then, the model gives up with "displayUnavailable" and stays in couch.
TEST(RemoteHostModelCouch, ThePictureFromCouch) {
    RequestSession t;
    t.connectCouch("local");
    t.beat();
    auto picture = t.request("mode");
    picture.mode = "picture";
    t.send(picture);
    EXPECT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::picture) << "the display list is ready: at once";
    EXPECT_EQ(t.m().capturedDisplayID(), std::optional<std::uint32_t>(1));
    EXPECT_TRUE(t.logged("Phone switched to the picture"));

    // And back to couch, then a picture request whose display is gone: reported after 4 s.
    auto couch = t.request("mode");
    couch.mode = "couch";
    t.send(couch);
    ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch)
        << (t.m().pendingModeReason() ? rawValue(*t.m().pendingModeReason()) : "no reason");
    t.m().invalidateDisplays(HostDisplayRefreshStatus::notChecked);  // the switch cannot finish
    t.beat();
    // The request is used a second time and still has its first epoch, which the mode switches
    // since then may have left behind.
    picture.epoch = t.m().inputEpoch();
    t.h.main.clock().advance(std::chrono::milliseconds(10));
    t.send(picture);
    EXPECT_TRUE(t.m().pictureRefreshPending());
    t.advance(3.9);
    EXPECT_TRUE(t.m().pictureRefreshPending());
    const auto before = t.sent("capture").size();
    t.advance(0.1);
    EXPECT_FALSE(t.m().pictureRefreshPending());
    const auto capture = t.sent("capture");
    ASSERT_GT(capture.size(), before);
    bool reported = false;
    // The new messages are searched one by one because the reason is told once, and a later health
    // message may come without it.
    for (auto i = before; i < capture.size(); ++i)
        reported = reported || capture[i].modeReason == std::optional<std::string>("displayUnavailable");
    EXPECT_TRUE(reported);
    EXPECT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
}

// Couch mode needs no picture: losing screen recording keeps the session and refuses only the
// switch to the picture that was pending.
TEST(RemoteHostModelCouch, LosingScreenRecordingKeepsCouch) {
    RequestSession t;
    t.connectCouch("local");
    t.beat();
    t.m().invalidateDisplays(HostDisplayRefreshStatus::notChecked);  // a switch to the picture waits
    auto picture = t.request("mode");
    picture.mode = "picture";
    t.send(picture);
    ASSERT_TRUE(t.m().pictureRefreshPending());
    t.probes->screen = false;
    // The poll is called by hand so that the loss of the permission is seen while the switch still
    // waits for its list.
    t.m().pollPermissions();
    t.h.run();
    EXPECT_TRUE(t.h.c().connected());
    EXPECT_TRUE(t.m().active());
    EXPECT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
    EXPECT_FALSE(t.m().pictureRefreshPending());
    EXPECT_EQ(t.sent("capture").back().modeReason, std::optional<std::string>("screenRecording"));
}

TEST(RemoteHostModelCouch, ThePanelTheDesktopsDisplaysAndItsSession) {
    {
        SCOPED_TRACE("main display second: its size goes to the phone; the panel shows, the picture hides it");
        RequestSession t;
        // The listing names display 2 as the main one, so 1920 × 1080 is expected and not the size
        // of the first entry.
        t.services.couch->listing = {{{1, Rect(0, 0, 1280, 720), false}, {2, Rect(-1920, 0, 1920, 1080), false}}, 2};
        t.connectCouch("local");
        ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
        const auto geometry = t.sent("geometry");
        ASSERT_FALSE(geometry.empty());
        EXPECT_EQ(geometry.back().x, 1920);
        EXPECT_EQ(geometry.back().y, 1080);
        EXPECT_EQ(t.services.couch->shows, 1);
        EXPECT_TRUE(t.services.couch->shown);
        t.beat();
        auto picture = t.request("mode");
        picture.mode = "picture";
        t.send(picture);
        ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::picture);
        EXPECT_FALSE(t.services.couch->shown);
    }
    {
        SCOPED_TRACE("no display to steer: the session stops");
        RequestSession t;
        t.connectCouch("local");
        t.services.couch->listing = {};
        t.m().beginCouch(false);
        t.h.run();
        EXPECT_NE(t.m().sessionState(), RemoteHostModel::SessionState::couch);
        EXPECT_EQ(t.services.couch->shows, 1) << "only the first begin showed the panel";
    }
    {
        SCOPED_TRACE("no session dictionary: never healthy");
        RequestSession t;
        // Emptied before connecting. The fresh heartbeat below rules out its age as the reason why
        // the session is not healthy.
        t.services.couch->session.reset();
        t.connectCouch("local");
        t.beat();
        EXPECT_FALSE(t.m().refreshCouchHealth());
    }
    {
        SCOPED_TRACE("a display change keeps couch; one that leaves no display stops it");
        RequestSession t;
        t.connectCouch("local");
        t.beat();
        ASSERT_TRUE(t.m().refreshCouchHealth());
        t.services.couch->listing.displays.pop_back();
        t.desktop->handlers.screenParametersChanged();
        t.h.run();
        EXPECT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
        t.services.couch->listing = {};
        t.desktop->handlers.screenParametersChanged();
        t.h.run();
        EXPECT_NE(t.m().sessionState(), RemoteHostModel::SessionState::couch);
    }
}

// Screens that changed while couch steered without a picture make the next picture start read
// the list again, rather than show a display that may be gone.
TEST(RemoteHostModelCouch, ADisplayChangeInCouchReloadsTheListBeforeTheNextPicture) {
    RequestSession t;
    t.connectCouch("local");
    t.beat();
    t.services.couch->listing.displays.pop_back();
    t.desktop->handlers.screenParametersChanged();
    t.h.run();
    ASSERT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::couch);
    // Nothing is fetched during couch itself; the change takes effect at the next picture start.
    ASSERT_TRUE(t.displays.pending.empty());
    // The next picture start, here the move to a display.
    t.m().switchSessionDisplay(2);
    t.h.run();
    EXPECT_TRUE(t.logged("Displays changed during Couch mode; restarting sharing before showing the picture"));
    EXPECT_FALSE(t.m().capturedDisplayID());
    EXPECT_EQ(t.displays.pending.size(), 1u) << "the list is read again";
    // The new list has display 1 alone, so the display that was asked for is gone and the model
    // has to become ready without it.
    t.displays.answer(std::vector<HostDisplay>{display(1, true)});
    t.h.run();
    EXPECT_EQ(t.m().displayRefreshStatus(), HostDisplayRefreshStatus::ready);
    EXPECT_EQ(t.m().displays().size(), 1u);
}

TEST(RemoteHostModelCouch, FilesAndClipboardSyncFollowTheCouchSession) {
    RequestSession t;
    t.connectCouch("local", true, true, {"clipboard.sync.1"});
    t.beat();
    ASSERT_TRUE(t.m().refreshCouchHealth());
    EXPECT_EQ(t.m().fileTransferRefusal(), std::nullopt) << "files reach a couch session";
    EXPECT_TRUE(t.m().automaticClipboardAllowed());
    // Moves the clock to exactly the limit. No health refresh comes between, so the permission has
    // to be worked out from the heartbeat's age when it is asked for.
    t.h.main.clock().advance(std::chrono::milliseconds(750));
    EXPECT_FALSE(t.m().automaticClipboardAllowed()) << "a heartbeat 0.75 s old";
    t.beat();
    EXPECT_TRUE(t.m().automaticClipboardAllowed());
    // The phase changes without a notice to the model, so the permission has to look at big text
    // itself.
    t.bigText->phaseNow = HostBigText::Phase::changing;
    EXPECT_FALSE(t.m().automaticClipboardAllowed()) << "while big text changes the mode";
}

TEST(RemoteHostModelCouch, ALockEventOverridesTheSessionUntilTheUnlock) {
    RequestSession t;
    t.connectCouch("local");
    t.beat();
    ASSERT_TRUE(t.m().refreshCouchHealth());
    const auto before = t.m().sessionStateReads();
    t.desktop->handlers.sessionResigned();
    t.h.run();
    // A fresh heartbeat, so that the lost health can come from the event alone and not from the
    // heartbeat's age.
    t.beat();
    EXPECT_FALSE(t.m().refreshCouchHealth());
    EXPECT_EQ(t.m().sessionStateReads(), before) << "no query while switched away";
}

// ---- text focus ----

struct FocusSession : RequestSession {
    FocusSession() {
        connect();
        // Brings the model's view of input access up to date before a test schedules a probe.
        m().refreshInputAccess();
    }
    double now() { return h.main.clock().uptimeSeconds(); }
    // Heartbeats also answer pointer probes, so those without a text focus probe are left out.
    std::vector<RemoteAction> answers() {
        std::vector<RemoteAction> out;
        for (const auto& a : sent("heartbeat"))
            if (a.textFocusProbe) out.push_back(a);
        return out;
    }
    // A text field that counts as editable, with a frame inside display 1. The fields about the
    // tap and ax stay at their defaults, and tests that depend on them fill them in.
    HostTextFocusResult editableField() {
        HostTextFocusResult r;
        r.editable = true;
        r.frame = Rect(100, 100, 200, 20);
        r.role = HostTextRoleClass::textField;
        return r;
    }
};

const std::string kProbe(32, 'd');

// The first query runs 40 ms after the tap. A result that counts as editable ends the probe;
// otherwise it asks again every 25 ms until the 0.4 s window closes and then reports "not
// editable", so the phone gets one answer either way.
TEST(RemoteHostModelTextFocus, ATapIsRetriedEvery25msWithinItsWindow) {
    struct Case {
        const char* name;
        // An ax answer outranks the cursor. Without one, the mouse has to be within 2 points of
        // the tap and the cursor has to be a text beam: for the tap at x 300, a pointer at 302
        // passes and one at 302.5 does not.
        std::optional<bool> axEditable;
        double mouseOffset;
        bool textBeam;
        bool editable;
        bool retried;
    };
    const Case cases[] = {
        {"ax says editable and the tap hit it", true, 0, false, true, false},
        {"ax says not editable", false, 0, true, false, true},
        {"no ax answer, mouse 2 points away, text beam", std::nullopt, 2.0, true, true, false},
        {"no ax answer, mouse 2.5 points away", std::nullopt, 2.5, true, false, true},
        {"no ax answer, arrow cursor", std::nullopt, 0, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FocusSession t;
        HostTextFocusResult result = t.editableField();
        // Cleared so that the outcome rests on the ax answer or, without one, on the mouse and the
        // cursor.
        result.editable = false;
        result.axEditable = c.axEditable;
        result.tapHitsFocused = c.axEditable.value_or(false);
        t.desk->focus = result;
        t.desk->textBeam = c.textBeam;
        t.desk->pointer = Point{300 + c.mouseOffset, 400};
        const double issued = t.now();
        t.m().scheduleTextFocusProbe(kProbe, Point{300, 400}, false, issued);
        t.advance(0.039);
        EXPECT_TRUE(t.desk->queries.empty()) << "40 ms debounce for a tap";
        t.advance(0.5);
        const auto answers = t.answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].textFocusProbe, kProbe);
        EXPECT_EQ(answers[0].textFocusEditable, c.editable);
        EXPECT_EQ(answers[0].textFocusSecure, false) << "asked and sent with every answer";
        if (c.retried) {
            // From 40 ms to the last 25 ms of the 0.4 s window, a query every 25 ms.
            EXPECT_GE(t.desk->queries.size(), 13u);
            // The last query falls at 40 + 13 × 25 = 365 ms, since 390 ms is past 375 ms. That
            // makes 14, and the bounds allow one more or less.
            EXPECT_LE(t.desk->queries.size(), 15u);
        } else {
            EXPECT_EQ(t.desk->queries.size(), 1u);
        }
        for (const auto& [tapIssuedAt, budget] : t.desk->queries) {
            // Retries keep the tap's own time; otherwise the window would start again with each of
            // them.
            EXPECT_EQ(tapIssuedAt, std::optional<double>(issued));
            EXPECT_LE(budget, 0.12);
        }
    }
}

// The question rides on native input only: a tap is probed at the point it was posted, from
// when it was posted; a key only with geometry and without a point; plain input is never probed.
TEST(RemoteHostModelTextFocus, OnlyNativeInputIsFollowedByItsProbe) {
    struct Case {
        const char* name;
        std::string word;
        bool token;
        bool geometry;
        bool probed;
        bool tap;
    };
    const Case cases[] = {
        {"a native click", "click", true, false, true, true},
        {"a native click with geometry", "click", true, true, true, true},
        {"a plain click", "click", false, false, false, false},
        {"a native key with geometry", "key", true, true, true, false},
        {"a plain key with geometry", "key", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FocusSession t;
        t.probes->posting = true;
        t.m().refreshInputAccess();
        t.m().captureHealthChanged(true);
        t.desk->focus = t.editableField();
        t.desk->pointer = Point{300, 400};
        RemoteAction action = t.request(c.word);
        if (c.word == "key") action.key = "a";
        action.textFocusProbe = kProbe;
        if (c.geometry) action.textFocusGeometry = true;
        if (c.token) {
            // The token is taken from a capture message built at this point, because native input
            // has to name one that the host has issued.
            NativeInteraction interaction;
            interaction.token = t.m().captureHealthMessage(true, std::nullopt).interaction.value().token;
            if (c.word == "click") interaction.clickCount = 1;
            action.interaction = interaction;
        }
        // The manual clock stands still until it is advanced, so the time can be compared exactly
        // further down.
        const double sentAt = t.now();
        t.m().receiveControl(action);
        ASSERT_NE(t.input, nullptr);
        // The event is posted on the input queue. The main queue runs after it to take up what
        // follows, here the scheduling of the probe.
        t.input->queue.runUntilIdle();
        t.h.run();
        ASSERT_EQ(t.input->recorder.entries().empty(), false) << "posted either way";
        t.advance(0.5);
        ASSERT_EQ(t.desk->queries.empty(), !c.probed);
        if (!c.probed) continue;
        const std::optional<double> tapIssuedAt = t.desk->queries.front().first;
        EXPECT_EQ(tapIssuedAt.has_value(), c.tap);
        EXPECT_EQ(t.desk->points.front().has_value(), c.tap);
        if (c.tap) {
            EXPECT_EQ(*tapIssuedAt, sentAt) << "the tap's window opens when it was posted";
        }
        ASSERT_EQ(t.answers().size(), 1u);
        EXPECT_EQ(t.answers()[0].textFocusProbe, kProbe);
    }
}

TEST(RemoteHostModelTextFocus, AFocusChangeCountsOnlyAfterTheTap) {
    for (const double changed : {-0.1, 0.1}) {
        SCOPED_TRACE(changed);
        FocusSession t;
        HostTextFocusResult result = t.editableField();
        result.axEditable = true;
        result.tapHitsFocused = false;
        result.tapTargetEditable = true;
        const double issued = t.now();
        result.focusChangedAt = issued + changed;
        t.desk->focus = result;
        t.m().scheduleTextFocusProbe(kProbe, Point{300, 400}, false, issued);
        t.advance(0.2);
        const auto answers = t.answers();
        EXPECT_EQ(answers.size(), changed > 0 ? 1u : 0u) << "before the tap it keeps retrying";
        t.advance(0.3);
        ASSERT_EQ(t.answers().size(), 1u);
        EXPECT_EQ(t.answers()[0].textFocusEditable, changed > 0);
    }
}

TEST(RemoteHostModelTextFocus, StaleChangedAndDroppedProbes) {
    {
        SCOPED_TRACE("a key probe whose action was 1 s ago");
        FocusSession t;
        t.desk->focus = t.editableField();
        // 0.9 s of age plus the 0.1 s debounce makes 1.0 s when the query is due, which is too
        // old; the probe is dropped without an answer.
        t.m().scheduleTextFocusProbe(kProbe, std::nullopt, false, t.now() - 0.9);
        t.advance(0.2);
        EXPECT_TRUE(t.answers().empty());
    }
    {
        SCOPED_TRACE("a key probe in time, with geometry");
        FocusSession t;
        t.desk->focus = t.editableField();
        t.desk->secure = true;
        // The third argument asks for geometry, so the answer has to bring the field's frame as
        // well.
        t.m().scheduleTextFocusProbe(kProbe, std::nullopt, true, t.now());
        t.advance(0.099);
        EXPECT_TRUE(t.desk->queries.empty()) << "100 ms debounce";
        t.advance(0.01);
        const auto answers = t.answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].textFocusEditable, true);
        EXPECT_EQ(answers[0].textFocusSecure, true);
        ASSERT_TRUE(answers[0].textFocusRect);
        EXPECT_EQ(answers[0].textFocusRect->x, 100);
        EXPECT_EQ(answers[0].textFocusRect->width, 200);
    }
    {
        SCOPED_TRACE("the display switched while the query ran");
        FocusSession t;
        t.desk->focus = t.editableField();
        // The reply is held so that the display can change between query and answer. An answer
        // about the old display would put the field on the wrong picture, so it must not go out.
        t.desk->holdReplies = true;
        t.m().scheduleTextFocusProbe(kProbe, std::nullopt, true, t.now());
        t.advance(0.11);
        ASSERT_EQ(t.desk->held.size(), 1u);
        auto other = t.request("display");
        other.display = 2;
        t.send(other);
        t.m().captureHealthChanged(true);
        t.desk->held[0](t.desk->focus);
        t.h.run();
        EXPECT_TRUE(t.answers().empty());
    }
    {
        SCOPED_TRACE("input in between");
        FocusSession t;
        t.desk->focus = t.editableField();
        t.m().scheduleTextFocusProbe(kProbe, std::nullopt, false, t.now());
        // Invalidated within the 100 ms debounce, so not even the query is made.
        t.m().invalidateTextFocus();
        t.advance(0.2);
        EXPECT_TRUE(t.answers().empty());
        EXPECT_TRUE(t.desk->queries.empty());
    }
}

TEST(RemoteHostModelTextFocus, AnApplicationComingToTheFrontIsPrewarmed) {
    FocusSession t;
    t.advance(1.0);
    t.desktop->handlers.applicationActivated(4242);
    // Without a process id there is nothing to prewarm, so this event must leave no entry.
    t.desktop->handlers.applicationActivated(std::nullopt);
    t.h.run();
    using Seen = std::vector<std::pair<std::int32_t, bool>>;
    EXPECT_EQ(t.desk->activated, (Seen{{4242, true}})) << "with the session controllable";
    // An activation during the pause is still passed on to the desk, with its flag false.
    t.send(t.request("pause"));
    t.advance(0.5);
    t.desktop->handlers.applicationActivated(4343);
    t.h.run();
    EXPECT_EQ(t.desk->activated.back(), (std::pair<std::int32_t, bool>{4343, false}));
}

// One second of ticks with control adds up to a single prewarm. The pause brings ticks without
// control, which arm it again, and the resume with healthy capture leads to the second.
TEST(RemoteHostModelTextFocus, ThePrewarmRunsOncePerControllableSession) {
    FocusSession t;
    t.advance(1.0);
    EXPECT_EQ(t.m().axPrewarms(), 1u) << "on the first controllable tick only";
    t.send(t.request("pause"));
    t.advance(0.5);
    t.send(t.request("resume"));
    t.m().captureHealthChanged(true);
    t.advance(0.5);
    EXPECT_EQ(t.m().axPrewarms(), 2u) << "again after a tick without control";
}

}  // namespace
}  // namespace morlane::testing
