// PeerMedia in process: a host and a viewer built by the class itself, wired through their
// signals on one manual main executor, on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <api/video/video_sink_interface.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <dirent.h>
#include <sched.h>

#include <fstream>

#include "Foundation/Clock.hpp"
#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"
#include "RemoteShared/Media/WebRtcRuntime.hpp"
#include "RemoteShared/Video/NativeCodecCapability.hpp"
#include "Support/SessionMediaPairSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

// Counts the frames delivered to it and keeps the size of the latest one. The fields are atomic
// because the media engine delivers frames on its own threads while the test polls. The size is
// stored before the count rises, so a test that sees the count also sees a size.
class FrameSink final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& frame) override {
        width.store(frame.width());
        height.store(frame.height());
        frames.fetch_add(1);
    }
    std::atomic<int> frames{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
};

// Returns the whole lines, prefix included, that start with `prefix`. A last line without CRLF is
// still read: in "v=0\r\nm=video 9" the second search finds no end, so `end` becomes 14, the size,
// and `start` becomes 16, which stops the loop.
std::vector<std::string> sdpLines(const std::string& sdp, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < sdp.size()) {
        auto end = sdp.find("\r\n", start);
        if (end == std::string::npos) end = sdp.size();
        auto line = sdp.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

// One end of a session with what it reported.
struct End {
    std::shared_ptr<PeerMedia> peer;
    std::vector<std::string> states;
    std::vector<MediaSignal> signals;
    // Optional wiring to the other end. While it is empty, signals are recorded but go nowhere,
    // which lets a test stop a negotiation half-way.
    std::function<void(const MediaSignal&)> forward;

    int count(const std::string& word) const { return static_cast<int>(std::count(states.begin(), states.end(), word)); }
    // Searches from the newest signal back, so after an ICE restart it gives the latest offer and
    // not the first.
    std::optional<MediaSignal> last(const std::string& kind) const {
        for (auto it = signals.rbegin(); it != signals.rend(); ++it) {
            if (it->kind == kind) return *it;
        }
        return std::nullopt;
    }
};

class PeerMediaSession : public ::testing::Test {
protected:
    PeerMediaSession() : clock_(std::make_shared<ManualClock>()), main_(clock_) {}

    // Closes only the two fixture ends. A test that makes its own `End` objects has to close them
    // itself, since their callbacks refer to those objects.
    ~PeerMediaSession() override {
        for (End* end : {&host_, &viewer_}) {
            if (end->peer) end->peer->close();
        }
        main_.runUntilIdle();
    }

    // With `manualClock` the peer reads the fixture's clock, so its time moves only when a test
    // advances it; otherwise the clock is left null. The pointers are raw, so the fixture's
    // members must outlive the peers.
    PeerMedia::Environment environment(bool manualClock = false) {
        PeerMedia::Environment e;
        e.main = &main_;
        e.defaults = &defaults_;
        e.clock = manualClock ? clock_.get() : nullptr;
        e.allowLoopback = true;
        e.level52Capability = &level52();
        return e;
    }

    // The callbacks keep a reference to `end`, so it must stay at the same address until its peer
    // is closed.
    void build(End& end, PeerMedia::Options options, bool manualClock = false) {
        end.peer = PeerMedia::make(options, environment(manualClock));
        end.peer->onState = [&end](const std::string& word) { end.states.push_back(word); };
        end.peer->onSignal = [&end](const MediaSignal& signal) {
            // Recorded before it is forwarded, so the record already holds this signal when the
            // other end reacts to it.
            end.signals.push_back(signal);
            if (end.forward) end.forward(signal);
        };
    }

    static PeerMedia::Options hostOptions() {
        PeerMedia::Options o;
        o.isHost = true;
        o.fileChannel = true;
        // Both HEVC kinds are off by default, which leaves H.264 as the desktop codec unless a
        // test turns one on.
        o.hevc = false;
        o.hevc444 = false;
        return o;
    }

    static PeerMedia::Options viewerOptions() {
        PeerMedia::Options o = hostOptions();
        o.isHost = false;
        return o;
    }

    // Host and viewer with their signals wired to each other.
    void buildPair(bool manualClock = false) {
        // Both peers are built before either forward is set, and each forward looks up the other
        // peer when it is called, so no signal may be produced until both exist.
        build(host_, hostOptions(), manualClock);
        build(viewer_, viewerOptions(), manualClock);
        host_.forward = [this](const MediaSignal& s) { viewer_.peer->receive(s); };
        viewer_.forward = [this](const MediaSignal& s) { host_.peer->receive(s); };
    }

    // Runs the main executor until `done` holds; false after the bound.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
        return morlane::testing::pumpUntil(main_, done, bound);
    }

    // Lets already started WebRTC work finish and its results reach main.
    void settle() { pump([] { return false; }, 300ms); }

    // Only the host offers; the viewer answers through the wiring. Each side must report
    // "connected" exactly once: a repeated report would keep the condition false until the bound
    // passes.
    bool connect() {
        host_.peer->offer();
        return pump([this] { return host_.count("connected") == 1 && viewer_.count("connected") == 1; });
    }

    // The level 5.2 probe, answered once per process: with it the offers list H.264 first.
    static NativeCodecCapability& level52() { return morlane::testing::sharedLevel52(); }

    // Declared before `main_`, because the constructor builds the executor from this clock and
    // members are initialised in declaration order.
    std::shared_ptr<ManualClock> clock_;
    ManualExecutor main_;
    MemoryDefaults defaults_;
    End host_;
    End viewer_;
};

// The desktop track end to end through both codec factories: H.264 (our encoder, the library's
// decoder behind the decoder adapter) and HEVC (our encoder and our decoder behind the adapter).
// The threads of this process that the kernel runs under a real-time scheduling policy, by name
// (the policy is the 41st field of each thread's stat).
std::vector<std::string> realTimeThreads() {
    std::vector<std::string> found;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return found;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The thread name stands in parentheses and may itself contain spaces or a ')', so fields
        // can be counted only from the last ')'.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        // A thread that ended after the directory was read leaves an empty line, which has no
        // parentheses and is skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        // Skipping ") " puts the stream at field 3, the thread's state.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        // The body is empty because the condition does the reading: indexes 3 to 41 make 39 reads,
        // and the last one leaves the policy in `field`.
        for (int index = 3; index <= 41 && rest >> field; ++index) {
        }
        if (field == std::to_string(SCHED_FIFO) || field == std::to_string(SCHED_RR)) {
            found.push_back(line.substr(open + 1, close - open - 1));
        }
    }
    ::closedir(tasks);
    return found;
}

