#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "Platform/Keychain/Keychain.hpp"

namespace morlane {

// How the trust records are kept: save a record, read it back, delete it. Records are
// stored in their plain JSON form. Implemented by PairStore; tests may substitute it.
class PairPersistence {
public:
    virtual ~PairPersistence() = default;

    // Stores the bytes of a record, replacing what the account held.
    virtual void saveData(ByteView data) = 0;
    // The stored bytes of a record, or nothing when no record is stored.
    virtual std::optional<Bytes> readData() = 0;
    // Returns normally when no record is left; throws otherwise.
    virtual void deleteRecord() = 0;

    // Record is any type with `Json toJson() const` and `static Record fromJson(const Json&)`.
    template <class Record>
    void save(const Record& record) {
        saveData(asBytes(writeJson(record.toJson(), JsonForm::plain)));
    }
    // Decoding errors (JsonDecodeError) reach the caller unchanged; the item stays as it is.
    template <class Record>
    std::optional<Record> read() {
        std::optional<Bytes> data = readData();
        if (!data) return std::nullopt;
        return Record::fromJson(parseJson(toString(*data)));
    }
};

// The three keychain calls the store makes, replaceable for tests. `live` binds them to a
// keychain backend. Adding a new item is not part of the table: PairStore adds directly.
struct PairStoreSecurityCalls {
    std::function<KeychainMatch(const KeychainQuery&)> copyMatching;
    // Deletes the one item named by a persistent reference.
    std::function<std::int32_t(ByteView persistentReference)> deleteItem;
    // Replaces the data of the items that the query (service and account) matches.
    std::function<std::int32_t(const KeychainQuery&, ByteView data)> update;

    static PairStoreSecurityCalls live(std::shared_ptr<Keychain> keychain);
};

// Deletion failures that are not keychain statuses.
class PairStoreDeletionError : public std::runtime_error {
public:
    enum class Kind {
        // The keychain gave no usable reference to the item that is to be deleted.
        invalidPersistentReference,
        // After deletion or overwriting, something other than the removal marker is still stored.
        recordRemains,
    };

    explicit PairStoreDeletionError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// One JSON record under one keychain account of the trust service.
//
// A deletion that the keychain refuses (invalidOwnerEdit) overwrites the item with a removal
// marker that every later read reports as no record; the store then checks that nothing but
// the marker is left. A deletion therefore removes the record, makes it unreadable as a
// record, or throws.
class PairStore final : public PairPersistence {
public:
    static constexpr std::string_view service = "Quillbox.Remote.Trust.v1";
    static constexpr std::string_view hostAccount = "host";
    static constexpr std::string_view hostIdentityAccount = "host.identity.v1";
    static constexpr std::string_view roomRemovalAccount = "host.room-removal.v1";

    PairStore(std::string account, std::shared_ptr<Keychain> keychain);
    PairStore(std::string account, std::shared_ptr<Keychain> keychain, PairStoreSecurityCalls security);

    // Throws RemoteError::keychain(status).
    void saveData(ByteView data) override;
    // Throws RemoteError::keychain(status), or RemoteError::invalidPairing for bytes that claim
    // to be a removal marker but are not this store's marker.
    std::optional<Bytes> readData() override;
    // Throws RemoteError::keychain(status) or PairStoreDeletionError.
    void deleteRecord() override;

    const std::string& account() const { return account_; }

    // The removal marker of an account: canonical JSON of
    // {"account", "pairStoreRemoval": "revoked.v1", "version": 1}.
    static Bytes removedMarker(std::string_view account);

private:
    KeychainQuery query(KeychainQuery::Result result = KeychainQuery::Result::none, bool matchAll = false) const;
    bool isRemovedMarker(ByteView data) const;
    void requireAbsent();
    void overwriteRemovedMarker();

    std::string account_;
    std::shared_ptr<Keychain> keychain_;
    PairStoreSecurityCalls security_;
};

}  // namespace morlane
