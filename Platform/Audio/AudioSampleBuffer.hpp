#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morlane {

enum class AudioSampleFormat { s16, f32 };

// One buffer of captured audio, interleaved, as a capture source hands it over. The bytes belong
// to the source and are valid only during the call that passes the buffer.
struct AudioSampleBuffer {
    double sampleRate = 0;
    int channels = 0;
    AudioSampleFormat format = AudioSampleFormat::s16;
    std::size_t frames = 0;
    // Host-clock time (system uptime, seconds) of the first frame.
    double presentationTime = 0;
    std::span<const std::uint8_t> data;

    static constexpr std::size_t bytesPerSample(AudioSampleFormat format) {
        return format == AudioSampleFormat::s16 ? 2 : 4;
    }
    // The bytes hold exactly the frames the buffer says (a buffer that cannot be read is not).
    bool readable() const {
        return channels > 0 && frames > 0 && data.data() != nullptr &&
               data.size() == frames * static_cast<std::size_t>(channels) * bytesPerSample(format);
    }
};

}  // namespace morlane
