#include "Platform/Video/X265CompressionSession.hpp"

#include "Platform/Video/ParameterSetPatch.hpp"

#include <algorithm>

extern "C" {
#include <x265.h>
}

namespace morlane {

struct X265CompressionSession::Encoder {
    x265_param* param = nullptr;
    x265_encoder* handle = nullptr;
    x265_picture* input = nullptr;
    ~Encoder() {
        if (handle) x265_encoder_close(handle);
        if (input) x265_picture_free(input);
        if (param) x265_param_free(param);
    }
};

std::unique_ptr<X265CompressionSession> X265CompressionSession::make(int width, int height, bool fullColor444) {
    if (width < 8 || height < 8 || width % 2 != 0 || height % 2 != 0 || width > 8192 || height > 8192) {
        return nullptr;
    }
    return std::make_unique<X265CompressionSession>(width, height, fullColor444);
}

X265CompressionSession::X265CompressionSession(int width, int height, bool fullColor444)
    : SoftwareCompressionSession(width, height, VideoCodecType::hevc), fullColor444_(fullColor444) {}

X265CompressionSession::~X265CompressionSession() { invalidate(); }

std::vector<std::string> X265CompressionSession::profileLevels() const {
    if (fullColor444_) return {ProfileLevel::hevcMain444Auto, ProfileLevel::hevcMainAuto};
    return {ProfileLevel::hevcMainAuto};
}

namespace {

void applyRate(x265_param& p, std::int64_t bitsPerSecond, const std::vector<double>& limits) {
    const int kbps = static_cast<int>(std::max<std::int64_t>(1, bitsPerSecond / 1000));
    p.rc.rateControlMode = X265_RC_ABR;
    p.rc.bitrate = kbps;
    int vbvRate = kbps * 2;
    int vbvBuffer = kbps;
    for (std::size_t i = 0; i + 1 < limits.size(); i += 2) {
        const int rate = static_cast<int>(limits[i] * 8.0 / 1000.0 / limits[i + 1]);
        if (i == 0 || rate < vbvRate) {
            vbvRate = std::max(rate, kbps);
            vbvBuffer = std::max(1, static_cast<int>(limits[i] * 8.0 / 1000.0));
        }
    }
    p.rc.vbvMaxBitrate = vbvRate;
    p.rc.vbvBufferSize = vbvBuffer;
}

bool isKeyNal(std::uint32_t type) { return type >= 16 && type <= 21; }  // BLA, IDR, CRA

}  // namespace

OSStatus X265CompressionSession::open(const Settings& s) {
    auto encoder = std::make_unique<Encoder>();
    encoder->param = x265_param_alloc();
    if (!encoder->param) return CompressionStatus::allocationFailed;
    x265_param& p = *encoder->param;
    if (x265_param_default_preset(&p, s.prioritizeSpeed ? "ultrafast" : "superfast", "zerolatency") < 0) {
        return CompressionStatus::videoEncoderMalfunction;
    }
    const bool main444 = fullColor444_ && s.profileLevel != ProfileLevel::hevcMainAuto;
    if (fullColor444_ && !main444) return CompressionStatus::parameter;  // a 4:4:4 source needs the 4:4:4 profile
    p.sourceWidth = width();
    p.sourceHeight = height();
    p.internalCsp = main444 ? X265_CSP_I444 : X265_CSP_I420;
    p.fpsNum = static_cast<std::uint32_t>(s.expectedFrameRate);
    p.fpsDenom = 1;
    p.bframes = 0;
    p.lookaheadDepth = 0;
    p.scenecutThreshold = 0;
    p.bOpenGOP = 0;
    const int interval = keyFrameIntervalFrames(s);  // an interval by duration is the session's
    p.keyframeMax = interval > 0 ? interval : -1;  // -1: no periodic key frames
    p.keyframeMin = 1;
    p.bRepeatHeaders = 1;
    p.bAnnexB = 0;  // 4-byte big-endian length prefixes
    p.bEmitInfoSEI = 0;
    p.bEmitHRDSEI = 0;
    p.vui.bEnableVideoSignalTypePresentFlag = 1;
    p.vui.videoFormat = 5;
    p.vui.bEnableVideoFullRangeFlag = 0;
    p.vui.bEnableColorDescriptionPresentFlag = 1;
    p.vui.colorPrimaries = 1;  // BT.709
    p.vui.transferCharacteristics = 1;
    p.vui.matrixCoeffs = 1;
    p.logLevel = X265_LOG_ERROR;
    if (s.signalledLevel) p.levelIdc = static_cast<int>(*s.signalledLevel) / 3;  // x265 counts ten per level
    applyRate(p, s.averageBitRate, s.dataRateLimits);
    if (s.maxFrameQP) p.rc.qpMax = static_cast<int>(*s.maxFrameQP);
    if (x265_param_apply_profile(&p, main444 ? "main444-8" : "main") < 0) return CompressionStatus::parameter;
    encoder->handle = x265_encoder_open(&p);
    if (!encoder->handle) return CompressionStatus::parameter;
    encoder->input = x265_picture_alloc();
    x265_picture_init(&p, encoder->input);
    encoder_ = std::move(encoder);
    return CompressionStatus::noErr;
}

OSStatus X265CompressionSession::reconfigureRate(const Settings&) {
    if (!encoder_) return CompressionStatus::invalidSession;
    // This x265 accepts a live rate reconfiguration and reports success, but its rate control
    // keeps encoding at the rate it was opened with (checked against a control encode, for ABR
    // with and without VBV, for CRF under a VBV cap, raising and lowering the rate), and it
    // silently drops the change when the new VBV limits would move the signalled level; its QP
    // ceiling does not move either. A change therefore needs a new encoder, whose first picture
    // is a key frame with fresh parameter sets; the base session decides when one is worth it.
    return reopenNeeded;
}

bool X265CompressionSession::encode(const PixelBuffer& picture, std::int64_t pts, bool forceKey, Picture& out) {
    if (!encoder_) return false;
    x265_picture& in = *encoder_->input;
    for (int i = 0; i < 3; ++i) {
        in.planes[i] = const_cast<std::uint8_t*>(picture.plane(i));
        in.stride[i] = picture.stride(i);
    }
    in.bitDepth = 8;
    in.colorSpace = encoder_->param->internalCsp;
    in.pts = pts;
    in.sliceType = forceKey ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    const int result = x265_encoder_encode(encoder_->handle, &nals, &count, &in, nullptr);
    if (result < 0) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (nals[i].sizeBytes <= 4) continue;
        Nal nal;
        nal.type = static_cast<int>(nals[i].type);
        nal.bytes.assign(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);
        if (isKeyNal(nals[i].type)) out.key = true;
        out.nals.push_back(std::move(nal));
    }
    return true;
}

void X265CompressionSession::close() { encoder_.reset(); }

std::optional<int> X265CompressionSession::parameterSetIndex(int nalType) const {
    if (nalType >= 32 && nalType <= 34) return nalType - 32;  // VPS, SPS, PPS
    return std::nullopt;
}

std::vector<std::uint8_t> X265CompressionSession::patchParameterSet(std::vector<std::uint8_t> set,
                                                                    const Settings&) const {
    // The stream carries no frame-packing arrangement, which the 4:4:4 profile block states with
    // the non-packed flag; the encoder leaves it clear.
    if (!fullColor444_) return set;
    return ParameterSetPatch::hevcNonPacked(set);
}

}  // namespace morlane
