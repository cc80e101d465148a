#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RemoteShared/Video/CodecProbe.hpp"

namespace morlane {

// The HEVC fallback policy: failed HEVC runs since the last reset and when the last one failed
// (system uptime, seconds).
struct HEVCFallbackPolicy {
    std::int64_t failures = 0;
    std::optional<double> lastFailure;

    bool operator==(const HEVCFallbackPolicy&) const = default;
};

// One session's use of HEVC.
class HEVCRun {
public:
    explicit HEVCRun(double startedAt) : startedAt_(startedAt) {}
    double startedAt() const { return startedAt_; }

private:
    friend class NativeHEVCCapability;
    const double startedAt_;
    std::mutex lock_;
    bool failed_ = false;
    bool ended_ = false;
};

// Whether HEVC Main (High tier, level 5.1) may be offered: probes that decode and encode a
// 3840x2160 test frame with the system's own decoder and encoder, computed once per instance
// (one per process) and remembered in the defaults once true, and the fallback policy: one
// failed run withholds HEVC for 600 s of uptime, a second one before a clean run of at least
// 60 s has reset the count withholds it for the rest of the process.
class NativeHEVCCapability {
public:
    static constexpr double withdrawalSeconds = 600;
    static constexpr double cleanRunSeconds = 60;

    explicit NativeHEVCCapability(CodecProbeEnvironment environment);

    // Whether this side may offer HEVC Main; the host (isHost) also needs the encode probe.
    // Never blocks: a probe that has not answered yet counts as unsupported for now.
    bool permits(bool isHost);
    std::shared_ptr<HEVCRun> beginRun() const;
    void failed(HEVCRun& run);
    void ended(HEVCRun& run);
    // Starts both probes on the warm-up queue (decode first).
    void warmUp();

    std::optional<bool> supportsDecode() { return decode_.value(); }
    std::optional<bool> supportsEncode() { return encode_.value(); }
    bool waitForDecode() { return decode_.wait(); }
    bool waitForEncode() { return encode_.wait(); }
    HEVCFallbackPolicy policy() const;

    std::string cacheKey(const std::string& role) const;

private:
    bool probe(const std::string& role, bool (*test)(const CodecProbeEnvironment&));

    const CodecProbeEnvironment environment_;
    mutable std::mutex lock_;
    HEVCFallbackPolicy policy_;
    std::shared_ptr<SerialQueue> queue_;
    CodecProbe decode_;
    CodecProbe encode_;
};

}  // namespace morlane