// Runs the whole path twice, with HEVC off and then on: connect, check which codec the answer
// prefers, then push synthetic frames until the viewer has decoded ten. Each round uses its own
// pair and closes it, so nothing carries over to the next codec.
TEST_F(PeerMediaSession, HostAndViewerConnectAndTheDesktopTrackCarriesFrames) {
    for (const bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "HEVC" : "H.264");
        End host;
        End viewer;
        auto hostSide = hostOptions();
        hostSide.hevc = hevc;
        auto viewerSide = viewerOptions();
        viewerSide.hevc = hevc;
        build(host, hostSide);
        build(viewer, viewerSide);
        host.forward = [&](const MediaSignal& s) { viewer.peer->receive(s); };
        viewer.forward = [&](const MediaSignal& s) { host.peer->receive(s); };
        FrameSink sink;
        rtc::scoped_refptr<webrtc::VideoTrackInterface> remote;
        viewer.peer->onRemoteVideo = [&](rtc::scoped_refptr<webrtc::VideoTrackInterface> track) {
            // Only the first track gets the sink, so the single RemoveSink at the end of the round
            // detaches it completely.
            if (!remote) {
                remote = track;
                remote->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
            }
        };
        host.peer->offer();
        ASSERT_TRUE(pump([&] { return host.count("connected") == 1 && viewer.count("connected") == 1; }));
        EXPECT_TRUE(host.peer->remoteDescriptionReady());
        EXPECT_TRUE(viewer.peer->remoteDescriptionReady());
        ASSERT_TRUE(host.peer->receivingBudget().has_value());
        EXPECT_TRUE(viewer.peer->fileChannel());
        EXPECT_TRUE(viewer.peer->controlChannel());
        // The answer's first video payload type is the codec under test.
        const std::string answer = *viewer.last("answer")->sdp;
        const auto mline = sdpLines(answer, "m=video ");
        // The host sends one desktop track, so there is one video section; a second would make
        // "the first payload type" ambiguous.
        ASSERT_EQ(mline.size(), 1u);
        std::istringstream fields(mline[0]);
        std::string media, port, profile, pt;
        // Payload types follow the profile in order of preference. From "m=video 9
        // UDP/TLS/RTP/SAVPF 96 97" this reads `pt` as "96", and the next line then looks for
        // "a=rtpmap:96 H265/" or its H264 counterpart.
        fields >> media >> port >> profile >> pt;
        EXPECT_FALSE(sdpLines(answer, "a=rtpmap:" + pt + (hevc ? " H265/" : " H264/")).empty()) << mline[0];

        SyntheticScreen screen(640, 360);
        int pushed = 0;
        // The condition itself pushes a frame each time it is polled, so the stream keeps running
        // until ten frames have come out of the decoder, however many are lost before it is ready.
        ASSERT_TRUE(pump([&] {
            const auto t = Clock::system().uptime();
            // Both timestamps come from the same reading `t`: once in the clock's own ticks and
            // once in milliseconds.
            host.peer->pushFrame(screen.frame(pushed++), t.count(), std::chrono::duration<double, std::milli>(t).count());
            return remote && sink.frames.load() >= 10;
        }, 30s)) << "frames " << sink.frames.load();
        EXPECT_EQ(sink.width.load(), 640);
        EXPECT_EQ(sink.height.load(), 360);
        // The media engine's threads, the encoders' among them, run under the ordinary policy
        // even where the process may ask for a real-time one (as root): a real-time encoder
        // that spins takes the processors from everything else on the machine.
        EXPECT_EQ(realTimeThreads(), std::vector<std::string>{});
        const auto pushedFrames =
            host.peer->counters()->withLock([](StreamCounters::State& s) { return s.snapshot.pushedFrames; });
        EXPECT_GE(pushedFrames, 10);
        // The sink is a local of this round, so it is detached before it goes out of scope.
        remote->RemoveSink(&sink);
        EXPECT_EQ(host.count("failed"), 0);
        EXPECT_EQ(viewer.count("failed"), 0);
        host.peer->close();
        viewer.peer->close();
        main_.runUntilIdle();
    }
}

// Two H265 entries that differ only in profile-id share one payload type in this media engine,
// which then refuses the description: with both kinds allowed only the 4:4:4 entry is offered,
// and it survives negotiation.
TEST_F(PeerMediaSession, OneHEVCEntrySurvivesNegotiationWhenBothKindsAreAllowed) {
    auto host = hostOptions();
    host.hevc = true;
    host.hevc444 = true;
    auto viewer = viewerOptions();
    viewer.hevc = true;
    viewer.hevc444 = true;
    build(host_, host);
    build(viewer_, viewer);
    // Only this direction is wired. The viewer's answer is recorded and not returned, so the host
    // keeps its offer outstanding and both descriptions can be inspected.
    host_.forward = [this](const MediaSignal& s) { viewer_.peer->receive(s); };
    host_.peer->offer();
    // A state word also ends the wait, so a refused description shows up at once in the next
    // assertion and not as a timeout.
    ASSERT_TRUE(pump([this] { return viewer_.last("answer").has_value() || !viewer_.states.empty(); }))
        << host_.signals.size() << " host states " << host_.states.size();
    ASSERT_TRUE(viewer_.states.empty()) << viewer_.states.front();
    const std::string offer = *host_.last("offer")->sdp;
    const std::string answer = *viewer_.last("answer")->sdp;
    for (const auto* sdp : {&offer, &answer}) {
        std::vector<std::string> profiles;
        for (const auto& rtpmap : sdpLines(*sdp, "a=rtpmap:")) {
            if (rtpmap.find(" H265/") == std::string::npos) continue;
            // "a=rtpmap:" is 9 characters long. In "a=rtpmap:98 H265/90000" the space is at 11, so
            // two characters are taken and `pt` is "98", which selects the matching fmtp lines.
            const auto pt = rtpmap.substr(9, rtpmap.find(' ') - 9);
            for (const auto& fmtp : sdpLines(*sdp, "a=fmtp:" + pt + " ")) {
                std::smatch m;
                if (std::regex_search(fmtp, m, std::regex("profile-id=(\\d+)"))) profiles.push_back(m[1]);
            }
        }
        // One element also means one entry: a second H265 payload type with a profile-id would add
        // another string to the list.
        EXPECT_EQ(profiles, (std::vector<std::string>{"4"}));
    }
    EXPECT_TRUE(host_.states.empty());
}

