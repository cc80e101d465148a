/*
 * Drives the host model through a phone's session, with fakes at its edges for input events,
 * system audio, the pointer and the work queues. PhoneSession writes the settings, builds the
 * model and, in connect(), brings it to the picture state; tests then push phone messages in
 * through receiveControl() and read the answers from the packets the media recorded. Work crosses
 * queues, so an input event shows up once the posting queue has run, and its receipt once the main
 * executor has run after it. Time is the main executor's manual clock: advance() runs the ticks
 * that fall due, while moving the clock alone leaves the test to run a tick itself.
 */
#include <gtest/gtest.h>

#include "Foundation/ManualExecutor.hpp"
#include "ModelTestSupport.hpp"
#include "RemoteHost/Input/RecordingEventSink.hpp"
#include "RemoteShared/Protocol/ControlPacket.hpp"
#include "RemoteShared/Protocol/ControlTransmitter.hpp"
#include "RemoteHost/Transfer/HostClipboardService.hpp"
#include "RemoteHost/Transfer/HostFileTransferService.hpp"
#include "RemoteShared/Transfer/FileTransferIO.hpp"
#include "RemoteHost/Transfer/SystemHostPasteboard.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

// The phone's input over a recording sink, posting on a queue the test runs by hand.
class FakePhoneInput final : public HostPhoneInput {
public:
    // `slot` points at this input while it lives.
    FakePhoneInput(ManualExecutor& main, FakePhoneInput*& slot) : slot_(slot) {
        // The model owns this object through a unique_ptr, so the slot is the test's way to reach
        // the input that the session opened.
        slot_ = this;
        auto driver = std::make_unique<RemoteInputDriver>(recorder.sink(), [] { return true; }, RemoteInputDriver::Environment{});
        // Events are posted on `queue` and their results come back on `main`. The times come from
        // the main executor's clock, so leases and token ages move with the test's time and not
        // with real time.
        executor_ = HostInputExecutor::create(std::move(driver), queue, main,
                                              [clock = &main.clock()] { return clock->uptimeSeconds(); }, main.clock(),
                                              [] { return true; });
        executor_->configure(InputCaptureTarget{InputCaptureTarget::Style::display, Rect(0, 0, 1280, 800), {}});
    }
    // Clearing the slot lets a test that looks after the session's end see null instead of a
    // pointer to a destroyed input.
    ~FakePhoneInput() override { slot_ = nullptr; }
    HostInputExecutor& executor() override { return *executor_; }

    // The recorder and the queue are declared before the executor, so they are still alive when
    // this object gives up its reference to it.
    RecordingEventSink recorder;
    ManualExecutor queue;

private:
    FakePhoneInput*& slot_;
    std::shared_ptr<HostInputExecutor> executor_;
};

// The session's system audio: whether it is sending now, and on which media.
struct AudioState {
    bool running = false;
    // Grows with every start and is not lowered by a stop, so a needless restart shows as 2 even
    // when the stream is running again at the end.
    int starts = 0;
};

// The session owns and destroys the stream, so what it did is kept in a state shared with the
// test, which can still read it after the stream is gone.
class FakeSystemAudio final : public HostSystemAudio {
public:
    explicit FakeSystemAudio(std::shared_ptr<AudioState> state) : state_(std::move(state)) {}
    // Makes a dropped stream fail the test unless stop() came first, so every test that starts
    // audio also checks the order of the teardown.
    ~FakeSystemAudio() override { EXPECT_FALSE(state_->running) << "stopped before it goes"; }
    std::optional<std::string> start() override {
        state_->running = true;
        state_->starts += 1;
        return std::nullopt;
    }
    void stop() override { state_->running = false; }

private:
    std::shared_ptr<AudioState> state_;
};

// The desktop's pointer, where the test puts it (in the desktop's pixels).
class PointerDesk final : public HostPhoneDesk {
public:
    std::optional<Point> pointerPosition() override { return position; }
    // Empty until a test sets it, which stands for a desktop that reports no pointer position.
    std::optional<Point> position;
};

// A paired, sharing model; connect() brings a phone in with the features given.
struct PhoneSession : ModelHarness {
    // Null before a phone connects and again after its session has let go of the input, so a test
    // that may end the session checks it before use.
    FakePhoneInput* input = nullptr;
    std::shared_ptr<PointerDesk> desk = std::make_shared<PointerDesk>();
    // Kept in order of arrival, so the last entry is the newest report.
    std::vector<std::pair<std::string, Json>> reports;
    std::shared_ptr<AudioState> audio = std::make_shared<AudioState>();
    // Read each time the model asks, so a test can set it after construction as long as it does so
    // before the value is needed.
    std::optional<double> desktopDoubleClick;
    int chimes = 0;

    // The session's clipboard service over the harness's pasteboard, reading on this queue.
    ManualExecutor clipboardQueue;
    // The session's file service, when made.
    ManualExecutor fileQueue;
    // The factory below stores the service here as well as returning it, which gives a test access
    // to the engine the session uses. It stays null when the session was built without files.
    std::shared_ptr<HostFileTransferService> files;

    explicit PhoneSession(bool allowControl = true, HostAwayMode::Phase away = HostAwayMode::Phase::off,
                          bool allowSystemAudio = false, bool withClipboard = false, bool withFiles = false) {
        // The settings and the pairing are stored before build(), so the model finds them when it
        // starts and no change notice is involved.
        defaults.set("allowControl", allowControl);
        defaults.set("allowSystemAudio", allowSystemAudio);
        h.storePaired();
        auto modelServices = services.make(away);
        // This and the following callbacks capture `this`, so a PhoneSession has to stay at the
        // address where it was built; copying or moving it would leave them pointing at the old
        // object.
        modelServices.session.openInput = [this](std::string&) -> std::unique_ptr<HostPhoneInput> {
            return std::make_unique<FakePhoneInput>(h.main, input);
        };
        modelServices.session.doubleClickInterval = [this] { return desktopDoubleClick; };
        modelServices.connectChime = [this] { ++chimes; };
        modelServices.desk = desk;
        // Whatever stream the model asks for gets the same AudioState, so `starts` adds up over
        // all streams of the session.
        modelServices.session.systemAudio = [this](const std::shared_ptr<SessionMedia>&) {
            return std::make_unique<FakeSystemAudio>(audio);
        };
        if (withClipboard) {
            modelServices.session.clipboard = [this] {
                return HostClipboardService::make(h.main, clipboardQueue, std::make_shared<SystemHostPasteboard>(clipboard));
            };
        }
        if (withFiles) {
            modelServices.session.files = [this] {
                HostFileTransferService::Parts parts;
                // The clock is set first because the file IO takes a copy of it on the next line,
                // and both have to be in place before `parts` is moved into the service.
                parts.clock = [this] { return h.main.clock().uptimeSeconds(); };
                parts.io = FileTransferIO::make(fileQueue, parts.clock);
                files = HostFileTransferService::make(h.main, fileQueue, std::move(parts));
                return files;
            };
        }
        build(std::move(modelServices));
        // Hooked up as soon as the model exists and before the displays are listed, so reports
        // from that point on are kept.
        m().onSessionReport = [this](std::string_view kind, const Json& fields) { reports.emplace_back(kind, fields); };
        listDisplays();
    }
    // Walks the whole path of a connecting phone: the host registers, the cloud delivers the
    // route, the session opens with the phone's features, and the media connects. The ASSERTs at
    // the end leave this function alone, so after a failed connect the calling test still runs on.
    void connect(const std::vector<std::string>& features = {}) {
        h.registerHost();
        h.cloud->deliver(h.routeMessage("remote"));
        auto side = h.openSession(features);
        h.connectMedia(side);
        h.run();
        ASSERT_TRUE(h.c().connected());
        ASSERT_EQ(m().sessionState(), RemoteHostModel::SessionState::picture);
    }
    // A regular heartbeat of the current epoch, with no pointer probe in it; that is the kind
    // which counts as the phone's wish for audio.
    void heartbeat(bool wantsAudio) {
        RemoteAction beat;
        beat.action = "heartbeat";
        beat.epoch = m().inputEpoch();
        beat.macAudioRequested = wantsAudio;
        m().receiveControl(beat);
    }
    // Runs the posting queue, then the receipts on the main thread.
    void post() {
        // The order matters: the receipts are queued on the main executor by the posting, so
        // running main first would leave them waiting. The check covers a session that has ended
        // and taken its input with it.
        if (input) input->queue.runUntilIdle();
        h.run();
    }
    // Input is enabled when event posting is possible and capture is healthy. The probe is only a
    // value until refreshInputAccess() makes the model read it again.
    void healthy() {
        probes->posting = true;
        m().refreshInputAccess();
        m().captureHealthChanged(true);
    }
    // An input action of the current epoch, with the newest capability token when `token`.
    RemoteAction inputAction(const std::string& word, bool token = false) {
        RemoteAction action;
        action.action = word;
        action.epoch = m().inputEpoch();
        if (token) {
            NativeInteraction interaction;
            // Asking for a capture message makes the model issue a new token, so this is the
            // newest one and its age counts from now. value() throws if the model offers no
            // interaction, as it does while away mode is locking or one application is shared, so
            // ask for a token only in a state that offers one.
            interaction.token = m().captureHealthMessage(true, std::nullopt).interaction.value().token;
            if (word == "click") interaction.clickCount = 1;
            action.interaction = interaction;
        }
        return action;
    }
    // Searches everything sent since the media was created, oldest first. Tests therefore compare
    // the count with one taken earlier, or look at back() for the newest message.
    std::vector<RemoteAction> sent(const std::string& action) {
        std::vector<RemoteAction> out;
        for (const auto& packet : h.media().packets()) {
            if (packet.action.action == action) out.push_back(packet.action);
        }
        return out;
    }
    std::vector<RemoteAction> captureMessages() {
        std::vector<RemoteAction> out;
        for (const auto& packet : h.media().packets()) {
            if (packet.action.action == "capture") out.push_back(packet.action);
        }
        return out;
    }
};

