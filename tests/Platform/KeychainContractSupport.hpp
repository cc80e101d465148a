#pragma once

#include <memory>

#include "Platform/Keychain/Keychain.hpp"

namespace morlane::testing {

// The behaviour every keychain backend owes the trust stores, checked against one backend.
// Uses the service "Morlane.Test.Keychain" and leaves no item behind.
void checkKeychainContract(Keychain& keychain);

}  // namespace morlane::testing