// Every check a signal must pass, one row each; `failed` is whether "failed" is reported.
TEST_F(PeerMediaSession, SignalLimits) {
    const std::string candidateHead = "candidate:1 1 udp 2122260223 10.9.9.9 50000 typ host generation 0 ufrag ";
    // Builds a candidate of exactly `bytes` characters by lengthening the ufrag. The head is 72
    // characters, so 8192 takes 8120 letters and 200 takes 128. `bytes` must not be below 72, as
    // the subtraction is unsigned.
    auto candidate = [&](std::size_t bytes, std::optional<std::int32_t> line) {
        MediaSignal s;
        s.kind = "candidate";
        s.candidate = candidateHead + std::string(bytes - candidateHead.size(), 'a');
        s.mid = "0";
        s.line = line;
        return s;
    };
    MediaSignal noText;
    noText.kind = "candidate";
    noText.line = 0;
    MediaSignal other;
    other.kind = "renegotiate";
    other.sdp = "v=0";
    // Parsed from JSON, so the missing sdp arrives the way it would in a received message.
    const auto bareOffer = MediaSignal::fromJson(Json::parse(R"({"kind":"offer"})"));
    MediaSignal sha1;
    sha1.kind = "answer";
    sha1.sdp = "v=0\r\na=fingerprint:sha-1 00:11\r\n";

    struct Case {
        const char* name;
        MediaSignal signal;
        bool failed;
    };
    const Case cases[] = {
        {"candidate of 8192 bytes", candidate(8192, 0), false},
        {"candidate of 8193 bytes", candidate(8193, 0), true},
        {"line 0", candidate(200, 0), false},
        {"line 15", candidate(200, 15), false},
        {"line 16", candidate(200, 16), true},
        {"line -1", candidate(200, -1), true},
        {"no line", candidate(200, std::nullopt), true},
        {"no candidate text", noText, true},
        {"another kind", other, true},
        {"offer without sdp", bareOffer, true},
        {"answer with only a SHA-1 fingerprint", sha1, true},
    };
    for (const auto& c : cases) {
        // A new peer for each row, so a "failed" from one signal cannot be counted for the next.
        End end;
        build(end, hostOptions());
        end.peer->receive(c.signal);
        // Waits out the whole bound even when "failed" is already there, so the check below also
        // catches a second report, or a late one for an accepted signal.
        settle();
        EXPECT_EQ(end.count("failed"), c.failed ? 1 : 0) << c.name;
        end.peer->close();
    }
}

// Takes a real answer from a viewer and pads it to one byte above the limit, then to the limit
// itself. Starting from a real answer means that size alone decides the outcome.
TEST_F(PeerMediaSession, DescriptionSizeLimit) {
    build(host_, hostOptions());
    build(viewer_, viewerOptions());
    // The offer goes across, but the answer is not sent back and candidates are dropped, so the
    // host is still waiting for an answer when the padded ones are delivered.
    host_.forward = [this](const MediaSignal& s) {
        if (s.kind == "offer") viewer_.peer->receive(s);
    };
    host_.peer->offer();
    ASSERT_TRUE(pump([this] { return viewer_.last("answer").has_value(); }));
    const std::string answer = *viewer_.last("answer")->sdp;
    // Session-level padding lines, which the library ignores, bring the answer to an exact size.
    auto padded = [&](std::size_t size) {
        // The padding goes in before the first media section, which makes it part of the session
        // level.
        const auto media = answer.find("m=");
        std::string head = answer.substr(0, media);
        std::string pad;
        std::size_t missing = size - answer.size();
        while (missing > 0) {
            // Lines are at most 1000 bytes, counting the 10 bytes of "a=x-pad:" and CRLF. For 2500
            // missing bytes the lines are 1000, 1000 and 500 long, with 990, 990 and 490 letters.
            const std::size_t line = std::min<std::size_t>(missing, 1000);
            const std::size_t body = line - std::string("a=x-pad:\r\n").size();
            pad += "a=x-pad:" + std::string(body, 'p') + "\r\n";
            missing -= line;
        }
        MediaSignal s;
        s.kind = "answer";
        s.sdp = head + pad + answer.substr(media);
        // Guards the padding arithmetic: one byte off would test the wrong side of the limit.
        EXPECT_EQ(s.sdp->size(), size);
        return s;
    };
    // The limit is 96 KiB, 98304 bytes. The oversized answer goes first to show that refusing it
    // leaves the session able to take a valid one; the count of "failed" then stays at 1.
    host_.peer->receive(padded(98305));
    settle();
    EXPECT_EQ(host_.count("failed"), 1);
    host_.peer->receive(padded(98304));
    EXPECT_TRUE(pump([this] { return host_.peer->remoteDescriptionReady(); }));
    EXPECT_EQ(host_.count("failed"), 1);
}

// Fills the host's candidate queue before there is a remote description, overflows it by one, and
// then negotiates. The overflow is reported, but neither empties the queue nor ends the session.
TEST_F(PeerMediaSession, CandidateQueueHolds128UntilTheDescription) {
    buildPair();
    // The viewer's candidates are held back; 128 made-up ones queue on the host first.
    viewer_.forward = [this](const MediaSignal& s) {
        if (s.kind == "answer") host_.peer->receive(s);
    };
    for (int i = 0; i < 128; ++i) {
        MediaSignal s;
        s.kind = "candidate";
        s.candidate = "candidate:" + std::to_string(i) + " 1 udp 2122260223 10.9.9." + std::to_string(i % 250) +
                      " 50000 typ host";
        s.mid = "0";
        s.line = 0;
        host_.peer->receive(s);
    }
    EXPECT_EQ(host_.peer->queuedCandidates(), 128u);
    EXPECT_EQ(host_.count("failed"), 0);
    MediaSignal extra;
    extra.kind = "candidate";
    extra.candidate = "candidate:999 1 udp 2122260223 10.9.8.1 50000 typ host";
    extra.line = 0;
    // Candidate number 129 is refused: one "failed", and the queue still holds the first 128.
    host_.peer->receive(extra);
    EXPECT_EQ(host_.count("failed"), 1);
    EXPECT_EQ(host_.peer->queuedCandidates(), 128u);
    host_.peer->offer();
    ASSERT_TRUE(pump([this] { return host_.peer->remoteDescriptionReady(); }));
    // The answer's arrival empties the queue, and the made-up candidates add no further "failed".
    EXPECT_EQ(host_.peer->queuedCandidates(), 0u);
    EXPECT_EQ(host_.count("failed"), 1);
}

