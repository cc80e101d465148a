#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Foundation/Bytes.hpp"

namespace morlane {

// Results of keychain calls, in the status vocabulary the trust stores use.
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
// No item matches.
inline constexpr std::int32_t itemNotFound = -25300;
// The keychain refuses the change to this item.
inline constexpr std::int32_t invalidOwnerEdit = -25244;
// An item with this service and account already exists.
inline constexpr std::int32_t duplicateItem = -25299;
// The keychain service cannot be reached.
inline constexpr std::int32_t notAvailable = -25291;
// The keychain is locked and may not ask the user to unlock it.
inline constexpr std::int32_t interactionNotAllowed = -25308;
// The store could not read or write its backing storage.
inline constexpr std::int32_t ioError = -36;
// Any other failure of the backend.
inline constexpr std::int32_t internalError = -26276;
}  // namespace KeychainStatus

// What a lookup asks for: the items of one service and account, and which result to return.
struct KeychainQuery {
    enum class Result {
        none,                 // only the status
        data,                 // the item's bytes
        persistentReference,  // an opaque reference that names the item for deleteItem
    };

    std::string service;
    std::string account;
    Result result = Result::none;
    // False: at most one item (the result is one byte string). True: every matching item
    // (the result is a list of byte strings).
    bool matchAll = false;
};

// The answer to a lookup: the status, and the result when one was asked for and found.
struct KeychainMatch {
    std::int32_t status = KeychainStatus::itemNotFound;
    std::variant<std::monostate, Bytes, std::vector<Bytes>> result;
};

// Generic-password items keyed by service and account, holding bytes. Every call is
// synchronous and returns a status instead of throwing. Implementations may be called from
// any thread.
class Keychain {
public:
    virtual ~Keychain() = default;

    virtual KeychainMatch copyMatching(const KeychainQuery& query) = 0;
    // Adds a new item; duplicateItem when one with this service and account exists.
    virtual std::int32_t add(std::string_view service, std::string_view account, ByteView data) = 0;
    // Replaces the bytes of every existing item of this service and account; itemNotFound
    // when there is none (nothing is added).
    virtual std::int32_t update(std::string_view service, std::string_view account, ByteView data) = 0;
    // Deletes the one item that a persistent reference from copyMatching names.
    virtual std::int32_t deleteItem(ByteView persistentReference) = 0;

    // A short name of the backend for logs ("secret-service", "file", "memory").
    virtual std::string backendName() const = 0;
};

}  // namespace morlane
