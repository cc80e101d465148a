// The guest page in headless Chromium against the host's side of guest viewing: the development
// relay (its guest service, serving the page at /guest) and a real guest controller with its
// panel (`morlane-devtool guest panel`), whose relay connection is a small script
// (guest_host_bridge.py) that also reports every guest frame passing through. Everything runs in
// a network namespace of the test's own, whose veth addresses carry the WebRTC candidates. The
// controller's peer has no capture here, so no picture arrives; the connection must still come
// up, receive-only and video only. Referees: Chromium's own getStats and transceivers, xclip for
// the link on the clipboard.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

#include "Foundation/Json.hpp"
#include "Support/ChromiumPageSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/GuestPageSupport.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHere = std::string(MORLANE_SOURCE_DIR) + "/tests/RemoteHost/Guest/";

class GuestPageE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = test::enterVethNetwork()) GTEST_SKIP() << *reason;
        MORLANE_REQUIRE_SERVICE(display, x.running() && testing::runCommand("command -v xclip >/dev/null && echo y") == "y\n",
                                "needs Xvfb and xclip");
        if (testing::runCommand("command -v chromium >/dev/null && echo y") != "y\n") GTEST_SKIP() << "chromium is not installed";
        folder_ = fs::temp_directory_path() / ("morlane-guest-page-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);

        // An ICE server is required for "ready"; nothing answers at this one, host candidates do.
        relay_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            MORLANE_BINARY_DIR "/tools/relay/morlane-relay", "--listen", "127.0.0.1:0", "--ice", "stun:10.231.0.1:3478"});
        const auto listening = relay_->waitForLine("morlane-relay listening on ", 20s);
        ASSERT_TRUE(listening);
        const std::string url = listening->substr(listening->find("ws://"));
        origin_ = "http://" + url.substr(5, url.rfind('/') - 5);
        bridge_ = std::make_unique<test::ScriptedChild>(
            std::vector<std::string>{"/usr/bin/python3", kHere + "guest_host_bridge.py", "--relay", url, "--devtool",
                                     MORLANE_BINARY_DIR "/tools/devtool/morlane-devtool", "--origin", origin_},
            folder_, "bridge-input", std::map<std::string, std::string>{{"DISPLAY", x.display()}});
        ASSERT_TRUE(bridge_->process().waitForLine(R"({"registered")", 30s)) << bridgeTranscript();
    }
    void TearDown() override {
        bridge_.reset();
        relay_.reset();
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    std::string bridgeTranscript() {
        bridge_->process().waitForLine("\x01", 10ms);  // reads what is waiting
        std::string all;
        for (const auto& line : bridge_->process().output()) all += line + "\n";
        return all;
    }
    void press(const std::string& button, const std::string& id = {}) {
        ASSERT_TRUE(bridge_->send(writeJson(Json{{"panel", button}, {"id", id}})));
    }
    // The panel's rows once `accept` holds for them (read from the lines the panel writes after
    // each change); none when that did not happen in time.
    std::optional<Json> rowsWhen(const std::function<bool(const Json&)>& accept, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!last_.is_null() && accept(last_.at("rows"))) return last_.at("rows");
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            const auto line = bridge_->process().waitForLine(R"({"rows")", left);
            if (!line) return std::nullopt;
            last_ = parseJson(*line);
        }
    }
    // A fresh invite: its id once its link is ready, and the link as the clipboard gives it.
    std::pair<std::string, std::string> invite() {
        press("create");
        const auto rows = rowsWhen([&](const Json& r) {
            for (const auto& row : r) {
                if (row.at("linkReady") == true && !known_.contains(row.at("id").get<std::string>())) return true;
            }
            return false;
        });
        if (!rows) return {};
        std::string id;
        for (const auto& row : *rows) {
            if (row.at("linkReady") == true && !known_.contains(row.at("id").get<std::string>())) id = row.at("id");
        }
        known_.insert(id);
        press("copy", id);
        // The clipboard holds the previous link until the panel has copied this one.
        std::string link;
        const bool copied = test::waitUntil([&] {
            link = x.run("xclip -selection clipboard -o 2>/dev/null");
            return link.rfind(origin_ + "/guest#", 0) == 0 && link != lastLink_;
        }, 20s);
        if (!copied) return {};
        lastLink_ = link;
        return {id, link};
    }
    // The guest frames that passed the bridge so far, as {"frame","from","clearSdp"} records.
    std::vector<Json> frames() {
        bridge_->process().waitForLine("\x01", 10ms);  // reads what is waiting
        std::vector<Json> out;
        for (const auto& line : bridge_->process().output()) {
            if (line.rfind(R"({"frame")", 0) == 0) out.push_back(parseJson(line));
        }
        return out;
    }
    static const Json* row(const Json& rows, const std::string& id) {
        for (const auto& r : rows) {
            if (r.at("id") == id) return &r;
        }
        return nullptr;
    }

    testing::PrivateXServer x{640, 480};
    fs::path folder_;
    std::string origin_;
    std::unique_ptr<test::ChildProcess> relay_;
    std::unique_ptr<test::ScriptedChild> bridge_;
    Json last_;
    std::set<std::string> known_;
    std::string lastLink_;
};