// A second offer is a renegotiation: refused over a proven local link, applied with a 15 s
// grace period otherwise.
TEST_F(PeerMediaSession, RenegotiationAndItsGracePeriod) {
    struct Case {
        bool localLink;
        int failedAfterSecondOffer;
        // Answers in total over both offers: 1 means that the second offer was left unanswered.
        int answers;
    };
    for (const Case c : {Case{true, 1, 1}, Case{false, 0, 2}}) {
        End host;
        End viewer;
        build(host, hostOptions());
        auto options = viewerOptions();
        if (c.localLink) options.localLink = ProvenLocalLink{"10.9.9.1", "10.9.9.2"};
        // Only the viewer runs on the manual clock, since it is the one that receives the second
        // offer and keeps the grace period.
        build(viewer, options, /*manualClock=*/true);
        host.peer->offer();
        ASSERT_TRUE(pump([&] { return host.last("offer").has_value(); }));
        const MediaSignal offer = *host.last("offer");
        viewer.peer->receive(offer);
        // The first exchange must be complete on the viewer before the same offer is delivered
        // again; only then does it count as a renegotiation.
        ASSERT_TRUE(pump([&] { return viewer.peer->remoteDescriptionReady() && viewer.last("answer"); }));
        viewer.peer->receive(offer);
        settle();
        EXPECT_EQ(viewer.count("failed"), c.failedAfterSecondOffer) << c.localLink;
        const auto answers = std::count_if(viewer.signals.begin(), viewer.signals.end(),
                                           [](const MediaSignal& s) { return s.kind == "answer"; });
        EXPECT_EQ(answers, c.answers) << c.localLink;
        if (!c.localLink) {
            // Inside the grace period neither a rejected candidate nor ICE "disconnected" counts.
            MediaSignal bad;
            bad.kind = "candidate";
            bad.candidate = "not a candidate";
            bad.line = 0;
            // 10 s into the 15 s period, so both events below are still ignored.
            clock_->advance(10s);
            viewer.peer->receive(bad);
            // The event is injected through the observer, as the viewer's answer never reaches the
            // host and no real connection comes up.
            viewer.peer->observer().OnIceConnectionChange(webrtc::PeerConnectionInterface::kIceConnectionDisconnected);
            settle();
            EXPECT_TRUE(viewer.states.empty());
            // 10 s and 6 s make 16 s, past the end of the period: the same two events now report
            // "failed" and "disconnected", in that order.
            clock_->advance(6s);
            viewer.peer->receive(bad);
            viewer.peer->observer().OnIceConnectionChange(webrtc::PeerConnectionInterface::kIceConnectionDisconnected);
            settle();
            EXPECT_EQ(viewer.states, (std::vector<std::string>{"failed", "disconnected"}));
        }
        host.peer->close();
        viewer.peer->close();
    }
}

// Follows a restart asked for too early, then one asked for when signalling is stable, then a
// change of servers, and last the refusals after close. Each restart is recognised by a new offer
// whose ICE user fragment differs from the one before.
TEST_F(PeerMediaSession, RestartICEAndServerUpdates) {
    buildPair();
    host_.peer->offer();
    // While the first offer is outstanding a restart is only marked.
    EXPECT_FALSE(host_.peer->restartICE());
    EXPECT_TRUE(host_.peer->restartPending());
    ASSERT_TRUE(pump([this] { return host_.count("connected") == 1; }));
    // The pending restart ran once signalling was stable: a second offer with new credentials.
    ASSERT_TRUE(pump([this] {
        return std::count_if(host_.signals.begin(), host_.signals.end(),
                             [](const MediaSignal& s) { return s.kind == "offer"; }) >= 2 &&
               host_.peer->remoteDescriptionReady();
    }));
    EXPECT_FALSE(host_.peer->restartPending());
    // The fragment of the first section that has one. `at(0)` throws on a description without any,
    // so a malformed offer cannot pass as a changed one.
    auto ufrag = [](const std::string& sdp) { return sdpLines(sdp, "a=ice-ufrag:").at(0); };
    std::vector<std::string> ufrags;
    for (const auto& s : host_.signals) {
        if (s.kind == "offer") ufrags.push_back(ufrag(*s.sdp));
    }
    EXPECT_NE(ufrags.at(0), ufrags.at(1));

    // Nothing is outstanding now, so the restart runs directly and the third offer follows without
    // waiting for an answer.
    EXPECT_TRUE(host_.peer->restartICE());
    ASSERT_TRUE(pump([&] {
        return std::count_if(host_.signals.begin(), host_.signals.end(),
                             [](const MediaSignal& s) { return s.kind == "offer"; }) == 3;
    }));
    EXPECT_NE(ufrag(*host_.last("offer")->sdp), ufrags.at(1));

    const std::vector<ICEServerConfiguration> servers{{{"stun:10.9.9.9:3478"}, {}, {}},
                                                      {{"turn:10.9.9.9:3478"}, "user", "secret"}};
    EXPECT_TRUE(host_.peer->updateICEServers(servers));
    // Read back from the connection itself, to show that the servers reached the library and were
    // not merely accepted by the peer.
    const auto applied = host_.peer->connection()->GetConfiguration().servers;
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].urls, servers[0].urls);
    // The first server has no credentials; the library holds them as empty strings.
    EXPECT_EQ(applied[0].username, "");
    EXPECT_EQ(applied[0].password, "");
    EXPECT_EQ(applied[1].username, "user");
    EXPECT_EQ(applied[1].password, "secret");
    EXPECT_EQ(host_.count("failed"), 0);

    viewer_.peer->close();
    EXPECT_FALSE(viewer_.peer->restartICE());  // viewer role, and closed
    host_.peer->close();
    EXPECT_FALSE(host_.peer->restartICE());
    EXPECT_FALSE(host_.peer->updateICEServers(servers));
}

// What each connection event reports, driven through the connection's observer.
TEST_F(PeerMediaSession, StateWordsForConnectionEvents) {
    using S = webrtc::PeerConnectionInterface;
    struct Case {
        const char* name;
        bool localLink;
        std::function<void(webrtc::PeerConnectionObserver&)> event;
        std::vector<std::string> words;
        // Defaults to false, so only the DTLS row has to set it.
        bool dtlsRejected = false;
    };
    // The "connected" and "completed" rows expect no word: ICE success alone does not make a
    // session "connected". The failure, disconnection and closing words hold with no negotiation
    // having taken place.
    const std::vector<Case> cases = {
        {"checking", false, [](auto& o) { o.OnIceConnectionChange(S::kIceConnectionChecking); }, {}},
        {"checking, link never authorised", true, [](auto& o) { o.OnIceConnectionChange(S::kIceConnectionChecking); }, {}},
        {"connected", false, [](auto& o) { o.OnIceConnectionChange(S::kIceConnectionConnected); }, {}},
        {"completed", true, [](auto& o) { o.OnIceConnectionChange(S::kIceConnectionCompleted); }, {}},
        {"ICE failed", false, [](auto& o) { o.OnIceConnectionChange(S::kIceConnectionFailed); }, {"failed"}},
        {"ICE failed on a link", true, [](auto& o) { o.OnIceConnectionChange(S::kIceConnectionFailed); }, {"failed"}},
        {"ICE disconnected", false, [](auto& o) { o.OnIceConnectionChange(S::kIceConnectionDisconnected); },
         {"disconnected"}},
        {"ICE closed", false, [](auto& o) { o.OnIceConnectionChange(S::kIceConnectionClosed); }, {"closed"}},
        {"DTLS failed while ICE had not", false,
         [](auto& o) {
             // The ICE state is fed first because it decides how the failure is read. With ICE
             // connected, a failed peer connection is put down to DTLS: "failed" is reported and
             // `dtlsRejected` is set.
             o.OnStandardizedIceConnectionChange(S::kIceConnectionConnected);
             o.OnConnectionChange(S::PeerConnectionState::kFailed);
         },
         {"failed"}, true},
        {"peer connection failed after ICE failed", false,
         [](auto& o) {
             // ICE has already failed here, so the peer connection's failure is not put down to
             // DTLS and adds no word. The "failed" for ICE comes from OnIceConnectionChange, which
             // this row does not call.
             o.OnStandardizedIceConnectionChange(S::kIceConnectionFailed);
             o.OnConnectionChange(S::PeerConnectionState::kFailed);
         },
         {}},
        {"peer connection failed after ICE closed", false,
         [](auto& o) {
             o.OnStandardizedIceConnectionChange(S::kIceConnectionClosed);
             o.OnConnectionChange(S::PeerConnectionState::kFailed);
         },
         {}},
        {"pair change before authorisation", true,
         [](auto& o) { o.OnIceSelectedCandidatePairChanged(cricket::CandidatePairChangeEvent{}); }, {}},
        {"pair change without a link", false,
         [](auto& o) { o.OnIceSelectedCandidatePairChanged(cricket::CandidatePairChangeEvent{}); }, {}},
    };
    for (const auto& c : cases) {
        End end;
        auto options = hostOptions();
        if (c.localLink) options.localLink = ProvenLocalLink{"10.9.9.1", "10.9.9.2"};
        build(end, options);
        // The event is raised on the test's own thread. Main is drained before the words are read,
        // as they may still be queued there.
        c.event(end.peer->observer());
        main_.runUntilIdle();
        EXPECT_EQ(end.states, c.words) << c.name;
        EXPECT_EQ(end.peer->dtlsRejected(), c.dtlsRejected) << c.name;
        end.peer->close();
    }
}

