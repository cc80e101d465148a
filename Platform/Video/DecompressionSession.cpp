/*
 * Decodes H.264 and HEVC samples in software through libavcodec and returns pictures as bi-planar
 * buffers. A format description is accepted only if a trial decoder opens on its parameter sets;
 * the factory then opens another decoder, which the session owns. Samples are rewritten from
 * length prefixes to start codes on the calling thread, then decoded on the session's serial
 * queue, where the handler also runs and where invalidation releases the decoder. Decoder contexts
 * are registered with a process-wide log hook, which is read after each packet so that a concealed
 * picture is reported as an error instead of being delivered.
 */
#include "Platform/Video/DecompressionSession.hpp"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "Foundation/Heap.hpp"
#include "Foundation/SerialQueue.hpp"

namespace morlane {

namespace {

const std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// libavcodec conceals a missing reference or a broken slice and says so only in its log. Every
// decoder context of ours is registered here; an error-level message from one marks the
// picture being decoded as damaged and is not printed. Other contexts log as before.
class DamageLog {
public:
    // Lives as long as the process: libavcodec's log callback and decoders on threads that
    // are never joined (an abandoned codec probe) may still reach it while the process exits.
    static DamageLog& shared() {
        static auto* log = new DamageLog;
        return *log;
    }
    void add(const void* context) {
        // Registration comes before the decoder is opened, so errors logged while it reads its
        // parameter sets are caught too. The hook is installed with the first context; until then
        // the process's logging is left alone.
        std::lock_guard guard(lock_);
        install();
        contexts_.insert(context);
    }
    void remove(const void* context) {
        // Both sets are keyed by address, and a later allocation can get the same address, so a
        // context has to leave them before its memory is freed or a new decoder could inherit its
        // damage mark.
        std::lock_guard guard(lock_);
        contexts_.erase(context);
        damaged_.erase(context);
    }
    // Whether the context reported an error since the last call (and forgets it).
    bool take(const void* context) {
        std::lock_guard guard(lock_);
        return damaged_.erase(context) > 0;
    }

private:
    void install() {
        if (installed_) return;
        installed_ = true;
        av_log_set_callback(&DamageLog::callback);
    }
    // Runs on whichever thread libavcodec logs from and takes the lock itself, so no libavcodec
    // call that may log can be made while the lock is held.
    static void callback(void* avcl, int level, const char* format, va_list args) {
        auto& self = shared();
        {
            std::lock_guard guard(self.lock_);
            if (self.contexts_.count(avcl) > 0) {
                // Lower numbers are more severe in libavutil, so this also catches fatal and panic
                // messages. Warnings and below from a registered context are dropped without a
                // mark.
                if (level <= AV_LOG_ERROR) self.damaged_.insert(avcl);
                return;
            }
        }
        // Reached with the lock released, so printing one message does not hold up other decoders.
        av_log_default_callback(avcl, level, format, args);
    }