TEST_F(GuestPageE2ETest, AnApprovedGuestConnectsReceiveOnlyOverSealedSignalling) {
    const auto invited = invite();
    const std::string id = invited.first;
    ASSERT_FALSE(invited.second.empty()) << "no link on the clipboard";
    test::GuestPage page(invited.second, folder_ / "chromium");
    ASSERT_TRUE(page.ready()) << page.page().transcript();
    ASSERT_TRUE(page.waitForState("pending")) << page.state();

    // The owner compares the whole fingerprint the page shows with the one the panel shows.
    const auto requested = rowsWhen([&](const Json& r) { return row(r, id) && row(r, id)->at("pending") == true; });
    ASSERT_TRUE(requested);
    const std::string fingerprint = page.fingerprint();
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(row(*requested, id)->at("fingerprint"), fingerprint);
    EXPECT_EQ(row(*requested, id)->at("status"), "Recipient requests viewing");

    press("approve", id);
    ASSERT_TRUE(page.waitForState("viewing", 40s)) << page.state() << "\n" << page.page().transcript();
    EXPECT_TRUE(rowsWhen([&](const Json& r) { return row(r, id) && row(r, id)->at("status") == "Viewing · video only"; }));
    const auto stats = page.stats();
    ASSERT_TRUE(stats) << page.page().lastError;
    EXPECT_TRUE(stats->iceState == "connected" || stats->iceState == "completed") << stats->iceState;
    EXPECT_EQ(stats->transceivers, std::vector<std::string>{"video recvonly"});
    EXPECT_EQ(stats->audioInbound, 0);
    EXPECT_EQ(stats->dataChannels, 0);

    // Both directions of the signalling passed the relay, sealed: the offer and the host's
    // candidates, the answer and the page's candidates, each accepted in its order (the host
    // ends a guest on a message it cannot open or that repeats a sequence).
    const auto signals = [&](const char* from) {
        int count = 0;
        for (const auto& frame : frames()) count += frame.at("frame") == "signal" && frame.at("from") == from;
        return count;
    };
    EXPECT_TRUE(test::waitUntil([&] { return signals("host") >= 2 && signals("relay") >= 2; }, 20s)) << bridgeTranscript();
    for (const auto& frame : frames()) EXPECT_EQ(frame.at("clearSdp"), false) << frame.dump();
    EXPECT_EQ(page.state(), "viewing");
    EXPECT_TRUE(rowsWhen([&](const Json& r) { return row(r, id) && row(r, id)->at("status") == "Viewing · video only"; }, 1s));

    // "End guest" ends the page's viewing.
    press("end", id);
    EXPECT_TRUE(page.waitForState("ended", 10s)) << page.state();
}

