/*
 * Items sit in one vector in insertion order, and every lookup is a linear scan for an exact
 * service and account. Each of the four keychain calls first offers the request to its installed
 * replacement and goes on to the store only when that is absent or returns nothing. One mutex
 * guards the items, the call table and the id counter, but it is released while a replacement
 * runs. The reference made from an item's id is what carries a copyMatching answer over to
 * deleteItem.
 */
#include "Platform/Keychain/MemoryKeychain.hpp"

#include <algorithm>

namespace morlane {

// The first item gets "memory:1". Ids only count up and are not reused after a deletion, so an old
// reference cannot come to name a newer item.
Bytes MemoryKeychain::reference(std::uint64_t id) { return toBytes("memory:" + std::to_string(id)); }

void MemoryKeychain::setCalls(Calls calls) {
    std::lock_guard lock(mutex_);
    calls_ = std::move(calls);
}

KeychainMatch MemoryKeychain::copyMatching(const KeychainQuery& query) {
    std::unique_lock lock(mutex_);
    if (calls_.copyMatching) {
        // The copy keeps the function alive if setCalls swaps the table meanwhile. Running it
        // unlocked lets it call back into this keychain, which would otherwise deadlock on the
        // non-recursive mutex.
        auto call = calls_.copyMatching;
        lock.unlock();
        if (auto answer = call(query)) return *answer;
        lock.lock();
    }
    // These pointers into items_ hold only because the lock is kept until the return.
    std::vector<const Item*> found;
    for (const Item& item : items_) {
        if (item.service == query.service && item.account == query.account) found.push_back(&item);
    }
    if (found.empty()) return {KeychainStatus::itemNotFound, {}};
    // With several matches, the one inserted first wins.
    if (!query.matchAll) found.resize(1);

    auto value = [&](const Item& item) {
        return query.result == KeychainQuery::Result::data ? item.data : reference(item.id);
    };
    KeychainMatch match{KeychainStatus::success, {}};
    if (query.result == KeychainQuery::Result::none) return match;
    if (query.matchAll) {
        std::vector<Bytes> list;
        for (const Item* item : found) list.push_back(value(*item));
        match.result = std::move(list);
    } else {
        match.result = value(*found.front());
    }
    return match;
}

std::int32_t MemoryKeychain::add(std::string_view service, std::string_view account, ByteView data) {
    std::unique_lock lock(mutex_);
    if (calls_.add) {
        auto call = calls_.add;
        lock.unlock();
        if (auto status = call(service, account, data)) return *status;
        lock.lock();
    }
    for (const Item& item : items_) {
        if (item.service == service && item.account == account) return KeychainStatus::duplicateItem;
    }
    items_.push_back({nextID_++, std::string(service), std::string(account), Bytes(data.begin(), data.end())});
    return KeychainStatus::success;
}

std::int32_t MemoryKeychain::update(std::string_view service, std::string_view account, ByteView data) {
    std::unique_lock lock(mutex_);
    if (calls_.update) {
        auto call = calls_.update;
        lock.unlock();
        if (auto status = call(service, account, data)) return *status;
        lock.lock();
    }
    bool any = false;
    for (Item& item : items_) {
        if (item.service == service && item.account == account) {
            item.data.assign(data.begin(), data.end());
            any = true;
        }
    }
    return any ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

std::int32_t MemoryKeychain::deleteItem(ByteView persistentReference) {
    std::unique_lock lock(mutex_);
    if (calls_.deleteItem) {
        auto call = calls_.deleteItem;
        lock.unlock();
        if (auto status = call(persistentReference)) return *status;
        lock.lock();
    }
    // References are rebuilt and compared whole instead of parsed, so malformed bytes simply match
    // nothing and give itemNotFound.
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) {
        return std::ranges::equal(reference(item.id), persistentReference);
    });
    if (it == items_.end()) return KeychainStatus::itemNotFound;
    items_.erase(it);
    return KeychainStatus::success;
}

void MemoryKeychain::insert(std::string_view service, std::string_view account, ByteView data) {
    std::lock_guard lock(mutex_);
    items_.push_back({nextID_++, std::string(service), std::string(account), Bytes(data.begin(), data.end())});
}

std::vector<Bytes> MemoryKeychain::items(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> list;
    for (const Item& item : items_) {
        if (item.service == service && item.account == account) list.push_back(item.data);
    }
    return list;
}

}  // namespace morlane
