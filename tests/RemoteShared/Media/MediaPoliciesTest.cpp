/*
 * Pins down the decisions made before and while a session's video is set up: whether a relay is
 * required, how a connected route is named, how far a picture must shrink for an H.264 or H.265
 * receiver, and which codecs are offered and in what order. Most tests walk a table of inputs and
 * expected results through pure functions, so they need no network. The factory tests go one step
 * further and create codecs, and the last test starts an encoder session to see that stored tuning
 * arrives there. The tests share no fixture, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_error_codes.h>

#include "RemoteShared/Media/H264FrameBudget.hpp"
#include "RemoteShared/Media/MediaRoute.hpp"
#include "RemoteShared/Media/NativeRelayPolicy.hpp"
#include "RemoteShared/Media/VideoCodecFactories.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// The flag inside relayRequiredUnavailable tells who demanded the relay: true for the "relay"
// policy, false for the local force switch. The flag inside proceed tells whether the session is
// held to relay routes. A local force wins over a "direct" policy, so with STUN servers alone that
// pair ends in relayRequiredUnavailable(false) and not in a direct session.
TEST(NativeRelayPolicy, Decisions) {
    using D = NativeRelayPolicy::Decision;
    const std::vector<ICEServerConfiguration> stun{{{"stun:stun.example.org:3478"}, {}, {}}};
    // The relay stands second in the list and uses the turns scheme, so the search has to look
    // past the first server and accept both turn: and turns:.
    const std::vector<ICEServerConfiguration> turn{{{"stun:a"}, {}, {}}, {{"turns:b:443"}, "u", "p"}};
    const std::vector<ICEServerConfiguration> capitals{{{"TURN:b:3478"}, "u", "p"}};
    struct Case {
        // Cases point at the named lists above, which outlive the table, so several rows can share
        // one list without copying it.
        const std::vector<ICEServerConfiguration>* servers;
        std::optional<std::string> policy;
        bool localForce;
        D expected;
    };
    const Case cases[] = {
        {&stun, "relay", false, D::relayRequiredUnavailable(true)},
        {&stun, std::nullopt, true, D::relayRequiredUnavailable(false)},
        {&stun, "direct", true, D::relayRequiredUnavailable(false)},
        {&stun, std::nullopt, false, D::proceed(false)},
        {&turn, "relay", false, D::proceed(true)},
        {&turn, std::nullopt, true, D::proceed(true)},
        {&turn, std::nullopt, false, D::proceed(false)},
        {&capitals, "relay", false, D::relayRequiredUnavailable(true)},  // the scheme test is case-sensitive
    };
    for (const auto& c : cases) {
        // The message prints the row's index. The pointer subtraction is valid only because c is a
        // reference into the array; a by-value loop variable would break it.
        EXPECT_EQ(NativeRelayPolicy::decide(*c.servers, c.policy, c.localForce), c.expected) << (&c - cases);
    }
    // A relay is recognised by its URL alone, with no credentials needed. The scheme must be the
    // very start of the URL: a leading blank, or turn: later in the string, does not count.
    EXPECT_TRUE(NativeRelayPolicy::hasRelay({{{"turn:x"}, {}, {}}}));
    EXPECT_FALSE(NativeRelayPolicy::hasRelay({{{" turn:x", "stun:turn:x"}, {}, {}}}));
    EXPECT_FALSE(NativeRelayPolicy::hasRelay({}));
}

// One relay end is enough to call the route "Relay", even when the other end is unknown. A direct
// route needs two recognised ends: host with host is "lan", host with srflx is "p2p". An absent or
// unrecognised type leaves the route pending, as does a pair not yet selected, and a pending route
// has no detail.
TEST(MediaRoute, ClassifyDetailAndSummary) {
    struct Case {
        bool selected;
        std::optional<std::string> local, remote;
        std::string route;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {false, "host", "host", "Route pending", std::nullopt},
        {true, "relay", std::nullopt, "Relay", "relay"},
        {true, "host", std::nullopt, "Route pending", std::nullopt},
        {true, "host", "host", "Direct", "lan"},
        {true, "host", "srflx", "Direct", "p2p"},
        {true, "prflx", "relay", "Relay", "relay"},
        {true, "host", "mdns", "Route pending", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MediaRoute::classify(c.selected, c.local, c.remote), c.route) << (&c - cases);
        EXPECT_EQ(MediaRoute::detail(c.selected, c.local, c.remote), c.detail) << (&c - cases);
    }
    // Words outside the recognised set are printed as "unknown", so an IP address handed in as the
    // network does not reach the public text. The second call shows the same for an interface name
    // given as a candidate type.
    EXPECT_EQ(MediaRoute::publicPairSummary("host", "srflx", "wifi", "10.0.0.7"),
              "host/srflx adapter=wifi network=unknown");
    EXPECT_EQ(MediaRoute::publicPairSummary(std::nullopt, "eth0", std::nullopt, "vpn"),
              "unknown/unknown adapter=unknown network=vpn");
}

// A line passes only if its address field equals the link address and its type is host. A srflx or
// relay candidate is refused even on the right address, and a line that stops after "typ" is
// refused too. Splitting must tolerate repeated blanks, as the second row shows.
TEST(LocalMediaRoute, OnlyHostCandidatesOnTheLinkAddress) {
    const std::string address = "192.168.1.20";
    struct Case {
        std::string line;
        bool allowed;
    };
    const Case cases[] = {
        {"candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0", true},
        {"candidate:1  1 udp   2122260223 192.168.1.20 50000  typ host", true},  // extra blanks
        {"candidate:1 1 udp 1686052607 192.168.1.20 50000 typ srflx raddr 0.0.0.0 rport 0", false},
        {"candidate:1 1 udp 2122260223 192.168.1.21 50000 typ host", false},
        {"candidate:1 1 udp 2122260223 192.168.1.20 50000 typ", false},
        {"candidate:1 1 udp 41885439 192.168.1.20 50000 typ relay raddr 1.2.3.4 rport 1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalMediaRoute::allows(c.line, address), c.allowed) << c.line;
}

// Sizes are counted in 16x16 macroblocks, rounded up per side. At level 3.1 and 30 fps both limits
// allow 3600 a frame (108000 / 30). 1920x1080 takes 120x68 = 8160, and scaling by sqrt(3600 /
// 8160), about 0.664, gives 1275.3x717.3, cut down to the even 1274x716. 3840x2160 takes 240x135 =
// 32400, a scale of exactly one third, hence 1280x720. Unusable input, such as a zero frame rate
// or a side of 1 or 16385, yields 2x2.
TEST(H264FrameBudget, Fitted) {
    struct Case {
        int level, width, height, fps;
        std::pair<int, int> expected;
    };
    const Case cases[] = {
        {31, 3840, 2160, 30, {1280, 720}},
        {31, 1920, 1080, 30, {1274, 716}},
        {52, 5120, 2880, 30, {4096, 2304}},
        {52, 1920, 1080, 60, {1920, 1080}},
        {31, 1280, 720, 0, {2, 2}},
        {31, 1, 720, 30, {2, 2}},
        {31, 16385, 720, 30, {2, 2}},
        {31, 2, 2, 30, {2, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H264FrameBudget::level(static_cast<std::uint8_t>(c.level)).fitted(c.width, c.height, c.fps),
                  c.expected)
            << c.level << " " << c.width << "x" << c.height << "@" << c.fps;
    }
    // Every fitted size stays within the budget it was fitted to.
    const auto budget = H264FrameBudget::level(31);
    // At 1440 rows each of these widths is over the budget, the narrowest only just: 641 gives
    // 41x90 = 3690 macroblocks against 3600. They therefore all get scaled, and odd widths check
    // the rounding to even sides.
    for (int w : {641, 1366, 2560, 3441}) {
        const auto [fw, fh] = budget.fitted(w, 1440, 30);
        EXPECT_LE(((fw + 15) / 16) * ((fh + 15) / 16), 3600) << w;
        EXPECT_EQ(fw % 2, 0);
        EXPECT_EQ(fh % 2, 0);
    }
}

// The three numbers are macroblocks per frame, macroblocks per second and the longest side in
// pixels. A level missing from the table, here 9, falls back to the 3.1 budget.
TEST(H264FrameBudget, LevelTable) {
    EXPECT_EQ(H264FrameBudget::level(31), (H264FrameBudget{3600, 108000, 4096}));
    EXPECT_EQ(H264FrameBudget::level(52), (H264FrameBudget{36864, 2073600, 4096}));
    EXPECT_EQ(H264FrameBudget::level(9), H264FrameBudget::level(31));
    EXPECT_EQ(H264FrameBudget::level(11), (H264FrameBudget{396, 3000, 4096}));
}

// The budget comes from the first payload type on the first video line, not from the first rtpmap
// line: with "102 96" it is H.264 although VP8 is described earlier, and with "96 102" there is
// none. For H.264 the last two hex digits of profile-level-id are the level, so 640c34 means 0x34
// = 52; a missing or too short value falls back to 3.1. H.265 luma sample limits are divided by
// 256 to get macroblocks. The H.265 rows also cover bare line feeds and blanks after semicolons.
TEST(H264FrameBudget, ReceivingLimit) {
    const std::string audio = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n";
    struct Case {
        std::string sdp;
        std::optional<H264FrameBudget> expected;
    };
    const Case cases[] = {
        {audio, std::nullopt},
        {audio + "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
                 "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c34\r\n",
         H264FrameBudget::level(52)},
        {audio + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 h264/90000\r\n", H264FrameBudget::level(31)},
        {audio + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 profile-level-id=42e01\r\n",
         H264FrameBudget::level(31)},
        {audio + "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n",
         std::nullopt},
        {audio + "m=video 9 UDP/TLS/RTP/SAVPF 98\na=rtpmap:98 H265/90000\na=fmtp:98 level-id=153; profile-id=1;"
                 "tier-flag=1;tx-mode=SRST\n",
         H264FrameBudget{34816, 534773760 / 256, 4096}},
        {audio + "m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=rtpmap:98 H265/90000\r\na=fmtp:98 level-id=120;profile-id=1;"
                 "tier-flag=0;tx-mode=SRST\r\n",
         H264FrameBudget{8704, 66846720 / 256, 4096}},
        // An H.265 payload type without a usable configuration has no budget, even if another line says H.264.
        {audio + "m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=rtpmap:98 H264/90000\r\na=rtpmap:98 H265/90000\r\n",
         std::nullopt},
        {audio + "m=video 9 UDP/TLS/RTP/SAVPF\r\n", std::nullopt},
        // Only the first video section counts.
        {audio + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 profile-level-id=42e01f\r\n"
                 "m=video 9 UDP/TLS/RTP/SAVPF 103\r\na=rtpmap:103 H264/90000\r\na=fmtp:103 profile-level-id=640034\r\n",
         H264FrameBudget::level(31)},
    };
    for (const auto& c : cases) EXPECT_EQ(H264FrameBudget::receivingLimit(c.sdp), c.expected) << c.sdp;
}

// Only the last two hex digits, the level, are replaced, and only upwards: 1f (31) becomes 34
// (52), while 3c (60) stays. Values with five digits or a non-hex character are returned
// untouched, so a malformed entry is not turned into a different valid one.
TEST(H264LevelPolicy, RaisingLevel) {
    struct Case {
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"42e01f", "42e034"}, {"640c1f", "640c34"}, {"64003c", "64003c"}, {"42e01", "42e01"},
        {"42g01f", "42g01f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H264LevelPolicy::raisingLevel({{"profile-level-id", c.value}}).at("profile-level-id"), c.expected)
            << c.value;
    }
    // A leading "+" is read as a sign: "+4201f" is 0x4201f, written back with six digits.
    EXPECT_EQ(H264LevelPolicy::raisingLevel({{"profile-level-id", "+4201f"}}).at("profile-level-id"), "042034");
    // Parameters without a profile-level-id come back unchanged; no level is invented for them.
    const std::map<std::string, std::string> none{{"packetization-mode", "1"}};
    EXPECT_EQ(H264LevelPolicy::raisingLevel(none), none);
}

// The move is stable: both H.264 entries keep their order between themselves, and VP8 and VP9 keep
// theirs behind them. Profile bytes such as 4d00 survive; only the level changes.
TEST(H264LevelPolicy, H264EntriesMoveAheadWithRaisedLevels) {
    const std::vector<webrtc::SdpVideoFormat> list{
        {"VP8", {}}, {"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}}, {"VP9", {}},
        {"H264", {{"profile-level-id", "4d001f"}}}};
    const auto raised = H264LevelPolicy::codecs(list);
    ASSERT_EQ(raised.size(), 4u);
    EXPECT_EQ(raised[0].name, "H264");
    EXPECT_EQ(raised[0].parameters.at("profile-level-id"), "42e034");
    EXPECT_EQ(raised[1].parameters.at("profile-level-id"), "4d0034");
    EXPECT_EQ(raised[2].name, "VP8");
    EXPECT_EQ(raised[3].name, "VP9");
}

TEST(QuillboxVideoEncoderFactory, CodecListOrder) {
    struct Case {
        bool hevc, hevc444, level52, preferLTR;
        // Only this prefix of the list is compared, so what follows it is left open and may differ
        // with the WebRTC library in use.
        std::vector<std::string> head;  // first entries as name[/profile-id or profile-level-id]
    };
    // Reads the parameter with at(), so an H265 or H264 entry lacking it throws and fails the test
    // instead of being described wrongly.
    auto describe = [](const webrtc::SdpVideoFormat& f) {
        if (f.name == "H265") return f.name + "/" + f.parameters.at("profile-id");
        if (f.name == "H264") return f.name + "/" + f.parameters.at("profile-level-id");
        return f.name;
    };
    // Level 5.2 support changes the order as well as the levels: with it the H.264 entries move
    // ahead of VP8 and end in 34, without it VP8 leads and they keep 1f. When both H.265 kinds are
    // allowed, the 4:4:4 entry (profile-id 4) is the one that stays.
    const Case cases[] = {
        // One H265 entry at most: the media engine collapses two that differ only in profile-id.
        {true, true, false, false, {"H265/4", "VP8"}},
        {false, true, false, false, {"H265/4", "VP8"}},
        {false, false, false, false, {"VP8"}},
        // Our constrained-High entry leads the H.264 entries of WebRTC's list, which has none.
        {false, false, true, false, {"H264/640c34", "H264/420034"}},
        {false, false, false, false, {"VP8", "H264/640c1f", "H264/42001f"}},
        // With long-term references preferred it stays ahead of the other H.264 entries.
        {true, false, true, true, {"H265/1", "H264/640c34", "H264/420034"}},
    };
    for (const auto& c : cases) {
        QuillboxVideoEncoderFactory::Fields fields;
        fields.hevc = c.hevc;
        fields.hevc444 = c.hevc444;
        fields.preferLTR = c.preferLTR;
        // Replaces the level probe with a fixed answer, so the order does not depend on the
        // machine's encoder. The flag is copied into the closure, which leaves it independent of
        // the loop's case.
        fields.supportsLevel52 = [level52 = c.level52] { return level52; };
        const auto formats = QuillboxVideoEncoderFactory(fields).GetSupportedFormats();
        // Must stop the test on failure, since the next loop indexes formats up to the length of
        // head.
        ASSERT_GE(formats.size(), c.head.size());
        for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(describe(formats[i]), c.head[i]) << (&c - cases);
        for (const auto& f : formats) {
            if (f.name == "H265") {
                EXPECT_EQ(f.parameters.at("tier-flag"), "1");
                EXPECT_EQ(f.parameters.at("level-id"), "153");
                EXPECT_EQ(f.parameters.at("tx-mode"), "SRST");
            }
        }
    }
}

// With only the 4:4:4 kind switched on, a request for Main gets a null encoder, and so does
// profile-id 2. Other codecs are unaffected by the switch.
TEST(QuillboxVideoEncoderFactory, HEVCEncoderOnlyForAnAllowedKind) {
    QuillboxVideoEncoderFactory::Fields fields;
    fields.hevc444 = true;
    QuillboxVideoEncoderFactory factory(fields);
    EXPECT_EQ(factory.CreateVideoEncoder(hevcMainCodecInfo()), nullptr);
    EXPECT_EQ(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H265", {{"profile-id", "2"}})), nullptr);
    EXPECT_NE(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")), nullptr);
}

// Told the machine's eight cores, the library's VP8 encoder would start worker threads for a
// 1280x720 picture; the factory's codes on the calling thread alone.
TEST(QuillboxVideoEncoderFactory, VP8CodesOnOneThread) {
    // Linux lists one directory entry per thread of the process here. A fresh iterator is made on
    // each call because counting uses it up.
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    auto encoder = QuillboxVideoEncoderFactory({}).CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
    ASSERT_NE(encoder, nullptr);
    webrtc::VideoCodec codec;
    // Has to be set before VP8() is called below, as that accessor belongs to the VP8 codec type.
    codec.codecType = webrtc::kVideoCodecVP8;
    codec.width = 1280;
    codec.height = 720;
    codec.startBitrate = 1000;
    codec.maxBitrate = 1000;
    codec.maxFramerate = 15;
    *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
    // Taken after the encoder exists and right before InitEncode, so a difference can be put down
    // to initialisation. The second count comes before Release, which could end worker threads and
    // hide them.
    const auto before = threads();
    ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                              webrtc::VideoEncoder::Capabilities(false), 8, 1200)),
              WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(threads(), before);
    encoder->Release();
}

// The decoding side follows the same rule as the encoding side: only the H.265 kind switched on
// gets a decoder, so Main works and 4:4:4 returns null. The H.264 decoder is requested with the
// very entry the factory listed, which shows that the raised level is accepted back.
TEST(QuillboxVideoDecoderFactory, CodecListAndDecoders) {
    QuillboxVideoDecoderFactory::Fields fields;
    fields.hevc = true;
    fields.supportsLevel52 = [] { return true; };
    QuillboxVideoDecoderFactory factory(fields);
    const auto formats = factory.GetSupportedFormats();
    ASSERT_GE(formats.size(), 2u);
    EXPECT_EQ(formats[0].name, "H265");
    EXPECT_EQ(formats[0].parameters.at("profile-id"), "1");
    EXPECT_EQ(formats[1].name, "H264");
    // The constrained-High entry the host's own encoder writes, raised to level 5.2.
    EXPECT_EQ(formats[1].parameters.at("profile-level-id"), "640c34");
    EXPECT_NE(factory.CreateVideoDecoder(hevcMainCodecInfo()), nullptr);
    EXPECT_EQ(factory.CreateVideoDecoder(hevc444CodecInfo()), nullptr);
    EXPECT_NE(factory.CreateVideoDecoder(formats[1]), nullptr);
}

// The stream tuning reaches the owned encoder: a stored maximum quantizer, in-flight limit and
// session options are what a session's encoder runs with (the tuned set when nothing is stored).
TEST(TunedEncoderDependencies, StoredTuningReachesTheOwnedEncoder) {
    struct Case {
        const char* name;
        std::int64_t maximumQP;
        std::optional<std::int64_t> inFlight;
        bool speed;
    };
    // The rows vary all three settings: the quantizer ceiling lies above and below the tuned 26,
    // and the in-flight limit is 1, absent or 4. An absent limit must arrive as absent and not as
    // zero.
    for (const Case& c : {Case{"tuned", 26, 1, false}, Case{"stored", 40, std::nullopt, true},
                          Case{"bounded", 12, 4, false}}) {
        SCOPED_TRACE(c.name);
        // Starts from the tuned set and overwrites just the three settings under test, so
        // everything else, including the absence of periodic key frames, comes from the tuned
        // values.
        StreamTuning tuning = StreamTuning::tuned();
        tuning.encoderMaximumQP = c.maximumQP;
        tuning.encoderMaxInFlight = c.inFlight;
        tuning.encoderPrioritizeSpeed = c.speed;
        const auto deps = tunedEncoderDependencies(tuning);
        EXPECT_EQ(deps.maximumQPCeiling(), c.maximumQP);
        EXPECT_EQ(deps.inFlightLimit(), c.inFlight ? std::optional<int>(static_cast<int>(*c.inFlight)) : std::nullopt);
        EXPECT_EQ(deps.options().prioritizeSpeed, c.speed);
        EXPECT_FALSE(deps.options().periodicKeyFrames);

        // A real x264 session started with them takes the stored ceiling.
        OwnedEncoder encoder(std::make_shared<OwnedEncoderConfiguration>(OwnedEncoderConfiguration::Profile::constrainedHigh, 52),
                             std::weak_ptr<StreamCounters>{}, std::weak_ptr<HostFrameTimingLog>{}, nullptr, nullptr, deps);
        auto settings = std::make_shared<RtcVideoEncoderSettings>();
        settings->width = 320;
        settings->height = 240;
        settings->startBitrate = 1000;
        settings->maxBitrate = 1000;
        settings->maxFramerate = 30;
        // Must succeed before the ceiling is read, so that the value checked is that of a started
        // session and not merely the one passed in.
        ASSERT_EQ(encoder.startEncode(settings, 1), 0);
        EXPECT_EQ(encoder.maximumQP(), c.maximumQP);
        encoder.releaseEncoder();
    }
}

}  // namespace
