/*
 * Steps a relaunch through one pending entry, using times the caller passes in. launch queues an
 * attempt, a failed spawn queues a retry, and the retry goes back through launch with one attempt
 * fewer.
 */
#include "RemoteWatchdog/Helper/Relauncher.hpp"

#include <cstring>

namespace morlane::watchdog {

void Relauncher::launch(std::vector<std::string> arguments, int attemptsLeft, double now, bool shuttingDown) {
    pending_.reset();
    if (attemptsLeft < 1 || shuttingDown) {
        inFlight_ = false;
        return;
    }
    inFlight_ = true;
    pending_ = Pending{now + 1.0, Step::attempt, attemptsLeft, std::move(arguments)};
}

std::optional<double> Relauncher::nextDue() const {
    if (!pending_) return std::nullopt;
    return pending_->at;
}

void Relauncher::runDue(double now, bool shuttingDown) {
    if (!pending_ || pending_->at > now) return;
    Pending p = std::move(*pending_);
    pending_.reset();
    // A retry does not spawn; it queues a new attempt 1 s later. A spawn that fails at 10 s is
    // retried at 15 s and spawned again at 16 s.
    if (p.step == Step::retry) {
        launch(std::move(p.arguments), p.attemptsLeft - 1, now, shuttingDown);
        return;
    }
    if (shuttingDown || hooks_.alreadyRunning()) {
        inFlight_ = false;
        return;
    }
    const int error = hooks_.spawn(p.arguments);
    if (error == 0) {
        inFlight_ = false;
        return;
    }
    hooks_.logFailure(std::string("Relaunch failed: ") + std::strerror(error));
    pending_ = Pending{now + 5.0, Step::retry, p.attemptsLeft, std::move(p.arguments)};
}

}  // namespace morlane::watchdog
