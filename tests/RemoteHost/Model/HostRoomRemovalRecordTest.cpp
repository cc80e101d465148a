/*
 * Checks how a pending room removal is kept in the keychain under its own account, apart from the
 * pair's. An in-memory keychain with counting hooks shows whether a save added an item or updated
 * one. Damaged records are inserted as raw bytes, past the store's own writer, to see that reading
 * them fails and leaves them in place.
 */
#include <gtest/gtest.h>

#include "Platform/Keychain/MemoryKeychain.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Only the flag varies between calls, so two records from here differ just in whether the service
// has confirmed.
PendingHostRoomRemoval record(bool confirmed) {
    return {{ServerDataRemovalRequest::Kind::room, "https://relay.example", std::string(64, 'a'), std::string(64, 'b')},
            confirmed};
}

// The removal record under its own account: the first save adds the item, a later one (the
// service confirmed) updates it in place, and a record without its flag is not read as one.
TEST(HostRoomRemovalRecord, SavedUnderItsAccountUpdatedInPlace) {
    struct Case {
        const char* name;
        bool existing;  // an unconfirmed record is stored first
        int adds;
        int updates;  // answered by the keychain
    };
    // A save tries the update first. With no item stored that one call finds nothing and an add
    // follows, giving 1 and 1; with an item stored the update is enough and no add happens.
    const Case cases[] = {
        {"no record yet: added", false, 1, 1},
        {"a record already stored: updated in place", true, 0, 1},
    };
    for (const auto& c : cases) {
        auto keychain = std::make_shared<MemoryKeychain>();
        PairStore store{std::string(PairStore::roomRemovalAccount), keychain};
        // Runs before the hooks are installed, so this first save is not counted.
        if (c.existing) store.save(record(false));
        int adds = 0;
        int updates = 0;
        MemoryKeychain::Calls calls;
        // Returning an empty optional lets the keychain carry on with the real operation, which
        // the item count and the read further down depend on.
        calls.add = [&](std::string_view, std::string_view, ByteView) {
            ++adds;
            return std::optional<std::int32_t>();
        };
        calls.update = [&](std::string_view, std::string_view, ByteView) {
            ++updates;
            return std::optional<std::int32_t>();
        };
        keychain->setCalls(calls);
        store.save(record(true));
        EXPECT_EQ(adds, c.adds) << c.name;
        EXPECT_EQ(updates, c.updates) << c.name;
        EXPECT_EQ(keychain->items(PairStore::service, PairStore::roomRemovalAccount).size(), 1u) << c.name;
        EXPECT_EQ(store.read<PendingHostRoomRemoval>(), record(true)) << c.name;
        EXPECT_TRUE(keychain->items(PairStore::service, "host").empty()) << c.name << ": the pair's account untouched";
    }
}

// Guessing the flag could pass off an unconfirmed removal as confirmed or the reverse, so a
// missing flag and the string "true" both throw. The third row lacks the request instead. The item
// must survive the failed read.
TEST(HostRoomRemovalRecord, WithoutItsFlagTheItemIsUnreadableAndKept) {
    // A valid request, so the first two rows can fail only because of the flag.
    const std::string request = writeJson(record(false).request.toJson());
    const std::string cases[] = {
        "{\"request\":" + request + "}",
        "{\"request\":" + request + ",\"serverConfirmed\":\"true\"}",
        "{\"serverConfirmed\":false}",
    };
    for (const auto& json : cases) {
        auto keychain = std::make_shared<MemoryKeychain>();
        keychain->insert(PairStore::service, PairStore::roomRemovalAccount, asBytes(json));
        PairStore store{std::string(PairStore::roomRemovalAccount), keychain};
        EXPECT_THROW(store.read<PendingHostRoomRemoval>(), JsonDecodeError) << json;
        EXPECT_EQ(keychain->items(PairStore::service, PairStore::roomRemovalAccount).size(), 1u) << json;
    }
}

}  // namespace
}  // namespace morlane
