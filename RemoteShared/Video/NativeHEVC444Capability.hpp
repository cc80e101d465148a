#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "RemoteShared/Video/CodecProbe.hpp"

namespace morlane {

// Whether HEVC Main 4:4:4 8-bit may be offered: behind the user setting
// "morlaneExperimentalFullColorHEVC444", probes on a 64x64 test frame computed once per
// instance (one per process; a true answer that came in time is remembered in the defaults),
// and a stop for the rest of the process after the first failure.
class NativeHEVC444Capability {
public:
    static constexpr const char* settingKey = "morlaneExperimentalFullColorHEVC444";

    explicit NativeHEVC444Capability(CodecProbeEnvironment environment);

    // Never blocks: a probe that has not answered yet counts as unsupported for now.
    bool permits(bool isHost);
    // Starts both probes on the warm-up queue when the setting is on.
    void warmUp();
    void failed();

    std::optional<bool> supportsDecode() { return decode_.value(); }
    std::optional<bool> supportsEncode() { return encode_.value(); }
    bool waitForDecode() { return decode_.wait(); }
    bool waitForEncode() { return encode_.wait(); }
    bool stopped() const;

private:
    bool setting() const { return environment_.defaults->boolValue(settingKey).value_or(false); }
    bool probe(const std::string& role, bool (*test)(const CodecProbeEnvironment&));

    const CodecProbeEnvironment environment_;
    mutable std::mutex lock_;
    bool stopped_ = false;
    std::shared_ptr<SerialQueue> queue_;
    CodecProbe decode_;
    CodecProbe encode_;
};

}  // namespace morlane
