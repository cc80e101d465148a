#include "Platform/Video/X264CompressionSession.hpp"

#include "Platform/Video/ParameterSetPatch.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

extern "C" {
#include <x264.h>
}

namespace morlane {

namespace {

struct ProfileChoice {
    const char* x264Profile;  // for x264_param_apply_profile
    int level;                // 0: automatic
    bool constrainedHigh;
};

// Parses "H264_<Profile>_<AutoLevel | major_minor>".
std::optional<ProfileChoice> parseProfileLevel(const std::string& value) {
    static const struct {
        const char* name;
        const char* x264;
        bool constrainedHigh;
    } profiles[] = {{"ConstrainedBaseline", "baseline", false},
                    {"Baseline", "baseline", false},
                    {"Main", "main", false},
                    {"ConstrainedHigh", "high", true},
                    {"High", "high", false}};
    if (value.rfind("H264_", 0) != 0) return std::nullopt;
    const std::string rest = value.substr(5);
    for (const auto& p : profiles) {
        const std::string prefix = std::string(p.name) + "_";
        if (rest.rfind(prefix, 0) != 0) continue;
        const std::string level = rest.substr(prefix.size());
        if (level == "AutoLevel") return ProfileChoice{p.x264, 0, p.constrainedHigh};
        if (level.size() == 3 && level[1] == '_' && std::isdigit(static_cast<unsigned char>(level[0])) &&
            std::isdigit(static_cast<unsigned char>(level[2]))) {
            return ProfileChoice{p.x264, (level[0] - '0') * 10 + (level[2] - '0'), p.constrainedHigh};
        }
    }
    return std::nullopt;
}

}  // namespace

struct X264CompressionSession::Encoder {
    x264_param_t param{};
    x264_t* handle = nullptr;
    x264_picture_t input{};
    std::int64_t frames = 0;
    // The rate asked for, and the factor x264 is told it times: x264 without lookahead gives
    // every frame the duration of one frame at the frame rate it was opened with, so the rate
    // it is given is scaled by the frames' real duration over that one.
    std::int64_t bitsPerSecond = 0;
    std::vector<double> limits;
    double nominalFps = 30;
    double rateScale = 1;
    std::optional<std::int64_t> lastPts;
    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        if (handle) x264_encoder_close(handle);
    }
};

std::unique_ptr<X264CompressionSession> X264CompressionSession::make(int width, int height) {
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 || width > 8192 || height > 8192) {
        return nullptr;
    }
    return std::make_unique<X264CompressionSession>(width, height);
}

X264CompressionSession::X264CompressionSession(int width, int height)
    : SoftwareCompressionSession(width, height, VideoCodecType::h264) {}

X264CompressionSession::~X264CompressionSession() { invalidate(); }

std::vector<std::string> X264CompressionSession::profileLevels() const {
    std::vector<std::string> values = {ProfileLevel::h264ConstrainedBaselineAuto, ProfileLevel::h264BaselineAuto,
                                       ProfileLevel::h264MainAuto, ProfileLevel::h264HighAuto,
                                       ProfileLevel::h264ConstrainedHighAuto};
    for (const char* profile : {"Baseline", "Main", "High"}) {
        for (int level : {13, 30, 31, 32, 40, 41, 42, 50, 51, 52}) values.push_back(ProfileLevel::h264(profile, level));
    }
    return values;
}

