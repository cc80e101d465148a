#pragma once

#include <memory>

#include "RemoteShared/Pairing/HostIdentityRecord.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"

namespace morlane {

// Keeps the host's durable identity in the keychain (account "host.identity.v1") and creates
// it on first use. There is no cache: every call reads the keychain.
class HostIdentityStore {
public:
    explicit HostIdentityStore(std::shared_ptr<PairPersistence> persistence);

    // The stored identity, or a new one, saved before it is returned. A stored record that
    // fails validation throws RemoteError::invalidPairing and is left as it is (never repaired,
    // replaced or deleted); the failure is logged as a damaged identity record, distinct from
    // an invalid pairing code. Read and save errors (RemoteError::keychain, JsonDecodeError)
    // and RemoteError::random reach the caller unchanged.
    HostIdentityRecord loadOrCreate();

    // What the keychain holds, for diagnostics: lets a damaged identity record be told apart
    // from an invalid pairing code. Reads only; never creates or changes anything.
    enum class Condition { absent, valid, undecodable, invalid, unreadable };
    Condition condition() const;
    static const char* name(Condition condition);

    const std::shared_ptr<PairPersistence>& persistence() const { return persistence_; }

private:
    std::shared_ptr<PairPersistence> persistence_;
};

}  // namespace morlane
