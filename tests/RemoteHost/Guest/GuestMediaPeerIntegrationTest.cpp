// The guest's media peer: in process for what it refuses, and against an independent guest
// (aiortc, in a network namespace of its own) with ffprobe reading the recording for what it
// sends.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Foundation/Clock.hpp"
#include "Foundation/Json.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteHost/Guest/GuestMediaPeer.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/NamespaceLabSupport.hpp"
#include "Support/ReceivedRatesSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::test::ChildProcess;
using morlane::test::NamespaceLab;
using morlane::testing::receivedRates;

// The default mid matches the a=mid:0 line of kAnswer; rows that test the limits override the line
// index or the mid.
MediaSignal candidate(std::string text, int line, std::optional<std::string> mid = "0") {
    MediaSignal s;
    s.kind = "candidate";
    s.candidate = std::move(text);
    s.line = line;
    s.mid = std::move(mid);
    return s;
}

MediaSignal answer(const std::string& sdp) {
    MediaSignal s;
    s.kind = "answer";
    s.sdp = sdp;
    return s;
}

const std::string kCandidate = "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host";
// An answer with one video section, receive-only and with a fingerprint line. The answer rows
// below each add or change one thing in it, so the row's name is the reason for the end.
const std::string kAnswer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\na=recvonly\r\na=fingerprint:sha-256 00\r\na=rtpmap:96 VP8/90000\r\n";

// The peer is declared after the executor and the lease it is made from, so the rig lets go of it
// first. The onEnded callback captures this, so a rig must stay where it was built.
struct PeerRig {
    ManualExecutor main;
    // Runs on the real uptime clock with a hard end far beyond it, so time does not end the lease
    // during a test. It permits no frame until a test extends it.
    std::shared_ptr<GuestCaptureLease> lease = std::make_shared<GuestCaptureLease>(
        std::string(64, 'a'), std::string(64, 'b'), "1", "1", 1e12, [] { return Clock::system().uptimeSeconds(); });
    std::shared_ptr<GuestMediaPeer> peer = GuestMediaPeer::make(main, {}, lease, true);
    int ended = 0;

