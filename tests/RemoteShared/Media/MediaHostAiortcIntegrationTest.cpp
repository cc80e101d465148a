// `morlane-devtool media host` against an independent WebRTC peer (aiortc) in a second network
// namespace joined by a veth pair, directly and through a TURN server (coturn) with relay-only
// candidates. Skipped when namespaces cannot be made (not root).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/NamespaceLabSupport.hpp"
#include "Support/PulseSupport.hpp"
#include "Support/ReceivedRatesSupport.hpp"
#include "Support/TestServices.hpp"

namespace MORLANE_FILE_NAMESPACE {

using morlane::test::ChildProcess;
using morlane::test::NamespaceLab;
using morlane::test::PrivatePulse;
using morlane::testing::receivedRates;
using Json = nlohmann::json;

constexpr const char* kHostAddress = "10.231.7.1";
constexpr const char* kPeerAddress = "10.231.7.2";
constexpr int kFrames = 30;

class MediaHostAiortc : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = NamespaceLab::unavailableReason()) GTEST_SKIP() << "needs network namespaces: " << *reason;
        hostNs_ = lab_.add("mh");
        peerNs_ = lab_.add("mp");
        ASSERT_TRUE(lab_.link(hostNs_, "mhv", std::string(kHostAddress) + "/24", peerNs_, "mpv",
                              std::string(kPeerAddress) + "/24"));
    }

    // Runs the peer script in its namespace with the host command in the host namespace.
    Json exchange(const std::vector<std::string>& hostArguments, const std::vector<std::string>& peerArguments = {},
                  int frames = kFrames, const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> argv{"ip", "netns", "exec", peerNs_, "/usr/bin/python3",
                                      MORLANE_SOURCE_DIR "/tests/RemoteShared/Media/data/aiortc_answer.py",
                                      "--frames", std::to_string(frames), "--timeout", "60"};
        argv.insert(argv.end(), peerArguments.begin(), peerArguments.end());
        argv.insert(argv.end(), {"--", "ip", "netns", "exec", hostNs_,
                                 MORLANE_BINARY_DIR "/tools/devtool/morlane-devtool", "media", "host"});
        argv.insert(argv.end(), hostArguments.begin(), hostArguments.end());
        ChildProcess peer(argv, environment);
        EXPECT_TRUE(peer.started());
        const auto line = peer.waitForLine("{", std::chrono::seconds(150));
        peer.finish(std::chrono::seconds(10));
        if (!line) {
            ADD_FAILURE() << "the peer printed no result";
            return Json::object();
        }
        return Json::parse(*line);
    }

    static std::vector<std::string> stateWords(const Json& result) {
        std::vector<std::string> words;
        for (const auto& entry : result["states"]) {
            if (entry.contains("state")) words.push_back(entry["state"]);
        }
        return words;
    }

    static std::int64_t pushedFrames(const Json& result) {
        for (const auto& entry : result["states"]) {
            if (entry.contains("pushedFrames")) return entry["pushedFrames"];
        }
        return -1;
    }

    // The host's last statistics line.
    static Json lastReport(const Json& result) {
        Json report = Json::object();
        for (const auto& entry : result["states"]) {
            if (entry.contains("report")) report = entry["report"];
        }
        return report;
    }

    static std::vector<std::string> channelLabels(const Json& result) {
        std::vector<std::string> labels;
        for (const auto& channel : result["channels"]) labels.push_back(channel["label"]);
        return labels;
    }

    // The first line of a command's output, parsed.
    static Json commandJson(const std::vector<std::string>& argv) {
        ChildProcess command(argv);
        const auto line = command.waitForLine("{", std::chrono::seconds(30));
        command.finish(std::chrono::seconds(10));
        return line ? Json::parse(*line) : Json::object();
    }

    static std::vector<Json> audioEvents(const Json& result) {
        std::vector<Json> events;
        for (const auto& entry : result["states"]) {
            if (entry.contains("audio")) events.push_back(entry);
        }
        return events;
    }

    NamespaceLab lab_;
    std::string hostNs_;
    std::string peerNs_;
};

