/*
 * Keeps one record per keychain account and makes sure a deletion leaves nothing that reads as
 * that record. Saving updates the item in place and adds it only when none exists; reading gives
 * the stored bytes, or nothing for a missing item or this account's removal marker. Deletion looks
 * up a persistent reference and deletes by it; if the keychain answers invalidOwnerEdit at either
 * step, the item is overwritten with the marker instead. Both paths then query the keychain again
 * rather than rely on the status of the write.
 */
#include "RemoteShared/Pairing/PairStore.hpp"

#include <algorithm>
#include <set>
#include <variant>

#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

namespace {

constexpr std::string_view kRemovalValue = "revoked.v1";
constexpr std::size_t kMaxPersistentReference = 4096;

}  // namespace

// Each lambda holds its own shared_ptr, so the keychain lives as long as any copy of the table.
PairStoreSecurityCalls PairStoreSecurityCalls::live(std::shared_ptr<Keychain> keychain) {
    PairStoreSecurityCalls calls;
    calls.copyMatching = [keychain](const KeychainQuery& query) { return keychain->copyMatching(query); };
    calls.deleteItem = [keychain](ByteView reference) { return keychain->deleteItem(reference); };
    calls.update = [keychain](const KeychainQuery& query, ByteView data) {
        return keychain->update(query.service, query.account, data);
    };
    return calls;
}

PairStoreDeletionError::PairStoreDeletionError(Kind kind)
    : std::runtime_error(kind == Kind::invalidPersistentReference ? "invalidPersistentReference"
                                                                  : "recordRemains"),
      kind_(kind) {}

// The pointer is copied into both arguments; moving it into one could leave the other null,
// because their order of evaluation is unspecified.
PairStore::PairStore(std::string account, std::shared_ptr<Keychain> keychain)
    : PairStore(std::move(account), keychain, PairStoreSecurityCalls::live(keychain)) {}

PairStore::PairStore(std::string account, std::shared_ptr<Keychain> keychain, PairStoreSecurityCalls security)
    : account_(std::move(account)), keychain_(std::move(keychain)), security_(std::move(security)) {}

KeychainQuery PairStore::query(KeychainQuery::Result result, bool matchAll) const {
    return KeychainQuery{std::string(service), account_, result, matchAll};
}

// The canonical form gives the same bytes for the same account, which overwriteRemovedMarker needs
// when it compares items byte for byte.
Bytes PairStore::removedMarker(std::string_view account) {
    Json marker = Json::object();
    marker["pairStoreRemoval"] = std::string(kRemovalValue);
    marker["version"] = 1;
    marker["account"] = std::string(account);
    return toBytes(writeJson(marker, JsonForm::canonical));
}

void PairStore::saveData(ByteView data) {
    // The item's accessibility has no counterpart here: the Secret Service keeps its
    // collection locked while the session is locked, and items never leave this machine.
    std::int32_t status = security_.update(query(), data);
    if (status == KeychainStatus::itemNotFound) {
        status = keychain_->add(service, account_, data);
        if (status != KeychainStatus::success) throw RemoteError::keychain(status);
        return;
    }
    if (status != KeychainStatus::success) throw RemoteError::keychain(status);
}

std::optional<Bytes> PairStore::readData() {
    KeychainMatch match = security_.copyMatching(query(KeychainQuery::Result::data));
    if (match.status == KeychainStatus::itemNotFound) return std::nullopt;
    if (match.status != KeychainStatus::success) throw RemoteError::keychain(match.status);
    auto* data = std::get_if<Bytes>(&match.result);
    // A success whose result is not a single byte string has no error status to report, so 0 is
    // passed.
    if (data == nullptr) throw RemoteError::keychain(0);
    if (isRemovedMarker(*data)) return std::nullopt;
    return std::move(*data);
}

bool PairStore::isRemovedMarker(ByteView data) const {
    Json json;
    try {
        json = parseJson(toString(data));
    } catch (const std::exception&) {
        return false;  // not JSON: decoded (and reported) as the record instead
    }
    if (!json.is_object() || json.empty() || !json.contains("pairStoreRemoval")) return false;

    std::set<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.insert(key);
    // Once pairStoreRemoval is present the bytes can no longer pass as a record: an extra or
    // missing key, a wrong type or another account's marker throws instead of reading as absent.
    // In the store for "host", a marker naming "host.identity.v1" ends in invalidPairing.
    if (keys != std::set<std::string>{"pairStoreRemoval", "version", "account"}) throw RemoteError::invalidPairing();
    try {
        JsonObject object(json);
        if (object.get<std::string>("pairStoreRemoval") == kRemovalValue && object.get<std::int64_t>("version") == 1 &&
            object.get<std::string>("account") == account_) {
            return true;
        }
    } catch (const JsonDecodeError&) {
    }
    throw RemoteError::invalidPairing();
}

void PairStore::deleteRecord() {
    KeychainMatch match = security_.copyMatching(query(KeychainQuery::Result::persistentReference));
    if (match.status == KeychainStatus::itemNotFound) return requireAbsent();
    if (match.status == KeychainStatus::invalidOwnerEdit) return overwriteRemovedMarker();
    if (match.status != KeychainStatus::success) throw RemoteError::keychain(match.status);

    auto* reference = std::get_if<Bytes>(&match.result);
    // A reference of 1 to 4096 bytes is accepted; an empty one or one of 4097 bytes throws before
    // deleteItem is called.
    if (reference == nullptr || reference->empty() || reference->size() > kMaxPersistentReference) {
        throw PairStoreDeletionError(PairStoreDeletionError::Kind::invalidPersistentReference);
    }
    std::int32_t status = security_.deleteItem(*reference);
    // An item that vanished between the lookup and the deletion counts as deleted, subject to the
    // same check.
    if (status == KeychainStatus::success || status == KeychainStatus::itemNotFound) return requireAbsent();
    if (status == KeychainStatus::invalidOwnerEdit) return overwriteRemovedMarker();
    throw RemoteError::keychain(status);
}

void PairStore::requireAbsent() {
    KeychainMatch match = security_.copyMatching(query());
    if (match.status == KeychainStatus::itemNotFound) return;
    if (match.status == KeychainStatus::success) throw PairStoreDeletionError(PairStoreDeletionError::Kind::recordRemains);
    throw RemoteError::keychain(match.status);
}

void PairStore::overwriteRemovedMarker() {
    const Bytes marker = removedMarker(account_);
    std::int32_t status = security_.update(query(), marker);
    if (status != KeychainStatus::success) throw RemoteError::keychain(status);

    // With matchAll the result is a list, so one matching item that differs from the marker is
    // enough to throw recordRemains. Finding no item is also a success, since no record is left.
    KeychainMatch match = security_.copyMatching(query(KeychainQuery::Result::data, true));
    if (match.status == KeychainStatus::itemNotFound) return;
    if (match.status != KeychainStatus::success) throw RemoteError::keychain(match.status);
    auto* list = std::get_if<std::vector<Bytes>>(&match.result);
    if (list == nullptr || list->empty() ||
        !std::all_of(list->begin(), list->end(), [&](const Bytes& item) { return item == marker; })) {
        throw PairStoreDeletionError(PairStoreDeletionError::Kind::recordRemains);
    }
}

}  // namespace morlane
