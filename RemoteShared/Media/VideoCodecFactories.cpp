/*
 * The two factories decide which codecs a peer offers and which encoder or decoder object serves
 * each one. GetSupportedFormats() starts from WebRTC's builtin list and adds a constrained High
 * H.264 entry, raised levels and one HEVC entry as the fields allow. The create methods then match
 * a format by name: H.265 goes to the owned classes, H.264 to the choices made here, and other
 * names to the builtin factory, with VP8 encoding held to one thread. Listing and creation read
 * the same HEVC fields, so a profile that is switched off is neither listed nor created.
 */
#include "RemoteShared/Media/VideoCodecFactories.hpp"

#include <algorithm>
#include <cstdio>

#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <media/base/codec.h>
#include <modules/video_coding/codecs/h264/include/h264.h>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Video/DesktopH264Encoder.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"
#include "RemoteShared/Video/OwnedHEVCDecoder.hpp"
#include "RemoteShared/Video/ResilientEncoder.hpp"
#include "RemoteShared/Video/TimedH264Decoder.hpp"
#include "RemoteShared/Video/VideoEncoderCompatibility.hpp"
#include "RemoteShared/Video/VideoFeedbackDecoder.hpp"
#include "RemoteShared/Video/WebRtcVideoDecoderAdapter.hpp"
#include "RemoteShared/Video/WebRtcVideoEncoderAdapter.hpp"
#include "RemoteShared/Media/H264FrameBudget.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"

namespace morlane {

namespace {

constexpr const char* kH264 = "H264";
constexpr const char* kH265 = "H265";
constexpr const char* kVP8 = "VP8";

std::map<std::string, std::string> parametersOf(const webrtc::SdpVideoFormat& format) {
    return {format.parameters.begin(), format.parameters.end()};
}

webrtc::SdpVideoFormat::Parameters toParameters(const std::map<std::string, std::string>& map) {
    return {map.begin(), map.end()};
}

// The two HEVC entries share everything but profile-id: "4" for 4:4:4, "1" for Main. The create
// methods read the profile back to choose the matching switch and failure callback.
webrtc::SdpVideoFormat hevcEntry(const char* profile) {
    return webrtc::SdpVideoFormat(
        kH265, {{"profile-id", profile}, {"tier-flag", "1"}, {"level-id", "153"}, {"tx-mode", "SRST"}});
}

// The HEVC entries ahead of the default list. The media engine keys payload types by codec
// name for H265, so two entries that differ only in profile-id collide and the description
// that lists both is refused: only one is listed, 4:4:4 when it is allowed, else Main.
std::vector<webrtc::SdpVideoFormat> hevcEntries(bool hevc, bool hevc444) {
    if (hevc444) return {hevc444CodecInfo()};
    if (hevc) return {hevcMainCodecInfo()};
    return {};
}

// WebRTC's default H.264 list on Linux holds only the Baseline and Main profiles its library
// encoder writes. Our own encoder writes constrained High, the profile that allows long-term
// references, and the decoder reads it: a constrained-High entry (packetization mode 1) is
// listed ahead of the other H.264 entries when the list has no High entry of its own.
std::vector<webrtc::SdpVideoFormat> withConstrainedHigh(std::vector<webrtc::SdpVideoFormat> list) {
    const auto h264 = [](const webrtc::SdpVideoFormat& f) { return f.name == kH264; };
    const auto first = std::find_if(list.begin(), list.end(), h264);
    // A builtin list without H.264 is returned as it is, so this never offers H.264 on its own.
    if (first == list.end()) return list;
    for (const auto& f : list) {
        const auto id = f.parameters.find("profile-level-id");
        // A High entry is known by its first two hex digits: "640c1f" matches, "42e01f" does not.
        if (h264(f) && id != f.parameters.end() && id->second.rfind("64", 0) == 0) return list;
    }
    list.insert(first, webrtc::SdpVideoFormat(kH264, {{"level-asymmetry-allowed", "1"},
                                                     {"packetization-mode", "1"},
                                                     {"profile-level-id", "640c1f"}}));
    return list;
}

// The library's VP8 encoder on one thread. Told the machine's core count, it codes a picture of
// more than 640x480 on two or three threads that wait for each other's rows by spinning. A
// guest's 1280x720 stream spent two thirds of its processor time in those loops, and where other
// work shares the cores a spinning thread holds a core the thread it waits for needs: on two
// cores with one busy process beside it the guest sent 6 frames a second, on one thread 11 (its
// 1/15 s gate's rate), at a quarter of the processor time a frame. One thread also codes a
// 1920x1080 frame in about 12 ms here, well inside a 30-frame second.
class SingleThreadedEncoder final : public webrtc::VideoEncoder {
public:
    explicit SingleThreadedEncoder(std::unique_ptr<webrtc::VideoEncoder> inner) : inner_(std::move(inner)) {}