TEST_F(MediaHostAiortc, PeerReceivesTheDesktopTrackAndTheChannels) {
    const Json result = exchange({"--size", "640x360", "--fps", "15"});
    ASSERT_FALSE(result.empty());
    EXPECT_TRUE(result["connected"].get<bool>()) << result.dump();
    EXPECT_FALSE(result.contains("timedOut")) << result.dump();
    EXPECT_EQ(result["frames"], kFrames);
    EXPECT_EQ(result["sizes"], Json::parse("[[640,360]]"));
    EXPECT_GE(pushedFrames(result), kFrames);
    EXPECT_EQ(channelLabels(result), (std::vector<std::string>{"control", "file"}));
    for (const auto& channel : result["channels"]) EXPECT_TRUE(channel["ordered"].get<bool>());
    const auto words = stateWords(result);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "connected");
    EXPECT_EQ(result["hostExit"], 0);
    EXPECT_FALSE(result.contains("hostHung"));
}

// The offer as aiortc's SDP parser reads it.
TEST_F(MediaHostAiortc, OfferCarriesSendOnlyTracksRaisedLevelsAndHEVCEntries) {
    const Json result = exchange({"--codec", "hevc", "--size", "320x180", "--fps", "15"});
    ASSERT_TRUE(result.contains("offer")) << result.dump();
    const Json& media = result["offer"]["media"];
    ASSERT_EQ(media.size(), 3u);
    EXPECT_EQ(media[0]["kind"], "audio");
    EXPECT_EQ(media[0]["direction"], "sendonly");
    EXPECT_EQ(media[0]["msid"], "- mac-system-output");
    EXPECT_EQ(media[1]["kind"], "video");
    EXPECT_EQ(media[1]["direction"], "sendonly");
    EXPECT_EQ(media[1]["msid"], "- desktop");
    EXPECT_EQ(media[2]["kind"], "application");
    EXPECT_EQ(result["offer"]["fingerprints"], Json::parse(R"(["sha-256"])"));

    int h264 = 0;
    int hevc = 0;
    for (const auto& codec : media[1]["codecs"]) {
        const std::string name = codec["name"];
        EXPECT_NE(name, "flexfec-03");
        const Json& p = codec["parameters"];
        if (name == "H264") {
            ++h264;
            // The level probe decodes level 5.2 here, so every entry is raised to level_idc 0x34.
            const std::string level = p["profile-level-id"];
            EXPECT_EQ(level.substr(4), "34") << level;
        } else if (name == "H265") {
            ++hevc;
            EXPECT_EQ(p["profile-id"], "1");
            EXPECT_EQ(p["tier-flag"], "1");
            EXPECT_EQ(p["level-id"], "153");
            EXPECT_EQ(p["tx-mode"], "SRST");
        }
    }
    EXPECT_GT(h264, 0);
    EXPECT_EQ(hevc, 1);
    // The H265 entry comes first.
    EXPECT_EQ(media[1]["codecs"][0]["name"], "H265");
    // aiortc answers with H.264, so the session still connects.
    EXPECT_TRUE(result["connected"].get<bool>()) << result.dump();
}

