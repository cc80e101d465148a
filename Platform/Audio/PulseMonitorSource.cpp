/*
 * Records the default sink's monitor through libpulse and passes the audio on in short,
 * timestamped fragments. start() builds the loop, context and stream in that order, waiting under
 * the loop's lock for each connection to become ready, and stop() takes them down in reverse. In
 * between, libpulse's callbacks on the loop thread read the data, keep a continuous time line and
 * report a lost connection. The loop's lock guards the state that both sides share.
 */
#include "Platform/Audio/PulseMonitorSource.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace morlane {

namespace {
constexpr int kRate = 48000;
constexpr int kChannels = 2;
// Two channels of two bytes each.
constexpr std::size_t kFrameBytes = 4;
constexpr std::size_t kFragmentFrames = 480;  // 10 ms, handed over at a time
// The server wakes the loop thread once per fragment it records; reading 20 ms at a time halves
// those wake-ups (and the hand-overs behind them) against reading every 10 ms.
constexpr std::size_t kReadFrames = 960;
// The time line counts frames from its anchor; a new estimate of the capture time replaces it
// only past this drift (the server's latency reports jitter by about 10 ms; they settle over the
// first second, and the sound card's clock drifts slowly), or after frames were lost.
constexpr double kRetimeSeconds = 0.05;
}  // namespace

struct PulseMonitorSource::State {
    explicit State(const Clock& c) : clock(c) {}
    const Clock& clock;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Callbacks callbacks;
    bool running = false;  // loop thread (or under the loop's lock)
    std::string source;
    double nextTime = -1;  // host time of the next frame on the running time line; < 0 when none

    // Reports the end at most once per recording, because a failing connection can bring both the
    // context and the stream here. Before start() has set `running` it does nothing, so a failure
    // during set-up is returned by start() and not sent to onEnded.
    void end(const std::string& reason) {
        if (!running) return;
        running = false;
        if (callbacks.onEnded) callbacks.onEnded(reason);
    }

    std::string contextError() const {
        return context ? pa_strerror(pa_context_errno(context)) : "no context";
    }

    // Runs on the loop thread with the loop's lock held. The signal wakes start(), which reads the
    // state again for itself.
    static void contextChanged(pa_context* context, void* user) {
        auto* self = static_cast<State*>(user);
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            self->end("PulseAudio connection lost: " + self->contextError());
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void streamChanged(pa_stream* stream, void* user) {
        auto* self = static_cast<State*>(user);
        const auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            self->end("PulseAudio recording of " + self->source + " ended: " + self->contextError());
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void overflowed(pa_stream*, void* user) {
        // Frames were lost on the server: the time line starts again with the next frames.
        static_cast<State*>(user)->nextTime = -1;
    }

    static void readable(pa_stream* stream, std::size_t, void* user) {
        auto* self = static_cast<State*>(user);
        while (self->running && pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means the buffer is empty, and then there is nothing to drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            if (data == nullptr) {
                // A hole in the recording: the time line starts again after it.
                self->nextTime = -1;
            } else {
                self->hand(stream, static_cast<const std::uint8_t*>(data), bytes / kFrameBytes);
            }
            // Needed for holes as well as data: without the drop, the next peek would return the
            // same fragment. It also invalidates `data`, so it has to follow the hand-over.
            pa_stream_drop(stream);
        }
    }

    // Hands `frames` frames over in fragments of at most 10 ms, on one time line.
    void hand(pa_stream* s, const std::uint8_t* data, std::size_t frames) {
        const double now = clock.uptimeSeconds();
        // Fallback while no latency is known: assume the last frame was captured just now. For 960
        // frames read at 100.000 s this gives 99.980 s.
        double estimate = now - static_cast<double>(frames) / kRate;
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(s, &latency, &negative) == 0) {
            // From capture of the oldest unread frame to now.
            estimate = now - (negative ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6;
        }
        // With nextTime at 99.960, an estimate of 99.970 is only 10 ms off, so the line runs on
        // from 99.960; an estimate of 100.030 is 70 ms off and replaces it.
        double time = nextTime >= 0 && std::abs(nextTime - estimate) <= kRetimeSeconds ? nextTime : estimate;
        for (std::size_t offset = 0; offset < frames && running;) {
            // A read of 1000 frames goes out as 480, 480 and 40, and each full fragment moves the
            // time on by 10 ms.
            const std::size_t count = std::min(kFragmentFrames, frames - offset);
            AudioSampleBuffer buffer;
            buffer.sampleRate = kRate;
            buffer.channels = kChannels;
            buffer.format = AudioSampleFormat::s16;
            buffer.frames = count;
            buffer.presentationTime = std::max(time, 0.0);
            // Points straight into libpulse's buffer, which is valid only until readable() drops
            // the fragment.
            buffer.data = std::span<const std::uint8_t>(data + offset * kFrameBytes, count * kFrameBytes);
            if (callbacks.onBuffer) callbacks.onBuffer(buffer);
            offset += count;
            time += static_cast<double>(count) / kRate;
        }
        nextTime = time;
    }
};

// State keeps a reference to the clock, so a clock passed in must outlive this object.
PulseMonitorSource::PulseMonitorSource(const Clock* clock)
    : state_(std::make_unique<State>(clock ? *clock : Clock::system())) {}

PulseMonitorSource::~PulseMonitorSource() { stop(); }

std::string PulseMonitorSource::sourceName() const {
    if (!state_->loop) return state_->source;
    // The lock must not be taken on the loop thread, so this cannot be called from onBuffer or
    // onEnded.
    pa_threaded_mainloop_lock(state_->loop);
    std::string name = state_->source;
    pa_threaded_mainloop_unlock(state_->loop);
    return name;
}

std::optional<std::string> PulseMonitorSource::start(Callbacks callbacks) {
    // Makes start() usable as a restart, since any earlier recording is torn down first.
    stop();
    State& s = *state_;
    s.callbacks = std::move(callbacks);
    s.loop = pa_threaded_mainloop_new();
    if (!s.loop) return "PulseAudio main loop not created";
    pa_threaded_mainloop_set_name(s.loop, "pulse.monitor");
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "Morlane");
    if (!s.context) {
        stop();
        return "PulseAudio context not created";
    }
    pa_context_set_state_callback(s.context, &State::contextChanged, &s);
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // The text is built before stop(), which releases the context that holds the error.
        const std::string error = "no PulseAudio server: " + s.contextError();
        stop();
        return error;
    }
    if (pa_threaded_mainloop_start(s.loop) < 0) {
        stop();
        return "PulseAudio main loop not started";
    }

