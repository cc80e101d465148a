#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

// Status of a compression-session call: 0 for success, the negative codes below otherwise.
using OSStatus = std::int32_t;

namespace CompressionStatus {
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus propertyNotSupported = -12900;
inline constexpr OSStatus propertyReadOnly = -12901;
inline constexpr OSStatus parameter = -12902;
inline constexpr OSStatus invalidSession = -12903;
inline constexpr OSStatus allocationFailed = -12904;
inline constexpr OSStatus couldNotFindVideoEncoder = -12908;
inline constexpr OSStatus videoEncoderMalfunction = -12911;
}  // namespace CompressionStatus

enum class VideoCodecType : std::uint32_t {
    h264 = 0x61766331,  // 'avc1'
    hevc = 0x68766331,  // 'hvc1'
};

struct EncoderSpecification {
    // The caller wants a hardware encoder. On Linux a hardware backend is chosen when one is
    // usable; otherwise the session is a software one and reports so through the
    // UsingHardwareAcceleratedVideoEncoder property.
    bool requireHardwareAcceleratedVideoEncoder = false;
    bool enableLowLatencyRateControl = false;
};

struct SourceImageBufferAttributes {
    std::optional<PixelFormat> pixelFormat;
};

using PropertyValue = std::variant<bool, std::int64_t, double, std::string, std::vector<double>>;

// One entry of a session's supported-property catalog; list-valued properties name their values.
struct SupportedProperty {
    std::vector<std::string> supportedValues;
};
using PropertyCatalog = std::map<std::string, SupportedProperty>;

// Property keys understood by the sessions.
namespace CompressionProperty {
inline constexpr const char* realTime = "RealTime";                          // bool
inline constexpr const char* allowFrameReordering = "AllowFrameReordering";  // bool
inline constexpr const char* profileLevel = "ProfileLevel";                  // string, see ProfileLevel
inline constexpr const char* averageBitRate = "AverageBitRate";              // int, bits per second
inline constexpr const char* dataRateLimits = "DataRateLimits";              // [bytes, seconds, ...]
inline constexpr const char* expectedFrameRate = "ExpectedFrameRate";        // int
inline constexpr const char* maxAllowedFrameQP = "MaxAllowedFrameQP";        // int
inline constexpr const char* prioritizeEncodingSpeedOverQuality = "PrioritizeEncodingSpeedOverQuality";  // bool
inline constexpr const char* maxKeyFrameInterval = "MaxKeyFrameInterval";                  // int, frames
inline constexpr const char* maxKeyFrameIntervalDuration = "MaxKeyFrameIntervalDuration";  // double, seconds
inline constexpr const char* colorPrimaries = "ColorPrimaries";                            // string
inline constexpr const char* transferFunction = "TransferFunction";                        // string
inline constexpr const char* yCbCrMatrix = "YCbCrMatrix";                                  // string
inline constexpr const char* enableLTR = "EnableLTR";                                      // bool
inline constexpr const char* usingHardwareAcceleratedVideoEncoder = "UsingHardwareAcceleratedVideoEncoder";  // bool, read-only
// The level_idc the stream signals (H.264: 10 x level; HEVC: 30 x level). Without it the
// profile-level constant decides, and an AutoLevel constant lets the encoder pick the lowest
// level that fits.
inline constexpr const char* signalledLevel = "SignalledLevel";  // int
}  // namespace CompressionProperty

// Profile-level constants (values of CompressionProperty::profileLevel).
namespace ProfileLevel {
inline constexpr const char* h264ConstrainedBaselineAuto = "H264_ConstrainedBaseline_AutoLevel";
inline constexpr const char* h264BaselineAuto = "H264_Baseline_AutoLevel";
inline constexpr const char* h264MainAuto = "H264_Main_AutoLevel";
inline constexpr const char* h264HighAuto = "H264_High_AutoLevel";
inline constexpr const char* h264ConstrainedHighAuto = "H264_ConstrainedHigh_AutoLevel";
inline constexpr const char* hevcMainAuto = "HEVC_Main_AutoLevel";
inline constexpr const char* hevcMain444Auto = "HEVC_Main444_AutoLevel";
// "H264_<Profile>_<major>_<minor>" names a fixed level, e.g. "H264_High_5_1".
std::string h264(const std::string& profile, int levelIdc);
}  // namespace ProfileLevel

// Options of one frame submission.
struct FrameEncodeOptions {
    bool forceKeyFrame = false;
    bool forceLTRRefresh = false;
    std::optional<std::vector<std::int64_t>> acknowledgedLTRTokens;
};

// Info flag of a completion: the encoder dropped the frame.
inline constexpr std::uint32_t kEncodeInfoFrameDropped = 2;

// One coded picture as the session hands it back: the NAL units of the access unit, each
// behind a big-endian length prefix of lengthBytes bytes, and the stream's current parameter
// sets (H.264: SPS, PPS; HEVC: VPS, SPS, PPS) kept apart, as a format description keeps them.
struct CodedSample {
    std::vector<std::uint8_t> data;
    int lengthBytes = 4;
    std::vector<std::vector<std::uint8_t>> parameterSets;
    // The NotSync attachment; absent when the sample carries no attachments.
    std::optional<bool> notSync;
    // The long-term-reference acknowledgement token, when the encoder uses LTR.
    std::optional<std::int64_t> ltrToken;
    std::int64_t presentationTimeUs = 0;
};

// Called once per submitted frame, on the session's own thread.
using EncodeOutputHandler =
    std::function<void(OSStatus status, std::uint32_t infoFlags, std::optional<CodedSample> sample)>;

// A compression session: properties, preparation and frame submission, mirroring the calls
// the owned encoder makes. Every call may come from any thread; completions arrive on the
// session's thread in submission order.
class CompressionSession {
public:
    virtual ~CompressionSession() = default;

    // The supported properties; nullopt when the session cannot say.
    virtual std::optional<PropertyCatalog> supportedProperties() = 0;
    virtual OSStatus setProperty(const std::string& key, const PropertyValue& value) = 0;
    virtual OSStatus copyProperty(const std::string& key, std::optional<PropertyValue>& value) = 0;
    virtual OSStatus prepareToEncodeFrames() = 0;
    // Queues one frame. A non-zero result means the frame was refused and the handler is not called.
    virtual OSStatus encodeFrame(std::shared_ptr<const PixelBuffer> frame, std::int64_t presentationTimeUs,
                                 std::int64_t durationUs, const FrameEncodeOptions& options,
                                 EncodeOutputHandler handler) = 0;
    // Stops the session: frames still queued complete with nothing and no further call succeeds.
    virtual void invalidate() = 0;
    // The pixel format the session encodes from, when it converts other frames into it first:
    // a frame that has to be scaled anyway is cheaper scaled straight into it.
    virtual std::optional<PixelFormat> encodingPixelFormat() const { return std::nullopt; }
};

struct CompressionSessionCreation {
    OSStatus status = CompressionStatus::noErr;
    std::unique_ptr<CompressionSession> session;
};

// Makes sessions. The process uses the system factory; tests substitute a fake.
class CompressionSessionFactory {
public:
    virtual ~CompressionSessionFactory() = default;
    virtual CompressionSessionCreation create(const EncoderSpecification& encoderSpecification, int width, int height,
                                              VideoCodecType codec,
                                              const SourceImageBufferAttributes& attributes) = 0;

    // Software sessions on libx264 (H.264) and the x265 library (HEVC).
    static CompressionSessionFactory& system();
};

}  // namespace morlane