namespace {

// A frame's duration, as its rate control sees it, moves this much from the one it runs with
// before the rate is scaled anew.
constexpr double kRescaleStep = 1.15;
// Frame durations beyond these bounds count as the bound (microseconds).
constexpr std::int64_t kShortestFrameUs = 1'000;
constexpr std::int64_t kLongestFrameUs = 1'000'000;

// `scale`: the frames' real duration over the one x264 gives them. The rates scale with it;
// the VBV buffer is a number of bits and does not.
void applyRate(x264_param_t& p, std::int64_t bitsPerSecond, const std::vector<double>& limits, double scale) {
    const int kbps = static_cast<int>(std::max<std::int64_t>(1, bitsPerSecond / 1000));
    const auto scaled = [scale](int rate) {
        return static_cast<int>(std::clamp(std::llround(rate * scale), 1LL, static_cast<long long>(1 << 30)));
    };
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = scaled(kbps);
    // The tightest data-rate limit (bytes over seconds) becomes the VBV: its rate is the
    // maximum rate and its byte count the buffer.
    int vbvRate = kbps * 2;
    int vbvBuffer = kbps;
    for (std::size_t i = 0; i + 1 < limits.size(); i += 2) {
        const double bytes = limits[i];
        const double seconds = limits[i + 1];
        const int rate = static_cast<int>(bytes * 8.0 / 1000.0 / seconds);
        if (i == 0 || rate < vbvRate) {
            vbvRate = std::max(rate, kbps);
            vbvBuffer = std::max(1, static_cast<int>(bytes * 8.0 / 1000.0));
        }
    }
    p.rc.i_vbv_max_bitrate = scaled(vbvRate);
    p.rc.i_vbv_buffer_size = vbvBuffer;
}

}  // namespace

OSStatus X264CompressionSession::open(const Settings& s) {
    auto encoder = std::make_unique<Encoder>();
    x264_param_t& p = encoder->param;
    const char* preset = s.prioritizeSpeed ? "ultrafast" : "superfast";
    if (x264_param_default_preset(&p, preset, "zerolatency") < 0) return CompressionStatus::videoEncoderMalfunction;
    std::optional<ProfileChoice> profile = ProfileChoice{"high", 0, false};
    if (!s.profileLevel.empty()) profile = parseProfileLevel(s.profileLevel);
    if (!profile) return CompressionStatus::parameter;
    p.i_width = width();
    p.i_height = height();
    p.i_csp = X264_CSP_NV12;
    // The expected frame rate only sets the duration x264 gives every frame; the rate it is
    // given follows the frames' real durations (see encode). x264's own variable-rate input
    // would hold every picture back by one frame to read the next one's time.
    p.i_fps_num = static_cast<std::uint32_t>(s.expectedFrameRate);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1'000'000;
    p.b_vfr_input = 0;
    p.i_bframe = 0;  // no frame reordering, whatever was asked: the stream is for live viewing
    p.rc.i_lookahead = 0;
    p.rc.b_mb_tree = 0;
    p.i_sync_lookahead = 0;
    p.b_sliced_threads = 1;
    p.i_threads = 4;
    p.i_scenecut_threshold = 0;  // key frames only where asked or by the interval
    // No weighted prediction (superfast turns it on): the media library's H.264 parser cannot
    // read a slice that carries a weight table, so it would log each such frame and its quality
    // scaler would see no QP of them.
    p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
    const int interval = keyFrameIntervalFrames(s);  // an interval by duration is the session's
    p.i_keyint_max = interval > 0 ? interval : X264_KEYINT_MAX_INFINITE;
    p.i_keyint_min = 1;
    // Older frames to fall back on after a refresh; motion search still looks at i_frame_reference.
    if (s.longTermReferences) p.i_dpb_size = referenceFramesKept;
    p.b_repeat_headers = 1;
    p.b_annexb = 0;  // 4-byte big-endian length prefixes
    p.b_aud = 0;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    p.i_log_level = X264_LOG_ERROR;
    encoder->bitsPerSecond = s.averageBitRate;
    encoder->limits = s.dataRateLimits;
    encoder->nominalFps = static_cast<double>(s.expectedFrameRate);
    applyRate(p, s.averageBitRate, s.dataRateLimits, encoder->rateScale);
    if (s.maxFrameQP) p.rc.i_qp_max = static_cast<int>(*s.maxFrameQP);
    if (x264_param_apply_profile(&p, profile->x264Profile) < 0) return CompressionStatus::parameter;
    if (s.signalledLevel) {
        p.i_level_idc = static_cast<int>(*s.signalledLevel);
    } else if (profile->level > 0) {
        p.i_level_idc = profile->level;
    }
    encoder->handle = x264_encoder_open(&p);
    if (!encoder->handle) return CompressionStatus::parameter;
    x264_picture_init(&encoder->input);
    encoder->input.img.i_csp = X264_CSP_NV12;
    encoder->input.img.i_plane = 2;
    encoder_ = std::move(encoder);
    return CompressionStatus::noErr;
}

