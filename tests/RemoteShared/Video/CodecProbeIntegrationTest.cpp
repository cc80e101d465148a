// The codec probes' embedded test frames, checked by ffprobe, and the probes run for real
// against libavcodec and the owned encoder's x265 session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "DecoderStreamSupport.hpp"
#include "RemoteShared/Video/CodecProbeFixtures.hpp"
#include "RemoteShared/Video/HEVC444Policy.hpp"
#include "RemoteShared/Video/NativeCodecCapability.hpp"
#include "RemoteShared/Video/NativeHEVC444Capability.hpp"
#include "RemoteShared/Video/NativeHEVCCapability.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace testing;

struct FixtureCase {
    const char* name;
    std::string_view base64;
    std::size_t size;
    const char* format;
    const char* stream;       // ffprobe's compact stream line
    const char* nalTypes;     // the NAL unit types trace_headers reports, in order
    const char* field;        // one more header field and its value
    const char* value;
};

// Whether some line of a trace_headers dump shows the field with the value.
bool traced(const std::string& trace, const std::string& field, const std::string& value) {
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(start, end - start);
        const std::string suffix = "= " + value;
        if (line.find(" " + field + " ") != std::string::npos && line.size() >= suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

class ProbeFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ProbeFixture, FfprobeConfirmsTheTestFrame) {
    const auto& c = GetParam();
    const auto bytes = CodecProbeFixtures::inflate(c.base64, c.size);
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(CodecProbeFixtures::inflate(c.base64, c.size - 1));
    const std::string path = temporaryPath(std::string(c.name) + ".es");
    saveBytes(path, *bytes);
    const auto stream = commandOutput(
        std::string("ffprobe -v error -f ") + c.format +
        " -show_entries stream=codec_name,profile,level,width,height,pix_fmt -of compact=nk=0 " + path);
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, std::string(c.stream) + "\n");
    const auto trace = commandOutput(std::string("ffmpeg -v trace -f ") + c.format + " -i " + path +
                                  " -c copy -bsf:v trace_headers -f null - 2>&1 | grep trace_headers");
    ASSERT_TRUE(trace);
    // The dump shows the parameter sets once more as extradata; the packet follows "Packet:".
    const std::string packet = trace->substr(trace->find("Packet:"));
    std::string types;
    std::size_t at = 0;
    while ((at = packet.find("nal_unit_type: ", at)) != std::string::npos) {
        at += 15;
        types += packet.substr(at, packet.find_first_of(",\n", at) - at) + " ";
    }
    EXPECT_EQ(types, c.nalTypes);
    EXPECT_TRUE(traced(packet, c.field, c.value)) << c.field;
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ProbeFixture,
    ::testing::Values(
        FixtureCase{"h264", CodecProbeFixtures::h264Level52, CodecProbeFixtures::h264Level52Size, "h264",
                    "stream|codec_name=h264|profile=High|width=3840|height=2160|pix_fmt=yuv420p|level=52",
                    "7(SPS) 8(PPS) 5(IDR) ", "level_idc", "52"},
        FixtureCase{"hevc", CodecProbeFixtures::hevcMain, CodecProbeFixtures::hevcMainSize, "hevc",
                    "stream|codec_name=hevc|profile=Main|width=3840|height=2160|pix_fmt=yuv420p|level=153",
                    "32(VPS) 33(SPS) 34(PPS) 20(IDR_N_LP) ",
                    "general_tier_flag", "1"},
        FixtureCase{"hevc444", CodecProbeFixtures::hevc444, CodecProbeFixtures::hevc444Size, "hevc",
                    "stream|codec_name=hevc|profile=Rext|width=64|height=64|pix_fmt=yuv444p|level=30",
                    "32(VPS) 33(SPS) 34(PPS) 20(IDR_N_LP) ",
                    "chroma_format_idc", "3"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A decoder factory that refuses every session, or holds the first creation until released.
class HeldDecoders final : public DecompressionSessionFactory {
public:
    explicit HeldDecoders(bool hold, bool supported = true) : hold_(hold), supported_(supported) {}
    DecompressionSessionCreation create(const VideoFormatDescription&, std::optional<PixelFormat>) override {
        std::unique_lock guard(lock_);
        released_.wait(guard, [&] { return !hold_; });
        return {DecompressionStatus::malfunction, nullptr};
    }
    bool decodeSupported(VideoCodecType) const override { return supported_; }
    void release() {
        std::lock_guard guard(lock_);
        hold_ = false;
        released_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable released_;
    bool hold_;
    bool supported_;
};

CodecProbeEnvironment environment(Defaults& defaults, const std::string& model = "12.Test Model") {
    CodecProbeEnvironment e;
    e.defaults = &defaults;
    e.systemAndModel = [model] { return model; };
    return e;
}

TEST(Level52Probe, OutcomesAndTheirTexts) {
    // Decoded by libavcodec and remembered; a second process on the same system reads the cache.
    static MemoryDefaults defaults;
    {
        NativeCodecCapability capability(environment(defaults));
        EXPECT_TRUE(capability.waitForLevel52());
        const auto outcome = capability.state();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, NativeCodecCapability::Outcome::Kind::probed);
        EXPECT_EQ(outcome->description(),
                  "hardware level 5.2 (probed in " + std::to_string(outcome->milliseconds) + " ms)");
        EXPECT_EQ(defaults.boolValue("QuillboxLevel52Probe.12.Test Model"), true);
    }
    {
        HeldDecoders refusing(false);
        auto e = environment(defaults);
        e.decoders = &refusing;
        NativeCodecCapability capability(e);
        EXPECT_TRUE(capability.waitForLevel52());
        EXPECT_EQ(capability.state()->description(), "hardware level 5.2 (cached)");
    }
    {
        // With the cache switch off the stored key is neither read nor written.
        HeldDecoders refusing(false);
        auto e = environment(defaults);
        e.decoders = &refusing;
        e.cacheLevel52Probe = [] { return false; };
        NativeCodecCapability capability(e);
        EXPECT_FALSE(capability.waitForLevel52());
        EXPECT_EQ(capability.state()->description(), "probe failed: level 3.1 this launch");
    }
    {
        HeldDecoders none(false, false);
        auto e = environment(defaults);
        e.decoders = &none;
        NativeCodecCapability capability(e);
        EXPECT_FALSE(capability.waitForLevel52());
        EXPECT_EQ(capability.state()->description(), "no hardware H.264 decode: level 3.1");
    }
}

TEST(Level52Probe, CallersGetNotYetAndASlowProbeTimesOut) {
    static MemoryDefaults defaults;
    static HeldDecoders held(true);
    auto e = environment(defaults, "12.Slow Model");
    e.decoders = &held;
    e.probeTimeout = std::chrono::milliseconds(50);
    NativeCodecCapability capability(e);
    EXPECT_EQ(capability.supportsLevel52(), std::nullopt);  // asking starts the probe, never waits
    EXPECT_EQ(capability.state(), std::nullopt);
    EXPECT_FALSE(capability.waitForLevel52());
    EXPECT_EQ(capability.state()->description(), "probe timed out: level 3.1 this launch");
    held.release();
}

// A bounded wait gives up without an answer while the probe runs and takes the answer once
// it exists.
TEST(Level52Probe, ABoundedWaitEndsWithOrWithoutTheAnswer) {
    static MemoryDefaults defaults;
    static HeldDecoders held(true);
    auto e = environment(defaults, "12.Held Model");
    e.decoders = &held;
    e.probeTimeout = std::chrono::seconds(60);
    NativeCodecCapability capability(e);
    EXPECT_EQ(capability.waitForLevel52(std::chrono::milliseconds(20)), std::nullopt);
    held.release();
    EXPECT_EQ(capability.waitForLevel52(std::chrono::seconds(60)), false);
    EXPECT_EQ(capability.state()->description(), "probe failed: level 3.1 this launch");
}

TEST(HEVCProbes, MainAndFullColourProbesRunAndAreRemembered) {
    static MemoryDefaults defaults;
    defaults.set(NativeHEVC444Capability::settingKey, true);
    auto e = environment(defaults);
    e.probeTimeout = std::chrono::seconds(20);  // a 3840x2160 x265 session on a busy machine
    e.frameTimeout = std::chrono::seconds(20);
    NativeHEVCCapability main(e);
    EXPECT_FALSE(main.permits(true));  // not yet: the probes have only been started
    EXPECT_TRUE(main.waitForDecode());
    EXPECT_TRUE(main.waitForEncode());
    EXPECT_TRUE(main.permits(true));
    EXPECT_EQ(defaults.boolValue("Morlane.HEVC.Main51.HighTier.probe.v1.RTC153.decode.12.Test Model"), true);
    EXPECT_EQ(defaults.boolValue("Morlane.HEVC.Main51.HighTier.probe.v1.RTC153.encode.12.Test Model"), true);

    NativeHEVC444Capability full(e);
    EXPECT_TRUE(full.waitForDecode());
    EXPECT_TRUE(full.waitForEncode());
    EXPECT_TRUE(full.permits(true));
    EXPECT_EQ(defaults.boolValue(*HEVC444Policy::cacheKey("decode", "12.Test Model")), true);
    EXPECT_EQ(defaults.boolValue(*HEVC444Policy::cacheKey("encode", "12.Test Model")), true);
    full.failed();
    EXPECT_FALSE(full.permits(false));
}

TEST(HEVCProbes, StoredAnswersAndUnknownModels) {
    static MemoryDefaults defaults;
    defaults.set(NativeHEVC444Capability::settingKey, true);
    static HeldDecoders none(false, false);
    // A stored true answers without running the test (this factory decodes nothing).
    defaults.set("Morlane.HEVC.Main51.HighTier.probe.v1.RTC153.decode.12.Test Model", true);
    auto e = environment(defaults);
    e.decoders = &none;
    NativeHEVCCapability main(e);
    EXPECT_TRUE(main.waitForDecode());
    EXPECT_TRUE(main.permits(false));

    // An unknown model: the 4:4:4 probes answer false without running; HEVC Main still probes and
    // caches under a key ending in "unknown".
    auto u = environment(defaults, "12.unknown");
    u.decoders = &none;
    NativeHEVC444Capability full(u);
    EXPECT_FALSE(full.waitForDecode());
    EXPECT_FALSE(full.permits(false));
    NativeHEVCCapability unknownMain(environment(defaults, "12.unknown"));
    EXPECT_TRUE(unknownMain.waitForDecode());
    EXPECT_EQ(defaults.boolValue("Morlane.HEVC.Main51.HighTier.probe.v1.RTC153.decode.12.unknown"), true);
}

}  // namespace
}  // namespace morlane
