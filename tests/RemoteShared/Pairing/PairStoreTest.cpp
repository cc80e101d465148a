#include <gtest/gtest.h>

#include <variant>

#include "PairingSupport.hpp"
#include "Platform/Keychain/MemoryKeychain.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::testing::kNow;
using morlane::testing::remoteErrorOf;

const std::string kService(PairStore::service);

class PairStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    PairStore store{"host", keychain};

    HostPair pair() const { return HostPair::create("wss://relay.example.net/signal", "Studio", std::nullopt, kNow); }
    std::vector<Bytes> stored() const { return keychain->items(kService, "host"); }

    // The keychain refuses deletion of the item, as it may for an item it does not let us change.
    void refuseDeletion() {
        MemoryKeychain::Calls calls;
        calls.deleteItem = [](ByteView) { return std::optional<std::int32_t>(KeychainStatus::invalidOwnerEdit); };
        keychain->setCalls(calls);
    }
    void answerLookups(std::function<std::optional<KeychainMatch>(const KeychainQuery&)> answer) {
        MemoryKeychain::Calls calls;
        calls.copyMatching = std::move(answer);
        keychain->setCalls(calls);
    }
};

std::optional<PairStoreDeletionError::Kind> deletionErrorOf(PairStore& store) {
    try {
        store.deleteRecord();
    } catch (const PairStoreDeletionError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST_F(PairStoreTest, NeverWrittenReadsAsNothingAndDeletes) {
    EXPECT_FALSE(store.read<HostPair>());
    EXPECT_NO_THROW(store.deleteRecord());
}

TEST_F(PairStoreTest, SaveReadReplaceDelete) {
    HostPair first = pair();
    store.save(first);
    EXPECT_EQ(store.read<HostPair>(), first);
    EXPECT_EQ(toString(stored().at(0)), writeJson(first.toJson(), JsonForm::plain)) << "the plain JSON form is stored";

    HostPair second = pair();
    store.save(second);
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(store.read<HostPair>(), second);

    // Another account of the same service is untouched.
    PairStore identity{"host.identity.v1", keychain};
    EXPECT_FALSE(identity.read<HostPair>());

    store.deleteRecord();
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(store.read<HostPair>());
}

TEST_F(PairStoreTest, RefusedDeletionLeavesExactlyTheMarker) {
    store.save(pair());
    refuseDeletion();
    store.deleteRecord();
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(toString(stored()[0]), R"({"account":"host","pairStoreRemoval":"revoked.v1","version":1})");
    EXPECT_FALSE(store.read<HostPair>());
    EXPECT_NO_THROW(store.deleteRecord());  // again: still only the marker

    HostPair fresh = pair();
    store.save(fresh);
    EXPECT_EQ(store.read<HostPair>(), fresh);
}

TEST_F(PairStoreTest, LookupRefusalAlsoOverwritesWithTheMarker) {
    store.save(pair());
    answerLookups([](const KeychainQuery& query) -> std::optional<KeychainMatch> {
        if (query.result == KeychainQuery::Result::persistentReference) {
            return KeychainMatch{KeychainStatus::invalidOwnerEdit, {}};
        }
        return std::nullopt;
    });
    store.deleteRecord();
    EXPECT_EQ(stored(), std::vector<Bytes>{PairStore::removedMarker("host")});
}

TEST_F(PairStoreTest, MarkerLookalikesAreNeverReadAsRecordsNorAsAbsent) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"account":"host","pairStoreRemoval":"revoked.v1","version":1})", false},
        {R"({"version":1,"account":"host","pairStoreRemoval":"revoked.v1"})", false},  // key order is free
        {R"({"account":"host","pairStoreRemoval":"revoked.v1","version":1,"extra":0})", true},
        {R"({"account":"other","pairStoreRemoval":"revoked.v1","version":1})", true},
        {R"({"account":"host","pairStoreRemoval":"revoked.v1","version":2})", true},
        {R"({"account":"host","pairStoreRemoval":"revoked.v2","version":1})", true},
        {R"({"account":"host","pairStoreRemoval":"revoked.v1","version":"1"})", true},
        {R"({"account":"host","pairStoreRemoval":null,"version":1})", true},
        {R"({"pairStoreRemoval":"revoked.v1"})", true},
    };
    for (const auto& [bytes, invalid] : cases) {
        SCOPED_TRACE(bytes);
        auto memory = std::make_shared<MemoryKeychain>();
        memory->insert(kService, "host", asBytes(bytes));
        PairStore lookalike{"host", memory};
        auto error = remoteErrorOf([&] { EXPECT_FALSE(lookalike.read<HostPair>()); });
        EXPECT_EQ(error, invalid ? std::optional(RemoteError::Kind::invalidPairing) : std::nullopt);
        EXPECT_EQ(memory->items(kService, "host"), std::vector<Bytes>{toBytes(bytes)}) << "never repaired";
    }
}

