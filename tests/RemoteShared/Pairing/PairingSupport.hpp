#pragma once

#include <string>

#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane::testing {

inline constexpr double kNow = 800000000.0;

// A valid fresh invitation (version 2, expiring 120 s after kNow) with every optional field.
PairInvitation sampleInvitation();

// 64 hex characters made of one repeated character.
std::string hex64(char c = 'a');

// The RemoteError case a call throws, or nothing when it returns or throws something else.
template <class F>
std::optional<RemoteError::Kind> remoteErrorOf(F&& call) {
    try {
        call();
    } catch (const RemoteError& error) {
        return error.kind();
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace morlane::testing
