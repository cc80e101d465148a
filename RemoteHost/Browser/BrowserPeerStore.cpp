/*
 * Converts the two browser trust records to JSON bytes and back, and keeps them as keychain items.
 * A write goes from the record's toJson through encode to the backend's write; a read goes from
 * the backend through decode to fromJson, and gives nothing when the account has no item. A
 * damaged record surfaces as invalidRecord and a refused keychain call as the keychain kind with
 * its status, so callers can tell the two apart. The store caches nothing: each read or write goes
 * to the backend.
 */
#include "RemoteHost/Browser/BrowserPeerStore.hpp"

#include <variant>

#include "Platform/Keychain/Keychain.hpp"

namespace morlane {
namespace {

const char* describe(BrowserPeerStoreError::Kind kind) {
    return kind == BrowserPeerStoreError::Kind::keychain
               ? "Browser trust could not be saved in the keyring. Unlock this computer and try again."
               : "Saved browser trust is invalid. Revoke it and enroll the browser again.";
}

// The returned reference points into `json`, so it must not outlive the object passed in.
const Json& member(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) throw BrowserPeerStoreError::invalidRecord();
    return *it;
}

std::string text(const Json& json, const char* key) {
    const Json& value = member(json, key);
    if (!value.is_string()) throw BrowserPeerStoreError::invalidRecord();
    return value.get<std::string>();
}

// A number with a fraction, such as 1.5, is refused instead of being rounded.
int integer(const Json& json, const char* key) {
    const Json& value = member(json, key);
    if (!value.is_number_integer()) throw BrowserPeerStoreError::invalidRecord();
    return value.get<int>();
}

// `data` must hold a value, since it is dereferenced unchecked; both readers return before this
// call when the backend found nothing.
Json decode(const std::optional<Bytes>& data) {
    try {
        Json json = parseJson(toString(*data));
        if (!json.is_object()) throw BrowserPeerStoreError::invalidRecord();
        return json;
    } catch (const BrowserPeerStoreError&) {
        // This error is itself a std::exception, so its clause has to stand first to let it pass
        // unchanged.
        throw;
    } catch (const std::exception&) {
        // A parser failure becomes invalidRecord, so text that is not JSON and JSON of the wrong
        // shape look the same to callers.
        throw BrowserPeerStoreError::invalidRecord();
    }
}

Bytes encode(const Json& json) {
    const std::string text = writeJson(json);
    return Bytes(text.begin(), text.end());
}

}  // namespace

// The message depends on the kind alone; the keychain status travels beside it and is 0 for an
// invalid record.
BrowserPeerStoreError::BrowserPeerStoreError(Kind kind, std::int32_t status)
    : std::runtime_error(describe(kind)), kind_(kind), status_(status) {}

// The keys written here must stay the ones fromJson reads: it requires each of them, so a renamed
// key makes items already stored unreadable.
Json BrowserHostIdentity::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    json["token"] = token;
    json["signingPrivateKey"] = signingPrivateKey;
    return json;
}

BrowserHostIdentity BrowserHostIdentity::fromJson(const Json& json) {
    if (!json.is_object()) throw BrowserPeerStoreError::invalidRecord();
    BrowserHostIdentity identity;
    identity.version = integer(json, "version");
    identity.token = text(json, "token");
    identity.signingPrivateKey = text(json, "signingPrivateKey");
    return identity;
}

Json BrowserPeerRecord::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    json["peerID"] = peerID;
    json["publicKey"] = publicKey;
    json["origin"] = origin;
    json["maximumMode"] = maximumMode;
    json["display"] = display;
    json["approvedAt"] = approvedAt;
    json["revoked"] = revoked;
    return json;
}

