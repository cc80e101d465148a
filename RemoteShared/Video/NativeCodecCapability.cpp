/*
 * Decides whether H.264 level 5.2 can be used, from a decoder query, a remembered success or a
 * real decode of an embedded 3840x2160 frame. The probe object calls compute(), which tries these
 * in that order, cheapest first, and records how it decided before returning. The recorded outcome
 * is shared between threads under a lock, while the yes or no answer itself is held by the probe.
 * Only a success is written to the defaults, so a failure or timeout is not remembered there.
 */
#include "RemoteShared/Video/NativeCodecCapability.hpp"

#include <cmath>

#include "RemoteShared/Video/CodecProbeFixtures.hpp"

namespace morlane {

namespace {

// Units of an Annex-B buffer; at each position a 4-byte start code is tried before a 3-byte one.
std::vector<Bytes> cutAtStartCodes(const Bytes& buffer) {
    std::vector<Bytes> units;
    std::optional<std::size_t> begin;
    std::size_t i = 0;
    while (i < buffer.size()) {
        std::size_t codeLength = 0;
        // Trying the longer code first keeps its leading zero out of the previous unit: in 65 AA
        // 00 00 00 01 68 the first unit ends after AA.
        if (i + 4 <= buffer.size() && buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 0 && buffer[i + 3] == 1) {
            codeLength = 4;
        } else if (i + 3 <= buffer.size() && buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1) {
            codeLength = 3;
        }
        if (codeLength == 0) {
            ++i;
            continue;
        }
        // A start code closes the unit before it; bytes ahead of the first code belong to no unit
        // and are dropped.
        if (begin) units.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(*begin), buffer.begin() + static_cast<std::ptrdiff_t>(i));
        i += codeLength;
        begin = i;
    }
    if (begin) units.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(*begin), buffer.end());
    return units;
}

}  // namespace

std::string NativeCodecCapability::Outcome::description() const {
    switch (kind) {
    case Kind::probed: return "hardware level 5.2 (probed in " + std::to_string(milliseconds) + " ms)";
    case Kind::simulator: return "simulator: level 3.1";
    case Kind::noHardwareDecode: return "no hardware H.264 decode: level 3.1";
    case Kind::cached: return "hardware level 5.2 (cached)";
    case Kind::probeFailed: return "probe failed: level 3.1 this launch";
    case Kind::timedOut: return "probe timed out: level 3.1 this launch";
    }
    return {};
}

NativeCodecCapability::NativeCodecCapability(CodecProbeEnvironment environment)
    : environment_(environment.resolved()), probe_([this] { return compute(); }) {}

void NativeCodecCapability::warmUp() {
    // With the switch off nothing is started here; the probe then waits until someone asks for the
    // answer.
    if (environment_.cacheLevel52Probe()) probe_.warmUp();
}

std::optional<NativeCodecCapability::Outcome> NativeCodecCapability::state() const {
    std::lock_guard guard(lock_);
    return stored_;
}

void NativeCodecCapability::record(Outcome outcome) {
    std::lock_guard guard(lock_);
    stored_ = outcome;
}

bool NativeCodecCapability::compute() {
    // Checked before the stored result, so a remembered success cannot override a system that now
    // reports no H.264 decoding.
    if (!environment_.decoders->decodeSupported(VideoCodecType::h264)) {
        record({Outcome::Kind::noHardwareDecode});
        return false;
    }
    const bool caching = environment_.cacheLevel52Probe();
    const std::string key = cacheKey();
    Defaults* defaults = environment_.defaults;
    // A missing key and a stored false are treated alike: both lead to a fresh test run.
    if (caching && defaults->boolValue(key).value_or(false)) {
        record({Outcome::Kind::cached});
        return true;
    }
    const double start = environment_.clockMs();
    DecompressionSessionFactory* decoders = environment_.decoders;
    // The two callbacks capture copies of the pointers, key and flag instead of this, so they do
    // not rely on this object. The factory and defaults they point to must stay alive while they
    // run.
    const auto answer = CodecProbe::runWithTimeout([decoders] { return probeRun(*decoders); },
                                                   environment_.probeTimeout, [defaults, key, caching](bool ok) {
                                                       if (ok && caching) defaults->set(key, true);
                                                   });
    // No value means the time limit passed; a false value means the test ran and failed. Both
    // answer no, but are recorded differently.
    if (!answer) {
        record({Outcome::Kind::timedOut});
        return false;
    }
    if (!*answer) {
        record({Outcome::Kind::probeFailed});
        return false;
    }
    record({Outcome::Kind::probed, std::llround(environment_.clockMs() - start)});
    return true;
}

bool NativeCodecCapability::probeRun(DecompressionSessionFactory& decoders) {
    const auto buffer = CodecProbeFixtures::inflate(CodecProbeFixtures::h264Level52, CodecProbeFixtures::h264Level52Size);
    if (!buffer) return false;
    const auto units = cutAtStartCodes(*buffer);
    // The fixture must hold exactly three units; the checks below then need an SPS (type 7), a PPS
    // (type 8) and a key-frame slice (type 5).
    if (units.size() != 3) return false;
    const Bytes* sps = nullptr;
    const Bytes* pps = nullptr;
    Bytes sample;
    for (const auto& unit : units) {
        if (unit.empty()) return false;
        const int type = unit[0] & 0x1F;
        if (type == 7 && sps == nullptr) sps = &unit;
        if (type == 8 && pps == nullptr) pps = &unit;
        if (type == 5) {
            const auto n = static_cast<std::uint32_t>(unit.size());
            // The decoder takes length-prefixed units instead of start codes, so the size goes
            // first as four big-endian bytes: 300 becomes 00 00 01 2C.
            sample.insert(sample.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
            sample.insert(sample.end(), unit.begin(), unit.end());
        }
    }
    // Byte 1 of the SPS is the profile (100, High) and byte 3 is the level times ten (52, level
    // 5.2). The size test must precede both reads.
    if (sps == nullptr || pps == nullptr || sps->size() < 4 || (*sps)[1] != 100 || (*sps)[3] != 52) return false;
    const auto format = VideoFormatDescription::make(VideoCodecType::h264, {*sps, *pps});
    if (!format || format->width != 3840 || format->height != 2160 || sample.empty()) return false;
    auto created = decoders.create(*format, std::nullopt);
    if (created.status != CompressionStatus::noErr || !created.session) return false;
    bool success = false;
    const OSStatus status = created.session->decodeFrame(
        std::move(sample), 0, false, [&](OSStatus result, std::uint32_t flags, std::shared_ptr<PixelBuffer> image) {
            // A clean status is not enough: a frame flagged as dropped, a null image or another
            // size also fails.
            success = result == CompressionStatus::noErr && (flags & kDecodeInfoFrameDropped) == 0 && image &&
                      image->width() == 3840 && image->height() == 2160;
        });
    // A working software decoder counts here as well as a hardware one.
    created.session->invalidate();
    // The call's own status and the result seen by the callback must both be good. The callback
    // writes to a local variable, so it has to have run by this point.
    return status == CompressionStatus::noErr && success;
}

}  // namespace morlane