TEST(RemoteHostModelSession, TheLifecycleTickSendsCaptureHealthFourTimesASecond) {
    PhoneSession t;
    t.connect();
    const auto before = t.captureMessages().size();
    // Four messages in one second means a tick every 250 ms. The exact count also shows that
    // nothing else sends a capture message in that time.
    t.advance(1.0);
    const auto sent = t.captureMessages();
    ASSERT_EQ(sent.size(), before + 4);
    for (const auto& message : sent) {
        EXPECT_EQ(message.epoch, t.m().inputEpoch());
        EXPECT_EQ(message.mode, std::string("picture"));
        EXPECT_EQ(message.x, 0.0) << "no healthy report from capture yet";
        ASSERT_TRUE(message.captureScope);
        EXPECT_EQ(message.captureScope->epoch, t.m().captureScopeEpoch());
        EXPECT_EQ(message.captureScope->kind, CaptureScopeFrame::Kind::display);
        EXPECT_EQ(message.pointerLocatorSupported, true);
        EXPECT_EQ(message.display, std::optional<std::uint32_t>(1));
    }
}

TEST(RemoteHostModelSession, APhonePauseEndsTheSessionAtFortyFiveSeconds) {
    // The two values sit on either side of the limit, which is inclusive: after 44.9 s the session
    // goes on, and at 45.0 s it ends.
    for (const double paused : {44.9, 45.0}) {
        SCOPED_TRACE(paused);
        PhoneSession t;
        t.connect();
        // The pause is marked on the uptime clock, the same one the test moves below, so the tick
        // sees exactly `paused` seconds between them.
        t.m().setPhonePause(t.h.main.clock().uptimeSeconds());
        const auto before = t.captureMessages().size();
        // The clock moves without running the main loop; the tick runs by hand.
        t.h.main.clock().advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(paused)));
        t.m().lifecycleTick();
        EXPECT_EQ(t.captureMessages().size(), before) << "a paused tick sends nothing";
        EXPECT_EQ(t.h.c().connected(), paused < 45.0);
        // Ending the session also clears the pause mark, so the next session does not begin with
        // an old pause running.
        EXPECT_EQ(t.m().phonePauseSince().has_value(), paused < 45.0);
    }
}

TEST(RemoteHostModelSession, TheEndStopsTheTickAndReportsIt) {
    PhoneSession t;
    t.connect();
    EXPECT_NE(t.m().inputEpoch(), 0u);
    EXPECT_NE(t.m().captureScopeEpoch(), 0u);
    t.h.c().peerDisconnected();
    t.h.run();
    EXPECT_EQ(t.m().sessionState(), RemoteHostModel::SessionState::idle);
    ASSERT_FALSE(t.reports.empty());
    EXPECT_EQ(t.reports.back().first, "session");
    EXPECT_EQ(t.reports.back().second.at("state"), "ended");
    // Counted after the end has been handled, so messages the end itself sent do not disturb the
    // comparison.
    const auto sent = t.h.media().controlSent.size();
    t.advance(1.0);
    EXPECT_EQ(t.h.media().controlSent.size(), sent) << "no tick after the end";
}

// The snapshot's session start is a wall date like every date it carries, so a window can count
// the session's time from it against the wall clock.
TEST(RemoteHostModelSession, TheSessionStartIsAWallDate) {
    PhoneSession t;
    // Separates the launch from the connect. A start stamped when the model was built would lie
    // five seconds before `before` and fail the lower bound.
    t.advance(5);
    const double before = t.h.wallNow();
    t.connect();
    const auto started = t.m().viewState().sessionStartedAt;
    ASSERT_TRUE(started);
    EXPECT_GE(*started, before);
    EXPECT_LE(*started, t.h.wallNow());
    // The start is a fixed moment: time passing in the session must not move it.
    t.advance(2);
    EXPECT_EQ(t.m().viewState().sessionStartedAt, started);
}

TEST(RemoteHostModelSession, TheConnectChimeFollowsItsSwitch) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "chime on" : "chime off");
        PhoneSession t;
        // The switch is set before the phone arrives, since the chime belongs to the moment of
        // connecting. The phone's name appears in the view state either way.
        t.m().setChimeOnConnect(on);
        t.connect();
        EXPECT_EQ(t.chimes, on ? 1 : 0);
        EXPECT_EQ(t.m().viewState().phoneName, "Ana's phone");
    }
}

