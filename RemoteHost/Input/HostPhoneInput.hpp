#pragma once

#include <cstdint>
#include <functional>

#include "RemoteHost/Input/HostInputExecutor.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"

namespace morlane {

// The phone's input as a session posts it: admission by the freshness rules of the session's
// input epoch, then the executor's queue. Main thread.
class HostPhoneInput {
public:
    virtual ~HostPhoneInput() = default;
    // Admits one action and queues it; false when the freshness rules ended it or the queue is full.
    virtual bool submit(RemoteAction action, std::uint64_t epoch, std::function<void(HostInputExecutor::Receipt)> done) = 0;
    virtual HostInputExecutor& executor() = 0;
};

}  // namespace morlane
