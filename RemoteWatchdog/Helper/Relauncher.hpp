#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morlane::watchdog {

// Brings the host back: each attempt runs 1 s after its call, a failed one is retried 5 s after
// the failure with one attempt fewer. Nothing starts while shutting down or while this install's
// host already runs again. Driven by the loop on the monotonic clock; single-threaded.
class Relauncher {
public:
    struct Hooks {
        // Starts the host with these arguments: 0, or the errno of the failure.
        std::function<int(const std::vector<std::string>&)> spawn;
        std::function<bool()> alreadyRunning;
        std::function<void(const std::string&)> logFailure;
    };
    explicit Relauncher(Hooks hooks) : hooks_(std::move(hooks)) {}

    void launch(std::vector<std::string> arguments, int attemptsLeft, double now, bool shuttingDown);
    // Runs the step that is due at `now`, if any.
    void runDue(double now, bool shuttingDown);
    std::optional<double> nextDue() const;
    bool inFlight() const { return inFlight_; }

private:
    enum class Step { attempt, retry };
    struct Pending {
        double at;
        Step step;
        int attemptsLeft;
        std::vector<std::string> arguments;
    };

    Hooks hooks_;
    bool inFlight_ = false;
    std::optional<Pending> pending_;
};

}  // namespace morlane::watchdog
