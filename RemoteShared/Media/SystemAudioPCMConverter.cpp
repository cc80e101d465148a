/*
 * Captured audio passes through packets(), which checks each buffer, resamples it to 16-bit stereo
 * and cuts the result into 10 ms packets, keeping the frames that do not fill one in remainder_
 * for the next call. lastPTS_ holds the newest accepted time, nextPTS_ where the next input should
 * begin, and packetPTS_ the time of the first frame in remainder_. A gap or a failed conversion
 * goes through reset(), which empties all of this together with the converter, so the next good
 * buffer starts a new time line.
 */
#include "RemoteShared/Media/SystemAudioPCMConverter.hpp"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace morlane {

namespace {
constexpr int kOutputRate = 48000;
constexpr std::size_t kOutputFrameBytes = 4;
constexpr double kPacketSeconds = 0.01;
}  // namespace

SystemAudioPCMConverter::SystemAudioPCMConverter() {
    // An accepted buffer lasts at most 100 ms, 4800 frames at the output rate, so 5280 leaves 480
    // frames for what the resampler held back earlier.
    output_.resize(kMaxOutputFrames * kOutputFrameBytes);
    // Less than one packet stays behind between calls, so that plus one full conversion fits here
    // without the vector growing.
    remainder_.reserve(kMaxRemainderBytes + SystemAudioPacket::kBytes);
    packets_.reserve(kMaxRemainderBytes / SystemAudioPacket::kBytes + 2);
}

SystemAudioPCMConverter::~SystemAudioPCMConverter() { swr_free(&converter_); }

void SystemAudioPCMConverter::reset() {
    swr_free(&converter_);
    format_.reset();
    nextPTS_.reset();
    lastPTS_.reset();
    packetPTS_.reset();
    remainder_.clear();
}

bool SystemAudioPCMConverter::makeConverter(const Format& format) {
    swr_free(&converter_);
    AVChannelLayout in;
    AVChannelLayout out;
    av_channel_layout_default(&in, format.channels);
    av_channel_layout_default(&out, 2);
    const AVSampleFormat inFormat = format.sampleFormat == AudioSampleFormat::s16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
    if (swr_alloc_set_opts2(&converter_, &out, AV_SAMPLE_FMT_S16, kOutputRate, &in, inFormat, format.sampleRate, 0,
                            nullptr) < 0 ||
        swr_init(converter_) < 0) {
        swr_free(&converter_);
        return false;
    }
    return true;
}

std::span<const SystemAudioPacket> SystemAudioPCMConverter::packets(const AudioSampleBuffer& buffer) {
    packets_.clear();
    if (!buffer.readable()) {
        reset();
        return {};
    }
    const double rate = buffer.sampleRate;
    const double pts = buffer.presentationTime;
    if (!std::isfinite(rate) || rate < 8000 || rate > 192000 || rate != std::floor(rate) ||
        (buffer.channels != 1 && buffer.channels != 2) || static_cast<double>(buffer.frames) > rate / 10 ||
        !std::isfinite(pts) || pts < 0) {
        reset();
        return {};
    }
    // A repeated or older buffer is dropped without a reset, so the running time line goes on.
    if (lastPTS_ && pts <= *lastPTS_) return {};

    if (nextPTS_ && std::abs(*nextPTS_ - pts) > kMaxGapSeconds) reset();
    // The input can be continuous while the packet times drift from it. With 240 frames waiting (5
    // ms) and packetPTS_ at 2.000, new input belongs at 2.005; more than 50 ms away from that
    // starts over.
    if (packetPTS_) {
        const double queued = static_cast<double>(remainder_.size() / kOutputFrameBytes) / kOutputRate;
        if (std::abs(*packetPTS_ + queued - pts) > kMaxGapSeconds) reset();
    }
    // Set after the checks above, since reset() clears it.
    lastPTS_ = pts;

    const Format format{static_cast<int>(rate), buffer.channels, buffer.format};
    // Also taken after any reset, because format_ is then empty; packet times start again at this
    // buffer's own time.
    if (!format_ || *format_ != format) {
        format_ = format;
        remainder_.clear();
        packetPTS_ = pts;
        if (!makeConverter(format)) {
            // Nothing can be made of this format; the next buffer tries again.
            format_.reset();
            nextPTS_.reset();
            return {};
        }
    }
    nextPTS_ = pts + static_cast<double>(buffer.frames) / rate;

    const std::uint8_t* in = buffer.data.data();
    std::uint8_t* out = output_.data();
    const int converted = swr_convert(converter_, &out, static_cast<int>(kMaxOutputFrames),
                                      const_cast<const std::uint8_t**>(&in), static_cast<int>(buffer.frames));
    if (converted < 0) {
        reset();
        return {};
    }
    if (converted == 0) return {};
    remainder_.insert(remainder_.end(), output_.begin(),
                      output_.begin() + static_cast<std::ptrdiff_t>(converted * kOutputFrameBytes));
    if (remainder_.size() > kMaxRemainderBytes) {
        reset();
        return {};
    }

    std::size_t taken = 0;
    while (remainder_.size() - taken >= SystemAudioPacket::kBytes) {
        const double time = packetPTS_.value_or(pts);
        auto& packet = packets_.emplace_back();
        std::memcpy(packet.pcm.data(), remainder_.data() + taken, SystemAudioPacket::kBytes);
        packet.hostTime = static_cast<std::uint64_t>(std::llround(time * 1e9));
        packetPTS_ = time + kPacketSeconds;
        taken += SystemAudioPacket::kBytes;
    }
    // Whole packets were taken by offset and are removed in one erase, so the leftover moves only
    // once.
    remainder_.erase(remainder_.begin(), remainder_.begin() + static_cast<std::ptrdiff_t>(taken));
    return packets_;
}

}  // namespace morlane