BrowserPeerRecord BrowserPeerRecord::fromJson(const Json& json) {
    if (!json.is_object()) throw BrowserPeerStoreError::invalidRecord();
    BrowserPeerRecord record;
    record.version = integer(json, "version");
    record.peerID = text(json, "peerID");
    record.publicKey = text(json, "publicKey");
    record.origin = text(json, "origin");
    record.maximumMode = text(json, "maximumMode");
    record.display = text(json, "display");
    record.approvedAt = text(json, "approvedAt");
    const Json& revoked = member(json, "revoked");
    // Only a JSON boolean will do: 0 or "false" is refused, not taken to mean that the browser is
    // still trusted.
    if (!revoked.is_boolean()) throw BrowserPeerStoreError::invalidRecord();
    record.revoked = revoked.get<bool>();
    // The empty mode of a default record is refused too, so a record that was read carries one of
    // the two modes.
    if (record.maximumMode != "view" && record.maximumMode != "interactive") throw BrowserPeerStoreError::invalidRecord();
    return record;
}

// Each callback captures the shared pointer by value, so the keychain lives as long as any copy of
// the backend.
BrowserPeerStoreBackend BrowserPeerStoreBackend::keychain(std::shared_ptr<Keychain> keychain) {
    BrowserPeerStoreBackend backend;
    backend.inClear = keychain->backendName() == "file";
    backend.read = [keychain](const std::string& account) -> std::optional<Bytes> {
        KeychainMatch match =
            keychain->copyMatching({BrowserPeerStore::service, account, KeychainQuery::Result::data, false});
        if (match.status == KeychainStatus::itemNotFound) return std::nullopt;
        if (match.status != KeychainStatus::success) throw BrowserPeerStoreError::keychain(match.status);
        auto* data = std::get_if<Bytes>(&match.result);
        // The lookup succeeded but its result is not bytes; there is no failing status to pass on,
        // so 0 is reported.
        if (data == nullptr) throw BrowserPeerStoreError::keychain(0);
        return std::move(*data);
    };
    backend.write = [keychain](const std::string& account, ByteView data) {
        // Updating first replaces an existing item in place. The first write for an account gets
        // itemNotFound and falls through to add; any other failure skips add and is thrown below.
        std::int32_t status = keychain->update(BrowserPeerStore::service, account, data);
        if (status == KeychainStatus::itemNotFound) status = keychain->add(BrowserPeerStore::service, account, data);
        if (status != KeychainStatus::success) throw BrowserPeerStoreError::keychain(status);
    };
    // Deletes in two steps: the account is looked up for a persistent reference, and the item is
    // then deleted by that reference.
    backend.remove = [keychain](const std::string& account) {
        KeychainMatch match = keychain->copyMatching(
            {BrowserPeerStore::service, account, KeychainQuery::Result::persistentReference, false});
        if (match.status == KeychainStatus::itemNotFound) return;
        if (match.status != KeychainStatus::success) throw BrowserPeerStoreError::keychain(match.status);
        auto* reference = std::get_if<Bytes>(&match.result);
        if (reference == nullptr) throw BrowserPeerStoreError::keychain(0);
        std::int32_t status = keychain->deleteItem(*reference);
        // The item may vanish between the lookup and this call; it is then gone as wanted, so that
        // counts as success.
        if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound) {
            throw BrowserPeerStoreError::keychain(status);
        }
    };
    return backend;
}

// Nothing means that no identity was stored. A damaged one throws, so it cannot be mistaken for a
// missing one and silently replaced.
std::optional<BrowserHostIdentity> BrowserPeerStore::readIdentity() const {
    auto data = backend_.read(identityAccount);
    if (!data) return std::nullopt;
    return BrowserHostIdentity::fromJson(decode(data));
}

void BrowserPeerStore::writeIdentity(const BrowserHostIdentity& identity) const {
    backend_.write(identityAccount, encode(identity.toJson()));
}

std::optional<BrowserPeerRecord> BrowserPeerStore::readPeer() const {
    auto data = backend_.read(peerAccount);
    if (!data) return std::nullopt;
    return BrowserPeerRecord::fromJson(decode(data));
}

void BrowserPeerStore::writePeer(const BrowserPeerRecord& peer) const { backend_.write(peerAccount, encode(peer.toJson())); }

// Leaves the host identity alone, as that lives under its own account.
void BrowserPeerStore::deletePeer() const { backend_.remove(peerAccount); }

}  // namespace morlane
