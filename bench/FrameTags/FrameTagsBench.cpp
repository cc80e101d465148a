// Frame-tag costs on the per-frame paths: writing the in-band marker in front of a 200 KB
// access unit and reading it back, the refinement producer's inspection of a 1080p frame
// (hash of the 512 x 512 centre region), and the owned encoder's own work per 1080p frame
// with a session that completes at once and codes nothing.

#include <benchmark/benchmark.h>

#include <api/video/video_frame.h>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Video/H26xVideoMarker.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"
#include "RemoteShared/Video/OwnedEncoder.hpp"
#include "RemoteShared/Video/VideoRefinementProducer.hpp"

namespace morlane {
namespace {

// The marker, refinement and JSON benchmarks all use this one tag, so their figures refer to the
// same amount of data. Every value is fixed, which keeps the encoded length equal from run to run.
// TagJsonDecode passes the decoded tag to validate(), so a changed value must still suit that
// check.
VideoFrameTag benchTag() {
    VideoFrameTag tag;
    tag.generation = "0123456789abcdef0123456789abcdef";
    tag.nonce = "fedcba9876543210fedcba9876543210";
    tag.geometryEpoch = 4;
    tag.scopeEpoch = 9;
    tag.ltrToken = 123456;
    tag.timing = ExactVideoTiming{"00112233445566778899aabbccddeeff", 1000.25, 1001.5, 1002, 1003, 1010.75, false};
    return tag;
}

// A 200 KB H.264 access unit: parameter sets and one slice of pseudo-random bytes.
Bytes accessUnit() {
    // Each 0, 0, 0, 1 is a start code, and the low five bits of the next byte give the unit's
    // type: 0x67 gives 7 (sequence parameters), 0x68 gives 8 (picture parameters) and 0x65 gives 5
    // (a key-frame slice). These 19 bytes are followed by 204,781 generated ones, which makes
    // 204,800.
    Bytes au = {0, 0, 0, 1, 0x67, 100, 0, 31, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65};
    std::uint32_t state = 7;
    while (au.size() < 200 * 1024) {
        // The unsigned 32-bit arithmetic wraps by definition, and the fixed seed gives the same
        // unit on every run. The top byte is taken because the low bits of such a generator repeat
        // after short periods. From seed 7 the first state is 1,025,555,898, whose top byte is 61.
        state = state * 1664525u + 1013904223u;
        au.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    return au;
}

void MarkerAppend200KB(benchmark::State& state) {
    const VideoFrameTag tag = benchTag();
    const Bytes au = accessUnit();
    for (auto _ : state) {
        auto out = H26xVideoMarker::append(tag, au, false);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(MarkerAppend200KB);

void MarkerRead200KB(benchmark::State& state) {
    // Tagging happens once before the loop, so only the read is timed. The result of append is
    // dereferenced directly, so the tag and the unit must remain a pair that append accepts.
    const Bytes tagged = *H26xVideoMarker::append(benchTag(), accessUnit(), false);
    for (auto _ : state) {
        auto tag = H26xVideoMarker::read(tagged, false);
        benchmark::DoNotOptimize(tag);
    }
}
BENCHMARK(MarkerRead200KB);

std::shared_ptr<PixelBuffer> frame1080p() {
    auto f = PixelBuffer::make(1920, 1080, PixelFormat::bgra);
    for (int y = 0; y < 1080; ++y) {
        // Rows are located by the buffer's stride, not by 1920 * 4, because a row may be padded.
        std::uint8_t* row = f->plane(0) + static_cast<std::size_t>(y) * static_cast<std::size_t>(f->stride(0));
        for (int x = 0; x < 1920; ++x) {
            // The casts keep the low byte, so the gradients repeat every 256 pixels. At x = 300, y
            // = 5 the blue, green and red bytes are 44, 5 and 41 (300 ^ 5 = 297, less 256).
            row[4 * x] = static_cast<std::uint8_t>(x);
            row[4 * x + 1] = static_cast<std::uint8_t>(y);
            row[4 * x + 2] = static_cast<std::uint8_t>(x ^ y);
            row[4 * x + 3] = 255;
        }
    }
    f->tagBt709();
    return f;
}

void RefinementInspect1080p(benchmark::State& state) {
    // The producer gets a plain pointer to the queue, so the queue is declared first and destroyed
    // last.
    ManualExecutor queue;
    auto producer = VideoRefinementProducer::make(&queue);
    const auto frame = frame1080p();
    const VideoFrameTag tag = benchTag();
    double at = 0;
    for (auto _ : state) {
        // Time moves by less than 0.5 s between resets, so no PNG work is ever started.
        auto id = producer->inspect(*frame, tag, at, nullptr);
        benchmark::DoNotOptimize(id);
        at += 0.001;
        // The clock advances 1 ms per inspection, so a reset comes about every 400 passes and its
        // cost is spread over them. The reset and the return to zero belong together, since the
        // producer must not see time run backwards within one stretch.
        if (at > 0.4) {
            producer->reset(false);
            at = 0;
        }
    }
}
BENCHMARK(RefinementInspect1080p)->Unit(benchmark::kMicrosecond);

// A session that codes nothing: every frame completes at once with the same small sample.
class InstantSession final : public CompressionSession {
public:
    std::optional<PropertyCatalog> supportedProperties() override { return PropertyCatalog{}; }
    OSStatus setProperty(const std::string&, const PropertyValue&) override { return 0; }
    // Every property reads back as true whatever its name, so a caller that expects a number or a
    // string here would still get a boolean.
    OSStatus copyProperty(const std::string&, std::optional<PropertyValue>& value) override {
        value = true;
        return 0;
    }
    OSStatus prepareToEncodeFrames() override { return 0; }
    // The handler runs inside this call, on the calling thread, before the status is returned. No
    // frame is ever left pending in the session, which is why invalidate() has nothing to cancel.
    OSStatus encodeFrame(std::shared_ptr<const PixelBuffer>, std::int64_t, std::int64_t, const FrameEncodeOptions&,
                         EncodeOutputHandler handler) override {
        CodedSample sample;
        // The first four bytes are a big-endian length, 5, covering the five bytes after them.
        // Changing the payload means changing that length too. The parameter sets below carry
        // neither a length nor a start code.
        sample.data = {0, 0, 0, 5, 0x41, 0x9A, 0x12, 0x34, 0x80};
        sample.parameterSets = {{0x67, 100, 0, 31}, {0x68, 0xCE}};
        // This agrees with the payload, whose first byte 0x41 has type 1, a slice of a non-key
        // frame.
        sample.notSync = true;
        handler(0, 0, std::move(sample));
        return 0;
    }
    void invalidate() override {}
};

class InstantFactory final : public CompressionSessionFactory {
public:
    CompressionSessionCreation create(const EncoderSpecification&, int, int, VideoCodecType,
                                      const SourceImageBufferAttributes&) override {
        return {0, std::make_unique<InstantSession>()};
    }
};

void OwnedEncoderOverhead1080p(benchmark::State& state) {
    // The dependencies hold only the factory's address, so the factory is declared ahead of the
    // encoder and outlives it.
    InstantFactory factory;
    auto feedback = VideoFeedbackContext::make();
    feedback->configure(true, false, false, true, 1, 1);
    OwnedEncoderDependencies deps;
    deps.factory = &factory;
    deps.inFlightLimit = [] { return std::nullopt; };
    OwnedEncoder encoder(std::make_shared<OwnedEncoderConfiguration>(OwnedEncoderConfiguration::Profile::high, 42),
                           std::make_shared<StreamCounters>(false), std::weak_ptr<HostFrameTimingLog>{}, feedback,
                           nullptr, deps);
    // The count is atomic so that the callback may run on a thread other than this one. Relaxed
    // order is enough because no other data is published through it.
    std::atomic<int> delivered{0};
    encoder.setCallback([&](const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo&) {
        delivered.fetch_add(1, std::memory_order_relaxed);
        return true;
    });
    auto settings = std::make_shared<RtcVideoEncoderSettings>();
    settings->width = 1920;
    settings->height = 1080;
    settings->startBitrate = 8000;
    settings->maxFramerate = 60;
    encoder.startEncode(settings, 1);
    const auto pixels = frame1080p();
    // The frame number drives both clocks at 60 frames per second: 16,667 µs and 1,500 ticks of
    // the 90 kHz RTP clock per frame, so frame 2 carries 33,334 and 3,000. The cast lets the RTP
    // value wrap at 32 bits, as RTP timestamps do.
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto frame = webrtc::VideoFrame::Builder()
                               .set_video_frame_buffer(NativePixelFrameBuffer::make(pixels))
                               .set_timestamp_us(n * 16'667)
                               .set_timestamp_rtp(static_cast<std::uint32_t>(n * 1500))
                               .build();
        encoder.encode(frame, {webrtc::VideoFrameType::kVideoFrameDelta});
        encoder.flush();  // the completion, tag and delivery run before the next frame
        ++n;
    }
    // This is a plain total, not a rate. A value below the iteration count means that some frames
    // never reached the callback, and the time per frame then covers less work.
    state.counters["delivered"] = delivered.load();
}
BENCHMARK(OwnedEncoderOverhead1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morlane


namespace morlane { namespace {
// The unit carries no marker, so this times a read with nothing to find, on the same bytes that
// MarkerRead200KB sees with a marker added.
void MarkerReadUntagged200KB(benchmark::State& state) {
    const Bytes au = accessUnit();
    for (auto _ : state) {
        auto tag = H26xVideoMarker::read(au, false);
        benchmark::DoNotOptimize(tag);
    }
}
BENCHMARK(MarkerReadUntagged200KB);
void TagJsonDecode(benchmark::State& state) {
    // The text is written once, outside the timing. Each pass covers parsing, building the tag and
    // validating it.
    const std::string json = writeJson(benchTag().toJson());
    for (auto _ : state) {
        auto tag = VideoFrameTag::fromJson(parseJson(json));
        tag.validate();
        benchmark::DoNotOptimize(tag);
    }
}
BENCHMARK(TagJsonDecode);
}}
BENCHMARK_MAIN();