TEST_F(PairStoreTest, UndecodableRecordsThrowTheDecodingError) {
    for (const char* bytes : {"not json at all", "{}", "[]", R"({"hostToken":5})"}) {
        auto memory = std::make_shared<MemoryKeychain>();
        memory->insert(kService, "host", asBytes(std::string_view(bytes)));
        PairStore damaged{"host", memory};
        EXPECT_THROW(damaged.read<HostPair>(), JsonDecodeError) << bytes;
    }
}

TEST_F(PairStoreTest, KeychainStatusesBecomeKeychainErrors) {
    answerLookups([](const KeychainQuery&) { return KeychainMatch{KeychainStatus::interactionNotAllowed, {}}; });
    try {
        store.read<HostPair>();
        FAIL() << "read must throw";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.kind(), RemoteError::Kind::keychain);
        EXPECT_EQ(error.status(), KeychainStatus::interactionNotAllowed);
    }
    // Success without bytes is a keychain error with status 0.
    answerLookups([](const KeychainQuery&) { return KeychainMatch{KeychainStatus::success, {}}; });
    try {
        store.read<HostPair>();
        FAIL() << "read must throw";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.kind(), RemoteError::Kind::keychain);
        EXPECT_EQ(error.status(), 0);
    }

    // A refused add, and an overwrite that is refused as well.
    MemoryKeychain::Calls calls;
    calls.add = [](std::string_view, std::string_view, ByteView) {
        return std::optional<std::int32_t>(KeychainStatus::notAvailable);
    };
    keychain->setCalls(calls);
    try {
        store.save(pair());
        FAIL() << "save must throw";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.status(), KeychainStatus::notAvailable);
    }
    keychain->setCalls({});
    store.save(pair());
    calls = {};
    calls.deleteItem = [](ByteView) { return std::optional<std::int32_t>(KeychainStatus::invalidOwnerEdit); };
    calls.update = [](std::string_view, std::string_view, ByteView) {
        return std::optional<std::int32_t>(KeychainStatus::invalidOwnerEdit);
    };
    keychain->setCalls(calls);
    try {
        store.deleteRecord();
        FAIL() << "delete must throw";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.status(), KeychainStatus::invalidOwnerEdit);
    }
}

TEST_F(PairStoreTest, PersistentReferenceBounds) {
    store.save(pair());
    for (std::size_t size : {0u, 4097u, 4096u}) {
        SCOPED_TRACE(size);
        int deletions = 0;
        PairStoreSecurityCalls calls = PairStoreSecurityCalls::live(keychain);
        calls.copyMatching = [&, size](const KeychainQuery& query) {
            if (query.result == KeychainQuery::Result::persistentReference) {
                return KeychainMatch{KeychainStatus::success, Bytes(size, 0x41)};
            }
            return KeychainMatch{KeychainStatus::itemNotFound, {}};
        };
        calls.deleteItem = [&](ByteView) {
            ++deletions;
            return KeychainStatus::success;
        };
        PairStore bounded{"host", keychain, calls};
        if (size == 4096) {
            EXPECT_NO_THROW(bounded.deleteRecord());
            EXPECT_EQ(deletions, 1);
        } else {
            EXPECT_EQ(deletionErrorOf(bounded), PairStoreDeletionError::Kind::invalidPersistentReference);
            EXPECT_EQ(deletions, 0);
        }
    }
}

TEST_F(PairStoreTest, ASurvivingRecordIsReported) {
    // Deletion reports success but the item is still found.
    store.save(pair());
    MemoryKeychain::Calls calls;
    calls.deleteItem = [](ByteView) { return std::optional<std::int32_t>(KeychainStatus::success); };
    keychain->setCalls(calls);
    EXPECT_EQ(deletionErrorOf(store), PairStoreDeletionError::Kind::recordRemains);

    // A second item under the same account survives the marker overwrite... when the overwrite
    // reaches only the first one.
    auto memory = std::make_shared<MemoryKeychain>();
    memory->insert(kService, "host", toBytes("one"));
    memory->insert(kService, "host", toBytes("two"));
    MemoryKeychain::Calls refuse;
    refuse.deleteItem = [](ByteView) { return std::optional<std::int32_t>(KeychainStatus::invalidOwnerEdit); };
    memory->setCalls(refuse);
    PairStoreSecurityCalls partial = PairStoreSecurityCalls::live(memory);
    partial.update = [](const KeychainQuery&, ByteView) { return KeychainStatus::success; };  // changes nothing
    PairStore twice{"host", memory, partial};
    EXPECT_EQ(deletionErrorOf(twice), PairStoreDeletionError::Kind::recordRemains);
}

}  // namespace
