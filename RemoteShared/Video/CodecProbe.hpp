#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Foundation/Defaults.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Video/CompressionSession.hpp"
#include "Platform/Video/DecompressionSession.hpp"

namespace morlane {

// What the codec probes read from the process and the machine. Unset functions take the
// defaults noted.
struct CodecProbeEnvironment {
    Defaults* defaults = nullptr;                     // required
    std::function<std::string()> systemAndModel;      // CodecProbe::systemAndModel()
    std::function<bool()> hevcEnabled;                // the stream tuning's HEVC switch; true
    std::function<bool()> cacheLevel52Probe;          // the stream tuning's probe cache switch; true
    std::function<bool()> compatibilityEncoderChosen; // VideoEncoderCompatibility::stored()
    std::function<double()> uptime;                   // system uptime in seconds
    std::function<double()> clockMs;                  // host-clock milliseconds
    DecompressionSessionFactory* decoders = nullptr;  // the system's
    CompressionSessionFactory* encoders = nullptr;    // the system's
    std::chrono::milliseconds probeTimeout{3000};
    std::chrono::milliseconds frameTimeout{2000};

    // A copy with every unset member filled in.
    CodecProbeEnvironment resolved() const;
};

// The probe machinery: a Boolean computed once, on a serial warm-up queue so that no caller
// ever blocks on it. A caller asking before the answer exists gets nullopt ("not yet"), and
// the asking starts the computation when nothing has.
class CodecProbe {
public:
    // Probes that share `queue` run one after the other; without one the probe has its own.
    explicit CodecProbe(std::function<bool()> compute, std::shared_ptr<SerialQueue> queue = nullptr);
    ~CodecProbe();

    CodecProbe(const CodecProbe&) = delete;
    CodecProbe& operator=(const CodecProbe&) = delete;

    std::optional<bool> value();
    void warmUp() { (void)value(); }
    // Blocks until the answer exists (for tools and tests; never on the main thread).
    bool wait();
    // Blocks until the answer exists or `limit` has passed (starting the probe when nothing
    // has): the answer, or nullopt when it is not there yet.
    std::optional<bool> waitFor(std::chrono::milliseconds limit);

    // "<os VERSION_ID or kernel release>.<DMI product name>", "unknown" for an unreadable model.
    static std::string systemAndModel();

    // Runs `test` on a thread of its own and waits for it up to `timeout`: the answer in time,
    // or nullopt. `finished` runs on that thread with the answer whenever it comes.
    static std::optional<bool> runWithTimeout(std::function<bool()> test, std::chrono::milliseconds timeout,
                                              std::function<void(bool)> finished = {});

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool started = false;
        std::optional<bool> value;
    };
    std::function<bool()> compute_;
    std::shared_ptr<State> state_;
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace morlane