// A session on a proven link accepts remote candidates only from the link's remote address and
// signals only local ones on its local address. What does not fit is dropped silently, so no
// "failed" is expected in either direction.
TEST_F(PeerMediaSession, LocalLinkFiltersCandidatesBothWays) {
    auto options = hostOptions();
    options.localLink = ProvenLocalLink{"10.9.9.1", "10.9.9.2"};
    build(host_, options);
    MediaSignal remote;
    remote.kind = "candidate";
    remote.candidate = "candidate:1 1 udp 2122260223 10.9.9.3 50000 typ host";
    remote.line = 0;
    host_.peer->receive(remote);  // another address: dropped without a report
    EXPECT_EQ(host_.peer->queuedCandidates(), 0u);
    remote.candidate = "candidate:1 1 udp 2122260223 10.9.9.2 50000 typ host";
    // The same candidate from the link's remote address is kept. It stays queued, since no remote
    // description has been set.
    host_.peer->receive(remote);
    EXPECT_EQ(host_.peer->queuedCandidates(), 1u);
    // Loopback candidates are generated here, none on the link's address: none is signalled.
    host_.peer->offer();
    ASSERT_TRUE(pump([this] { return host_.last("offer").has_value(); }));
    // Gathering goes on after the offer is signalled, so the absence of candidates means something
    // only after this wait.
    settle();
    EXPECT_FALSE(host_.last("candidate").has_value());
    EXPECT_TRUE(host_.states.empty());
}

// Checks what exists straight after construction, before any signalling. The host creates its
// tracks, channels and audio device itself; the viewer starts with a bare connection and gets its
// channels through negotiation.
TEST_F(PeerMediaSession, ConstructionByRole) {
    build(host_, hostOptions());
    build(viewer_, viewerOptions());
    EXPECT_TRUE(host_.peer->connection());
    EXPECT_TRUE(host_.peer->controlChannel());
    EXPECT_TRUE(host_.peer->fileChannel());
    EXPECT_TRUE(host_.peer->hasSystemAudioDevice());
    EXPECT_FALSE(host_.peer->fullColorCaptureEnabled());
    const auto hostTransceivers = host_.peer->connection()->GetTransceivers();
    // The order matters to the checks below: audio is first, the desktop second. The audio track
    // starts disabled, as no system audio has been wished yet.
    ASSERT_EQ(hostTransceivers.size(), 2u);
    for (const auto& t : hostTransceivers) EXPECT_EQ(t->direction(), webrtc::RtpTransceiverDirection::kSendOnly);
    EXPECT_EQ(hostTransceivers[0]->sender()->track()->id(), "mac-system-output");
    EXPECT_FALSE(hostTransceivers[0]->sender()->track()->enabled());
    EXPECT_EQ(hostTransceivers[1]->sender()->track()->id(), "desktop");

    EXPECT_TRUE(viewer_.peer->connection());
    // The viewer adds no transceiver of its own; what it receives is set by the host's offer.
    EXPECT_TRUE(viewer_.peer->connection()->GetTransceivers().empty());
    EXPECT_FALSE(viewer_.peer->controlChannel());
    EXPECT_FALSE(viewer_.peer->fileChannel());
    EXPECT_FALSE(viewer_.peer->hasSystemAudioDevice());

    struct Case {
        bool forceRelay;
        webrtc::PeerConnectionInterface::IceTransportsType expected;
    };
    for (const Case c : {Case{true, webrtc::PeerConnectionInterface::kRelay}, Case{false, webrtc::PeerConnectionInterface::kAll}}) {
        End end;
        auto options = hostOptions();
        options.forceRelay = c.forceRelay;
        options.servers = {{{"turn:10.9.9.9:3478"}, "u", "p"}};
        build(end, options);
        const auto configuration = end.peer->connection()->GetConfiguration();
        EXPECT_EQ(configuration.type, c.expected);
        EXPECT_EQ(configuration.continual_gathering_policy, webrtc::PeerConnectionInterface::GATHER_CONTINUALLY);
        end.peer->close();
    }
    // HEVC 4:4:4 needs native codecs: without them the argument is ignored.
    auto legacy = hostOptions();
    legacy.nativeDesktopCodecs = false;
    legacy.hevc444 = true;
    End plain;
    build(plain, legacy);
    EXPECT_FALSE(plain.peer->fullColorCaptureEnabled());
    plain.peer->close();
    auto fullColor = hostOptions();
    // HEVC is off and 4:4:4 is on: full-colour capture follows the 4:4:4 option alone, provided
    // native codecs are in use.
    fullColor.hevc = false;
    fullColor.hevc444 = true;
    End full;
    build(full, fullColor);
    EXPECT_TRUE(full.peer->fullColorCaptureEnabled());
    full.peer->close();
}

// Closes a connected host and checks that each resource is gone, that a second close changes
// nothing, and that frames and offers given to it afterwards have no effect.
TEST_F(PeerMediaSession, CloseReleasesEverythingAndIsIdempotent) {
    buildPair();
    ASSERT_TRUE(connect());
    // Taken before the close, so the test still holds the lease and can see it become inactive.
    const auto lease = host_.peer->fileReceiveLease();
    host_.peer->close();
    EXPECT_TRUE(host_.peer->closed());
    EXPECT_FALSE(lease->isActive());
    EXPECT_FALSE(host_.peer->connection());
    EXPECT_FALSE(host_.peer->controlChannel());
    EXPECT_FALSE(host_.peer->fileChannel());
    EXPECT_FALSE(host_.peer->hasSystemAudioDevice());
    host_.peer->close();
    SyntheticScreen screen(64, 64);
    // No frame was pushed earlier in this test, so a count of 0 shows that a frame pushed after
    // close is not counted.
    host_.peer->pushFrame(screen.frame(0), 1, 1);
    EXPECT_EQ(host_.peer->counters()->withLock([](StreamCounters::State& s) { return s.snapshot.pushedFrames; }), 0);
    settle();
    // Signals after close do nothing; the viewer sees its control channel close.
    host_.peer->offer();
    // Which of the two words the viewer sees depends on whether its channel or its connection
    // notices the close first, so either will do.
    EXPECT_TRUE(pump([this] { return viewer_.count("closed") >= 1 || viewer_.count("disconnected") >= 1; }));
    EXPECT_EQ(host_.count("failed"), 0);
}

