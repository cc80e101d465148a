// `morlane-devtool encode`: encodes a moving synthetic screen (text-like detail, scrolling) and
// writes the Annex-B stream, either through the owned encoder's compression-session backend
// (x264 / x265, with the parameter-set checks the owned encoder applies) or through the
// compatibility encoder behind the WebRTC encoder interface.
//
//   morlane-devtool encode --codec h264|hevc|hevc444 --encoder owned|owned-backend|compat
//       --size WxH --fps N --kbps N --frames N --out FILE
//       [--key-at N,N...]          frames submitted as requested key frames
//       [--rate-at FRAME:KBPS]...  target bit rate changes (repeatable)

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include <api/video/video_frame.h>
#include <api/video_codecs/video_codec.h>
#include <media/base/codec.h>
#include <rtc_base/logging.h>

#include "Foundation/Clock.hpp"
#include "Platform/Video/CompressionSession.hpp"
#include "Platform/Video/SyntheticScreen.hpp"
#include "RemoteShared/Video/DesktopH264Encoder.hpp"
#include "RemoteShared/Video/H264AnnexB.hpp"
#include "RemoteShared/Video/HEVC444Policy.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"
#include "RemoteShared/Video/WebRtcVideoEncoderAdapter.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"
#include "tools/devtool/OwnedEncodeCommand.hpp"
#include "tools/devtool/OutputFile.hpp"