// A TURN server in the host's namespace; the host offers relay candidates only.
TEST_F(MediaHostAiortc, RelayOnlySignalsRelayCandidatesAndMediaFlows) {
    const std::string configuration = std::string(MORLANE_BINARY_DIR) + "/media-turnserver-" +
                                      std::to_string(::getpid()) + ".conf";
    const std::string command = std::string("exec turnserver -n --no-cli --no-tls --no-dtls --listening-ip=") +
                                kHostAddress + " --relay-ip=" + kHostAddress +
                                " --listening-port=3478 --min-port=49200 --max-port=49300 --lt-cred-mech"
                                " --user=morlane:test-secret --realm=morlane.test --fingerprint"
                                " --allow-loopback-peers --log-file=stdout --simple-log";
    ChildProcess turn({"ip", "netns", "exec", hostNs_, "sh", "-c", command});
    ASSERT_TRUE(turn.started());
    ASSERT_TRUE(turn.waitForLine("", std::chrono::seconds(10)).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const Json result = exchange({"--size", "320x180", "--fps", "15", "--ice",
                                  std::string("turn:") + kHostAddress + ":3478?transport=udp", "--ice-username",
                                  "morlane", "--ice-credential", "test-secret", "--relay-only"});
    ASSERT_FALSE(result.empty());
    ASSERT_FALSE(result["candidates"].empty()) << result.dump();
    for (const auto& candidate : result["candidates"]) {
        EXPECT_NE(candidate.get<std::string>().find(" typ relay"), std::string::npos) << candidate;
    }
    EXPECT_TRUE(result["connected"].get<bool>()) << result.dump();
    EXPECT_EQ(result["frames"], kFrames);
    EXPECT_EQ(result["hostExit"], 0);
}

// System audio: a 1 kHz sine played on the null sink of the private PulseAudio is recorded from
// its monitor, goes through the session's audio device and Opus to aiortc, whose recorder writes
// a WAV file; the tone is read back from that file with numpy. With the wish to send withdrawn
// the same capture reaches the peer as silence.
TEST_F(MediaHostAiortc, SystemAudioReachesThePeerOnlyWithConsent) {
    if (!std::getenv("MORLANE_TEST_PULSE")) GTEST_SKIP() << "needs the private PulseAudio of scripts/with-services";
    const std::string stem = std::string(MORLANE_BINARY_DIR) + "/media-audio-" + std::to_string(::getpid());
    const std::string tone = stem + "-tone.wav";
    ASSERT_EQ(commandJson({"sh", "-c", "sox -n -r 48000 -c 2 -b 16 '" + tone +
                                           "' synth 60 sine 1000 vol 0.5 && echo '{}'"}),
              Json::object());
    ChildProcess player({"paplay", "--latency-msec=20", tone});
    ASSERT_TRUE(player.started());

    struct Case {
        std::string hostOption;
        bool audible;
    };
    for (const Case& c : {Case{"--audio", true}, Case{"--audio-withheld", false}}) {
        const std::string recording = stem + "-received.wav";
        std::remove(recording.c_str());
        const Json result = exchange({"--size", "320x180", "--fps", "15", c.hostOption},
                                     {"--audio-out", recording, "--audio-seconds", "4"});
        ASSERT_TRUE(result.contains("audioRecorded")) << c.hostOption << result.dump();
        EXPECT_TRUE(result["connected"].get<bool>()) << c.hostOption;
        EXPECT_EQ(result["offer"]["media"][0]["codecs"][0]["name"], "opus") << c.hostOption;
        const auto events = audioEvents(result);
        ASSERT_EQ(events.size(), 1u) << c.hostOption << result.dump();
        EXPECT_EQ(events[0]["audio"], "started") << c.hostOption;
        EXPECT_EQ(events[0]["source"], "morlane_null.monitor") << c.hostOption;

        const Json wav = commandJson({"/usr/bin/python3", MORLANE_SOURCE_DIR "/tests/RemoteShared/Media/data/wav_tone.py",
                                      recording});
        ASSERT_FALSE(wav.empty()) << c.hostOption;
        if (c.audible) {
            EXPECT_EQ(wav["rate"], 48000) << wav.dump();
            ASSERT_GT(wav["frames"].get<int>(), 48000 / 2) << wav.dump();
            EXPECT_NEAR(wav["dominantHz"].get<double>(), 1000.0, 10.0) << wav.dump();
            EXPECT_GT(wav["peak"].get<int>(), 4000) << wav.dump();
        } else {
            EXPECT_LT(wav["peak"].get<int>(), 64) << wav.dump();
        }
        std::remove(recording.c_str());
    }
    std::remove(tone.c_str());
}

// The sound server goes away during the session (a private one, stopped as soon as the host
// records from it): audio ends with one report and the picture keeps coming.
TEST_F(MediaHostAiortc, AudioEndsWhenTheServerStopsAndVideoGoesOn) {
    MORLANE_REQUIRE_SERVICE(sound, PrivatePulse::available(), "needs pulseaudio, paplay, pactl and sox");
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    auto session = std::async(std::launch::async, [this] {
        return exchange({"--size", "320x180", "--fps", "15", "--audio"}, {"--frames", "60"});
    });
    bool recording = false;
    for (int i = 0; i < 300 && !recording; ++i) {
        recording = pulse.recordingStreams() > 0;
        if (!recording) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pulse.stop();
    const Json result = session.get();
    ASSERT_TRUE(recording) << result.dump();
    const auto events = audioEvents(result);
    ASSERT_EQ(events.size(), 2u) << result.dump();
    EXPECT_EQ(events[0]["audio"], "started");
    EXPECT_EQ(events[1]["audio"], "ended");
    EXPECT_NE(events[1]["reason"].get<std::string>().find("PulseAudio"), std::string::npos) << events[1].dump();
    EXPECT_TRUE(result["connected"].get<bool>()) << result.dump();
    EXPECT_EQ(result["frames"], 60);
    const auto words = stateWords(result);
    EXPECT_EQ(std::count(words.begin(), words.end(), "failed"), 0) << result.dump();
    EXPECT_EQ(result["hostExit"], 0);
}

// The source's output format follows the viewer's decoding limit (aiortc answers H.264 at level
// 3.1) at the capture rate, and a ladder state's frame rate; aiortc decodes what arrives and
// records it, and ffprobe reads the recording's picture size and frame rate. The sender's
// parameters, read back from the media library, hold the ceiling and the frame-rate cap.
TEST_F(MediaHostAiortc, OutputFormatFollowsTheAnswerAndTheLadder) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        Json size;
        double maxKbps;
        std::int64_t targetFPS;
        // Bounds of the received frame rate: never above the source's rate (a third to spare),
        // and for a 4K source, which is slow to scale on a loaded machine, a low floor that still
        // catches a stalled stream.
        double lowFps;
        double highFps;
        double maxFramerate;
        int frames;  // a 4K source is slow to scale on a loaded machine: fewer frames there
    };
    const Case cases[] = {
        {"4K at 30 fps fits 1280x720", {"--size", "3840x2160", "--fps", "30"}, Json::parse("[1280,720]"), 12000, 30, 2,
         40, 30, 30},
        {"4K at 60 fps fits 896x504", {"--size", "3840x2160", "--fps", "60"}, Json::parse("[896,504]"), 12000, 60, 2,
         80, 60, 30},
        // The cap itself is read back from the sender (maxFramerate); what arrives on a machine
        // whose cores other work shares may fall well below it (19 a second seen at load 12 on 8
        // cores), so the floor only tells a flowing stream from a stalled one.
        {"ladder at 30 fps, sharp", {"--size", "640x360", "--fps", "60", "--ladder", "30:0.5", "--quality", "sharp"},
         Json::parse("[640,360]"), 25000, 60, 10, 40, 30, 90},
    };
    const std::string recording = std::string(MORLANE_BINARY_DIR) + "/media-video-" + std::to_string(::getpid()) + ".mkv";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(recording.c_str());
        const Json result = exchange(c.arguments, {"--video-out", recording}, c.frames);
        ASSERT_TRUE(result.contains("frames")) << result.dump();
        EXPECT_EQ(result["frames"], c.frames) << result.dump();
        // The host asks its source for the fitted format; what aiortc decodes may be smaller where
        // the media engine sheds load (a low start bitrate, a busy machine) but never larger, and
        // always even.
        const Json report = lastReport(result);
        ASSERT_TRUE(report.contains("adapted")) << result.dump();
        EXPECT_EQ(report["adapted"][0], c.size[0]);
        EXPECT_EQ(report["adapted"][1], c.size[1]);
        ASSERT_FALSE(result["sizes"].empty());
        for (const auto& size : result["sizes"]) {
            EXPECT_LE(size[0].get<int>(), c.size[0].get<int>()) << size;
            EXPECT_EQ(size[0].get<int>() % 2, 0) << size;
            EXPECT_EQ(size[1].get<int>() % 2, 0) << size;
        }
        EXPECT_EQ(report.value("maxKbps", 0.0), c.maxKbps) << report.dump();
        EXPECT_EQ(report.value("targetFPS", 0), c.targetFPS) << report.dump();
        EXPECT_EQ(report.value("maxFramerate", 0.0), c.maxFramerate) << report.dump();
        const auto [fps, kbps] = receivedRates(result, c.frames);
        EXPECT_GE(fps, c.lowFps);
        EXPECT_LE(fps, c.highFps);
        EXPECT_EQ(result["hostExit"], 0);

        // The recording as ffprobe reads it: a size within the fitted one, even, and the frame
        // rate over the recording within the case's bounds.
        ASSERT_TRUE(result.contains("videoRecorded")) << result.dump();
        const Json probe = commandJson(
            {"sh", "-c",
             "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
             "stream=codec_name,width,height,nb_read_frames:format=duration -of json '" +
                 recording + "' | /usr/bin/python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin)))'"});
        ASSERT_TRUE(probe.contains("streams") && probe["streams"].size() == 1) << probe.dump();
        const Json& stream = probe["streams"][0];
        std::cout << c.name << ": recorded " << stream.dump() << " " << probe["format"].dump() << "\n";
        const int width = stream["width"];
        const int height = stream["height"];
        EXPECT_LE(width, c.size[0].get<int>());
        EXPECT_LE(height, c.size[1].get<int>());
        EXPECT_EQ(width % 2, 0);
        EXPECT_EQ(height % 2, 0);
        const double recordedFrames = std::stod(stream["nb_read_frames"].get<std::string>());
        const double seconds = std::stod(probe["format"]["duration"].get<std::string>());
        ASSERT_GT(seconds, 0);
        EXPECT_GE(recordedFrames / seconds, c.lowFps);
        EXPECT_LE(recordedFrames / seconds, c.highFps);
    }
    std::remove(recording.c_str());
}