    // Every call is passed on, including the ones with an empty default in WebRTC's base class;
    // leaving one of those out would compile and silently keep loss, round-trip or FEC news from
    // the inner encoder.
    void SetFecControllerOverride(webrtc::FecControllerOverride* fecControllerOverride) override {
        inner_->SetFecControllerOverride(fecControllerOverride);
    }
    int InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings) override {
        // The settings arrive const, so a copy carries the changed core count.
        webrtc::VideoEncoder::Settings one = settings;
        one.number_of_cores = 1;
        return inner_->InitEncode(codec, one);
    }
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
        return inner_->RegisterEncodeCompleteCallback(callback);
    }
    int32_t Release() override { return inner_->Release(); }
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override {
        return inner_->Encode(frame, frameTypes);
    }
    void SetRates(const RateControlParameters& parameters) override { inner_->SetRates(parameters); }
    void OnPacketLossRateUpdate(float packetLossRate) override { inner_->OnPacketLossRateUpdate(packetLossRate); }
    void OnRttUpdate(int64_t rttMs) override { inner_->OnRttUpdate(rttMs); }
    void OnLossNotification(const LossNotification& lossNotification) override {
        inner_->OnLossNotification(lossNotification);
    }
    EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

private:
    const std::unique_ptr<webrtc::VideoEncoder> inner_;
};

double hostClockMs() { return std::chrono::duration<double, std::milli>(Clock::system().uptime()).count(); }

// Picks the entries that preferLTR moves to the front: H.264 at level 5.2 with a High or
// constrained High profile. Parameters that cannot be read count as no.
bool isLtrEntry(const webrtc::SdpVideoFormat& format) {
    if (format.name != kH264) return false;
    const auto configuration = OwnedEncoderConfiguration::fromParameters(parametersOf(format));
    if (!configuration || configuration->level() != 52) return false;
    return configuration->profile() == OwnedEncoderConfiguration::Profile::constrainedHigh ||
           configuration->profile() == OwnedEncoderConfiguration::Profile::high;
}

}  // namespace

// The last byte of profile-level-id is the level times ten, so only that byte is raised to at
// least 52: "42e01f" has 0x1f (31) and becomes "42e034". A higher level stays, and a missing,
// wrongly sized or unreadable value leaves the parameters unchanged.
std::map<std::string, std::string> H264LevelPolicy::raisingLevel(const std::map<std::string, std::string>& parameters) {
    const auto found = parameters.find("profile-level-id");
    if (found == parameters.end() || found->second.size() != 6) return parameters;
    // Six characters are certain here, so front() is defined; a leading plus sign is skipped, and
    // the result is padded back to six digits.
    std::string_view text = found->second;
    const auto parsed = parseHexDigits(text.front() == '+' ? text.substr(1) : text);
    if (!parsed) return parameters;
    const std::uint32_t value = *parsed;
    const std::uint32_t level = std::max<std::uint32_t>(value & 0xff, 52);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%06x", (value & 0xffff00u) | level);
    auto raised = parameters;
    raised["profile-level-id"] = buffer;
    return raised;
}

