#include "RemoteShared/Signaling/SignalingKeepalive.hpp"

#include <algorithm>
#include <utility>

namespace morlane {

// One wait on the continuous clock: the handle of the slice now pending, replaced as each
// slice ends. Cancelling the wait cancels that slice and stops further ones.
struct SignalingKeepalive::Wait {
    TimerHandle slice;
    bool cancelled = false;

    void cancel() {
        cancelled = true;
        slice.cancel();
    }
};

std::string_view SignalingKeepalive::rawValue(Failure failure) {
    switch (failure) {
        case Failure::timeout: return "keepalive timed out";
        case Failure::pingFailed: return "keepalive ping failed";
    }
    return "keepalive timed out";
}

std::shared_ptr<SignalingKeepalive> SignalingKeepalive::create(Timing timing, Ping ping, FailureHandler onFailure,
                                                               Executor& executor, Clock& clock) {
    return std::shared_ptr<SignalingKeepalive>(
        new SignalingKeepalive(timing, std::move(ping), std::move(onFailure), executor, clock));
}

SignalingKeepalive::SignalingKeepalive(Timing timing, Ping ping, FailureHandler onFailure, Executor& executor,
                                       Clock& clock)
    : timing_(timing), ping_(std::move(ping)), onFailure_(std::move(onFailure)), executor_(executor), clock_(clock) {}

SignalingKeepalive::~SignalingKeepalive() {
    if (ticker_) ticker_->cancel();
    if (deadline_) deadline_->cancel();
}

std::shared_ptr<SignalingKeepalive::Wait> SignalingKeepalive::waitUntil(std::chrono::nanoseconds due,
                                                                        std::function<void()> action) {
    auto wait = std::make_shared<Wait>();
    // The slice re-reads the continuous clock; the keep-alive is held weakly throughout.
    auto step = std::make_shared<std::function<void()>>();
    std::weak_ptr<SignalingKeepalive> weakSelf = weak_from_this();
    std::weak_ptr<Wait> weakWait = wait;
    std::weak_ptr<std::function<void()>> weakStep = step;
    *step = [weakSelf, weakWait, weakStep, due, action = std::move(action)]() {
        auto self = weakSelf.lock();
        auto current = weakWait.lock();
        if (!self || !current || current->cancelled) return;
        const auto now = self->clock_.continuous();
        if (now >= due) {
            action();
            return;
        }
        auto next = weakStep.lock();
        if (!next) return;
        const auto remaining = std::min(due - now, continuousCheckSlice);
        current->slice = self->executor_.postAfter(remaining, [next]() { (*next)(); });
    };
    // The wait owns its step function through the pending slice's task; the step function
    // refers to the wait weakly, so dropping or cancelling the wait ends the chain.
    const auto now = clock_.continuous();
    const auto remaining = std::min(std::max(due - now, std::chrono::nanoseconds::zero()), continuousCheckSlice);
    wait->slice = executor_.postAfter(remaining, [step]() { (*step)(); });
    return wait;
}

void SignalingKeepalive::start() {
    if (finished_ || ticker_) return;
    armTicker();
}

void SignalingKeepalive::armTicker() {
    std::weak_ptr<SignalingKeepalive> weakSelf = weak_from_this();
    ticker_ = waitUntil(clock_.continuous() + timing_.interval, [weakSelf]() {
        auto self = weakSelf.lock();
        if (!self || self->finished_) return;
        self->send();
        if (!self->finished_) self->armTicker();
    });
}

void SignalingKeepalive::stop() {
    finished_ = true;
    if (ticker_) ticker_->cancel();
    if (deadline_) deadline_->cancel();
    ticker_.reset();
    deadline_.reset();
    outstanding_.reset();
}

void SignalingKeepalive::send() {
    if (finished_ || outstanding_) return;
    const std::uint64_t probe = nextProbe_++;
    outstanding_ = probe;
    lastProbe_ = clock_.continuous();

    std::weak_ptr<SignalingKeepalive> weakSelf = weak_from_this();
    deadline_ = waitUntil(*lastProbe_ + timing_.timeout, [weakSelf, probe]() {
        if (auto self = weakSelf.lock()) self->expire(probe);
    });

    Executor* executor = &executor_;
    ping_([weakSelf, probe, executor](std::optional<std::string> error) {
        // May run on any thread: hop to the executor before touching anything.
        executor->post([weakSelf, probe, error = std::move(error)]() {
            if (auto self = weakSelf.lock()) self->answer(probe, error);
        });
    });
}

void SignalingKeepalive::expire(std::uint64_t probe) {
    if (outstanding_ != probe) return;
    if (!finished_) fail(Failure::timeout);
}

void SignalingKeepalive::answer(std::uint64_t probe, const std::optional<std::string>& error) {
    if (outstanding_ != probe) return;
    outstanding_.reset();
    if (deadline_) deadline_->cancel();
    deadline_.reset();
    if (error && !finished_) fail(Failure::pingFailed);
}

void SignalingKeepalive::fail(Failure failure) {
    stop();
    // Keep the handler alive while it runs: it may drop the last reference to this keep-alive.
    auto self = shared_from_this();
    if (onFailure_) {
        auto handler = onFailure_;
        handler(failure);
    }
}

}  // namespace morlane
