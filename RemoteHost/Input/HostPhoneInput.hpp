#pragma once

#include <cstdint>
#include <functional>

#include "RemoteHost/Input/HostInputExecutor.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"

namespace morlane {

// The phone's input as a session posts it: the executor the host model admits actions to.
// Main thread.
class HostPhoneInput {
public:
    virtual ~HostPhoneInput() = default;
    virtual HostInputExecutor& executor() = 0;
};

}  // namespace morlane
