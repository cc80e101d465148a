#include "RemoteHost/App/HostTerminationLifecycle.hpp"

namespace morlane {

std::shared_ptr<HostTerminationLifecycle> HostTerminationLifecycle::create(std::function<void()> cleanup, Prepare prepare,
                                                                           std::function<void()> terminate) {
    return std::shared_ptr<HostTerminationLifecycle>(
        new HostTerminationLifecycle(std::move(cleanup), std::move(prepare), std::move(terminate)));
}

HostTerminationLifecycle::HostTerminationLifecycle(std::function<void()> cleanup, Prepare prepare,
                                                   std::function<void()> terminate)
    : cleanup_(std::move(cleanup)), prepare_(std::move(prepare)), terminate_(std::move(terminate)) {}

void HostTerminationLifecycle::requestQuit(Origin origin) {
    if (origin == Origin::signal) {
        if (didRequestTermination_) return;
        didRequestTermination_ = true;
    }
    if (awaitingAnswer_) return;
    if (didCleanUp_ || !prepare_) {
        if (terminate_) terminate_();
        return;
    }
    std::weak_ptr<HostTerminationLifecycle> weak = weak_from_this();
    // The answer counts once: a second call of the same reply changes nothing.
    auto answered = std::make_shared<bool>(false);
    Reply reply = [weak, answered](bool terminate) {
        auto self = weak.lock();
        if (!self || *answered) return;
        *answered = true;
        self->awaitingAnswer_ = false;
        if (!terminate) {
            // Cancelled: a later signal may ask again.
            self->didRequestTermination_ = false;
            return;
        }
        if (self->terminate_) self->terminate_();
    };
    awaitingAnswer_ = true;
    const bool later = prepare_(reply);
    if (!later && !*answered) {
        *answered = true;
        awaitingAnswer_ = false;
        if (terminate_) terminate_();
    }
}

void HostTerminationLifecycle::willTerminate() {
    if (didCleanUp_) return;
    didCleanUp_ = true;
    if (cleanup_) cleanup_();
}

}  // namespace morlane
