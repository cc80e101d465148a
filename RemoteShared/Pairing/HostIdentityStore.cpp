/*
 * Loads the host's identity record, creates one when none is stored, and classifies what the store
 * holds. Both operations read through the same persistence object and then run validate(), because
 * a record can decode and still break the format rules. Loading reports a damaged record by
 * throwing, while the diagnostic path turns the same failures into a value.
 */
#include "RemoteShared/Pairing/HostIdentityStore.hpp"

#include "Foundation/Log.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

namespace {

const Log& log() {
    static const Log instance("HostIdentity");
    return instance;
}

}  // namespace

HostIdentityStore::HostIdentityStore(std::shared_ptr<PairPersistence> persistence)
    : persistence_(std::move(persistence)) {}

HostIdentityRecord HostIdentityStore::loadOrCreate() {
    std::optional<HostIdentityRecord> stored;
    try {
        stored = persistence_->read<HostIdentityRecord>();
    } catch (const JsonDecodeError& error) {
        log().error("the stored host identity record is damaged and was left unchanged: it does not decode ({})",
                    {pub(error.what())});
        throw;
    }
    // Only an empty read goes on to creation. A damaged record leaves by an exception, so an
    // existing host ID is not overwritten by a new one.
    if (stored) {
        try {
            stored->validate();
        } catch (const RemoteError&) {
            // The user sees the invalid-pairing text; the log says what is really wrong so that
            // the owner can remove the damaged item instead of retrying a pairing code.
            log().error("the stored host identity record is damaged and was left unchanged: it fails validation "
                        "(version {}, host ID of {} characters, local service name of {} bytes)",
                        {pub(std::to_string(stored->version)), pub(std::to_string(stored->hostID.size())),
                         pub(std::to_string(stored->localServiceName.size()))});
            throw;
        }
        return *stored;
    }

    HostIdentityRecord record;
    record.version = 1;
    record.hostID = hexText::random();
    // A second random draw keeps the service name independent of the host ID. Its first 32 digits
    // after the 8-byte prefix give the 40 bytes that validate() requires.
    record.localServiceName = std::string(HostIdentityRecord::serviceNamePrefix) + hexText::random().substr(0, 32);
    record.validate();
    // Saving comes before the return: if it throws, the caller gets no identity that a later start
    // could not find again.
    persistence_->save(record);
    log().notice("created the durable host identity");
    return record;
}

HostIdentityStore::Condition HostIdentityStore::condition() const {
    std::optional<HostIdentityRecord> stored;
    // Handlers are tried in order, so a decode error is reported as damage before the general
    // handler can count it as unreadable.
    try {
        stored = persistence_->read<HostIdentityRecord>();
    } catch (const JsonDecodeError&) {
        return Condition::undecodable;
    } catch (const std::exception&) {
        return Condition::unreadable;
    }
    if (!stored) return Condition::absent;
    try {
        stored->validate();
    } catch (const RemoteError&) {
        return Condition::invalid;
    }
    return Condition::valid;
}

const char* HostIdentityStore::name(Condition condition) {
    switch (condition) {
    case Condition::absent:
        return "absent";
    case Condition::valid:
        return "valid";
    case Condition::undecodable:
        return "damaged (does not decode)";
    case Condition::invalid:
        return "damaged (fails validation)";
    case Condition::unreadable:
        return "unreadable";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new one is not handled.
    return "unreadable";
}

}  // namespace morlane