// A lowered encoder ceiling holds the received bitrate under it and is the sender's maximum; the
// same picture without it runs under the quality's maximum.
TEST_F(MediaHostAiortc, ReceivedBitrateStaysUnderALoweredMaximum) {
    const int frames = 240;
    const std::vector<std::string> picture{"--size", "640x360", "--fps", "30"};
    auto capped = picture;
    capped.insert(capped.end(), {"--max-kbps", "1000"});
    const Json limited = exchange(capped, {}, frames);
    const Json open = exchange(picture, {}, frames);
    const auto [limitedFps, limitedKbps] = receivedRates(limited, frames);
    const auto [openFps, openKbps] = receivedRates(open, frames);
    std::cout << "received: capped " << limitedKbps << " kbit/s at " << limitedFps << " fps, uncapped " << openKbps
              << " kbit/s at " << openFps << " fps\n";
    EXPECT_EQ(lastReport(limited).value("maxKbps", 0.0), 1000.0);
    ASSERT_GT(limitedKbps, 0) << limited.dump();
    ASSERT_GT(openKbps, 0) << open.dump();
    EXPECT_LE(limitedKbps, 1000 * 1.15) << "fps " << limitedFps;
    // Without the ceiling the sender's maximum is the quality's own (12 Mbit/s balanced). What the
    // uncapped stream reaches is not compared with the ceiling: at this size the picture needs
    // about as much as the ceiling allows, so the estimator's ramp on the machine decides it.
    EXPECT_EQ(lastReport(open).value("maxKbps", 0.0), 12000.0) << "uncapped " << openKbps << " kbit/s";
}