namespace morlane::devtool {

namespace {

// The command line once parse has accepted it. The encoding functions use these values without
// checking ranges again, so a new limit belongs in parse.
struct Options {
    std::string codec;
    std::string encoder;
    int width = 0;
    int height = 0;
    int fps = 0;
    int kbps = 0;
    int frames = 0;
    std::string out;
    // A set, so a frame named twice counts once. Frames at or past the frame count are accepted
    // and simply never reached.
    std::set<int> keyAt;
    std::map<int, int> rateAt;  // frame -> kbit/s
};

// Built on first use and then shared by the parser and the error messages. The option names here
// must match the strings that parse looks up, and the ranges in the help text repeat the limits
// parse enforces, so change both together.
const CommandLine& commandLine() {
    static const CommandLine line({
        .command = "morlane-devtool encode",
        .summary = "Encodes a moving synthetic screen and writes the Annex-B stream to FILE.",
        .options =
            {
                {"--codec", "h264|hevc|hevc444", "the stream's codec (hevc444: HEVC with full-colour 4:4:4)", true},
                {"--encoder", "owned|owned-backend|compat",
                 "the resilient owned encoder, its compression session alone, or the compatibility encoder "
                 "(H.264 only)",
                 true},
                {"--size", "WxH", "picture size, 16 to 4096 each and even", true},
                {"--fps", "N", "frame rate, 1 to 120", true},
                {"--kbps", "N", "target bit rate in kbit/s, 50 to 200000", true},
                {"--frames", "N", "frames to encode, 1 to 100000", true},
                {"--out", "FILE", "the stream to write (an incomplete file is removed)", true},
                {"--key-at", "N,N...", "frames (0 to 100000) submitted as requested key frames"},
                {"--rate-at", "FRAME:KBPS", "from FRAME on, target KBPS (50 to 200000); repeatable", false, true},
            },
        .details = "The owned encoders encode at H.264 level 5.2 or HEVC level 5.1 (High tier): the size and\n"
                   "rate must fit the level.",
    });
    return line;
}

// Returns nothing when the command should end at once, with `status` set to the exit status that
// encode then returns. CommandLine settles help and malformed options first; the value checks
// below follow in a fixed order, so only the first bad value is reported.
std::optional<Options> parse(std::span<const std::string> args, std::ostream& out, std::ostream& err, int& status) {
    const CommandLine& line = commandLine();
    const auto parsed = line.parse(args, out, err, status);
    if (!parsed) return std::nullopt;
    Options o;
    // Sets the status and yields the empty result in one step, so each check can be a single
    // return.
    auto fail = [&](const std::string& name, const std::string& value) -> std::optional<Options> {
        status = line.usageError(err, "bad value for " + name + ": " + value);
        return std::nullopt;
    };
    // The dereferences here and below rely on line.parse having refused a command line that lacks
    // an option marked required in commandLine. Clearing that mark would call for a check here.
    o.codec = *parsed->value("--codec");
    if (o.codec != "h264" && o.codec != "hevc" && o.codec != "hevc444") return fail("--codec", o.codec);
    o.encoder = *parsed->value("--encoder");
    if (o.encoder != "owned" && o.encoder != "owned-backend" && o.encoder != "compat") {
        return fail("--encoder", o.encoder);
    }
    const std::string size = *parsed->value("--size");
    const auto picture = parsePictureSize(size);
    if (!picture) return fail("--size", size);
    o.width = picture->first;
    o.height = picture->second;
    // One row for each whole-number option: its inclusive range and a reference to the field of
    // `o` that receives it. The reference lets one loop fill three different fields, and it is
    // valid only while `o` lives.
    struct Number {
        const char* name;
        int low;
        int high;
        int& into;
    };
    for (const Number& n : {Number{"--fps", 1, 120, o.fps}, Number{"--kbps", 50, 200000, o.kbps},
                            Number{"--frames", 1, 100000, o.frames}}) {
        const std::string text = *parsed->value(n.name);
        const auto v = parseNumber(text, n.low, n.high);
        if (!v) return fail(n.name, text);
        n.into = *v;
    }
    o.out = *parsed->value("--out");
    if (o.out.empty()) return fail("--out", o.out);
    // The list is cut at commas: "5,9" gives frames 5 and 9. A trailing comma adds nothing,
    // because getline finds no further characters, and an empty value leaves the set empty. One
    // bad item refuses the option, and the message shows the whole list.
    if (const auto keyAt = parsed->value("--key-at")) {
        std::stringstream list(*keyAt);
        std::string item;
        while (std::getline(list, item, ',')) {
            const auto v = parseNumber(item, 0, 100000);
            if (!v) return fail("--key-at", *keyAt);
            o.keyAt.insert(*v);
        }
    }
    for (const std::string& value : parsed->values("--rate-at")) {
        // Split at the first colon: "10:800" means 800 kbit/s from frame 10 on.
        const auto colon = value.find(':');
        if (colon == std::string::npos) return fail("--rate-at", value);
        const auto frame = parseNumber(std::string_view(value).substr(0, colon), 0, 100000);
        const auto kbps = parseNumber(std::string_view(value).substr(colon + 1), 50, 200000);
        if (!frame || !kbps) return fail("--rate-at", value);
        // Assignment rather than insert, so when a frame is given twice the later option wins.
        o.rateAt[*frame] = *kbps;
    }
    // Checked last because it concerns two options that are each valid alone.
    if (o.encoder == "compat" && o.codec != "h264") {
        status = line.usageError(err, "the compatibility encoder is H.264 only");
        return std::nullopt;
    }
    return o;
}

// Chooses the stream configuration that encode checks the size and rate against and that
// encodeOwnedBackend sets up its session from. Both go through here, so the limits tested are
// those of the stream produced. Anything but "h264" is taken as HEVC, which parse has already
// ensured.
std::unique_ptr<OwnedVideoConfiguration> configurationFor(const std::string& codec) {
    if (codec == "h264") {
        // Constrained High at level 5.2: the low-latency configuration of the owned encoder.
        return std::make_unique<OwnedEncoderConfiguration>(OwnedEncoderConfiguration::Profile::constrainedHigh, 52);
    }
    // 153 is HEVC's level number for 5.1 (30 times the level), and the 1 after it selects the High
    // tier. The last argument tells full-colour 4:4:4 (4) from ordinary HEVC (1).
    return std::make_unique<OwnedHEVCConfiguration>(153, 1, codec == "hevc444" ? 4 : 1);
}

// Wording for the message in encode; it has to name the same levels as configurationFor.
std::string levelName(const std::string& codec) {
    return codec == "h264" ? "H.264 level 5.2" : "HEVC level 5.1 (High tier)";
}

// Sets the rate properties together, both before the first frame and at each --rate-at change, so
// that the limits move with the average. The frame rate stays the same throughout the run.
void applyRate(CompressionSession& session, int kbps, int fps) {
    const double bytes = kbps * 125.0;
    session.setProperty(CompressionProperty::averageBitRate, std::int64_t{kbps} * 1000);
    // The limits are pairs of bytes and seconds. One kbit/s is 125 bytes a second, so 4000 kbit/s
    // is 500,000 bytes: at most 1,000,000 in one second and 2,500,000 in five. A single second may
    // thus reach twice the target, while five seconds together may not exceed it.
    session.setProperty(CompressionProperty::dataRateLimits, std::vector<double>{2 * bytes, 1.0, 5 * bytes, 5.0});
    session.setProperty(CompressionProperty::expectedFrameRate, std::int64_t{fps});
}

// The owned encoder's backend: a compression session configured as the owned encoder
// configures it, its samples converted and checked as the owned encoder converts them.
int encodeOwnedBackend(const Options& o, OutputFile& file, std::ostream& out, std::ostream& err) {
    const auto configuration = configurationFor(o.codec);
    EncoderSpecification encoderSpecification;
    encoderSpecification.requireHardwareAcceleratedVideoEncoder = true;
    encoderSpecification.enableLowLatencyRateControl = configuration->lowLatency();
    SourceImageBufferAttributes attributes;
    // Only 4:4:4 names a pixel format for the source images; otherwise the attributes keep their
    // defaults.
    if (configuration->fullColor444()) attributes.pixelFormat = PixelFormat::yuv444BiPlanar;
    auto created = CompressionSessionFactory::system().create(encoderSpecification, o.width, o.height,
                                                              configuration->codecType(), attributes);
    if (created.status != CompressionStatus::noErr || !created.session) {
        err << commandLine().spec().command << ": session creation failed: " << created.status << "\n";
        return 1;
    }
    CompressionSession& session = *created.session;
    std::string profile = configuration->profileProperty();
    // For 4:4:4 the profile name is not taken from the configuration but picked from the values
    // this session says it supports, so the session has to exist first.
    if (configuration->fullColor444()) {
        const auto catalog = session.supportedProperties();
        const auto entry = catalog ? catalog->find(CompressionProperty::profileLevel) : PropertyCatalog::const_iterator{};
        // `catalog` is tested before the iterator is compared. Without a catalog `entry` is only a
        // default iterator, which must not be compared with anything.
        const auto chosen = catalog && entry != catalog->end() ? HEVC444Policy::catalogProfile(entry->second.supportedValues)
                                                              : std::nullopt;
        if (!chosen) {
            err << commandLine().spec().command << ": no 4:4:4 profile\n";
            return 1;
        }
        profile = *chosen;
        for (const char* key : {CompressionProperty::colorPrimaries, CompressionProperty::transferFunction,
                                CompressionProperty::yCbCrMatrix}) {
            session.setProperty(key, std::string(PixelAttachment::itu709));
        }
    }
    // These settings are required: each is tried only if the ones before it succeeded, so `status`
    // holds the first failure and the run ends with it. The signalled level applies to H.264
    // alone, which is also what makes the cast to OwnedEncoderConfiguration valid.
    OSStatus status = session.setProperty(CompressionProperty::realTime, true);
    if (!status) status = session.setProperty(CompressionProperty::allowFrameReordering, false);
    if (!status) status = session.setProperty(CompressionProperty::profileLevel, profile);
    if (!status && configuration->codecType() == VideoCodecType::h264) {
        status = session.setProperty(CompressionProperty::signalledLevel,
                                     std::int64_t{static_cast<const OwnedEncoderConfiguration&>(*configuration).level()});
    }
    if (status) {
        err << commandLine().spec().command << ": session configuration failed: " << status << "\n";
        return 1;
    }
    applyRate(session, o.kbps, o.fps);
    // A million frames is more than the 100,000 a run may have, so the frame count never calls for
    // a key frame. The ten-second limit does: at 30 fps that is 300 frames.
    session.setProperty(CompressionProperty::maxKeyFrameInterval, std::int64_t{1'000'000});
    session.setProperty(CompressionProperty::maxKeyFrameIntervalDuration, 10.0);
    if (const OSStatus s = session.prepareToEncodeFrames()) {
        err << commandLine().spec().command << ": prepare failed: " << s << "\n";
        return 1;
    }

    // Shared between this function and the completion callbacks, which may run on another thread;
    // `mutex` guards the map.
    struct Results {
        std::mutex mutex;
        std::condition_variable cv;
        // Keyed by frame number, so the samples come out in submission order whatever order the
        // callbacks arrive in. An empty value means the frame completed without a sample, while an
        // absent key means it has not completed.
        std::map<int, std::optional<CodedSample>> samples;
    };
    // Each callback holds its own reference, so a callback that arrives after an early return
    // below still finds the map and the mutex alive.
    auto results = std::make_shared<Results>();
    SyntheticScreen screen(o.width, o.height);
    // Whole microseconds, rounded down: 33,333 at 30 fps.
    const std::int64_t frameUs = 1'000'000 / o.fps;
    int submitted = 0;
    for (int n = 0; n < o.frames; ++n) {
        // Applied before the frame is submitted, so the new target covers this frame and holds
        // until the next change. An entry for frame 0 replaces --kbps from the start.
        if (const auto rate = o.rateAt.find(n); rate != o.rateAt.end()) applyRate(session, rate->second, o.fps);
        FrameEncodeOptions options;
        options.forceKeyFrame = o.keyAt.count(n) > 0;
        const OSStatus s = session.encodeFrame(screen.frame(n), n * frameUs, frameUs, options,
                                               [results, n](OSStatus, std::uint32_t, std::optional<CodedSample> sample) {
                                                   std::lock_guard lock(results->mutex);
                                                   results->samples[n] = std::move(sample);
                                                   results->cv.notify_all();
                                               });
        if (s) {
            err << commandLine().spec().command << ": frame " << n << " refused: " << s << "\n";
            return 1;
        }
        ++submitted;
    }
    {
        std::unique_lock lock(results->mutex);
        // A frame without a sample still adds a key, so it does not hold up the wait. After 120
        // seconds the function goes on with whatever has arrived; the shortfall shows in the count
        // at the end.
        results->cv.wait_for(lock, std::chrono::seconds(120),
                             [&] { return static_cast<int>(results->samples.size()) == submitted; });
    }
    session.invalidate();
    int written = 0;
    std::lock_guard lock(results->mutex);
    // Ascending frame number is also the coding order, because frame reordering was turned off
    // above. The units can therefore be appended as they come.
    for (auto& [n, sample] : results->samples) {
        if (!sample) {
            err << commandLine().spec().command << ": frame " << n << " produced no sample\n";
            return 1;
        }
        // Converts the sample to Annex B and checks it against the configuration; no result means
        // the stream does not match what was asked for, and the run fails.
        const auto unit = H264AnnexB::annexB(*sample, *configuration);
        if (!unit) {
            err << commandLine().spec().command << ": frame " << n << ": the stream is outside the configuration\n";
            return 1;
        }
        if (!file.write(*unit)) return commandLine().failure(err, file.error());
        ++written;
    }
    if (!file.close()) return commandLine().failure(err, file.error());
    out << "wrote " << written << " frames to " << o.out << "\n";
    // Frames that never completed have no entry in the map, so the loop above cannot name them.
    // They make the count fall short, and the status of 1 has encode discard the file.
    return written == o.frames ? 0 : 1;
}

// The compatibility encoder behind the WebRTC encoder interface, on a clock that advances one
// frame interval per frame so that its restart policy sees the stream's own time.
int encodeCompat(const Options& o, OutputFile& file, std::ostream& out, std::ostream& err) {
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    ManualClock clock;
    auto counters = std::make_shared<StreamCounters>(false, clock);
    cricket::VideoCodec codec("H264");
    // The parameters a WebRTC negotiation would supply: packetization mode 1, and Constrained
    // Baseline at level 3.1 as the profile.
    codec.SetParam("packetization-mode", "1");
    codec.SetParam("profile-level-id", "42e01f");
    auto inner = DesktopH264Encoder::make(codec, counters, {}, [] {
        DesktopEncoderTuning tuning;
        tuning.restartFloorKbps = 3000;
        return tuning;
    }, clock);
    if (!inner) {
        err << commandLine().spec().command << ": no H.264 encoder in the media library\n";
        return 1;
    }
    // Ownership passes to the adapter on the next line. This pointer remains the way to reach the
    // restart count, and it must not be used after `encoder` is gone.
    auto* desktop = inner.get();
    WebRtcVideoEncoderAdapter encoder(std::move(inner));

    // Receives the encoded pictures from the adapter and appends them to the file. It counts only
    // pictures written in full, and that count decides the exit status.
    class Sink final : public webrtc::EncodedImageCallback {
    public:
        explicit Sink(OutputFile& f) : file(f) {}
        Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
            if (!file.write(image.data(), image.size())) return Result(Result::ERROR_SEND_FAILED);
            ++frames;
            return Result(Result::OK);
        }
        OutputFile& file;
        int frames = 0;
    } sink(file);
    encoder.RegisterEncodeCompleteCallback(&sink);

