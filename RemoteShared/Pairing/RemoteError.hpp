#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace morlane {

// The one error of the remote-access core. Every case carries a fixed user text; the
// keychain case also carries the keychain status for logs and callers (never in the text).
class RemoteError : public std::exception {
public:
    enum class Kind {
        keychain,
        invalidPairing,
        pairingUpgradeRequired,
        localPairingRefreshRequired,
        random,
        invalidMessage,
        stale,
        backpressure,
    };

    static RemoteError keychain(std::int32_t status) { return RemoteError(Kind::keychain, status); }
    static RemoteError invalidPairing() { return RemoteError(Kind::invalidPairing); }
    static RemoteError pairingUpgradeRequired() { return RemoteError(Kind::pairingUpgradeRequired); }
    static RemoteError localPairingRefreshRequired() { return RemoteError(Kind::localPairingRefreshRequired); }
    static RemoteError random() { return RemoteError(Kind::random); }
    static RemoteError invalidMessage() { return RemoteError(Kind::invalidMessage); }
    static RemoteError stale() { return RemoteError(Kind::stale); }
    static RemoteError backpressure() { return RemoteError(Kind::backpressure); }

    Kind kind() const noexcept { return kind_; }
    // The keychain status; 0 for every other case.
    std::int32_t status() const noexcept { return status_; }

    // The user text of the case.
    const std::string& errorDescription() const noexcept;
    const char* what() const noexcept override { return errorDescription().c_str(); }

    // The case name as written in code ("invalidMessage"), for logs and tools.
    static const char* name(Kind kind) noexcept;

private:
    explicit RemoteError(Kind kind, std::int32_t status = 0) : kind_(kind), status_(status) {}

    Kind kind_;
    std::int32_t status_;
};

}  // namespace morlane