// Every connection's DTLS session runs on the one network thread, which has one OpenSSL error
// queue. Another session closed half-way through its handshake (a guest's tab closing early)
// leaves an error there; the connected pair goes on reading and writing its control channel.
TEST_F(PeerMediaSession, AnErrorLeftOnTheNetworkThreadByAnotherSessionDoesNotFailThisOne) {
    buildPair();
    ASSERT_TRUE(connect());
    // OpenSSL keeps its error queue per thread, so the error has to be made on the network thread
    // itself. The call blocks, so the error is in place before the messages below are sent.
    WebRtcRuntime::shared().network()->BlockingCall([] {
        SSL_CTX* context = SSL_CTX_new(DTLS_method());
        SSL* session = SSL_new(context);
        SSL_set_connect_state(session);
        // Shutting down a session whose handshake is not finished returns a negative value and
        // records an error.
        EXPECT_LT(SSL_shutdown(session), 0);
        SSL_free(session);
        SSL_CTX_free(context);
        // Peeks and does not fetch: fetching would remove the error and leave nothing for the
        // connected pair to meet.
        EXPECT_NE(ERR_peek_error(), 0u);
    });
    const auto hostChannel = host_.peer->controlChannel();
    const auto viewerChannel = viewer_.peer->controlChannel();
    ASSERT_TRUE(hostChannel && viewerChannel);
    // Counted from here, so messages that arrived earlier do not stand in for the five sent next.
    const auto before = hostChannel->messages_received();
    for (int n = 0; n < 5; ++n) viewerChannel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer("ping", 4), true));
    EXPECT_TRUE(pump([&] { return hostChannel->messages_received() >= before + 5; }, 10s));
    settle();
    for (const End* end : {&host_, &viewer_}) {
        // Joins the reported words, so that a failed check shows the whole course of the states.
        std::string said;
        for (const auto& word : end->states) said += word + " ";
        EXPECT_EQ(end->count("failed"), 0) << said;
        EXPECT_EQ(end->count("disconnected"), 0) << said;
    }
    EXPECT_EQ(hostChannel->state(), webrtc::DataChannelInterface::kOpen);
}

// The offer is created asynchronously, so closing straight after the request overtakes it. The
// completion then finds the session closed: "failed" is reported once and no offer is signalled.
TEST_F(PeerMediaSession, AnOfferCompletingAfterCloseReportsFailed) {
    build(host_, hostOptions());
    host_.peer->offer();
    host_.peer->close();
    settle();
    EXPECT_EQ(host_.count("failed"), 1);
    EXPECT_FALSE(host_.last("offer").has_value());
}

// Close while frames are pushed and the control channel sends, from several threads: every
// thread finishes, and nothing is pushed after close returned.
TEST_F(PeerMediaSession, CloseUnderLoadFinishes) {
    buildPair();
    ASSERT_TRUE(connect());
    std::atomic<bool> stop{false};
    // The workers hold their own reference, so the peer outlives each thread that still calls it.
    auto host = host_.peer;
    // Each pusher draws on its own screen. The widths 320 and 322 differ, so frames of two sizes
    // arrive interleaved while the peer closes.
    auto pusher = [host, &stop](int width) {
        SyntheticScreen screen(width, 180);
        for (std::int64_t n = 0; !stop.load(); ++n) {
            const auto t = Clock::system().uptime();
            host->pushFrame(screen.frame(n % 8), t.count(), 0);
            std::this_thread::sleep_for(1ms);
        }
    };
    auto sender = [host, &stop] {
        while (!stop.load()) {
            // Fetched anew on each round: it is null once the peer has closed, which ends the
            // loop. A channel fetched just before the close stays alive through the held
            // reference.
            auto channel = host->controlChannel();
            if (!channel) break;
            channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer("ping", 4), true));
            std::this_thread::sleep_for(1ms);
        }
    };
    std::vector<std::future<void>> workers;
    workers.push_back(std::async(std::launch::async, pusher, 320));
    workers.push_back(std::async(std::launch::async, pusher, 322));
    workers.push_back(std::async(std::launch::async, sender));
    workers.push_back(std::async(std::launch::async, sender));
    // Lets the load build up, so that the close meets running pushes and sends; the later check
    // that some frames were pushed confirms it.
    pump([] { return false; }, 300ms);
    auto closer = std::async(std::launch::async, [host] { host->close(); });
    // A second close from another thread overlaps the first: both have to return.
    auto secondCloser = std::async(std::launch::async, [host] { host->close(); });
    // Main keeps running while the closers work.
    EXPECT_TRUE(pump([&] {
        return closer.wait_for(0s) == std::future_status::ready && secondCloser.wait_for(0s) == std::future_status::ready;
    }, 60s));
    // Read once both closes have returned. The pushers go on for another 100 ms and are stopped
    // only after that, so an equal count at the end shows that their late frames were refused.
    const auto pushedAtClose = host->counters()->withLock([](StreamCounters::State& s) { return s.snapshot.pushedFrames; });
    pump([] { return false; }, 100ms);
    stop.store(true);
    for (auto& worker : workers) EXPECT_EQ(worker.wait_for(30s), std::future_status::ready);
    EXPECT_GT(pushedAtClose, 0);
    EXPECT_EQ(host->counters()->withLock([](StreamCounters::State& s) { return s.snapshot.pushedFrames; }), pushedAtClose);
    EXPECT_TRUE(host->closed());
    main_.runUntilIdle();
}

// Finds the desktop's sender by the kind of its track. A sender without a track is passed over,
// and null is returned if there is no video sender.
rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender(const PeerMedia& peer) {
    for (const auto& sender : peer.connection()->GetSenders()) {
        if (sender->track() && sender->track()->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) return sender;
    }
    return nullptr;
}