// Raises each H.264 entry and puts them all ahead of the other codecs; the order inside each group
// is kept.
std::vector<webrtc::SdpVideoFormat> H264LevelPolicy::codecs(const std::vector<webrtc::SdpVideoFormat>& list) {
    std::vector<webrtc::SdpVideoFormat> h264, others;
    for (const auto& format : list) {
        if (format.name == kH264) {
            h264.emplace_back(format.name, toParameters(raisingLevel(parametersOf(format))));
        } else {
            others.push_back(format);
        }
    }
    h264.insert(h264.end(), others.begin(), others.end());
    return h264;
}

webrtc::SdpVideoFormat hevc444CodecInfo() { return hevcEntry("4"); }
webrtc::SdpVideoFormat hevcMainCodecInfo() { return hevcEntry("1"); }

QuillboxVideoEncoderFactory::QuillboxVideoEncoderFactory(Fields fields)
    : fallback_(webrtc::CreateBuiltinVideoEncoderFactory()), fields_(std::move(fields)) {}

// The order of the steps matters. The High entry is added first so that its level is raised too
// ("640c1f" to "640c34"), the LTR sort comes after the raise because it looks for level 5.2, and
// the HEVC entry is joined last so that it ends up in front of everything else.
std::vector<webrtc::SdpVideoFormat> QuillboxVideoEncoderFactory::GetSupportedFormats() const {
    auto list = withConstrainedHigh(fallback_->GetSupportedFormats());
    if (fields_.supportsLevel52 && fields_.supportsLevel52()) list = H264LevelPolicy::codecs(list);
    if (fields_.preferLTR) {
        std::vector<webrtc::SdpVideoFormat> first, rest;
        // Both groups keep their inner order, so the sort changes only which group comes first.
        for (const auto& format : list) (isLtrEntry(format) ? first : rest).push_back(format);
        first.insert(first.end(), rest.begin(), rest.end());
        list = std::move(first);
    }
    auto result = hevcEntries(fields_.hevc, fields_.hevc444);
    result.insert(result.end(), list.begin(), list.end());
    return result;
}

// Turns the tuning record into the callbacks the owned encoders ask for. Each callback holds a
// copied value and none refers to the record, because the callers here pass the temporary from
// StreamTuning::current(), which is gone once the call ends.
OwnedEncoderDependencies tunedEncoderDependencies(const StreamTuning& tuning) {
    OwnedEncoderDependencies deps;
    std::optional<int> inFlight;
    if (tuning.encoderMaxInFlight) inFlight = static_cast<int>(*tuning.encoderMaxInFlight);
    deps.inFlightLimit = [inFlight] { return inFlight; };
    const int maximumQP = static_cast<int>(tuning.encoderMaximumQP);
    deps.maximumQPCeiling = [maximumQP] { return maximumQP; };
    OwnedEncoderOptions options;
    options.prioritizeSpeed = tuning.encoderPrioritizeSpeed;
    options.hevcLowLatency = tuning.hevcLowLatency;
    options.periodicKeyFrames = tuning.encoderPeriodicKeyFrames;
    deps.options = [options] { return options; };
    return deps;
}

