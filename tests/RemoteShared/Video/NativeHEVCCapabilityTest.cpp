// The HEVC fallback policy in virtual uptime, with the probes answered from the defaults store.
#include <gtest/gtest.h>

#include <atomic>

#include "RemoteShared/Video/NativeHEVC444Capability.hpp"
#include "RemoteShared/Video/NativeHEVCCapability.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// This ends the stored probe keys and is also what the environment reports. If the two differed,
// the stored answers would not be found and the codecs below would answer no.
constexpr const char* kModel = "12.Test Model";

// Decodes nothing, so only a stored answer can make a probe true.
class NoDecoders final : public DecompressionSessionFactory {
public:
    DecompressionSessionCreation create(const VideoFormatDescription&, std::optional<PixelFormat>) override {
        return {DecompressionStatus::malfunction, nullptr};
    }
    bool decodeSupported(VideoCodecType) const override { return false; }
};

// Encodes nothing either.
class NoEncoders final : public CompressionSessionFactory {
public:
    CompressionSessionCreation create(const EncoderSpecification&, int, int, VideoCodecType,
                                      const SourceImageBufferAttributes&) override {
        return {CompressionStatus::couldNotFindVideoEncoder, nullptr};
    }
};

// Owns everything the capability under test reads. Each test declares it before the capability, so
// it is destroyed after it.
struct PolicyFixture {
    MemoryDefaults defaults;
    NoDecoders decoders;
    NoEncoders encoders;
    std::atomic<double> uptime{5000};
    bool hevcSwitch = true;
    bool compatibility = false;

    // Hands out pointers to members and lambdas that capture this, so a later change to uptime or
    // a switch reaches a capability already built. The fixture must therefore neither move nor die
    // before that capability.
    CodecProbeEnvironment environment() {
        CodecProbeEnvironment e;
        e.defaults = &defaults;
        e.systemAndModel = [] { return std::string(kModel); };
        e.uptime = [this] { return uptime.load(); };
        e.hevcEnabled = [this] { return hevcSwitch; };
        e.compatibilityEncoderChosen = [this] { return compatibility; };
        e.decoders = &decoders;
        e.encoders = &encoders;
        return e;
    }
    // Stores a successful probe for one role, "decode" or "encode"; a role left out stays
    // unsupported.
    void storeProbe(const std::string& role) {
        defaults.set("Morlane.HEVC.Main51.HighTier.probe.v1.RTC153." + role + "." + kModel, true);
    }
};