// The sender's encodings as the library holds them after the answer, a quality change, ladder
// states and a capture rate (read back with GetParameters).
TEST_F(PeerMediaSession, SenderParametersFollowQualityLadderAndCaptureRate) {
    buildPair();
    ASSERT_TRUE(connect());
    auto& peer = *host_.peer;
    auto sender = videoSender(peer);
    ASSERT_TRUE(sender);
    struct Expect {
        int maxBitrate;
        double maxFramerate;
        webrtc::DegradationPreference preference;
    };
    // Reads the parameters back from the library and compares every encoding. The peer's own
    // figure is in kilobits, so 12,000,000 bits per second has to match 12,000.
    auto check = [&](const Expect& e) {
        const auto parameters = sender->GetParameters();
        ASSERT_FALSE(parameters.encodings.empty());
        for (const auto& encoding : parameters.encodings) {
            EXPECT_EQ(encoding.max_bitrate_bps, e.maxBitrate);
            EXPECT_EQ(encoding.max_framerate, e.maxFramerate);
            EXPECT_EQ(encoding.network_priority, webrtc::Priority::kMedium);
        }
        ASSERT_TRUE(parameters.degradation_preference.has_value());
        EXPECT_EQ(*parameters.degradation_preference, e.preference);
        EXPECT_EQ(peer.appliedSenderMaxKbps(), e.maxBitrate / 1000.0);
    };
    using DP = webrtc::DegradationPreference;
    {
        SCOPED_TRACE("after the answer");
        check({12'000'000, 60, DP::MAINTAIN_FRAMERATE});
        EXPECT_EQ(peer.rateControl().appliedBweMaxBps, 12'000'000);
    }
    {
        SCOPED_TRACE("sharp: the tuning's preference");
        peer.setStreamQuality(StreamQuality::sharp);
        // The quality change raises the ceiling from 12 to 25 Mbit/s and turns the preference from
        // frame rate to resolution, while the frame rate stays at 60.
        check({25'000'000, 60, DP::MAINTAIN_RESOLUTION});
        EXPECT_EQ(peer.rateControl().appliedBweMaxBps, 25'000'000);
    }
    struct LadderCase {
        const char* name;
        LadderState given;
        // What is kept after clamping: the rate goes into 1 to the target of 60, the fraction into
        // 0.1 to 1.0. So {0, 90, 0.05} is stored as {0, 60, 0.1}.
        LadderState stored;
    };
    // NaN fails every comparison, so an ordinary clamp would let it through; the row using it
    // expects a full fraction of 1.0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const LadderCase ladders[] = {
        {"30 fps at half size", {1, 30, 0.5, "network"}, {1, 30, 0.5, "network"}},
        {"fps above the target, fraction below the floor", {0, 90, 0.05, std::nullopt}, {0, 60, 0.1, std::nullopt}},
        {"fps 0, fraction NaN", {3, 0, nan, "thermal"}, {3, 1, 1.0, "thermal"}},
        {"fraction above 1", {2, 20, 1.5, "encoding"}, {2, 20, 1.0, "encoding"}},
    };
    for (const auto& c : ladders) {
        SCOPED_TRACE(c.name);
        peer.applyLadder(c.given);
        EXPECT_EQ(peer.ladderState(), c.stored);
        // Of the values checked the ladder moves only the frame rate; the ceiling and the
        // preference stay as the sharp quality set them.
        check({25'000'000, static_cast<double>(c.stored.fps), DP::MAINTAIN_RESOLUTION});
    }
    {
        SCOPED_TRACE("capture rate 0: one frame a second, the ladder gone");
        peer.applyCaptureRate(0, 59.94, "Virtual-1");
        // A rate of 0 is raised to 1, so the target never becomes zero. The sender follows it, as
        // the last ladder state no longer applies.
        EXPECT_EQ(peer.targetFPS(), 1);
        EXPECT_FALSE(peer.ladderState());
        check({25'000'000, 1, DP::MAINTAIN_RESOLUTION});
    }
}

// The ladder's frame rate reaches the source's output format once per change, while frames keep
// arriving at the viewer with even sizes.
TEST_F(PeerMediaSession, OutputFormatFollowsTheLadderOncePerChange) {
    buildPair();
    FrameSink sink;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> remote;
    viewer_.peer->onRemoteVideo = [&](rtc::scoped_refptr<webrtc::VideoTrackInterface> track) {
        if (!remote) {
            remote = track;
            remote->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
        }
    };
    ASSERT_TRUE(connect());
    auto& peer = *host_.peer;
    SyntheticScreen screen(640, 360);
    int pushed = 0;
    auto push = [&] {
        const auto t = Clock::system().uptime();
        peer.pushFrame(screen.frame(pushed++), t.count(), std::chrono::duration<double, std::milli>(t).count());
    };
    // One frame goes in before the format is read, so that the source has a picture size to fit.
    push();
    const auto full = peer.adaptedFormat();
    ASSERT_TRUE(full) << "the receiving budget asks for a fitted format";
    EXPECT_EQ(full->fps, 60);

    peer.applyLadder({1, 30, 0.5, "network"});
    // Several frames follow one change of the ladder: the format has to be the same after the
    // third as after the first.
    for (int i = 0; i < 3; ++i) push();
    ASSERT_TRUE(peer.adaptedFormat());
    EXPECT_EQ(*peer.adaptedFormat(), (SenderOutputFormat{640, 360, 30})) << "even sides, the ladder's rate";
    ASSERT_TRUE(pump([&] {
        push();
        return remote && sink.frames.load() >= 5;
    }, 30s)) << "frames " << sink.frames.load();
    // Only evenness is checked here, because the size that arrives may have been scaled on the
    // way.
    EXPECT_EQ(sink.width.load() % 2, 0);
    EXPECT_EQ(sink.height.load() % 2, 0);

    // A new capture rate is a new target, so the format worked out for the ladder's 30 fps must
    // not linger.
    peer.applyCaptureRate(30, std::nullopt, std::nullopt);
    EXPECT_FALSE(peer.adaptedFormat()) << "a new target drops the stored format";
    remote->RemoveSink(&sink);
}

