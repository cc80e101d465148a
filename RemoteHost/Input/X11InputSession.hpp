#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Foundation/Executor.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Input/XTestPoster.hpp"
#include "RemoteHost/Input/HostInputExecutor.hpp"
#include "RemoteHost/Input/HostPhoneInput.hpp"
#include "RemoteHost/Input/X11EventSink.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Records/NativeInputFreshness.hpp"

namespace morlane {

// The phone's input on an X display as the host runs it: the XTest poster, the input driver and
// the input executor on their own posting queue, admitted by the freshness rules of one input
// epoch. Input is bound to the main monitor (what the display capture shows), in global display
// points. Made and used on one thread (`main`, where receipts arrive); posting runs on the queue.
class X11InputSession final : public HostPhoneInput {
public:
    // Nothing (and `error` set) when the display cannot be opened. A window scope makes the
    // session view-only. `ledger` records what the session posts, for the local key watches that
    // must not count it (none: a ledger of its own).
    static std::unique_ptr<X11InputSession> open(const std::string& display, std::uint32_t window, Executor& main,
                                                 std::string& error, std::shared_ptr<OwnPostLedger> ledger = {});
    ~X11InputSession() override;

    // Admits one action and queues it; false when the freshness rules ended it or the queue is full.
    bool submit(RemoteAction action, std::uint64_t epoch, std::function<void(HostInputExecutor::Receipt)> done);
    // Releases held input and waits for queued work and host coasting to finish.
    void drain();

    HostInputExecutor& executor() override { return *executor_; }
    // The screen's point space and the captured display's frame in it, as read at open().
    const PointSpace& pointSpace() const { return space_; }
    const Rect& displayFrame() const { return displayFrame_; }

private:
    X11InputSession() = default;

    std::unique_ptr<XTestPoster> poster_;
    std::unique_ptr<X11EventSink> sink_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<HostInputExecutor> executor_;
    NativeInputFreshness freshness_;
    PointSpace space_;
    Rect displayFrame_;
};

}  // namespace morlane
