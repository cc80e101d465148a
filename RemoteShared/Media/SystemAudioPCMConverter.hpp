#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Audio/AudioSampleBuffer.hpp"

struct SwrContext;

namespace morlane {

// 10 ms of the session's audio format: 480 interleaved signed 16-bit stereo frames at 48 kHz.
struct SystemAudioPacket {
    static constexpr std::size_t kBytes = 1920;
    std::array<std::uint8_t, kBytes> pcm{};
    // Host-clock time of the first frame, nanoseconds of system uptime.
    std::uint64_t hostTime = 0;
};

// Turns captured audio buffers (8..192 kHz, mono or stereo, s16 or f32) into 10 ms packets of
// the session's format over libswresample, keeping a 10 ms time line across buffers. Any bad or
// discontinuous input resets it (nothing is converted across a gap); it never fails outwards.
// One per capture; used on one thread at a time (no lock). After the first buffers of a format
// it allocates nothing.
class SystemAudioPCMConverter {
public:
    static constexpr std::size_t kMaxOutputFrames = 5280;  // 110 ms
    static constexpr std::size_t kMaxRemainderBytes = kMaxOutputFrames * 4;
    static constexpr double kMaxGapSeconds = 0.05;

    SystemAudioPCMConverter();
    ~SystemAudioPCMConverter();
    SystemAudioPCMConverter(const SystemAudioPCMConverter&) = delete;
    SystemAudioPCMConverter& operator=(const SystemAudioPCMConverter&) = delete;

    // The packets completed by this buffer, in order; valid until the next call.
    std::span<const SystemAudioPacket> packets(const AudioSampleBuffer& buffer);
    void reset();

private:
    struct Format {
        int sampleRate = 0;
        int channels = 0;
        AudioSampleFormat sampleFormat = AudioSampleFormat::s16;
        bool operator==(const Format&) const = default;
    };
    bool makeConverter(const Format& format);

    SwrContext* converter_ = nullptr;
    std::optional<Format> format_;
    std::optional<double> nextPTS_;
    std::optional<double> lastPTS_;
    std::optional<double> packetPTS_;
    std::vector<std::uint8_t> remainder_;
    std::vector<std::uint8_t> output_;
    std::vector<SystemAudioPacket> packets_;
};

}  // namespace morlane
