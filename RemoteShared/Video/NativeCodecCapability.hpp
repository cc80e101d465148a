#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "RemoteShared/Video/CodecProbe.hpp"

namespace morlane {

// Whether this machine decodes an H.264 High-profile level 5.2 3840x2160 frame, found once per
// process by decoding an embedded test frame, and remembered in the defaults under
// "QuillboxLevel52Probe." + the system-and-model text once it succeeded.
class NativeCodecCapability {
public:
    struct Outcome {
        enum class Kind { probed, simulator, noHardwareDecode, cached, probeFailed, timedOut };
        Kind kind = Kind::probeFailed;
        std::int64_t milliseconds = 0;  // for probed

        std::string description() const;
        bool operator==(const Outcome&) const = default;
    };

    explicit NativeCodecCapability(CodecProbeEnvironment environment);

    // The answer, or nullopt while the probe has not finished ("not yet": callers treat it as
    // level 3.1 for now). Never blocks; asking starts the probe.
    std::optional<bool> supportsLevel52() { return probe_.value(); }
    // Starts the probe in the background when the probe cache switch is on.
    void warmUp();
    // How the answer was decided; nullopt until it was.
    std::optional<Outcome> state() const;
    // Blocks until the answer exists (tools and tests).
    bool waitForLevel52() { return probe_.wait(); }
    // Blocks until the answer exists or `limit` has passed; nullopt when it is not there yet.
    std::optional<bool> waitForLevel52(std::chrono::milliseconds limit) { return probe_.waitFor(limit); }

    std::string cacheKey() const { return "QuillboxLevel52Probe." + environment_.systemAndModel(); }

    // The test run itself: inflate, parse and decode the test frame.
    static bool probeRun(DecompressionSessionFactory& decoders);

private:
    bool compute();
    void record(Outcome outcome);

    const CodecProbeEnvironment environment_;
    mutable std::mutex lock_;
    std::optional<Outcome> stored_;
    CodecProbe probe_;
};

}  // namespace morlane