    PeerRig() {
        peer->onEnded = [this] { ++ended; };
    }
    // Runs what the peer posted for a moment; the refusals post at once.
    void settle() {
        // Each round runs what has been posted and then sleeps 2 ms, giving other threads about 10
        // ms in all to post more. The last run picks up what arrived during the final sleep.
        for (int i = 0; i < 5; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        main.runUntilIdle();
    }
};

TEST(GuestMediaPeer, EndsOnAnythingAViewerHasNoReasonToSend) {
    // If from is not in the text, find() returns npos and replace() throws, so an edit to kAnswer
    // cannot quietly turn a row into a test of the unchanged answer.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::vector<MediaSignal> signals;
        bool ends;
    };
    const std::vector<MediaSignal> sixtyFour(64, candidate(kCandidate, 0));
    std::vector<MediaSignal> sixtyFive = sixtyFour;
    sixtyFive.push_back(candidate(kCandidate, 0));
    // The limits are tested from both sides where the table can: line index 16 and 64 early
    // candidates pass, 17 and 65 end the peer. The long candidate is padded with spaces to exactly
    // 8193 bytes. Candidates count as early because these rows send no answer before them.
    const Case cases[] = {
        {"an answer with audio", {answer(kAnswer + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n")}, true},
        {"an answer with a data section", {answer(kAnswer + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n")}, true},
        {"two video sections", {answer(kAnswer + "m=video 9 UDP/TLS/RTP/SAVPF 97\r\n")}, true},
        {"an answer that is not receive-only", {answer(replace(kAnswer, "a=recvonly", "a=sendrecv"))}, true},
        {"an answer without a fingerprint", {answer(replace(kAnswer, "a=fingerprint:", "a=fingerprint-"))}, true},
        {"an offer from the guest", {[] { MediaSignal s; s.kind = "offer"; s.sdp = kAnswer; return s; }()}, true},
        {"line index 17", {candidate(kCandidate, 17)}, true},
        {"line index 16", {candidate(kCandidate, 16)}, false},
        {"a mid of 33 bytes", {candidate(kCandidate, 0, std::string(33, 'm'))}, true},
        {"a candidate of 8193 bytes", {candidate(kCandidate + std::string(8193 - kCandidate.size(), ' '), 0)}, true},
        {"64 early candidates", sixtyFour, false},
        {"65 early candidates", sixtyFive, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new rig for each row, since an ended peer and its closed lease cannot serve the next
        // one.
        PeerRig rig;
        for (const auto& signal : row.signals) rig.peer->receive(signal);
        rig.settle();
        // The expected value is exactly 1, so reporting the same end twice fails too. The lease
        // must close along with the peer, which stops the capture side as well.
        EXPECT_EQ(rig.ended, row.ends ? 1 : 0);
        EXPECT_EQ(rig.peer->isClosed(), row.ends);
        EXPECT_EQ(rig.lease->isClosed(), row.ends);
    }

    // Closed by its owner: nothing more comes out, not even for a refused signal.
    PeerRig rig;
    // onEnded tells the owner of an end the peer decided on, so the owner's own close() must not
    // trigger it. The count of 0 covers both the close and the bad signal after it.
    rig.peer->close();
    rig.peer->receive(candidate(kCandidate, 17));
    rig.settle();
    EXPECT_EQ(rig.ended, 0);
}

TEST(GuestMediaPeer, ScalesToALongEdgeOf1280AndEvenSizes) {
    struct Case {
        int width, height;
        // The long edge is cut to 1280 and smaller pictures are not enlarged. 2560x1440 halves to
        // 1280x720, and 1440x2560 halves to 720x1280 because its height is the long edge. 1000x501
        // keeps its scale and loses one row to become even; 3x3 becomes 2x2.
        std::pair<int, int> sent;
    } cases[] = {{2560, 1440, {1280, 720}}, {1000, 501, {1000, 500}}, {1440, 2560, {720, 1280}}, {3, 3, {2, 2}}};
    PeerRig rig;
    // Without a permit withPermittedFrame would not run the callback and no frame would reach the
    // peer.
    rig.lease->extendPermit(1e12);
    double at = 100;
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        const auto frame = SyntheticScreen(row.width, row.height).frame(0);
        ASSERT_TRUE(frame);
        // Moves a full second on, well past the 1/15 s spacing, so the first frame of each row is
        // taken whatever the row before it pushed.
        at += 1;
        EXPECT_TRUE(rig.lease->withPermittedFrame([&] { rig.peer->pushFrame(frame, at); }));
        EXPECT_EQ(rig.peer->adaptedSize(), row.sent);
        // Less than 1/15 s later: dropped, so the size stays.
        const auto other = SyntheticScreen(640, 360).frame(0);
        // 0.05 s is under 1/15 s, about 0.067 s. The 640x360 frame would be sent at its own size,
        // which none of the rows expects, so taking it by mistake would show in adaptedSize().
        rig.lease->withPermittedFrame([&] { rig.peer->pushFrame(other, at + 0.05); });
        EXPECT_EQ(rig.peer->adaptedSize(), row.sent);
    }
}

// --- Against aiortc -------------------------------------------------------------------------

constexpr const char* kHostAddress = "10.231.9.1";
constexpr const char* kPeerAddress = "10.231.9.2";

// Two network namespaces joined by one link, the host's side in one and the aiortc guest in the
// other. Both addresses lie in the same /24, so they reach each other without a route.
class GuestPeerAiortc : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = NamespaceLab::unavailableReason()) GTEST_SKIP() << "needs network namespaces: " << *reason;
        hostNs_ = lab_.add("gh");
        peerNs_ = lab_.add("gp");
        ASSERT_TRUE(lab_.link(hostNs_, "ghv", std::string(kHostAddress) + "/24", peerNs_, "gpv",
                              std::string(kPeerAddress) + "/24"));
    }

    // The guest records the first ten frames for ffprobe, and only those: recording encodes each
    // frame again, which on two cores would slow the rate the second half of the frames measures.
    Json exchange(const std::vector<std::string>& hostArguments, int frames, const std::string& video) {
        // One command line holds both sides: the Python guest runs in its namespace, and what
        // follows "--" is the host's command for the other one. The host arguments must therefore
        // be appended at the very end.
        std::vector<std::string> argv{"ip", "netns", "exec", peerNs_, "/usr/bin/python3",
                                      MORLANE_SOURCE_DIR "/tests/RemoteShared/Media/data/aiortc_answer.py",
                                      "--frames", std::to_string(frames), "--timeout", "90", "--video-out", video,
                                      "--video-out-frames", "10",
                                      "--", "ip", "netns", "exec", hostNs_,
                                      MORLANE_BINARY_DIR "/tools/devtool/morlane-devtool", "media", "guest"};
        argv.insert(argv.end(), hostArguments.begin(), hostArguments.end());
        ChildProcess peer(argv);
        EXPECT_TRUE(peer.started());
        // Waits longer than the 90 s timeout given to the script, leaving it room to report its
        // own result first.
        const auto line = peer.waitForLine("{", std::chrono::seconds(150));
        peer.finish(std::chrono::seconds(10));
        // The failure is recorded here, and the empty object makes the caller's check of
        // "connected" read false and stop there.
        if (!line) {
            ADD_FAILURE() << "the guest printed no result";
            return Json::object();
        }
        return Json::parse(*line);
    }

    NamespaceLab lab_;
    std::string hostNs_;
    std::string peerNs_;
};

TEST_F(GuestPeerAiortc, SendsOnlyVideoScaledTo1280AtAbout15FramesAndUnderTheCeiling) {
    const std::string video = ::testing::TempDir() + "guest-peer.mkv";
    const int frames = 60;
    // The source is larger and faster than what may be sent: 1920x1080 scales by 2/3 to 1280x720,
    // and 30 frames a second must come down to about 15.
    const Json r = exchange({"--size", "1920x1080", "--fps", "30", "--ceiling", "1000"}, frames, video);
    ASSERT_TRUE(r.value("connected", false)) << r.dump();
    EXPECT_EQ(r["frames"], frames);
    EXPECT_EQ(r["trackKinds"], Json::parse(R"(["video"])"));
    EXPECT_TRUE(r["channels"].empty());
    ASSERT_EQ(r["offer"]["media"].size(), 1u);
    EXPECT_EQ(r["offer"]["media"][0]["kind"], "video");
    EXPECT_EQ(r["offer"]["media"][0]["direction"], "sendonly");
    for (const auto& codec : r["offer"]["media"][0]["codecs"]) EXPECT_NE(codec["name"], "flexfec-03");
    const auto [fps, kbps] = receivedRates(r, frames);
    EXPECT_LE(fps, 15.5);
    EXPECT_GE(fps, 7.0) << "about 15 of the 30 frames a second";
    // Allows a tenth above the ceiling of 1000.
    EXPECT_LE(kbps, 1100);

    // ffprobe reads the picture size of what the guest recorded.
    const auto probe = morlane::testing::commandOutput(
        "ffprobe -v error -select_streams v -show_entries stream=width,height -of json '" + video + "'");
    ASSERT_TRUE(probe);
    // The recording is the guest's own, so this is the size that arrived and not the one the host
    // says it sent.
    const Json stream = Json::parse(*probe)["streams"][0];
    EXPECT_EQ(stream["width"], 1280);
    EXPECT_EQ(stream["height"], 720);
}

TEST_F(GuestPeerAiortc, ACeilingOf200KeepsTheStreamUnder220) {
    const std::string video = ::testing::TempDir() + "guest-peer-200.mkv";
    const int frames = 24;
    const Json r = exchange({"--size", "2560x1440", "--fps", "30", "--ceiling", "200"}, frames, video);
    ASSERT_TRUE(r.value("connected", false)) << r.dump();
    // Asserted before the rates are computed, because receivedRates is given the full frame count.
    ASSERT_EQ(r["frames"], frames) << r.dump();
    const auto [fps, kbps] = receivedRates(r, frames);
    // Measured on the transport: the 220 kbit/s of media plus SRTP, RTP, UDP and IP headers
    // and RTCP, about 8 % at these packet sizes.
    EXPECT_LE(kbps, 240);
    // The rate limit holds at the low ceiling too. The bound above it follows from 220 x 1.08 =
    // 237.6, rounded up to 240.
    EXPECT_LE(fps, 15.5);
}

}  // namespace