TEST(HEVCFallbackPolicy, TableInVirtualUptime) {
    PolicyFixture f;
    f.storeProbe("decode");
    f.storeProbe("encode");
    NativeHEVCCapability capability(f.environment());
    // Both answers must be in before the table starts, since permits() is checked for both roles
    // at each step.
    ASSERT_TRUE(capability.waitForDecode());
    ASSERT_TRUE(capability.waitForEncode());

    // The expected policy is the failure count and the uptime of the failure that last raised it,
    // empty after a reset.
    struct Step {
        const char* what;
        double advance;
        std::function<void()> act;
        bool permitted;
        HEVCFallbackPolicy policy;
    };
    auto run = capability.beginRun();  // started at 5000
    // These outlive their steps because one step begins the run and the next one ends it.
    std::shared_ptr<HEVCRun> second;
    std::shared_ptr<HEVCRun> third;
    // The steps share one capability and build on each other, so their order is fixed. The clock
    // reads 5010 at the first failure, 5609 and 5610 around the end of the 600 s wait, 5769 after
    // the 59 s run and 5829 after the 60 s run. The repeated failure at 5011 moves neither count
    // nor time, as a run counts once. The failed run lasts 710 s in all but clears nothing,
    // because only a clean run can.
    const std::vector<Step> steps = {
        {"fresh", 0, [] {}, true, {0, std::nullopt}},
        {"first failure", 10, [&] { capability.failed(*run); }, false, {1, 5010.0}},
        {"same run fails again", 1, [&] { capability.failed(*run); }, false, {1, 5010.0}},
        {"599 s later", 598, [] {}, false, {1, 5010.0}},
        {"600 s later", 1, [] {}, true, {1, 5010.0}},
        {"failed run ends after long", 100, [&] { capability.ended(*run); }, true, {1, 5010.0}},
        {"clean run of 59 s", 0, [&] { second = capability.beginRun(); }, true, {1, 5010.0}},
        {"", 59, [&] { capability.ended(*second); }, true, {1, 5010.0}},
        {"failure after ending counts nothing", 0, [&] { capability.failed(*second); }, true, {1, 5010.0}},
        {"clean run of 60 s resets", 0, [&] { third = capability.beginRun(); }, true, {1, 5010.0}},
        {"", 60, [&] { capability.ended(*third); }, true, {0, std::nullopt}},
        {"two failures", 0, [&] {
             // Both runs begin before either fails. Being separate runs they count as two, even at
             // the same uptime.
             auto a = capability.beginRun();
             auto b = capability.beginRun();
             capability.failed(*a);
             capability.failed(*b);
         }, false, {2, 5829.0}},
        // No session gets a run while HEVC is withheld, so nothing can reset the count.
        {"withheld for the rest of the process", 100000, [] {}, false, {2, 5829.0}},
    };
    for (const auto& step : steps) {
        // The clock moves before the action, so a failure is stamped with the new time: 5000 + 10
        // = 5010.
        f.uptime = f.uptime + step.advance;
        step.act();
        EXPECT_EQ(capability.policy(), step.policy) << step.what;
        EXPECT_EQ(capability.permits(true), step.permitted) << step.what;
        EXPECT_EQ(capability.permits(false), step.permitted) << step.what;
    }
}

TEST(HEVCFallbackPolicy, SwitchesAndRolesComeFirst) {
    PolicyFixture f;
    f.storeProbe("decode");  // decodes, cannot encode
    NativeHEVCCapability capability(f.environment());
    capability.waitForDecode();
    capability.waitForEncode();
    // The argument picks the role: true asks about encoding, false about decoding.
    EXPECT_TRUE(capability.permits(false));
    EXPECT_FALSE(capability.permits(true));
    f.hevcSwitch = false;
    EXPECT_FALSE(capability.permits(false));
    // Switched back on so that the next refusal can come only from the compatibility encoder,
    // which rules out decoding as well.
    f.hevcSwitch = true;
    f.compatibility = true;
    EXPECT_FALSE(capability.permits(false));
}

TEST(HEVC444Capability, SettingStopAndStoredProbes) {
    PolicyFixture f;
    // Both answers are stored from the start, so the refusals before the setting is turned on are
    // due to the setting alone.
    f.defaults.set("Morlane.HEVC.Main444.8bit.probe.v1.RTC153.decode." + std::string(kModel), true);
    f.defaults.set("Morlane.HEVC.Main444.8bit.probe.v1.RTC153.encode." + std::string(kModel), true);
    NativeHEVC444Capability capability(f.environment());
    capability.warmUp();  // the setting is off: nothing starts
    // An empty answer means not probed yet, which is different from a probe that said no.
    EXPECT_EQ(capability.supportsDecode(), std::nullopt);
    EXPECT_FALSE(capability.permits(false));
    f.defaults.set(NativeHEVC444Capability::settingKey, true);
    // Waiting starts the probe itself; warmUp() did nothing earlier and is not called again.
    EXPECT_TRUE(capability.waitForDecode());
    EXPECT_TRUE(capability.waitForEncode());
    EXPECT_TRUE(capability.permits(true));
    // Unlike the policy above, a single failure with no run attached withholds both roles.
    capability.failed();
    EXPECT_FALSE(capability.permits(true));
    EXPECT_FALSE(capability.permits(false));
}

}  // namespace
}  // namespace morlane
