/*
 * Carries a quit from request to cleanup. requestQuit() asks the prepare step, whose answer,
 * immediate or through the reply, leads to terminate_ or to a cancel. Terminating does not itself
 * run the cleanup: the application must call willTerminate() on its way out. The flags keep
 * overlapping requests and repeated answers from ending the process twice.
 */
#include "RemoteHost/App/HostTerminationLifecycle.hpp"

namespace morlane {

std::shared_ptr<HostTerminationLifecycle> HostTerminationLifecycle::create(std::function<void()> cleanup, Prepare prepare,
                                                                           std::function<void()> terminate) {
    return std::shared_ptr<HostTerminationLifecycle>(
        new HostTerminationLifecycle(std::move(cleanup), std::move(prepare), std::move(terminate)));
}

std::shared_ptr<HostTerminationLifecycle> HostTerminationLifecycle::create(std::function<void()> cleanup,
                                                                           PrepareFrom prepare,
                                                                           std::function<void()> terminate) {
    // Created without a prepare step, because the wrapper below needs a weak pointer to the
    // finished object.
    auto lifecycle = std::shared_ptr<HostTerminationLifecycle>(
        new HostTerminationLifecycle(std::move(cleanup), nullptr, std::move(terminate)));
    lifecycle->prepareFrom_ = std::move(prepare);
    if (lifecycle->prepareFrom_) {
        // The object owns this function, so a shared pointer in it would keep the object alive
        // forever. Without a prepareFrom_ the step stays empty and a quit goes straight through.
        lifecycle->prepare_ = [weak = std::weak_ptr<HostTerminationLifecycle>(lifecycle)](Reply reply) {
            auto self = weak.lock();
            return self && self->prepareFrom_(self->asking_, std::move(reply));
        };
    }
    return lifecycle;
}

HostTerminationLifecycle::HostTerminationLifecycle(std::function<void()> cleanup, Prepare prepare,
                                                   std::function<void()> terminate)
    : cleanup_(std::move(cleanup)), prepare_(std::move(prepare)), terminate_(std::move(terminate)) {}

void HostTerminationLifecycle::requestQuit(Origin origin) {
    if (origin == Origin::signal) {
        if (didRequestTermination_) return;
        didRequestTermination_ = true;
        // A signal during a user's quit: the pending quit learns of it (its own reply stays the
        // one answered), and a cancel no longer forgets the signal.
        if (awaitingAnswer_ && prepareFrom_) {
            signalWhileAwaiting_ = true;
            // This second call gets a reply that does nothing, and its result is ignored. The
            // prepare function must therefore accept being called again while its first answer is
            // pending.
            prepareFrom_(Origin::signal, [](bool) {});
            return;
        }
    }
    if (awaitingAnswer_) return;
    // Set before prepare_ runs, since the wrapper from create() reads it.
    asking_ = origin;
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
        // A cancel counts only if no signal came meanwhile. After a user's quit, then SIGTERM,
        // then a no, the application still terminates.
        if (!terminate && !self->signalWhileAwaiting_) {
            // Cancelled: a later signal may ask again.
            self->didRequestTermination_ = false;
            return;
        }
        self->signalWhileAwaiting_ = false;
        if (self->terminate_) self->terminate_();
    };
    // Set before the call because prepare_ may answer before it returns, and the reply clears this
    // flag.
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
    // Set before the cleanup so that a call made from within it returns at once.
    didCleanUp_ = true;
    if (cleanup_) cleanup_();
}

}  // namespace morlane
