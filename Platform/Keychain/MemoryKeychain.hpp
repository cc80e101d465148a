#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Keychain/Keychain.hpp"

namespace morlane {

// A keychain held in memory, for tests. Each call can be replaced through `calls`: an
// installed function that returns a value answers the call with it instead of the store
// (the store is then left unchanged); one that returns nothing lets the call run normally.
class MemoryKeychain final : public Keychain {
public:
    struct Calls {
        std::function<std::optional<KeychainMatch>(const KeychainQuery&)> copyMatching;
        std::function<std::optional<std::int32_t>(std::string_view service, std::string_view account,
                                                  ByteView data)>
            add;
        std::function<std::optional<std::int32_t>(std::string_view service, std::string_view account,
                                                  ByteView data)>
            update;
        std::function<std::optional<std::int32_t>(ByteView persistentReference)> deleteItem;
    };

    KeychainMatch copyMatching(const KeychainQuery& query) override;
    std::int32_t add(std::string_view service, std::string_view account, ByteView data) override;
    std::int32_t update(std::string_view service, std::string_view account, ByteView data) override;
    std::int32_t deleteItem(ByteView persistentReference) override;
    std::string backendName() const override { return "memory"; }

    // Replaces the call table. Not synchronised with calls in flight: set it up first.
    void setCalls(Calls calls);

    // Stores one more item with this service and account even when one exists already.
    void insert(std::string_view service, std::string_view account, ByteView data);
    // The bytes of every item of this service and account, in insertion order.
    std::vector<Bytes> items(std::string_view service, std::string_view account) const;

private:
    struct Item {
        std::uint64_t id;
        std::string service;
        std::string account;
        Bytes data;
    };

    static Bytes reference(std::uint64_t id);

    mutable std::mutex mutex_;
    Calls calls_;
    std::vector<Item> items_;
    std::uint64_t nextID_ = 1;
};

}  // namespace morlane
