#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Video/CompressionSession.hpp"
#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

namespace DecompressionStatus {
inline constexpr OSStatus badData = -12909;
inline constexpr OSStatus unsupportedDataFormat = -12910;
inline constexpr OSStatus malfunction = -12911;
inline constexpr OSStatus referenceMissing = -17694;
}  // namespace DecompressionStatus

// Info flag of a decode result: the decoder dropped the frame.
inline constexpr std::uint32_t kDecodeInfoFrameDropped = 2;

// The parameter sets of a stream (H.264: SPS, PPS; HEVC: VPS, SPS, PPS, each a NAL unit with
// its header and no start code) and the picture size they declare.
struct VideoFormatDescription {
    VideoCodecType codec = VideoCodecType::hevc;
    std::vector<std::vector<std::uint8_t>> parameterSets;
    int width = 0;
    int height = 0;

    // nullopt when the decoder does not accept the parameter sets or they declare no picture.
    static std::optional<VideoFormatDescription> make(VideoCodecType codec,
                                                      std::vector<std::vector<std::uint8_t>> parameterSets);
};

// One decode result: the status, info flags and the picture (none when dropped or failed).
using DecodeOutputHandler =
    std::function<void(OSStatus status, std::uint32_t infoFlags, std::shared_ptr<PixelBuffer> image)>;

// A decompression session for one format: samples of length-prefixed NAL units (4-byte
// big-endian lengths) in, one handler call per accepted sample out, in submission order.
// Damage (a missing reference, corrupt data) comes back as referenceMissing or badData for
// that sample; the session stays usable.
class DecompressionSession {
public:
    virtual ~DecompressionSession() = default;

    // Submits one sample. With `asynchronous` the handler runs later on the session's own
    // thread, otherwise before the call returns. A non-zero result means the sample was
    // refused and the handler is not called.
    virtual OSStatus decodeFrame(std::vector<std::uint8_t> sample, std::int64_t presentationTimeMs, bool asynchronous,
                                 DecodeOutputHandler handler) = 0;
    // Returns once every submitted sample's handler has run.
    virtual void waitForAsynchronousFrames() = 0;
    virtual bool usingHardwareAcceleratedVideoDecoder() const = 0;
    // Stops the session: samples still queued complete with nothing.
    virtual void invalidate() = 0;
};

struct DecompressionSessionCreation {
    OSStatus status = CompressionStatus::noErr;
    std::unique_ptr<DecompressionSession> session;
};

// Makes sessions. Pictures come out bi-planar: '420v' for 4:2:0 streams and '444v' for 4:4:4
// ones, whatever the caller asks for, so that a caller can see what the stream really holds.
class DecompressionSessionFactory {
public:
    virtual ~DecompressionSessionFactory() = default;
    virtual DecompressionSessionCreation create(const VideoFormatDescription& format,
                                                std::optional<PixelFormat> destination) = 0;
    // Whether this machine decodes the codec at all (a software decoder counts).
    virtual bool decodeSupported(VideoCodecType codec) const = 0;

    // libavcodec's H.264 and HEVC decoders.
    static DecompressionSessionFactory& system();
};

}  // namespace morlane
