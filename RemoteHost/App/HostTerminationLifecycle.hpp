#pragma once

#include <functional>
#include <memory>

namespace morlane {

// The application's orderly quit. A quit (chosen by the user, or asked by SIGTERM or SIGINT)
// first asks `prepare`, which may hold it (away mode locking the computer) and answer later
// through the reply; on a yes the application terminates, and the model's cleanup runs exactly
// once however the process gets there. Main thread only.
class HostTerminationLifecycle : public std::enable_shared_from_this<HostTerminationLifecycle> {
public:
    using Reply = std::function<void(bool terminate)>;
    // True when it will answer through the reply later, false to terminate at once.
    using Prepare = std::function<bool(Reply)>;

    enum class Origin { user, signal };
    // The same, told who asked. With it, a signal that arrives while a user's quit waits is handed
    // on too (away mode then lets that quit go ahead after its short wait), so a logout or SIGTERM
    // is never lost to a quit the user started.
    using PrepareFrom = std::function<bool(Origin, Reply)>;

    // `terminate` ends the event loop (the application's quit); `cleanup` is the model's
    // stopForTermination().
    static std::shared_ptr<HostTerminationLifecycle> create(std::function<void()> cleanup, Prepare prepare,
                                                            std::function<void()> terminate);
    static std::shared_ptr<HostTerminationLifecycle> create(std::function<void()> cleanup, PrepareFrom prepare,
                                                            std::function<void()> terminate);

    // Asks to quit. A signal while a signal's quit is under way, and any request while an
    // answer is awaited, is dropped; after the cleanup ran the application terminates at once.
    void requestQuit(Origin origin);
    // The application is about to end: the cleanup, once.
    void willTerminate();

    bool didCleanUp() const { return didCleanUp_; }
    bool didRequestTermination() const { return didRequestTermination_; }
    bool awaitingAnswer() const { return awaitingAnswer_; }

private:
    HostTerminationLifecycle(std::function<void()> cleanup, Prepare prepare, std::function<void()> terminate);

    std::function<void()> cleanup_;
    Prepare prepare_;
    PrepareFrom prepareFrom_;
    std::function<void()> terminate_;
    bool didCleanUp_ = false;
    bool didRequestTermination_ = false;
    bool awaitingAnswer_ = false;
    bool signalWhileAwaiting_ = false;
    Origin asking_ = Origin::user;
};

}  // namespace morlane