// Picks the encoder by codec name. For H.264 there are three steps down: the owned encoder, unless
// the stored compatibility setting is on or the configuration cannot be read; then
// DesktopH264Encoder when encoderRestart says so; then the library's own encoder. The first that
// applies is returned.
std::unique_ptr<webrtc::VideoEncoder> QuillboxVideoEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
    if (format.name == kH265) {
        const auto configuration = OwnedHEVCConfiguration::fromParameters(parametersOf(format));
        if (!configuration) return nullptr;
        const bool fullColor = configuration->profile() == 4;
        // Profile 4 needs hevc444 and any other profile needs hevc; a refused one gives null and
        // never falls to the builtin factory.
        if (!(fullColor ? fields_.hevc444 : fields_.hevc)) return nullptr;
        return std::make_unique<WebRtcVideoEncoderAdapter>(ResilientEncoder::makeHEVC(
            *configuration, fields_.counters, fields_.frameTiming,
            fullColor ? fields_.onHEVC444Failure : fields_.onHEVCFailure, fields_.videoFeedback, fields_.textClarity,
            tunedEncoderDependencies(StreamTuning::current())));
    }
    if (format.name == kVP8) {
        auto vp8 = fallback_->CreateVideoEncoder(format);
        if (!vp8) return nullptr;
        return std::make_unique<SingleThreadedEncoder>(std::move(vp8));
    }
    if (format.name != kH264) return fallback_->CreateVideoEncoder(format);
    const cricket::VideoCodec codec(format);
    if (!VideoEncoderCompatibility::stored()) {
        if (const auto configuration = OwnedEncoderConfiguration::fromParameters(parametersOf(format))) {
            return std::make_unique<WebRtcVideoEncoderAdapter>(ResilientEncoder::makeH264(
                *configuration, codec, fields_.counters, fields_.frameTiming, fields_.videoFeedback,
                fields_.textClarity, tunedEncoderDependencies(StreamTuning::current())));
        }
    }
    if (fields_.encoderRestart && fields_.encoderRestart()) {
        return std::make_unique<WebRtcVideoEncoderAdapter>(
            DesktopH264Encoder::make(codec, fields_.counters, fields_.frameTiming, [] {
                // Read when the callback runs, not when the encoder is made; the record is the
                // same for the whole process either way.
                const auto tuning = StreamTuning::current();
                return DesktopEncoderTuning{tuning.restartFloorKbps, tuning.restartKeyFrameBudgetMs,
                                            tuning.encoderMaxInFlight};
            }));
    }
    return webrtc::H264Encoder::Create(codec);
}

QuillboxVideoDecoderFactory::QuillboxVideoDecoderFactory(Fields fields)
    : fallback_(webrtc::CreateBuiltinVideoDecoderFactory()), fields_(std::move(fields)) {}

// The encoder side's list without the LTR sort; the same level raise and the same HEVC choice
// apply.
std::vector<webrtc::SdpVideoFormat> QuillboxVideoDecoderFactory::GetSupportedFormats() const {
    auto result = hevcEntries(fields_.hevc, fields_.hevc444);
    auto list = withConstrainedHigh(fallback_->GetSupportedFormats());
    if (fields_.supportsLevel52 && fields_.supportsLevel52()) list = H264LevelPolicy::codecs(list);
    result.insert(result.end(), list.begin(), list.end());
    return result;
}

// Builds the decoder from the inside out. An H.264 decoder is wrapped for timing, then for
// feedback, then in the adapter that is returned; an HEVC decoder takes frameTiming itself, so it
// skips the timing layer. Names other than these two go straight to the builtin decoders with no
// wrapping.
std::unique_ptr<webrtc::VideoDecoder> QuillboxVideoDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
    std::unique_ptr<RtcVideoDecoder> decoder;
    bool hevc = false;
    if (format.name == kH265) {
        const auto configuration = OwnedHEVCConfiguration::fromParameters(parametersOf(format));
        if (!configuration) return nullptr;
        const bool fullColor = configuration->profile() == 4;
        if (!(fullColor ? fields_.hevc444 : fields_.hevc)) return nullptr;
        decoder = std::make_unique<OwnedHEVCDecoder>(*configuration, fields_.frameTiming,
                                                     fullColor ? fields_.onHEVC444Failure : fields_.onHEVCFailure,
                                                     fields_.decodeRecovery, hostClockMs);
        hevc = true;
    } else if (format.name != kH264) {
        return fallback_->CreateVideoDecoder(format);
    } else {
        decoder = std::make_unique<NativeRtcVideoDecoder>(webrtc::H264Decoder::Create(), webrtc::kVideoCodecH264);
        if (fields_.frameTiming) {
            decoder = std::make_unique<TimedH264Decoder>(std::move(decoder), fields_.frameTiming, hostClockMs);
        }
    }
    // This layer goes on after timing so that it surrounds either codec's decoder; the flag tells
    // it which one it holds.
    if (fields_.videoFeedback) {
        decoder = std::make_unique<VideoFeedbackDecoder>(std::move(decoder), fields_.videoFeedback, hevc);
    }
    // Each wrapper takes over the one before it, so the returned adapter owns the whole chain.
    return std::make_unique<WebRtcVideoDecoderAdapter>(std::move(decoder));
}

}  // namespace morlane