// A grant the invite key did not sign (the relay passing on a forged or altered approval) is
// refused by the page, which then leaves: the host sees the guest end.
TEST_F(GuestPageE2ETest, AGrantNotSignedByTheInviteKeyIsRefused) {
    for (const std::string field : {"hostNonce", "signature"}) {
        SCOPED_TRACE(field);
        ASSERT_TRUE(bridge_->send(writeJson(Json{{"tamper", field}})));
        const auto invited = invite();
        const std::string id = invited.first;
        ASSERT_FALSE(invited.second.empty()) << "no link on the clipboard";
        test::GuestPage page(invited.second, folder_ / ("chromium-" + field));
        ASSERT_TRUE(page.ready()) << page.page().transcript();
        ASSERT_TRUE(page.waitForState("pending")) << page.state();
        ASSERT_TRUE(rowsWhen([&](const Json& r) { return row(r, id) && row(r, id)->at("pending") == true; }));
        press("approve", id);
        EXPECT_TRUE(page.waitForState("error")) << page.state();
        EXPECT_EQ(page.state(), "error: the grant's signature is not the invite's");
        EXPECT_TRUE(rowsWhen([&](const Json& r) { return row(r, id) == nullptr; })) << "the host still lists the guest";
        EXPECT_FALSE(page.stats()) << "a peer connection was made";
    }
}

// The page driver itself, on a page that sends itself a solid colour (a canvas stream between
// two peer connections of its own): what it reads of the received video is what was sent.
TEST(GuestPageDriverE2ETest, ReadsTheReceivedVideosStatisticsAndColour) {
    if (const auto reason = test::enterVethNetwork()) GTEST_SKIP() << *reason;
    if (testing::runCommand("command -v chromium >/dev/null && echo y") != "y\n") GTEST_SKIP() << "chromium is not installed";
    const std::string html = R"html(<video autoplay muted playsinline></video><canvas width="640" height="360"></canvas><script>
const canvas = document.querySelector("canvas");
const context = canvas.getContext("2d");
setInterval(() => { context.fillStyle = "rgb(200, 40, 90)"; context.fillRect(0, 0, 640, 360); }, 40);
const sender = new RTCPeerConnection();
const receiver = new RTCPeerConnection();
const gathered = (peer) => new Promise((done) => {
  if (peer.iceGatheringState === "complete") done();
  peer.onicegatheringstatechange = () => peer.iceGatheringState === "complete" && done();
});
receiver.ontrack = (e) => { document.querySelector("video").srcObject = new MediaStream([e.track]); };
sender.addTransceiver(canvas.captureStream(20).getVideoTracks()[0], { direction: "sendonly" });
(async () => {
  await sender.setLocalDescription();
  await gathered(sender);
  await receiver.setRemoteDescription(sender.localDescription);
  await receiver.setLocalDescription();
  await gathered(receiver);
  await sender.setRemoteDescription(receiver.localDescription);
})();
</script>)html";
    const fs::path folder = fs::temp_directory_path() / ("morlane-guest-driver-" + std::to_string(::getpid()));
    fs::create_directories(folder / "site");
    std::ofstream(folder / "site" / "sender.html") << html;
    {
        // Served over http from loopback, as the guest page is.
        test::ChildProcess site({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                 (folder / "site").string(), "0"});
        const auto serving = site.waitForLine("Serving HTTP on 127.0.0.1 port ", 20s);
        ASSERT_TRUE(serving);
        const std::string port = serving->substr(31, serving->find(' ', 31) - 31);
        test::GuestPage page("http://127.0.0.1:" + port + "/sender.html", folder);
        ASSERT_TRUE(page.ready()) << page.page().transcript();
        std::optional<test::GuestPageStats> stats;
        EXPECT_TRUE(test::waitUntil([&] {
            stats = page.stats();
            return stats && stats->framesDecoded > 10 && stats->framesPerSecond > 0;
        }, 30s)) << page.page().lastError;
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->frameWidth, 640);
        EXPECT_EQ(stats->frameHeight, 360);
        EXPECT_EQ(stats->transceivers, std::vector<std::string>{"video recvonly"});
        EXPECT_EQ(stats->audioInbound, 0);
        const auto mean = page.colourMean();
        ASSERT_TRUE(mean) << page.page().lastError;
        const std::array<double, 3> sent{200, 40, 90};
        for (int c = 0; c < 3; ++c) EXPECT_NEAR((*mean)[c], sent[c], 12) << "channel " << c;
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace morlane