    std::mutex lock_;
    bool installed_ = false;
    std::set<const void*> contexts_;
    std::set<const void*> damaged_;
};

// Reads Exp-Golomb coded fields of an RBSP.
class BitReader {
public:
    explicit BitReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // Most significant bit first. A count of 0 yields 0 without reading, which ue() relies on for
    // its shortest code. Running out of data gives nullopt, so a truncated parameter set fails
    // instead of reading past the end.
    std::optional<std::uint32_t> bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (position_ >= bytes_.size() * 8) return std::nullopt;
            value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
            ++position_;
        }
        return value;
    }
    // Unsigned code: n zero bits, a one, then n more bits, worth 2^n - 1 plus those bits. For
    // 00101, n is 2 and the rest is 01, giving 3 + 1 = 4.
    std::optional<std::uint32_t> ue() {
        int zeros = 0;
        while (true) {
            const auto bit = bits(1);
            if (!bit) return std::nullopt;
            if (*bit == 1) break;
            // With at most 31 leading zeros the largest result is 2^32 - 2, so neither the shift
            // nor the sum overflows 32 bits.
            if (++zeros > 31) return std::nullopt;
        }
        const auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        return ((1u << zeros) - 1) + *rest;
    }
    // Signed code mapped from the unsigned one: 1, 2, 3, 4 become 1, -1, 2, -2, and 0 stays 0.
    std::optional<std::int32_t> se() {
        const auto v = ue();
        if (!v) return std::nullopt;
        return (*v & 1) ? static_cast<std::int32_t>((*v + 1) / 2) : -static_cast<std::int32_t>(*v / 2);
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// The cropped picture size an H.264 SPS (one-byte NAL header first) declares.
std::optional<std::pair<int, int>> h264PictureSize(const std::vector<std::uint8_t>& sps) {
    // The header byte, the profile, the constraint flags and the level already take four bytes.
    if (sps.size() < 4) return std::nullopt;
    std::vector<std::uint8_t> rbsp;
    int zeros = 0;
    for (std::size_t i = 1; i < sps.size(); ++i) {
        // Undoes emulation prevention: the encoder puts a 3 after two zero bytes so that no start
        // code appears inside a unit. 00 00 03 01 is read as 00 00 01; left in, the extra byte
        // would shift every later field.
        if (zeros >= 2 && sps[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = sps[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(sps[i]);
    }
    BitReader r(std::move(rbsp));
    const auto profile = r.bits(8);
    // The fields have no fixed offsets, so those that do not affect the size must still be read in
    // order. Here the constraint flags, the level and the parameter set id are skipped.
    if (!profile || !r.bits(16) || !r.ue()) return std::nullopt;
    // Profiles outside the list below do not code a chroma format, and 4:2:0 is implied.
    std::uint32_t chroma = 1;
    switch (*profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
        const auto c = r.ue();
        if (!c || *c > 3) return std::nullopt;
        chroma = *c;
        // Only 4:4:4 carries the flag for separately coded colour planes.
        if (chroma == 3 && !r.bits(1)) return std::nullopt;
        if (!r.ue() || !r.ue() || !r.bits(1)) return std::nullopt;
        const auto matrix = r.bits(1);
        if (!matrix) return std::nullopt;
        if (*matrix) {
            // Scaling lists are walked only to find where they end. There are 8, or 12 for 4:4:4;
            // the first six have 16 entries and the others 64.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                const auto present = r.bits(1);
                if (!present) return std::nullopt;
                if (!*present) continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
                    // Once next becomes 0 the remaining entries repeat the last value and no more
                    // deltas are in the stream, so reading on would lose the position.
                    if (next != 0) {
                        const auto delta = r.se();
                        if (!delta) return std::nullopt;
                        next = (last + *delta + 256) % 256;
                    }
                    last = next == 0 ? last : next;
                }
            }
        }
        break;
    }
    default:
        break;
    }
    if (!r.ue()) return std::nullopt;  // log2_max_frame_num_minus4
    const auto pocType = r.ue();
    if (!pocType) return std::nullopt;
    // The picture order count type decides which fields follow: one for type 0, a flag, two
    // offsets and a counted list for type 1, none for type 2.
    if (*pocType == 0) {
        if (!r.ue()) return std::nullopt;
    } else if (*pocType == 1) {
        if (!r.bits(1) || !r.se() || !r.se()) return std::nullopt;
        const auto cycle = r.ue();
        if (!cycle || *cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < *cycle; ++i) {
            if (!r.se()) return std::nullopt;
        }
    }
    if (!r.ue() || !r.bits(1)) return std::nullopt;
    const auto widthMbs = r.ue();
    const auto heightUnits = r.ue();
    const auto frameOnly = r.bits(1);
    // Both values are stored minus one, so the bound allows 1024 macroblocks, or 16384 pixels,
    // across. It also keeps the size arithmetic below small.
    if (!widthMbs || !heightUnits || !frameOnly || *widthMbs > 1023 || *heightUnits > 1023) return std::nullopt;
    // The macroblock-adaptive flag exists only when the stream may contain field-coded pictures.
    if (!*frameOnly && !r.bits(1)) return std::nullopt;
    if (!r.bits(1)) return std::nullopt;
    const auto cropping = r.bits(1);
    if (!cropping) return std::nullopt;
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (*cropping) {
        const auto l = r.ue(), rt = r.ue(), t = r.ue(), b = r.ue();
        if (!l || !rt || !t || !b) return std::nullopt;
        left = *l, right = *rt, top = *t, bottom = *b;
    }
    // Without frame-only coding the height counts field units, so both the height and the vertical
    // crop step double.
    const int fields = *frameOnly ? 1 : 2;
    // Crop offsets are in chroma sample steps: 2 pixels across for 4:2:0 and 4:2:2, and 2 down for
    // 4:2:0 only. For 1920x1080 in 4:2:0, 119 and 67 give 1920x1088, and a bottom crop of 4
    // removes 2 x 4 = 8 rows.
    const int cropX = chroma == 1 || chroma == 2 ? 2 : 1;
    const int cropY = (chroma == 1 ? 2 : 1) * fields;
    const long width = static_cast<long>(*widthMbs + 1) * 16 - cropX * static_cast<long>(left + right);
    const long height = static_cast<long>(*heightUnits + 1) * 16 * fields - cropY * static_cast<long>(top + bottom);
    if (width < 1 || height < 1) return std::nullopt;
    return std::pair<int, int>{static_cast<int>(width), static_cast<int>(height)};
}

AVCodecID codecID(VideoCodecType codec) {
    return codec == VideoCodecType::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
}

std::vector<std::uint8_t> annexB(const std::vector<std::vector<std::uint8_t>>& units) {
    std::vector<std::uint8_t> out;
    for (const auto& unit : units) {
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

struct ContextDeleter {
    void operator()(AVCodecContext* context) const {
        // Unregistering comes first, while the address still belongs to this context.
        DamageLog::shared().remove(context);
        avcodec_free_context(&context);
    }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;

// A decoder context primed with the parameter sets; null when libavcodec refuses them.
ContextPtr openContext(const VideoFormatDescription& format) {
    const AVCodec* codec = avcodec_find_decoder(codecID(format.codec));
    if (codec == nullptr) return nullptr;
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return nullptr;
    DamageLog::shared().add(context.get());
    const auto extradata = annexB(format.parameterSets);
    // The context owns this buffer and frees it with itself, so it has to come from libavutil's
    // allocator. The zeroed padding is needed because libavcodec's bit readers may read past the
    // end of the data.
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata == nullptr) return nullptr;
    std::memcpy(context->extradata, extradata.data(), extradata.size());
    context->extradata_size = static_cast<int>(extradata.size());
    context->thread_count = 1;  // one picture out for every picture in, no frame delay
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
    // Opening can succeed although a parameter set was broken and the error only logged. Taking
    // the mark here refuses such a set and starts the session with a clear one.
    if (DamageLog::shared().take(context.get())) return nullptr;
    return context;
}

// The decoded picture in the bi-planar layout of its chroma format; nullptr for other layouts.
std::shared_ptr<PixelBuffer> biPlanar(const AVFrame& frame) {
    PixelFormat format;
    int shift = 0;
    switch (frame.format) {
    case AV_PIX_FMT_YUV420P:
    // The J formats are the full-range variants. Their samples are copied unchanged, and the range
    // is not noted in the buffer.
    case AV_PIX_FMT_YUVJ420P:
        format = PixelFormat::nv12;
        shift = 1;
        break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        format = PixelFormat::yuv444BiPlanar;
        break;
    default:
        return nullptr;
    }
    auto image = PixelBuffer::make(frame.width, frame.height, format);
    if (!image) return nullptr;
    // Copied row by row because source and destination strides may differ and include padding.
    for (int y = 0; y < frame.height; ++y) {
        std::memcpy(image->plane(0) + static_cast<std::ptrdiff_t>(y) * image->stride(0),
                    frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0],
                    static_cast<std::size_t>(frame.width));
    }
    // Rounds up for 4:2:0, so a width of 1921 has 961 chroma pairs; with a shift of 0 the full
    // size is kept.
    const int chromaWidth = (frame.width + shift) >> shift;
    const int chromaHeight = (frame.height + shift) >> shift;
    for (int y = 0; y < chromaHeight; ++y) {
        std::uint8_t* row = image->plane(1) + static_cast<std::ptrdiff_t>(y) * image->stride(1);
        const std::uint8_t* cb = frame.data[1] + static_cast<std::ptrdiff_t>(y) * frame.linesize[1];
        const std::uint8_t* cr = frame.data[2] + static_cast<std::ptrdiff_t>(y) * frame.linesize[2];
        for (int x = 0; x < chromaWidth; ++x) {
            row[2 * x] = cb[x];
            row[2 * x + 1] = cr[x];
        }
    }
    return image;
}

class LibavDecompressionSession final : public DecompressionSession {
public:
    explicit LibavDecompressionSession(ContextPtr context)
        : context_(std::move(context)), queue_(std::make_unique<SerialQueue>("morlane.video.decompression")) {}
    ~LibavDecompressionSession() override { invalidate(); }

    OSStatus decodeFrame(std::vector<std::uint8_t> sample, std::int64_t presentationTimeMs, bool asynchronous,
                         DecodeOutputHandler handler) override {
        {
            std::lock_guard guard(lock_);
            if (invalidated_) return CompressionStatus::invalidSession;
        }
        // The sample is checked before anything is queued, so malformed framing is reported by the
        // return value and the handler is not called. Decoding errors arrive through the handler
        // instead, even when this returns noErr.
        auto packet = toAnnexB(sample);
        if (!packet) return DecompressionStatus::badData;
        auto work = [this, bytes = std::move(*packet), presentationTimeMs, handler = std::move(handler)] {
            run(bytes, presentationTimeMs, handler);
        };
        if (asynchronous) {
            queue_->async(std::move(work));
        } else {
            queue_->sync(work);
        }
        return CompressionStatus::noErr;
    }

    void waitForAsynchronousFrames() override {
        // An empty block returns once everything queued before it has run. On the queue's own
        // thread that would mean waiting for itself, so the wait is skipped there.
        if (!queue_->isCurrent()) queue_->sync([] {});
    }

    bool usingHardwareAcceleratedVideoDecoder() const override { return false; }

    void invalidate() override {
        {
            // The flag is set before the release is queued, so frames still waiting return early
            // in run(). The lock is dropped before the queue is waited on, because those blocks
            // take it too.
            std::lock_guard guard(lock_);
            if (invalidated_) return;
            invalidated_ = true;
        }
        // The decoder's pictures go on its own thread, which then gives its arena's free top back:
        // a 4K decoder leaves tens of megabytes there, which a thread that takes the arena over
        // after this one ends would keep for good.
        auto release = [this] {
            context_.reset();
            releaseThisThreadsArenaTop();
        };
        // When a handler invalidates the session, its own block is still running on the queue, so
        // the release is placed behind it rather than waited for.
        if (queue_->isCurrent()) {
            queue_->async(std::move(release));
        } else {
            queue_->sync(release);
        }
    }

private:
    // Length-prefixed units to an Annex-B packet; nullopt when a length runs past the end.
    static std::optional<std::vector<std::uint8_t>> toAnnexB(const std::vector<std::uint8_t>& sample) {
        std::vector<std::uint8_t> out;
        // Each 4-byte length becomes a 4-byte start code, so the output is as long as the input:
        // 00 00 00 02 65 88 becomes 00 00 00 01 65 88.
        out.reserve(sample.size() + 16);
        std::size_t at = 0;
        while (at < sample.size()) {
            if (sample.size() - at < 4) return std::nullopt;
            const std::size_t length = (std::size_t{sample[at]} << 24) | (std::size_t{sample[at + 1]} << 16) |
                                       (std::size_t{sample[at + 2]} << 8) | sample[at + 3];
            at += 4;
            // Comparing with the bytes that remain, rather than adding the length to the position,
            // cannot overflow. Empty units are refused as well.
            if (length == 0 || length > sample.size() - at) return std::nullopt;
            out.insert(out.end(), kStartCode, kStartCode + 4);
            out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(at),
                       sample.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        }
        if (out.empty()) return std::nullopt;
        return out;
    }

    void run(const std::vector<std::uint8_t>& bytes, std::int64_t presentationTimeMs, const DecodeOutputHandler& handler) {
        {
            std::lock_guard guard(lock_);
            // Frames queued before an invalidation end here without a handler call.
            if (invalidated_) return;
        }
        AVCodecContext* context = context_.get();
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        OSStatus status = CompressionStatus::noErr;
        std::shared_ptr<PixelBuffer> image;
        // A failed allocation still passes through the shared cleanup below; libavcodec's free
        // functions accept null.
        if (packet == nullptr || frame == nullptr || av_new_packet(packet, static_cast<int>(bytes.size())) < 0) {
            status = CompressionStatus::allocationFailed;
        } else {
            std::memcpy(packet->data, bytes.data(), bytes.size());
            packet->pts = presentationTimeMs;
            const int sent = avcodec_send_packet(context, packet);
            if (sent == AVERROR_INVALIDDATA) {
                status = DecompressionStatus::badData;
            } else if (sent < 0) {
                status = DecompressionStatus::malfunction;
            } else {
                // Drains the decoder until it wants more input. Should several pictures come out,
                // the last one is kept.
                while (avcodec_receive_frame(context, frame) == 0) {
                    image = biPlanar(*frame);
                    if (!image) status = DecompressionStatus::unsupportedDataFormat;
                    av_frame_unref(frame);
                }
            }
        }
        // A concealed picture is not shown: the caller learns that its stream is damaged.
        if (DamageLog::shared().take(context) && (status == CompressionStatus::noErr || status == DecompressionStatus::badData)) {
            // A picture despite an error means the decoder filled in for missing data; no picture
            // means the sample itself was unusable.
            status = image ? DecompressionStatus::referenceMissing : DecompressionStatus::badData;
            image.reset();
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        if (status != CompressionStatus::noErr) {
            handler(status, 0, nullptr);
        } else if (!image) {
            // The decoder accepted the sample but gave no picture, which is reported as a dropped
            // frame, not as a failure.
            handler(CompressionStatus::noErr, kDecodeInfoFrameDropped, nullptr);
        } else {
            handler(CompressionStatus::noErr, 0, std::move(image));
        }
    }

    ContextPtr context_;
    std::mutex lock_;
    bool invalidated_ = false;
    // Declared last and therefore destroyed first, before the context and the lock that its blocks
    // use.
    std::unique_ptr<SerialQueue> queue_;
};

class LibavDecompressionSessionFactory final : public DecompressionSessionFactory {
public:
    // The requested pixel format is ignored: the output layout follows the chroma format of the
    // stream.
    DecompressionSessionCreation create(const VideoFormatDescription& format, std::optional<PixelFormat>) override {
        auto context = openContext(format);
        if (!context) return {DecompressionStatus::unsupportedDataFormat, nullptr};
        return {CompressionStatus::noErr, std::make_unique<LibavDecompressionSession>(std::move(context))};
    }
    bool decodeSupported(VideoCodecType codec) const override {
        return avcodec_find_decoder(codecID(codec)) != nullptr;
    }
};

}  // namespace

std::optional<VideoFormatDescription> VideoFormatDescription::make(VideoCodecType codec,
                                                                   std::vector<std::vector<std::uint8_t>> parameterSets) {
    VideoFormatDescription format;
    format.codec = codec;
    format.parameterSets = std::move(parameterSets);
    for (const auto& unit : format.parameterSets) {
        // An empty unit would leave a bare start code in the decoder's setup data, and the type
        // check below reads the first byte.
        if (unit.empty()) return std::nullopt;
    }
    // Opened only to validate the sets and, for HEVC, to read the size; it is freed on return.
    auto context = openContext(format);
    if (!context) return std::nullopt;
    if (codec == VideoCodecType::h264) {
        // The H.264 decoder learns the picture size only from the first slice.
        std::optional<std::pair<int, int>> size;
        for (const auto& unit : format.parameterSets) {
            // The low five bits of an H.264 header are the unit type, and 7 is a sequence
            // parameter set: 0x67 & 0x1F is 7. The first one found decides the size.
            if ((unit[0] & 0x1F) == 7) {
                size = h264PictureSize(unit);
                break;
            }
        }
        if (!size) return std::nullopt;
        format.width = size->first;
        format.height = size->second;
        return format;
    }
    // The HEVC decoder fills in its size from the parameter sets while opening, so a size still at
    // zero means they held no usable sequence parameter set.
    if (context->width < 1 || context->height < 1) return std::nullopt;
    format.width = context->width;
    format.height = context->height;
    return format;
}

DecompressionSessionFactory& DecompressionSessionFactory::system() {
    // Never destroyed, for the same reason as the damage log.
    static auto* factory = new LibavDecompressionSessionFactory;
    return *factory;
}

}  // namespace morlane