    webrtc::VideoCodec settings;
    settings.codecType = webrtc::kVideoCodecH264;
    settings.width = static_cast<std::uint16_t>(o.width);
    settings.height = static_cast<std::uint16_t>(o.height);
    // The bit rates in these settings are in kbit/s, whereas the allocation in setRate takes bits
    // per second, hence its factor of 1000.
    settings.startBitrate = static_cast<unsigned>(o.kbps);
    settings.maxBitrate = static_cast<unsigned>(o.kbps * 8);
    settings.maxFramerate = static_cast<std::uint32_t>(o.fps);
    settings.mode = webrtc::VideoCodecMode::kScreensharing;
    if (encoder.InitEncode(&settings, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 4,
                                                                     1'200'000)) != WEBRTC_VIDEO_CODEC_OK) {
        err << commandLine().spec().command << ": encoder start failed\n";
        return 1;
    }
    auto setRate = [&](int kbps) {
        webrtc::VideoBitrateAllocation allocation;
        allocation.SetBitrate(0, 0, static_cast<std::uint32_t>(kbps) * 1000);
        encoder.SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, o.fps));
    };
    // The rate is set once after InitEncode and before the first frame; the loop then calls
    // setRate only at the frames named by --rate-at.
    setRate(o.kbps);
    SyntheticScreen screen(o.width, o.height);
    for (int n = 0; n < o.frames; ++n) {
        if (const auto rate = o.rateAt.find(n); rate != o.rateAt.end()) setRate(rate->second);
        const std::vector<webrtc::VideoFrameType> types{o.keyAt.count(n) ? webrtc::VideoFrameType::kVideoFrameKey
                                                                         : webrtc::VideoFrameType::kVideoFrameDelta};
        const auto frame = webrtc::VideoFrame::Builder()
                               .set_video_frame_buffer(NativePixelFrameBuffer::make(screen.frame(n)))
                               .set_timestamp_us(std::int64_t{n} * 1'000'000 / o.fps)
                               .set_timestamp_rtp(static_cast<std::uint32_t>(std::int64_t{n} * 90'000 / o.fps))
                               .build();
        // The sink can only report a failed write to the encoder, so the loop looks at the file
        // itself and stops before encoding a frame that could not be stored.
        if (file.failed()) break;
        if (encoder.Encode(frame, &types) != WEBRTC_VIDEO_CODEC_OK) {
            err << commandLine().spec().command << ": frame " << n << " failed\n";
            return 1;
        }
        // Advanced only after the frame is encoded, so frame n is encoded at n intervals on the
        // clock, however long the encoding really takes.
        clock.advance(std::chrono::nanoseconds(1'000'000'000LL / o.fps));
    }
    // Read while the encoder is still set up, before Release.
    const int restarts = desktop->policy().restarts;
    encoder.Release();
    if (!file.close()) return commandLine().failure(err, file.error());
    out << "wrote " << sink.frames << " frames to " << o.out << "; restarts " << restarts << "\n";
    return sink.frames == o.frames ? 0 : 1;
}

}  // namespace

// Parses, checks the level, opens the file, runs the chosen encoder and then keeps or discards the
// result. The input stream is not used.
int encode(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    int status = exitSuccess;
    const auto options = parse(arguments, out, err, status);
    if (!options) return status;
    if (options->encoder != "compat") {
        // Checked before any session starts: the owned encoder would otherwise fall back to the
        // media library's encoder.
        const auto configuration = configurationFor(options->codec);
        // The compatibility encoder skips this check, since these levels belong to the owned
        // configurations.
        if (!configuration->fits(options->width, options->height, options->fps)) {
            return commandLine().failure(err, std::to_string(options->width) + "x" + std::to_string(options->height) +
                                                  " at " + std::to_string(options->fps) + " fps does not fit " +
                                                  levelName(options->codec));
        }
    }
    OutputFile file;
    // Opened only after the options and the level check have passed, so a refused command does not
    // touch the file.
    if (!file.open(options->out)) return commandLine().failure(err, file.error());
    int result = exitFailure;
    if (options->encoder == "owned") {
        const OwnedEncodeRequest request{options->codec, options->width, options->height, options->fps,
                                         options->kbps,  options->frames, options->keyAt,  options->rateAt};
        result = encodeOwned(request, file, out, err);
    } else {
        result = options->encoder == "compat" ? encodeCompat(*options, file, out, err)
                                              : encodeOwnedBackend(*options, file, out, err);
    }
    // Every failure of an encoder ends here, which is why those functions can return early without
    // cleaning up a half-written stream.
    if (result != exitSuccess) file.discard();
    return result;
}

}  // namespace morlane::devtool