// A presence such as locked or sleeping comes first and needs no feature from the phone. Without
// one, "accessibilityOff" is sent when three things hold: the phone names a blocker feature,
// control is allowed, and events cannot be posted. In the sixth row all three hold, yet the word
// is "locked".
TEST(RemoteHostModelSession, TheHostStateWordOfTheCaptureMessage) {
    struct Case {
        std::vector<std::string> features;
        bool posting;
        bool control;
        std::optional<HostPresence> presence;
        std::optional<std::string> word;
    };
    const Case cases[] = {
        {{}, false, true, std::nullopt, std::nullopt},
        {{"blocker.1"}, false, true, std::nullopt, "accessibilityOff"},
        {{"blocker.2"}, false, true, std::nullopt, "accessibilityOff"},
        {{"blocker.1"}, true, true, std::nullopt, std::nullopt},
        {{"blocker.1"}, false, false, std::nullopt, std::nullopt},
        {{"blocker.1"}, false, true, HostPresence::locked, "locked"},
        {{}, true, true, HostPresence::sleeping, "sleeping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word.value_or("none"));
        PhoneSession t(c.control);
        t.connect(c.features);
        // Changed after the connect, so the model has to be told to look again before the message
        // is built.
        t.probes->posting = c.posting;
        t.m().refreshInputAccess();
        EXPECT_EQ(t.m().captureHealthMessage(true, c.presence).hostState, c.word);
    }
}

TEST(RemoteHostModelSession, TheCaptureMessageCarriesTheFeaturesThePhoneCanUse) {
    PhoneSession t;
    t.connect({"features.32", "clipboard.sync.1", "video.ltr.1", "features.23"});
    // A missing list becomes an empty one here, so it fails the expectations below with their own
    // text instead of throwing.
    const auto features = t.m().captureHealthMessage(true, std::nullopt).features.value_or(std::vector<std::string>{});
    const auto has = [&](const std::string& word) {
        return std::find(features.begin(), features.end(), word) != features.end();
    };
    EXPECT_TRUE(has("clipboard.sync.1"));
    EXPECT_TRUE(has("video.ltr.1"));
    // The phone did not name this word. The list is therefore not just the overlap of both sides:
    // some words are sent regardless of what the phone said.
    EXPECT_TRUE(has("couch.1"));
    EXPECT_FALSE(has("video.timing.1")) << "the phone does not take it";
    EXPECT_FALSE(has("input.causal.1"));
    EXPECT_FALSE(has("features.32")) << "a phone's word only";
}

// A probe that already carries the host's stamps is an echo on its way back. Answering it would
// make the two sides send the same message to and fro without end.
TEST(RemoteHostModelSession, TheClockProbeIsEchoedOnlyWithoutHostStamps) {
    struct Case {
        const char* name;
        ClockProbe probe;
        bool answered;
    };
    const Case cases[] = {
        {"a fresh probe", ClockProbe{1234.5, std::nullopt, std::nullopt}, true},
        {"an echo coming back", ClockProbe{1234.5, 10.0, 11.0}, false},
        {"a stamp out of range", ClockProbe{-1.0, std::nullopt, std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneSession t;
        t.connect();
        const auto before = t.h.media().packets().size();
        RemoteAction heartbeat;
        heartbeat.action = "heartbeat";
        heartbeat.epoch = 77;  // not the session's: the echo is sent anyway
        heartbeat.clock = c.probe;
        t.m().receiveControl(heartbeat);
        const auto packets = t.h.media().packets();
        // An unanswered probe leaves the packet count as it was, so it gets no error message
        // either.
        ASSERT_EQ(packets.size(), before + (c.answered ? 1 : 0));
        if (!c.answered) continue;
        const RemoteAction& echo = packets.back().action;
        EXPECT_EQ(echo.action, "heartbeat");
        EXPECT_EQ(echo.epoch, 77u);
        ASSERT_TRUE(echo.clock);
        EXPECT_EQ(echo.clock->phoneMs, 1234.5);
        // The host's stamps are milliseconds of uptime, so the expected value is computed from the
        // same clock.
        const double now = std::chrono::duration<double, std::milli>(t.h.main.clock().uptime()).count();
        ASSERT_TRUE(echo.clock->hostReceivedMs && echo.clock->hostSentMs);
        EXPECT_LE(*echo.clock->hostReceivedMs, *echo.clock->hostSentMs);
        EXPECT_LE(*echo.clock->hostReceivedMs, now) << "never after the moment it is read";
        // Exact equality works because the manual clock stands still between the receiving, the
        // sending and this reading.
        EXPECT_EQ(*echo.clock->hostSentMs, now);
    }
}

TEST(RemoteHostModelSession, EachReasonAFileIsRefused) {
    using Phase = HostAwayMode::Phase;
    struct Case {
        const char* name;
        bool allowControl;
        Phase away;
        bool disabledEffects;
        bool paused;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"a live session takes files", true, Phase::off, false, false, std::nullopt},
        {"the developer switch", true, Phase::off, true, false, "controlDisabled"},
        {"control off", false, Phase::off, false, false, "controlDisabled"},
        {"away mode locking", true, Phase::locking, false, false, "locking"},
        {"away lock failed", true, Phase::lockFailed, false, false, "lockFailed"},
        {"the phone paused", true, Phase::off, false, true, "paused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneSession t(c.allowControl, c.away);
        // Checked in every row, including those with control off or away mode locking: with no
        // session, that reason comes before the others.
        EXPECT_EQ(t.m().fileTransferRefusal(), std::optional<std::string>("noSession")) << "before the phone connects";
        t.connect();
        // Set after the connect, so the refusal must read the switch when asked; a value
        // remembered from the session's start would miss it.
        t.defaults.set("morlaneDisableFileEffects", c.disabledEffects);
        if (c.paused) t.m().setPhonePause(t.h.main.clock().uptimeSeconds());
        EXPECT_EQ(t.m().fileTransferRefusal(), c.refusal);
    }
}

// Files over a TURN relay go in small paced pieces: the engine learns the route from the session.
TEST(RemoteHostModelSession, FilesKnowWhenTheRouteIsRelayed) {
    struct Case {
        const char* name;
        const char* route;
        bool forceRelay;
        bool relayed;
    };
    const Case cases[] = {
        {"a direct route", "Direct", false, false},
        {"a route not yet known", "Route pending", false, false},
        {"a relayed route", "Relay", false, true},
        {"relay candidates only", "Route pending", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneSession t(true, HostAwayMode::Phase::off, false, false, true);
        t.connect();
        ASSERT_TRUE(t.files) << "the session made its file service";
        // The service already exists when the route changes, so isRelayed() has to look at the
        // media at the moment it is asked. In the last row the route is still pending, but with
        // relay candidates only it can end up nowhere else, so it counts as relayed already.
        t.h.media().route = c.route;
        t.h.media().configuration.forceRelay = c.forceRelay;
        EXPECT_EQ(t.files->engine().isRelayed(), c.relayed);
    }
}

// Live view-only is control the owner's phone gave up: files are refused as with control off.
TEST(RemoteHostModelSession, FilesAreRefusedInLiveViewOnly) {
    PhoneSession t;
    t.connect({"features.32"});
    t.healthy();
    // Shows that files are accepted in this very session first, so the refusal below can come from
    // nothing but the switch to view only.
    EXPECT_EQ(t.m().fileTransferRefusal(), std::nullopt);
    RemoteAction viewOnly;
    viewOnly.action = "viewOnly";
    viewOnly.epoch = t.m().inputEpoch();
    viewOnly.liveViewOnly = true;
    t.m().receiveControl(viewOnly);
    ASSERT_TRUE(t.m().liveViewOnly());
    EXPECT_EQ(t.m().fileTransferRefusal(), std::optional<std::string>("controlDisabled"));
}

// The phone reads the computer's clipboard only in its current session, with control the owner
// allows, not viewing only and not paused; otherwise the answer is "notAllowed" and no text.
TEST(RemoteHostModelSession, TheClipboardNeedsControlInTheCurrentSession) {
    struct Case {
        const char* name;
        bool allowControl;
        bool viewOnly;
        bool paused;
        bool staleEpoch;
        bool allowed;
    };
    const Case cases[] = {
        {"control allowed", true, false, false, false, true},
        {"control off", false, false, false, false, false},
        {"live view only", true, true, false, false, false},
        {"the phone paused", true, false, true, false, false},
        {"an old session's epoch", true, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneSession t(c.allowControl, HostAwayMode::Phase::off, false, true);
        t.clipboard->write({{"UTF8_STRING", toBytes("shopping list")}});
        t.connect({"features.32"});
        t.healthy();
        if (c.viewOnly) {
            RemoteAction viewOnly;
            viewOnly.action = "viewOnly";
            viewOnly.epoch = t.m().inputEpoch();
            viewOnly.liveViewOnly = true;
            t.m().receiveControl(viewOnly);
            ASSERT_TRUE(t.m().liveViewOnly());
        }
        if (c.paused) t.m().setPhonePause(t.h.main.clock().uptimeSeconds());
        RemoteAction pull;
        pull.action = "clipboard";
        // One less than the current epoch stands for a pull sent in an earlier session.
        pull.epoch = t.m().inputEpoch() - (c.staleEpoch ? 1 : 0);
        ClipboardFrame frame;
        frame.op = "pull";
        frame.transfer = "pull0001";
        pull.clipboard = frame;
        t.m().receiveControl(pull);
        // The clipboard is read on its own queue and the answer is sent from the main executor, so
        // the two run in this order.
        t.clipboardQueue.runUntilIdle();
        t.h.run();
        std::vector<std::string> answers;
        for (const auto& sent : t.sent("clipboard")) {
            ASSERT_TRUE(sent.clipboard);
            // Writes an answer as its op, followed by its status when it has one: "data" for the
            // text and "result:notAllowed" for a refusal. Comparing the whole list also proves
            // that there was exactly one answer.
            answers.push_back(sent.clipboard->op + (sent.clipboard->status ? ":" + *sent.clipboard->status : ""));
        }
        if (c.allowed) {
            EXPECT_EQ(answers, std::vector<std::string>{"data"});
        } else {
            EXPECT_EQ(answers, std::vector<std::string>{"result:notAllowed"});
        }
        // A refused pull is harmless to the session, even with an old epoch, whereas a click that
        // carries a token and an old epoch ends it.
        EXPECT_TRUE(t.h.c().connected());
    }
}

// Clipboard data waits while the control channel holds a backlog and goes once it drains, so a
// long text never queues ahead of the phone's input.
TEST(RemoteHostModelSession, ClipboardDataWaitsForTheControlChannelToDrain) {
    PhoneSession t(true, HostAwayMode::Phase::off, false, true);
    t.clipboard->write({{"UTF8_STRING", toBytes("shopping list")}});
    t.connect({"features.32"});
    t.healthy();
    // The backlog is in place before the pull arrives, so the answer meets it on the first attempt
    // to send.
    t.h.media().controlBuffered = 65536;
    RemoteAction pull;
    pull.action = "clipboard";
    pull.epoch = t.m().inputEpoch();
    ClipboardFrame frame;
    frame.op = "pull";
    frame.transfer = "pull0002";
    pull.clipboard = frame;
    t.m().receiveControl(pull);
    t.clipboardQueue.runUntilIdle();
    t.h.run();
    // Leaves time for later attempts too, so the empty result means that the data is being held
    // back and not merely that it was not tried yet.
    t.h.main.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(t.sent("clipboard").empty()) << "nothing is sent over a backlogged control channel";

    t.h.media().controlBuffered = 0;
    // The limit is five seconds of the manual clock. It keeps the loop finite if the data never
    // comes, and the assertion after it then reports the failure.
    const auto deadline = t.h.main.clock().uptimeSeconds() + 5;
    while (t.sent("clipboard").empty() && t.h.main.clock().uptimeSeconds() < deadline) {
        t.h.main.advance(std::chrono::milliseconds(10));
    }
    const auto sent = t.sent("clipboard");
    ASSERT_FALSE(sent.empty()) << "the clipboard data once the control channel drained";
    ASSERT_TRUE(sent.front().clipboard);
    EXPECT_EQ(sent.front().clipboard->op, "data");
}

// What the computer's clipboard sends carries the session's input epoch, and nothing of it leaves
// while the owner shares one application or window: not even the answer to a pull that arrived
// while the whole display was shared.
TEST(RemoteHostModelSession, ClipboardFramesCarryTheEpochAndLeaveOnlyWhileTheWholeDisplayIsShared) {
    using Kind = CaptureScopeFrame::Kind;
    const std::pair<const char*, Kind> cases[] = {
        {"the whole display", Kind::display}, {"one application", Kind::application}, {"one window", Kind::window}};
    for (const auto& [name, scope] : cases) {
        SCOPED_TRACE(name);
        PhoneSession t(true, HostAwayMode::Phase::off, false, true);
        t.clipboard->write({{"UTF8_STRING", toBytes("shopping list")}});
        t.connect({"features.32"});
        t.healthy();
        ASSERT_NE(t.m().inputEpoch(), 0u);
        RemoteAction pull;
        pull.action = "clipboard";
        pull.epoch = t.m().inputEpoch();
        ClipboardFrame frame;
        frame.op = "pull";
        frame.transfer = "pull0003";
        pull.clipboard = frame;
        t.m().receiveControl(pull);
        t.clipboardQueue.runUntilIdle();  // the read is done; its answer waits for the main thread
        // The scope changes between the read and the answer. Changing it before the pull would
        // only test the refusal of a new request, not that of an answer already on its way.
        t.m().setCaptureScopeKind(scope);
        t.h.run();
        // A further 200 ms gives a delayed send the chance to show itself.
        t.h.main.advance(std::chrono::milliseconds(200));
        const auto sent = t.sent("clipboard");
        if (scope != Kind::display) {
            EXPECT_TRUE(sent.empty()) << sent.size() << " clipboard frames left with " << name << " shared";
            continue;
        }
        // This row follows the same steps without narrowing the scope and does get its answer, so
        // the silence in the other two is due to the scope.
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent.front().clipboard);
        EXPECT_EQ(sent.front().clipboard->op, "data");
        EXPECT_EQ(sent.front().epoch, t.m().inputEpoch());
    }
}

// Automatic sync asks the session's rule again when its look at the clipboard comes back, so a
// text read just before the rule failed is not sent, even before the next tick reconciles sync.
TEST(RemoteHostModelSession, AutomaticClipboardSyncAsksItsRuleBeforeSending) {
    PhoneSession t(true, HostAwayMode::Phase::off, false, true);
    t.connect({"features.32", "clipboard.sync.1"});
    t.healthy();
    ASSERT_TRUE(t.m().automaticClipboardAllowed());
    const auto automaticTexts = [&t] {
        std::size_t count = 0;
        // Adds one for each frame marked automatic. A frame without the mark, such as the answer
        // to a pull, compares as false and is not counted.
        for (const auto& action : t.sent("clipboard")) count += action.clipboard && action.clipboard->automatic == true;
        return count;
    };
    // Runs the main thread in steps of the session's clock, for up to `seconds`, until `done`;
    // the clipboard's reads run after each step unless `reads` is false.
    const auto runUntil = [&t](double seconds, const std::function<bool()>& done, bool reads = true) {
        const double deadline = t.h.main.clock().uptimeSeconds() + seconds;
        while (!done() && t.h.main.clock().uptimeSeconds() < deadline) {
            t.h.main.advance(std::chrono::milliseconds(50));
            if (reads) t.clipboardQueue.runUntilIdle();
        }
        return done();
    };
    // Without this look the first copy could be taken for the starting content, which is noted and
    // not sent.
    runUntil(1.0, [] { return false; });  // the first look notes the clipboard as it is
    t.clipboard->write({{"UTF8_STRING", toBytes("first copy")}});
    ASSERT_TRUE(runUntil(5.0, [&] { return automaticTexts() > 0; })) << "automatic sync sent the first copy";

    t.clipboard->write({{"UTF8_STRING", toBytes("second copy")}});
    // With `reads` false the look stays queued and unread. This opens the gap the test needs: sync
    // has decided to look, but has no result yet.
    ASSERT_TRUE(runUntil(5.0, [&] { return t.clipboardQueue.pendingCount() > 0; }, false))
        << "automatic sync looked at the clipboard again";
    // The rule fails while that look is still waiting. The queue then runs, so the text comes back
    // to a session that may no longer send it.
    t.defaults.set("clipboardAutoSyncDisabled", true);
    ASSERT_FALSE(t.m().automaticClipboardAllowed());
    t.clipboardQueue.runUntilIdle();
    t.h.run();
    // The count stays at the one frame of the first copy.
    EXPECT_EQ(automaticTexts(), 1u) << "the second copy went although automatic sync was no longer allowed";
}

TEST(RemoteHostModelSession, ADisplayAsleepIsThePresenceWhenNoneIsGiven) {
    PhoneSession t;
    t.connect();
    t.m().handleAvailability(RemoteHostModel::AvailabilityEvent::displaySlept);
    EXPECT_EQ(t.m().captureHealthMessage(true, std::nullopt).hostState, std::string("displayAsleep"));
    // A presence given by the caller wins over the sleeping display the model knows of.
    EXPECT_EQ(t.m().captureHealthMessage(true, HostPresence::locked).hostState, std::string("locked"));
    EXPECT_EQ(t.m().viewState().availability, HostAvailabilityNote::displayAsleep) << "the windows say it too";
}

TEST(RemoteHostModelSession, InputWaitsForAHealthyPictureAndCarriesTheSessionEpoch) {
    struct Case {
        bool posting;
        bool control;
        bool enabled;
    };
    // Posting and control are both needed: each of the last two rows takes one of them away, and
    // input stays disabled although the picture is healthy.
    for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        SCOPED_TRACE(std::to_string(c.posting) + std::to_string(c.control));
        PhoneSession t(c.control);
        t.connect();
        ASSERT_NE(t.input, nullptr);
        t.probes->posting = c.posting;
        t.m().refreshInputAccess();
        EXPECT_FALSE(t.input->executor().enabled()) << "not before capture reports health";
        t.m().captureHealthChanged(true);
        EXPECT_EQ(t.input->executor().enabled(), c.enabled);
        // This value tells the phone about the picture and not about control, so it is 1 in the
        // rows where input stays disabled as well. It arrives without a tick, since the change
        // itself sends a message.
        EXPECT_EQ(t.captureMessages().back().x, 1.0);
        const auto healthMessages = t.captureMessages().size();
        t.m().captureHealthChanged(true);
        EXPECT_EQ(t.captureMessages().size(), healthMessages) << "a repeated healthy report is no news";

        RemoteAction click;
        click.action = "click";
        click.epoch = t.m().inputEpoch();
        t.m().receiveControl(click);
        // A click leaves one entry in the recorder when it is posted. In the disabled rows it is
        // dropped before it gets there.
        t.post();
        EXPECT_EQ(t.input->recorder.entries().size(), c.enabled ? 1u : 0u);

        // Two unhealthy reports keep the first time.
        t.m().captureHealthChanged(false);
        const auto since = t.m().captureUnhealthySince();
        ASSERT_TRUE(since);
        // Half a second apart, the two reports would give different times if the second one
        // replaced the first.
        t.advance(0.5);
        t.m().captureHealthChanged(false);
        EXPECT_EQ(t.m().captureUnhealthySince(), since);
        EXPECT_FALSE(t.input->executor().enabled());
        EXPECT_EQ(t.captureMessages().back().x, 0.0);
    }
}

TEST(RemoteHostModelSession, SystemAudioFollowsTheSettingOrThePhonesWish) {
    struct Case {
        const char* name;
        bool stored;
        std::vector<std::string> features;
        // Empty means that no heartbeat is sent at all, which differs from a heartbeat that says
        // no.
        std::optional<bool> wish;  // a heartbeat asking (or not) for the computer's audio
        bool requestsDisabled;
        bool paused;
        bool running;
    };
    const Case cases[] = {
        {"the stored setting on", true, {}, std::nullopt, false, false, true},
        {"the stored setting off", false, {}, std::nullopt, false, false, false},
        {"an older phone's wish counts for nothing", false, {}, true, false, false, false},
        {"a listening phone that has not asked", true, {"audio.listen.1"}, std::nullopt, false, false, false},
        {"a listening phone that asked", true, {"audio.listen.1"}, true, false, false, true},
        {"a listening phone that stopped asking", true, {"audio.listen.1"}, false, false, false, false},
        {"asked, but the setting is off", false, {"audio.listen.1"}, true, false, false, false},
        {"requests switched off: the setting decides", true, {"audio.listen.1"}, std::nullopt, true, false, true},
        {"the phone paused its picture", true, {}, std::nullopt, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneSession t(true, HostAwayMode::Phase::off, c.stored);
        t.defaults.set("phoneAudioRequestDisabled", c.requestsDisabled);
        t.connect(c.features);
        if (c.wish) {
            // The "stopped asking" row asks first and then takes it back, so it tests a running
            // stream being stopped and not one that was never started.
            t.heartbeat(true);
            if (!*c.wish) t.heartbeat(false);
        }
        if (c.paused) t.m().setPhonePause(t.h.main.clock().uptimeSeconds());
        EXPECT_EQ(t.m().systemAudioAllowedNow(), c.running);
        EXPECT_EQ(t.audio->running, c.running);
        // Reconciling again with nothing changed must not start a second stream. The paused row
        // may have one start behind it, from before the pause, hence at most one and not exactly
        // one.
        t.m().reconcileSystemAudio();
        EXPECT_LE(t.audio->starts, 1) << "a running stream is left alone";
        t.h.c().peerDisconnected();
        t.h.run();
        EXPECT_FALSE(t.audio->running) << "the session's end stops it";
    }
}

// Only a regular heartbeat speaks for the audio wish: a pointer probe between two regular ones
// leaves the stream running. A phone viewing only gets no audio, whatever it asks.
TEST(RemoteHostModelSession, TheAudioWishFollowsOnlyRegularHeartbeats) {
    PhoneSession t(true, HostAwayMode::Phase::off, true);
    t.connect({"audio.listen.1", "features.32"});
    t.heartbeat(true);
    ASSERT_TRUE(t.audio->running);
    RemoteAction probe;
    probe.action = "heartbeat";
    probe.epoch = t.m().inputEpoch();
    // The probe says nothing about audio. If it were read as a wish, the missing field would count
    // as no longer asking and the stream would stop.
    probe.pointerProbe = "probe0001";
    t.m().receiveControl(probe);
    EXPECT_TRUE(t.audio->running) << "a probe heartbeat is no wish";
    t.heartbeat(true);
    EXPECT_TRUE(t.audio->running);
    EXPECT_EQ(t.audio->starts, 1) << "one stream throughout";

    RemoteAction viewOnly;
    viewOnly.action = "viewOnly";
    viewOnly.epoch = t.m().inputEpoch();
    viewOnly.liveViewOnly = true;
    t.m().receiveControl(viewOnly);
    ASSERT_TRUE(t.m().liveViewOnly());
    // The phone asks once more after going view only, so the silence comes from view only and not
    // from a missing wish.
    t.heartbeat(true);
    EXPECT_FALSE(t.audio->running) << "view only asks for no audio";
}

// The phone's pointer overlay runs with the session: once a regular heartbeat asks for it, the
// host sends "pointer" samples of where the pointer is on the shared display and which of the
// phone's moves it applied; a pause and the session's end stop them.
TEST(RemoteHostModelSession, PointerSamplesRunWithTheSessionThePhoneAsksIn) {
    PhoneSession t;
    t.desk->position = Point{300, 200};
    t.connect();
    t.healthy();
    // Sends one more regular heartbeat that asks for the overlay. The test repeats it before each
    // later wait, so the phone's interest is fresh when the samples are counted.
    const auto ask = [&t] {
        RemoteAction beat;
        beat.action = "heartbeat";
        beat.epoch = t.m().inputEpoch();
        PointerSync overlay;
        overlay.overlay = true;
        beat.pointerSync = overlay;
        t.m().receiveControl(beat);
    };
    // Twice the 50 ms that is enough for a sample once the phone has asked, so finding none here
    // means something.
    t.advance(0.1);
    EXPECT_TRUE(t.sent("pointer").empty()) << "nothing before the phone asks";
    ask();
    t.advance(0.05);
    ASSERT_FALSE(t.sent("pointer").empty()) << "a sample once the phone asked";
    const RemoteAction first = t.sent("pointer").back();
    EXPECT_EQ(first.epoch, t.m().inputEpoch());
    EXPECT_EQ(first.pointerSync->x, 300.0);
    EXPECT_EQ(first.pointerSync->y, 200.0);
    EXPECT_EQ(first.pointerSync->visible, true);

    // The phone's move number 7 is posted: the samples after it say so.
    RemoteAction move = t.inputAction("moveTo");
    move.x = 40;
    move.y = 30;
    PointerSync numbered;
    numbered.move = 7;
    move.pointerSync = numbered;
    t.m().receiveControl(move);
    // Receiving the move is not enough: `applied` names a move that has been posted, so the
    // posting queue has to run before the samples are read.
    t.post();
    ask();
    t.advance(0.05);
    EXPECT_EQ(t.sent("pointer").back().pointerSync->applied, std::optional<std::uint64_t>(7));

    RemoteAction pause;
    pause.action = "pause";
    pause.epoch = t.m().inputEpoch();
    t.m().receiveControl(pause);
    ASSERT_TRUE(t.m().phonePauseSince());
    EXPECT_FALSE(t.m().pointerTelemetry().running()) << "paused";
    const auto paused = t.sent("pointer").size();
    // The phone goes on asking during the pause, which must not start the samples again.
    ask();
    t.advance(0.5);
    EXPECT_EQ(t.sent("pointer").size(), paused) << "no samples while paused";

    t.h.c().peerDisconnected();
    t.h.run();
    EXPECT_FALSE(t.m().pointerTelemetry().running()) << "the session ended";
}

TEST(RemoteHostModelSession, TheAudioSettingTurnsTheStreamOnAndOff) {
    PhoneSession t(true, HostAwayMode::Phase::off, false);
    t.connect();
    EXPECT_FALSE(t.audio->running);
    // The setting acts on the live session inside the call itself; no tick and no run of the
    // executor comes between it and the check. It is also stored, so it is still there at the next
    // launch.
    t.m().setAllowSystemAudio(true);
    EXPECT_TRUE(t.audio->running);
    EXPECT_EQ(t.defaults.boolValue("allowSystemAudio"), std::optional<bool>(true));
    t.m().setAllowSystemAudio(false);
    EXPECT_FALSE(t.audio->running);
    EXPECT_EQ(t.defaults.boolValue("allowSystemAudio"), std::optional<bool>(false));
}

TEST(RemoteHostModelSession, TheControlSettingReachesInputAndThePhone) {
    struct Case {
        const char* name;
        bool posting;
        bool allowed;
        // What the phone is told: 1 when its control works and 0 when it does not. It follows the
        // effect and not the setting, so the third row allows control but still sends 0, because
        // events cannot be posted.
        double viewing;
        bool enabled;
    };
    const Case cases[] = {
        {"allowed", true, true, 1.0, true},
        {"turned off", true, false, 0.0, false},
        {"allowed without event posting", false, true, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the opposite setting, so that setControl() makes a real change in every row.
        PhoneSession t(!c.allowed);
        t.connect();
        t.probes->posting = c.posting;
        t.m().refreshInputAccess();
        t.m().captureHealthChanged(true);
        // Taken after the setup, so a difference at the end comes from setControl() alone.
        const auto revision = t.m().textFocusRevision();
        t.m().setControl(c.allowed);
        EXPECT_EQ(t.m().allowControl(), c.allowed);
        EXPECT_EQ(t.defaults.boolValue("allowControl"), std::optional<bool>(c.allowed));
        const auto viewing = t.sent("viewing");
        ASSERT_FALSE(viewing.empty());
        EXPECT_EQ(viewing.back().x, c.viewing);
        EXPECT_EQ(viewing.back().epoch, t.m().inputEpoch());
        EXPECT_EQ(t.input->executor().enabled(), c.enabled);
        EXPECT_EQ(t.m().textFocusRevision() != revision, !c.enabled) << "control lost drops the text focus";
    }
}

// Event posting taken away during a session stops control at once and tells the phone.
TEST(RemoteHostModelSession, LosingEventPostingStopsControlAndTellsThePhone) {
    PhoneSession t;
    t.connect();
    t.healthy();
    ASSERT_TRUE(t.input->executor().enabled());
    t.probes->posting = false;
    // The call returns true here and again below, and in both places the access has just changed.
    ASSERT_TRUE(t.m().refreshInputAccess());
    EXPECT_FALSE(t.input->executor().enabled());
    const auto viewing = t.sent("viewing");
    ASSERT_FALSE(viewing.empty());
    EXPECT_EQ(viewing.back().x, 0.0);
    t.probes->posting = true;
    ASSERT_TRUE(t.m().refreshInputAccess());
    // Control comes back in the same session without a new health report, since the picture stayed
    // healthy all along.
    EXPECT_TRUE(t.input->executor().enabled());
    EXPECT_EQ(t.sent("viewing").back().x, 1.0);
}

// How hard the model reacts depends on whether the input carries a token. Without one, a wrong
// epoch or an unknown word costs a release notice and the session goes on. With one, the same
// mistake ends the session, because the phone claims to be in step and is not. A token can also be
// right but too old: 0.5 s after its offer it is accepted, and at 1.0 s it has expired.
TEST(RemoteHostModelSession, InputOutOfStepWithTheSession) {
    struct Case {
        const char* name;
        bool token;        // the phone stamps the newest capability token
        bool staleEpoch;   // the input names another epoch
        std::string word;  // the action word
        double lateBy;     // seconds between the token's offer and its use
        std::optional<std::string> failure;
        bool releaseNotice;
        bool posted;
    };
    const std::string old = "The phone sent input from an old session. Reconnecting.";
    const std::string expired = "The phone\u2019s input session expired. Reconnecting.";
    const Case cases[] = {
        {"plain input of this epoch", false, false, "click", 0, std::nullopt, false, true},
        {"a fresh token", true, false, "click", 0.5, std::nullopt, false, true},
        {"a token used too late", true, false, "click", 1.0, expired, true, false},
        {"a phone without tokens, another epoch: only a release", false, true, "click", 0, std::nullopt, true, false},
        {"a token of another epoch", true, true, "click", 0, old, true, false},
        {"an unknown word", false, false, "wiggle", 0, std::nullopt, true, false},
        {"an unknown word with a token", true, false, "wiggle", 0, old, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneSession t;
        t.connect();
        t.healthy();
        RemoteAction action = t.inputAction(c.word, c.token);
        // Any epoch other than the current one will do; the token in the action stays the one just
        // offered.
        if (c.staleEpoch) action.epoch = t.m().inputEpoch() + 7;
        // Moving the clock alone ages the token without running a tick, which would send another
        // capture message in between.
        t.h.main.clock().advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.lateBy)));
        const auto notices = t.sent("release").size();
        t.m().receiveControl(action);
        t.post();
        EXPECT_EQ(t.h.c().connected(), !c.failure);
        EXPECT_EQ(t.h.c().lastSessionFailure(), c.failure);
        // A refusal sends the release notice even when it also ends the session, so the count
        // grows by one in all five refused rows.
        EXPECT_EQ(t.sent("release").size(), notices + (c.releaseNotice ? 1 : 0));
        // The refusals that end the session destroy the input too, hence the check for null.
        EXPECT_EQ(t.input ? t.input->recorder.entries().size() : 0u, c.posted ? 1u : 0u);
        // A posted tap lights the popover's Taps light and flashes the tray mark; a refused one neither.
        EXPECT_EQ(t.m().activity().pulses().contains(HostActivityKind::tap), c.posted);
        EXPECT_EQ(t.m().activity().tapSerial(), c.posted ? 1 : 0);
    }
}

TEST(RemoteHostModelSession, TaggedInputIsAnsweredOnlyToAPhoneThatTakesReceipts) {
    struct Case {
        const char* name;
        std::vector<std::string> features;
        std::string word;
        bool answered;
        bool routable = true;  // the session's route still holds when the click is posted
    };
    const Case cases[] = {
        {"a click", {"features.32"}, "click", true},
        {"an older phone", {}, "click", false},
        {"motion never", {"features.32"}, "move", false},
        {"the route closed before posting", {"features.32"}, "click", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneSession t;
        t.connect(c.features);
        t.healthy();
        RemoteAction action = t.inputAction(c.word);
        action.inputRequestID = "0123456789abcdef0123456789abcdef";
        t.m().receiveControl(action);
        // Closed after the click was accepted and before it is posted, so it tests the check made
        // at posting time.
        t.h.media().inputRoutable = c.routable;
        t.post();
        // The older phone's click and the motion are posted as usual; what they lack is the
        // receipt.
        EXPECT_EQ(t.input->recorder.entries().empty(), !c.routable) << "posted only over a live route";
        const auto receipts = t.sent("inputApplied");
        ASSERT_EQ(receipts.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        ASSERT_TRUE(receipts[0].inputAppliedReceipt);
        EXPECT_EQ(receipts[0].inputAppliedReceipt->requestID, *action.inputRequestID);
        EXPECT_EQ(receipts[0].inputAppliedReceipt->kind, "click");
        // A click that was not posted is answered as well, with `accepted` false, so the phone is
        // not left waiting for a receipt.
        EXPECT_EQ(receipts[0].inputAppliedReceipt->accepted, c.routable);
        EXPECT_EQ(receipts[0].epoch, t.m().inputEpoch());
    }
}

TEST(RemoteHostModelSession, AFullInputQueueEndsTheSession) {
    PhoneSession t;
    t.connect();
    t.healthy();
    // Nothing is posted meanwhile: the queue holds 128 items.
    for (int i = 0; i < 128; ++i) t.m().receiveControl(t.inputAction("click"));
    EXPECT_TRUE(t.h.c().connected());
    t.m().receiveControl(t.inputAction("click"));
    EXPECT_FALSE(t.h.c().connected());
    EXPECT_EQ(t.h.c().lastSessionFailure(), std::optional<std::string>("Input queue was full. Reconnecting."));
}

TEST(RemoteHostModelSession, AHeldDragIsReleasedAfterTwoSecondsOfSilence) {
    // The lifecycle tick comes every 250 ms, so 1.75 s is the last tick before the limit and 2.0 s
    // the one on it.
    for (const double silence : {1.75, 2.0}) {
        SCOPED_TRACE(silence);
        PhoneSession t;
        t.connect();
        t.healthy();
        RemoteAction down = t.inputAction("dragDown");
        down.x = 0.5;
        down.y = 0.5;
        t.m().receiveControl(down);
        t.post();
        ASSERT_TRUE(t.input->executor().heldState().held);
        // Empties the recorder of the press, so whatever it holds afterwards comes from the
        // release.
        t.input->recorder.take();
        const auto notices = t.sent("release").size();
        t.advance(silence);
        // The release goes through the posting queue like other input, so it has to be run before
        // the recorder is read.
        t.post();
        const bool released = silence >= 2.0;
        EXPECT_EQ(t.input->executor().heldState().held, !released);
        EXPECT_EQ(t.input->recorder.entries().size(), released ? 1u : 0u) << "the button comes up";
        EXPECT_EQ(t.sent("release").size(), notices + (released ? 1 : 0));
        EXPECT_FALSE(t.input->executor().leaseDeadline().has_value() && released);
    }
}

// The desktop's interval is kept between 0.1 and 2.0 s: 3.0 is offered as 2.0 and 0.05 as 0.1. A
// desktop that gives none gets 0.4. While away mode is locking, or its lock has failed, there is
// no offer at all, whatever the desktop says.
TEST(RemoteHostModelSession, TheCapabilityOfferAndItsDoubleClickInterval) {
    using Phase = HostAwayMode::Phase;
    struct Case {
        std::optional<double> desktop;
        Phase away;
        std::optional<double> offered;
    };
    const Case cases[] = {
        {3.0, Phase::off, 2.0},
        {0.05, Phase::off, 0.1},
        {std::nullopt, Phase::off, 0.4},
        {0.5, Phase::armedPresent, 0.5},
        {0.5, Phase::locking, std::nullopt},
        {0.5, Phase::lockFailed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered.value_or(-1));
        PhoneSession t(true, c.away);
        t.desktopDoubleClick = c.desktop;
        t.connect();
        const auto message = t.m().captureHealthMessage(true, std::nullopt);
        ASSERT_EQ(message.interaction.has_value(), c.offered.has_value());
        if (!c.offered) continue;
        EXPECT_EQ(message.interaction->doubleClickInterval, c.offered);
        ASSERT_TRUE(message.interaction->token);
        // The model has to remember what it offered, or it could not recognise the token when
        // input brings it back. The newest entry is the one in this message.
        EXPECT_EQ(t.m().inputFreshness().issued.back().value, *message.interaction->token);
        EXPECT_EQ(t.m().inputFreshness().issued.back().epoch, t.m().inputEpoch());
    }
}

TEST(RemoteHostModelSession, LosingThePictureVoidsTheOfferedTokens) {
    PhoneSession t;
    t.connect();
    t.healthy();
    // Made while the picture is healthy, so its token is valid until the next line takes the
    // picture away.
    const RemoteAction click = t.inputAction("click", true);
    t.m().captureHealthChanged(false);
    for (const auto& issued : t.m().inputFreshness().issued) EXPECT_NE(issued.value, click.interaction->token);
    // No time has passed since the offer, so the token is refused because it was voided and not
    // because of its age.
    t.m().receiveControl(click);
    EXPECT_EQ(t.h.c().lastSessionFailure(), std::optional<std::string>("The phone\u2019s input session expired. Reconnecting."));
}

// The capture-health message at its largest: every record at its widest values. The control
// channel refuses a message over 16,384 bytes, and a refused message is lost with everything it
// carried, so the largest must fit.
TEST(RemoteHostModelSession, TheLargestCaptureMessageFitsTheControlChannel) {
    PhoneSession t;
    t.connect({"features.32", "features.23", "blocker.2"});
    RemoteAction message = t.m().captureHealthMessage(true, HostPresence::switchedUser);
    const double real = 9'999'999.123456789;  // below every bound, with all its digits
    std::vector<std::string> features;
    // Gives 32 different words of 32 bytes: 29 letters, a dot and a number from 10 to 41.
    for (int i = 0; i < 32; ++i) features.push_back(std::string(29, 'f') + "." + std::to_string(10 + i));
    message.features = features;
    // The word false is one byte longer in JSON than true, so it is the larger value here.
    message.liveViewOnly = false;
    message.liveViewOnlyRequestID = std::string(32, 'a');
    message.curtain = "liftedLocally";
    message.hostEvent = "recovered";
    message.away = "covered";
    message.modeReason = "notPermitted";
    message.streamQuality = StreamQuality::balanced;
    message.captureRegion = CaptureRegion{std::numeric_limits<std::uint64_t>::max(), 0.123456789012345, 0.123456789012345,
                                          0.876543210987654, 0.876543210987654, 16384, 16384};
    message.ladder = LadderState{16, 240, 0.123456789012345, std::string(24, 'r')};
    message.busy = BusyState{BusyState::Level::strained, 240, 16384, std::string(24, 'b')};
    message.macVitals = MacVitals{std::string(12, 'p'), 100, true, 3, 3, true, std::string(12, 'l'), std::string(12, 'c')};
    message.agentAlert = AgentAlertFrame{16, std::string(64, 'i'), std::string(24, 'k'), std::string(24, 'e'), 4102444800};
    HostStreamSummary stream;
    // The fields are filled through pointers so that one loop covers them all. A field added to
    // the summary counts towards the size only if it is added to one of these lists or set by
    // hand.
    for (auto* value : {&stream.captureFPS, &stream.captureLatencyMs, &stream.captureGapP90Ms, &stream.captureGapMaxMs,
                        &stream.encodedFPS, &stream.encodeMs, &stream.pacerDelayMs, &stream.sentFPS, &stream.sentKbps,
                        &stream.targetKbps, &stream.maxKbps, &stream.qpAverage, &stream.encodeLatencyMs,
                        &stream.encodeLatencyP90Ms, &stream.encoderSessionAgeS, &stream.captureGapMedianMs,
                        &stream.inputMainDelayP50Ms, &stream.inputMainDelayP95Ms, &stream.inputMainDelayMaxMs,
                        &stream.inputPostP95Ms, &stream.uniqueSourceFPS, &stream.resendFPS, &stream.bweCeilingKbps,
                        &stream.senderQueueMs, &stream.networkQueueMs, &stream.backlogDrainMs, &stream.frameHostP50Ms,
                        &stream.frameHostP95Ms, &stream.frameHostMaxMs}) {
        *value = real;
    }
    for (auto* value : {&stream.phoneSendToArrivalP50Ms, &stream.phoneSendToArrivalP95Ms, &stream.phoneSendToArrivalMaxMs}) {
        *value = 29'999.123456789012;
    }
    stream.phoneSendToArrivalUncertaintyMs = 999.123456789012;
    stream.displayRefreshHz = 999.123456789012;
    stream.sharpness = 999.123456789012;
    for (auto* count : {&stream.pushSkipped, &stream.droppedBeforeEncode, &stream.sentWidth, &stream.sentHeight,
                        &stream.encodeInFlightMax, &stream.rateUpdates, &stream.encoderDropped, &stream.encoderSilentDrops,
                        &stream.encoderDeliveryDrops, &stream.inputEvents, &stream.encoderSubmitted,
                        &stream.encoderSuperseded, &stream.encoderRetired, &stream.encoderOutputs}) {
        *count = 100'000;
    }
    stream.encodeBytesP50 = 50'000'000;
    stream.keyFrameBytesMax = 50'000'000;
    stream.phoneSendToArrivalSamples = 2048;
    stream.targetFPS = 240;
    stream.thermalState = 3;
    stream.framesEncodedTotal = 1'000'000'000'000;
    stream.encoder = std::string(48, 'e');
    stream.qualityLimitation = std::string(24, 'q');
    stream.captureDisplay = std::string(48, 'd');
    stream.transportPriorityRequested = std::string(40, 't');
    stream.senderQueueGovernor = std::string(40, 'g');
    stream.macLink = "wired";
    stream.hardwareEncoder = true;
    stream.lowPowerMode = true;
    stream.lanCeilingApplied = true;
    // The ladder, the busy state and the capture region travel twice, in the message itself and in
    // its stream summary, and both copies count.
    stream.ladder = message.ladder;
    stream.busy = message.busy;
    stream.captureRegion = message.captureRegion;
    VideoEncoderEvidence evidence;
    evidence.path = VideoEncoderEvidence::Path::ownedVideoToolbox;
    evidence.maximumQPBound = 51;
    evidence.lowLatencyRequested = true;
    evidence.hardwareRequired = true;
    evidence.hardwareReported = true;
    evidence.textClarityActive = true;
    evidence.options = std::string(160, 'o');
    stream.encoderEvidence = evidence;
    FrameTimingRecords records;
    records.baseMs = 9'999'999'999'999.0;
    // These arrays make up much of the message. The largest 32-bit number has ten digits, so 64 of
    // them take 640 bytes before the separators.
    records.rtp.assign(64, std::numeric_limits<std::uint32_t>::max());
    records.bytes.assign(64, 50'000'000);
    records.encoded.assign(64, 600'000);
    records.display.assign(64, 100'000);
    records.push.assign(64, 100'000);
    stream.frameRecords = records;
    message.hostStream = stream;
    // The message has to be valid as well as large. Without this check a value beyond its bound
    // would go unnoticed, and the size below would describe a message the protocol does not allow.
    ASSERT_NO_THROW(message.validate());

    ControlTransmitter transmitter(std::string(36, 's'));
    for (int i = 0; i < 1000; ++i) transmitter.next(RemoteAction{});  // a sequence number grown long
    const std::size_t size = encodeControlPacketForSending(transmitter.next(message)).size();
    EXPECT_LE(size, 16384u);
    // Puts the size into the test report, where the room left below the limit can be followed as
    // fields are added.
    RecordProperty("bytes", std::to_string(size));
}

// A release the desktop refuses is retried every 50 ms, at most 8 times; the phone hears of it
// only once it went through.
TEST(RemoteHostModelSession, AReleaseThatFailsIsRetried) {
    // With the first attempt and 8 retries there are 9 attempts in all. Three refusals leave room
    // for a fourth attempt that succeeds, while nine use up every one of them and the button stays
    // held.
    for (const int failures : {3, 9}) {
        SCOPED_TRACE(failures);
        PhoneSession t;
        t.connect();
        t.healthy();
        RemoteAction down = t.inputAction("dragDown");
        down.x = 0.5;
        down.y = 0.5;
        t.m().receiveControl(down);
        t.post();
        ASSERT_TRUE(t.input->executor().heldState().held);
        const auto notices = t.sent("release").size();
        t.input->recorder.setRefusing(true);
        t.m().releaseRemoteInput(true);
        EXPECT_EQ(t.sent("release").size(), notices) << "no notice before the release went through";
        // Attempts come at 0, 50, 100 ms and so on. For 3 failures this waits 110 ms, past the
        // third attempt and before the fourth; for 9 it waits 410 ms, past the ninth. The extra 10
        // ms keeps the change clear of an attempt.
        t.advance(0.05 * (failures - 1) + 0.01);
        t.input->recorder.setRefusing(false);
        // Long enough for the remaining retries. Even after 410 ms the total is 1.41 s, short of
        // the two seconds of silence that would release the drag by another route.
        t.advance(1.0);
        const bool released = failures <= 8;
        EXPECT_EQ(t.input->executor().heldState().held, !released);
        EXPECT_EQ(t.sent("release").size(), notices + (released ? 1 : 0));
    }
}

// Text from another epoch is answered as not typed; a request id outside 1-32 bytes gets no answer.
TEST(RemoteHostModelSession, StaleTextIsAnsweredAsNotTyped) {
    // One id inside the limits and one just past each end: empty, and 33 bytes.
    for (const std::string& id : std::vector<std::string>{"r1", "", std::string(33, 'r')}) {
        PhoneSession t;
        t.connect();
        t.healthy();
        RemoteAction text = t.inputAction("text");
        text.text = "hello";
        text.key = id;
        text.epoch += 1;
        t.m().receiveControl(text);
        const auto results = t.sent("textResult");
        // The id of two bytes is "r1", the one row that gets an answer. The other two are dropped
        // silently, since there is no usable id to answer to.
        ASSERT_EQ(results.size(), id.size() == 2 ? 1u : 0u);
        if (results.empty()) continue;
        EXPECT_EQ(results[0].key, "r1");
        EXPECT_EQ(results[0].x, 0.0);
        // Text of another epoch does not end the session; the phone learns from the answer that it
        // was not typed.
        EXPECT_TRUE(t.h.c().connected());
    }
}

// While an application or a window is shared, input is dropped without a word back and the
// capture message offers no token and no pointer locator; the clock echo still answers.
TEST(RemoteHostModelSession, InputOutsideADisplayScope) {
    using Kind = CaptureScopeFrame::Kind;
    for (const Kind kind : {Kind::display, Kind::application, Kind::window}) {
        SCOPED_TRACE(static_cast<int>(kind));
        PhoneSession t;
        t.connect();
        t.healthy();
        t.m().setCaptureScopeKind(kind);
        const bool display = kind == Kind::display;
        const auto message = t.m().captureHealthMessage(true, std::nullopt);
        EXPECT_EQ(message.interaction.has_value(), display);
        EXPECT_EQ(message.pointerLocatorSupported, std::optional<bool>(display));
        ASSERT_TRUE(message.captureScope);
        EXPECT_EQ(message.captureScope->kind, kind);

        // Building the capture message above did not send it, so the count taken here covers just
        // what the click brings about.
        const auto packets = t.h.media().packets().size();
        RemoteAction click = t.inputAction("click");
        click.epoch += 1;  // would end the session in a display scope
        t.m().receiveControl(click);
        t.post();
        EXPECT_TRUE(t.h.c().connected());
        const auto counts = t.m().inputCounts();
        // The silence is towards the phone only: the model still counts the dropped input under
        // this name.
        EXPECT_EQ(counts.contains("rejected-capture-scope"), !display);
        // In the display scope the wrong epoch brings one release notice. In the other two the
        // packet count does not move at all.
        EXPECT_EQ(t.h.media().packets().size(), packets + (display ? 1 : 0)) << "only the release notice";

        RemoteAction beat;
        beat.action = "heartbeat";
        // The heartbeat is left without the session's epoch, because the clock echo does not
        // depend on it, nor on what is being shared.
        beat.clock = ClockProbe{5.0, std::nullopt, std::nullopt};
        t.m().receiveControl(beat);
        EXPECT_EQ(t.sent("heartbeat").size(), 1u) << "the echo";
    }
}

}  // namespace
}  // namespace morlane::testing
