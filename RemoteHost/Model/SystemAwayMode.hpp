#pragma once

#include <memory>
#include <string>

#include "Foundation/Executor.hpp"
#include "Platform/Input/OwnPostLedger.hpp"
#include "Platform/Power/PowerSupply.hpp"
#include "Platform/Session/LinuxScreenLocker.hpp"
#include "RemoteHost/Away/AwayModeController.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

// Away mode over this computer's services: logind's lock (its LockedHint followed on its own
// connection), the raw local-input watch on `display` (posts recorded in `ownPosts`, the phone's
// input, are not someone at the computer), the power reading `power` (none: the kernel's power
// supplies, without the power-saver profile), the desktop's lock-settings policy, a half-second
// ticker on `main` and the steady clock.
std::shared_ptr<HostAwayMode> makeSystemAwayMode(const std::string& display, Executor& main,
                                                 std::shared_ptr<OwnPostLedger> ownPosts,
                                                 std::shared_ptr<const HostPowerSourceReading> power = nullptr);

// Away mode's locker: logind's lock request and its LockedHint watch, each call to logind or a
// screen saver on a queue of its own, the answers on `main` (the main thread never waits on them).
std::shared_ptr<HostScreenLocking> makeSystemScreenLocker(Executor& main, LinuxScreenLocker::Options options = {});

}  // namespace morlane