namespace {

bool reconfigure(x264_t* handle, std::int64_t bitsPerSecond, const std::vector<double>& limits, double scale) {
    x264_param_t p;
    x264_encoder_parameters(handle, &p);
    applyRate(p, bitsPerSecond, limits, scale);
    return x264_encoder_reconfig(handle, &p) >= 0;
}

}  // namespace

// x264 changes the rate of a running encoder in place; its QP ceiling only takes effect when it
// is opened.
OSStatus X264CompressionSession::reconfigureRate(const Settings& s) {
    if (!encoder_) return CompressionStatus::invalidSession;
    if (!reconfigure(encoder_->handle, s.averageBitRate, s.dataRateLimits, encoder_->rateScale)) {
        return CompressionStatus::parameter;
    }
    encoder_->bitsPerSecond = s.averageBitRate;
    encoder_->limits = s.dataRateLimits;
    return CompressionStatus::noErr;
}

bool X264CompressionSession::encode(const PixelBuffer& picture, std::int64_t pts, bool forceKey, Picture& out) {
    if (!encoder_) return false;
    x264_picture_t& in = encoder_->input;
    for (int i = 0; i < 2; ++i) {
        in.img.plane[i] = const_cast<std::uint8_t*>(picture.plane(i));
        in.img.i_stride[i] = picture.stride(i);
    }
    // x264 takes each frame to last as long as one at its opening frame rate. The time since the
    // last frame stands for this one's duration (its own is known only when the next comes), and
    // the rate is scaled to match.
    if (encoder_->lastPts && pts > *encoder_->lastPts) {
        const auto us = std::clamp(pts - *encoder_->lastPts, kShortestFrameUs, kLongestFrameUs);
        const double scale = static_cast<double>(us) / 1e6 * encoder_->nominalFps;
        const double step = scale / encoder_->rateScale;
        if ((step >= kRescaleStep || step <= 1 / kRescaleStep) &&
            reconfigure(encoder_->handle, encoder_->bitsPerSecond, encoder_->limits, scale)) {
            encoder_->rateScale = scale;
        }
    }
    encoder_->lastPts = pts;
    in.i_pts = pts;
    in.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t output;
    const int size = x264_encoder_encode(encoder_->handle, &nals, &count, &in, &output);
    if (size < 0) return false;
    ++encoder_->frames;
    for (int i = 0; i < count; ++i) {
        // Without Annex-B framing each payload starts with its 4-byte length.
        if (nals[i].i_payload <= 4) continue;
        Nal nal;
        nal.type = nals[i].i_type;
        nal.bytes.assign(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        out.nals.push_back(std::move(nal));
    }
    out.key = output.b_keyframe != 0;
    return true;
}

bool X264CompressionSession::forgetReferencesFrom(std::int64_t pts) {
    return encoder_ && x264_encoder_invalidate_reference(encoder_->handle, pts) == 0;
}

void X264CompressionSession::close() { encoder_.reset(); }

std::optional<int> X264CompressionSession::parameterSetIndex(int nalType) const {
    if (nalType == NAL_SPS) return 0;
    if (nalType == NAL_PPS) return 1;
    return std::nullopt;
}

std::vector<std::uint8_t> X264CompressionSession::patchParameterSet(std::vector<std::uint8_t> set,
                                                                    const Settings& s) const {
    // The stream has no B slices and only frame pictures, so a constrained High request gets
    // the two constraint flags that say so (the encoder itself never writes them).
    const auto profile = s.profileLevel.empty() ? std::nullopt : parseProfileLevel(s.profileLevel);
    if (profile && profile->constrainedHigh && !set.empty() && (set[0] & 0x1F) == 7) {
        return ParameterSetPatch::h264ConstrainedHigh(set);
    }
    return set;
}

}  // namespace morlane