// The statistics of a real session: one report a second naming the route, the codec and the
// rates; with the statistics log on, every line carries the transport usage under one
// upper-case generation, and its send rate (and the report's video rate) agrees within 10 % with
// the bytes the peer's own transport received over the same seconds.
TEST_F(MediaHostAiortc, StatisticsLogAgreesWithWhatThePeerReceived) {
    char folderTemplate[] = "/tmp/morlane-stream-stats-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::filesystem::path folder = folderTemplate;
    const int frames = 480;  // about 16 s at 30 frames a second
    const Json result = exchange({"--size", "640x360", "--fps", "30", "--stream-stats"}, {"--byte-log"}, frames,
                                 {{"XDG_CACHE_HOME", folder.string()}});
    std::vector<Json> lines;
    {
        std::ifstream file(folder / "QuillboxStreamStats.jsonl");
        for (std::string line; std::getline(file, line);) lines.push_back(Json::parse(line));
    }
    std::filesystem::remove_all(folder);
    ASSERT_GE(lines.size(), 10u) << result.dump();
    ASSERT_TRUE(result.contains("byteSamples")) << result.dump();

    const std::regex upperUUID("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    std::vector<Json> usage;
    for (const auto& line : lines) {
        ASSERT_TRUE(line.contains("transportUsage")) << line.dump();
        const Json& u = line["transportUsage"];
        EXPECT_TRUE(std::regex_match(u["generation"].get<std::string>(), upperUUID)) << u.dump();
        EXPECT_EQ(u["generation"], lines.front()["transportUsage"]["generation"]) << "one transport, one generation";
        EXPECT_EQ(u["coverage"], "selectedTransport");
        usage.push_back(u);
    }
    // One report a second (the timer may slip on a busy machine, never by a whole interval).
    for (std::size_t i = 1; i < usage.size(); ++i) {
        const double gap = usage[i]["sampledAt"].get<double>() - usage[i - 1]["sampledAt"].get<double>();
        EXPECT_GT(gap, 0.5) << i;
        EXPECT_LT(gap, 2.0) << i;
    }
    const double meanGap = (usage.back()["sampledAt"].get<double>() - usage.front()["sampledAt"].get<double>()) /
                           static_cast<double>(usage.size() - 1);
    EXPECT_NEAR(meanGap, 1.0, 0.15);
    // Route, codec and rates once the stream runs.
    const Json& late = lines[lines.size() - 2];
    EXPECT_EQ(late.value("route", ""), "Direct") << late.dump();
    EXPECT_EQ(late.value("routeDetail", ""), "lan");
    EXPECT_EQ(late.value("codec", ""), "video/H264");
    EXPECT_GT(late.value("sentKbps", 0.0), 0.0);
    EXPECT_GT(late.value("sentFPS", 0.0), 0.0);

    // The peer's received bytes at a host time, between its two nearest samples (both sides
    // read the same monotonic clock).
    const auto& samples = result["byteSamples"];
    auto peerBytesAt = [&](double t) -> std::optional<double> {
        for (std::size_t i = 1; i < samples.size(); ++i) {
            const double t0 = samples[i - 1][0], t1 = samples[i][0];
            if (t0 <= t && t <= t1) {
                const double b0 = samples[i - 1][1], b1 = samples[i][1];
                return b0 + (b1 - b0) * (t - t0) / (t1 - t0);
            }
        }
        return std::nullopt;
    };
    // From the third report (past the start-up) to the last one the peer saw whole.
    double sentSum = 0, videoSum = 0, seconds = 0;
    std::optional<double> first, last;
    for (std::size_t i = 2; i < usage.size(); ++i) {
        const double at = usage[i]["sampledAt"];
        if (!usage[i].contains("sentKbps") || !peerBytesAt(at) || !peerBytesAt(usage[i - 1]["sampledAt"])) continue;
        const double gap = at - usage[i - 1]["sampledAt"].get<double>();
        if (!first) first = usage[i - 1]["sampledAt"].get<double>();
        last = at;
        sentSum += usage[i]["sentKbps"].get<double>() * gap;
        videoSum += lines[i].value("sentKbps", 0.0) * gap;
        seconds += gap;
    }
    ASSERT_GE(seconds, 8.0) << "too few reports inside the peer's samples: " << result.dump();
    const double hostKbps = sentSum / seconds;
    const double peerKbps = (*peerBytesAt(*last) - *peerBytesAt(*first)) * 8 / 1000 / (*last - *first);
    std::cout << "over " << seconds << " s: host sent " << hostKbps << " kbit/s (video " << videoSum / seconds
              << "), peer received " << peerKbps << " kbit/s\n";
    ASSERT_GT(peerKbps, 100.0);
    EXPECT_NEAR(hostKbps, peerKbps, peerKbps * 0.10);
    // The report's own video rate (payload only) agrees as well: headers and control are a few percent.
    EXPECT_NEAR(videoSum / seconds, peerKbps, peerKbps * 0.10);
}

}  // namespace