// A connected session's statistics once a second: the report reaches the sender's receiver with
// the host's own fields, the diagnostic line names the route, and the summary is handed out once.
TEST_F(PeerMediaSession, StatisticsReportsAndHostSummary) {
    buildPair();
    std::vector<StreamStatsReport> reports;
    std::vector<std::string> lines;
    // Set before connecting, so the first report is not missed.
    host_.peer->onSenderStatistics = [&](const StreamStatsReport& report) { reports.push_back(report); };
    host_.peer->onDiagnostics = [&](const std::string& line) { lines.push_back(line); };
    ASSERT_TRUE(connect());
    ASSERT_TRUE(host_.peer->statisticsSampler());
    // Virtual seconds pass only while no request is awaited, so none is abandoned here.
    ASSERT_TRUE(pump([&] {
        // Time moves on only when the last request has been answered. The wait is for three
        // reports, because usage figures need two samples of the same transport to compare.
        if (!host_.peer->statisticsSampler()->pending()) main_.advance(1s);
        return reports.size() >= 3;
    }));
    // One request may still be unanswered when the wait ends, hence the allowance of one.
    EXPECT_LE(host_.peer->statisticsSampler()->requestsSent(), reports.size() + 1) << "one request at a time";
    const auto& report = reports.back();
    EXPECT_EQ(report.role, "host");
    EXPECT_EQ(report.route, "Direct");
    EXPECT_EQ(report.targetFPS, 60);
    EXPECT_EQ(report.maxKbps, 12'000.0);
    EXPECT_EQ(report.transportPriorityRequested, "DSCP off \u00B7 priority medium");
    EXPECT_EQ(report.bweCeilingKbps, 12'000.0);
    EXPECT_EQ(report.lanCeilingApplied, false);
    EXPECT_EQ(report.thermalState, 0);
    EXPECT_EQ(report.lowPowerMode, false);
    ASSERT_TRUE(report.tuning);
    EXPECT_EQ(*report.tuning, host_.peer->tuning().summary());
    ASSERT_TRUE(report.transportUsage) << "a second interval of the same transport";
    EXPECT_EQ(host_.peer->lastRoute(), "Direct");
    ASSERT_FALSE(lines.empty());
    // A search limited to position 0 is a test for the beginning: the line has to start with the
    // route.
    EXPECT_EQ(lines.back().rfind("Direct \u00B7 ", 0), 0u) << lines.back();

    EXPECT_TRUE(host_.peer->takeHostSummary());
    EXPECT_FALSE(host_.peer->takeHostSummary()) << "handed out once per report";

    host_.peer->close();
    const auto count = reports.size();
    // Three virtual seconds would bring three more samples if the sampler were still running.
    main_.advance(3s);
    settle();
    EXPECT_EQ(reports.size(), count) << "nothing after close";
}

using Value = StreamStatsEntry::Value;

// The arguments are taken by value and moved into the entry, so callers can pass temporaries
// without a copy.
StreamStatsEntry statsEntry(std::string id, std::string type, std::map<std::string, Value, std::less<>> values) {
    StreamStatsEntry e;
    e.id = std::move(id);
    e.type = std::move(type);
    e.values = std::move(values);
    return e;
}

// A report whose selected pair joins host candidates at `local` and `remote` over `adapter`.
std::vector<StreamStatsEntry> pairReport(const std::string& adapter, bool vpn, const std::string& local = "127.0.0.1",
                                         const std::string& remote = "127.0.0.1") {
    // The entries refer to each other by id: the transport "T" selects the pair "P", which names
    // the local candidate "L" and the remote "R". Each id must match its reference, or the
    // selected pair cannot be resolved.
    return {
        statsEntry("T", "transport", {{"selectedCandidatePairId", Value{std::string("P")}}}),
        statsEntry("P", "candidate-pair", {{"localCandidateId", Value{std::string("L")}},
                                           {"remoteCandidateId", Value{std::string("R")}}}),
        statsEntry("L", "local-candidate", {{"candidateType", Value{std::string("host")}},
                                            {"address", Value{local}},
                                            {"networkAdapterType", Value{adapter}},
                                            {"vpn", Value{vpn}}}),
        statsEntry("R", "remote-candidate", {{"candidateType", Value{std::string("host")}}, {"address", Value{remote}}}),
    };
}

// The local-path check of a session on a proven link, with the statistics scripted: the link is
// authorised by the first matching sample (and only then "connected"), refused for a pair that is
// not the link, for a re-authorisation after a cut, and when no pair is selected more than 6 s
// after the control channel opened.
TEST_F(PeerMediaSession, LocalPathCheckFromStatistics) {
    struct Case {
        const char* name;
        // Gives the entries for one sample; the number counts from 0 and only after the connection
        // has settled.
        std::function<std::vector<StreamStatsEntry>(int sample)> script;
        bool cutAfterAuthorizing;
        bool connected;
        bool failed;
    };
    const auto match = [](int) { return pairReport("ethernet", false); };
    const Case cases[] = {
        {"the proven pair", match, false, true, false},
        {"a VPN adapter", [](int) { return pairReport("ethernet", true); }, false, false, true},
        {"a loopback adapter", [](int) { return pairReport("loopback", false); }, false, false, true},
        {"another local address", [](int) { return pairReport("wifi", false, "127.0.0.2"); }, false, false, true},
        {"cut, then the proven pair again", match, true, true, true},
        {"no pair for 7 s", [](int) { return std::vector<StreamStatsEntry>{statsEntry("T", "transport", {})}; }, false,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        End host;
        End viewer;
        // Until the connection has settled (the library may still move its selected pair, which
        // cuts an authorised path) the samples show no pair.
        bool settled = false;
        int samples = 0;
        // The peer is built here and not through `build`, because its statistics source has to be
        // in the environment before it is made.
        auto env = environment(true);
        env.statisticsSource = [&](StatisticsSampler::Answer answer) {
            auto entries = settled ? c.script(samples++) : std::vector<StreamStatsEntry>{statsEntry("T", "transport", {})};
            // The answer is posted to main and not given inside the request, so it arrives later,
            // as a real report would.
            main_.post([answer, entries] { answer(entries); });
        };
        auto options = hostOptions();
        options.localLink = ProvenLocalLink{"127.0.0.1", "127.0.0.1"};
        host.peer = PeerMedia::make(options, env);
        host.peer->onState = [&](const std::string& word) { host.states.push_back(word); };
        // Refers to a viewer that is built on the next line, which works because no signal is
        // produced before the offer.
        host.peer->onSignal = [&](const MediaSignal& s) { viewer.peer->receive(s); };
        build(viewer, viewerOptions());
        viewer.forward = [&](const MediaSignal& s) { host.peer->receive(s); };
        host.peer->offer();
        // Waits for the viewer's "connected" only: the host withholds its own until a sample
        // authorises the link.
        ASSERT_TRUE(pump([&] { return viewer.count("connected") == 1 && host.peer->statisticsSampler(); }));
        settle();
        settled = true;
        // The first scripted sample. For the matching rows this authorises the path, which the cut
        // case needs before it can cut it.
        main_.advance(1s);
        if (c.cutAfterAuthorizing) {
            ASSERT_TRUE(host.peer->localPathAuthorized());
            host.peer->cutLocalPath();
        }
        // Six virtual seconds after the channel opened a missing pair still passes; the seventh fails.
        main_.advance(5s);
        // 1 s and 5 s make 6 s. The failing rows have failed by now except the one without a pair,
        // which fails only when more than 6 s have passed.
        EXPECT_EQ(host.count("failed") > 0, c.failed && std::string(c.name) != "no pair for 7 s");
        main_.advance(1s);
        main_.runUntilIdle();
        // The cut row also counts one "connected": it was reported before the cut, and the refused
        // re-authorisation adds none.
        EXPECT_EQ(host.count("connected"), c.connected ? 1 : 0);
        EXPECT_EQ(host.count("failed") > 0, c.failed);
        // Stays true only for the row that was authorised and not cut; a cut is final for the
        // session.
        EXPECT_EQ(host.peer->localPathAuthorized(), c.connected && !c.cutAfterAuthorizing);
        host.peer->close();
        viewer.peer->close();
        main_.runUntilIdle();
    }
}

}  // namespace