    pa_threaded_mainloop_lock(s.loop);
    // Reads the error while the context still exists, then unlocks, because stop() takes the lock
    // itself and afterwards joins the loop thread.
    auto fail = [&](const std::string& what) -> std::optional<std::string> {
        const std::string error = what + ": " + s.contextError();
        pa_threaded_mainloop_unlock(s.loop);
        stop();
        return error;
    };
    // The wait releases the lock while it sleeps, which lets the loop thread make progress. A
    // wake-up may have another cause, so the state is checked again each time.
    for (;;) {
        const auto state = pa_context_get_state(s.context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return fail("no PulseAudio server");
        pa_threaded_mainloop_wait(s.loop);
    }

    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, kRate, kChannels};
    s.stream = pa_stream_new(s.context, "system audio", &sampleFormat, nullptr);
    if (!s.stream) return fail("PulseAudio stream not created");
    pa_stream_set_state_callback(s.stream, &State::streamChanged, &s);
    pa_stream_set_read_callback(s.stream, &State::readable, &s);
    pa_stream_set_overflow_callback(s.stream, &State::overflowed, &s);
    pa_buffer_attr attributes{};
    // The value -1 leaves a field to the server; only the fragment size matters here, 960 frames
    // of 4 bytes, or 3840 bytes.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(kReadFrames * kFrameBytes);
    // The timing flags keep latency figures updated and interpolated between updates, which hand()
    // relies on for its estimates.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(s.stream, "@DEFAULT_MONITOR@", &attributes, flags) < 0) {
        return fail("PulseAudio monitor not recorded");
    }
    for (;;) {
        const auto state = pa_stream_get_state(s.stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return fail("PulseAudio monitor not recorded");
        pa_threaded_mainloop_wait(s.loop);
    }
    if (const char* name = pa_stream_get_device_name(s.stream)) s.source = name;
    s.nextTime = -1;
    // Set last and under the lock: until then readable() consumes nothing.
    s.running = true;
    pa_threaded_mainloop_unlock(s.loop);
    return std::nullopt;
}

void PulseMonitorSource::stop() {
    State& s = *state_;
    if (!s.loop) return;
    pa_threaded_mainloop_lock(s.loop);
    s.running = false;
    if (s.stream) {
        // Callbacks are detached before disconnecting, so a deliberate stop is not reported as a
        // lost stream.
        pa_stream_set_read_callback(s.stream, nullptr, nullptr);
        pa_stream_set_state_callback(s.stream, nullptr, nullptr);
        pa_stream_set_overflow_callback(s.stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s.stream))) pa_stream_disconnect(s.stream);
        pa_stream_unref(s.stream);
        s.stream = nullptr;
    }
    if (s.context) {
        pa_context_set_state_callback(s.context, nullptr, nullptr);
        pa_context_disconnect(s.context);
        pa_context_unref(s.context);
        s.context = nullptr;
    }
    // Stopping the loop waits for its thread, which needs this lock to finish, so holding it here
    // would deadlock.
    pa_threaded_mainloop_unlock(s.loop);
    pa_threaded_mainloop_stop(s.loop);
    pa_threaded_mainloop_free(s.loop);
    // Marks the source as stopped, which makes a second stop() a no-op.
    s.loop = nullptr;
}

}  // namespace morlane
