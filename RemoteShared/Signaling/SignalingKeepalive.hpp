#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"

namespace morlane {

// Probes a connection at a fixed interval with a ping that its owner supplies, and reports
// one failure when a probe stays unanswered for the timeout or is answered with an error.
// It knows nothing of the connection itself.
//
// Every wait is measured on the continuous clock (time asleep counts). The executor's timers
// run on a clock that stops in suspend, so waits are taken in slices of at most
// `continuousCheckSlice` and the continuous clock is read again after each slice: after a
// wake a due probe or timeout acts within one slice.
//
// All members are called on the executor's thread. The ping's completion may be called from
// any thread, exactly once; it only posts to the executor.
class SignalingKeepalive : public std::enable_shared_from_this<SignalingKeepalive> {
public:
    struct Timing {
        std::chrono::nanoseconds interval;
        std::chrono::nanoseconds timeout;
        std::chrono::nanoseconds minimumProbeSpacing;

        bool operator==(const Timing&) const = default;

        // The host's timing: a probe every 25 s, 10 s to answer, extra probes 5 s apart.
        static Timing host() {
            using namespace std::chrono_literals;
            return {25s, 10s, 5s};
        }
    };

    enum class Failure { timeout, pingFailed };
    static std::string_view rawValue(Failure failure);

    // The completion of one probe: nullopt when answered, else an error text.
    using Completion = std::function<void(std::optional<std::string> error)>;
    using Ping = std::function<void(Completion)>;
    using FailureHandler = std::function<void(Failure)>;

    static constexpr std::chrono::nanoseconds continuousCheckSlice = std::chrono::seconds(1);

    static std::shared_ptr<SignalingKeepalive> create(Timing timing, Ping ping, FailureHandler onFailure,
                                                      Executor& executor, Clock& clock);
    ~SignalingKeepalive();

    SignalingKeepalive(const SignalingKeepalive&) = delete;
    SignalingKeepalive& operator=(const SignalingKeepalive&) = delete;

    // Starts the periodic probes unless finished or already started. The first goes out one
    // interval after start(), each later one an interval after the previous scheduled probe.
    void start();
    // Ends all activity for good; never calls onFailure.
    void stop();
    // Sends a probe now unless finished or a probe is still unanswered.
    void send();

    const Timing& timing() const { return timing_; }
    Clock& clock() const { return clock_; }
    // The continuous-clock instant of the last probe.
    std::optional<std::chrono::nanoseconds> lastProbe() const { return lastProbe_; }
    bool finished() const { return finished_; }
    bool probing() const { return outstanding_.has_value(); }

private:
    SignalingKeepalive(Timing timing, Ping ping, FailureHandler onFailure, Executor& executor, Clock& clock);

    // Runs `action` once the continuous clock reaches `due`, unless the wait is cancelled.
    // The returned handle cancels whichever slice is pending.
    struct Wait;
    std::shared_ptr<Wait> waitUntil(std::chrono::nanoseconds due, std::function<void()> action);
    void armTicker();
    void expire(std::uint64_t probe);
    void answer(std::uint64_t probe, const std::optional<std::string>& error);
    void fail(Failure failure);

    Timing timing_;
    Ping ping_;
    FailureHandler onFailure_;
    Executor& executor_;
    Clock& clock_;

    std::shared_ptr<Wait> ticker_;
    std::shared_ptr<Wait> deadline_;
    std::optional<std::uint64_t> outstanding_;
    std::uint64_t nextProbe_ = 1;
    std::optional<std::chrono::nanoseconds> lastProbe_;
    bool finished_ = false;
};

}  // namespace morlane
