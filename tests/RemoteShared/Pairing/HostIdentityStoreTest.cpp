/*
 * Checks how HostIdentityStore loads or creates the host identity record kept in a keychain, here
 * one held in memory. The tests prepare the keychain with nothing, a removal marker, a good
 * record, damaged bytes or failing calls, and then look at what loadOrCreate() returns or throws
 * and at what condition() reports. An absent record leads to a new one, while a damaged or
 * unreadable one must surface as an error and never be replaced.
 */
#include <gtest/gtest.h>

#include "Foundation/Log.hpp"
#include "PairingSupport.hpp"
#include "Platform/Keychain/MemoryKeychain.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/HostIdentityStore.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using morlane::testing::remoteErrorOf;

const std::string kService(PairStore::service);
const std::string kAccount(PairStore::hostIdentityAccount);

class HostIdentityStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log sink is shared by the whole process, so the previous one is kept here and put
        // back in TearDown() for the tests that follow.
        previousSink_ = Log::sink();
        Log::setSink(logs);
    }
    void TearDown() override { Log::setSink(previousSink_); }

    // Builds a new PairStore each time. Two stores made from one keychain therefore share just its
    // contents, which is how a later launch is imitated.
    HostIdentityStore storeFor(std::shared_ptr<MemoryKeychain> memory) {
        return HostIdentityStore(std::make_shared<PairStore>(kAccount, memory));
    }

    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();

private:
    std::shared_ptr<LogSink> previousSink_;
};

// The version goes in without quotes and so becomes a JSON number. Nothing is escaped, so the
// arguments must not contain quotes or backslashes.
std::string record(const std::string& version, const std::string& hostID, const std::string& serviceName) {
    return R"({"version":)" + version + R"(,"hostID":")" + hostID + R"(","localServiceName":")" + serviceName + "\"}";
}

TEST_F(HostIdentityStoreTest, CreatesOnceAndReturnsTheSameRecordAfterwards) {
    HostIdentityStore store = storeFor(keychain);
    HostIdentityRecord first = store.loadOrCreate();
    EXPECT_EQ(first.version, 1);
    EXPECT_TRUE(hexText::isLowercase(first.hostID, 64));
    EXPECT_EQ(first.localServiceName.size(), 40u);
    EXPECT_TRUE(first.localServiceName.starts_with("morlane-"));
    // The prefix "morlane-" takes 8 characters and the 32 hexadecimal digits after it make up the
    // 40 checked above.
    EXPECT_TRUE(hexText::isLowercase(first.localServiceName.substr(8), 32));
    EXPECT_EQ(keychain->items(kService, kAccount).size(), 1u);
    EXPECT_EQ(store.condition(), HostIdentityStore::Condition::valid);

    // A second store on the same keychain (a later launch) reads the same identity.
    EXPECT_EQ(storeFor(keychain).loadOrCreate(), first);
    EXPECT_EQ(keychain->items(kService, kAccount).size(), 1u);
}

TEST_F(HostIdentityStoreTest, RemovalMarkerReadsAsAbsent) {
    // The marker is a real keychain item, yet it has to count as no record at all.
    keychain->insert(kService, kAccount, PairStore::removedMarker(kAccount));
    HostIdentityStore store = storeFor(keychain);
    EXPECT_EQ(store.condition(), HostIdentityStore::Condition::absent);
    HostIdentityRecord created = store.loadOrCreate();
    // Item 0 must now decode as the new record, so the marker no longer stands in its place.
    EXPECT_EQ(HostIdentityRecord::fromJson(parseJson(toString(keychain->items(kService, kAccount).at(0)))), created);
}

TEST_F(HostIdentityStoreTest, UnknownKeysAreIgnored) {
    const std::string hostID(64, 'a');
    const std::string name = "morlane-" + std::string(32, 'b');
    std::string json = record("1", hostID, name);
    // Position 1 is just behind the opening brace, so the unknown key comes before the known ones.
    json.insert(1, R"("later":true,)");
    keychain->insert(kService, kAccount, asBytes(json));
    EXPECT_EQ(storeFor(keychain).loadOrCreate(), (HostIdentityRecord{1, hostID, name}));
}

TEST_F(HostIdentityStoreTest, DamagedRecordsFailLoudlyAndStayUntouched) {
    const std::string hostID(64, 'a');
    const std::string name = "morlane-" + std::string(32, 'b');
    struct Case {
        const char* label;
        std::string bytes;
        // Also selects the expected error: `invalid` goes with RemoteError invalidPairing,
        // `undecodable` with JsonDecodeError.
        HostIdentityStore::Condition condition;
    };
    // The `invalid` rows decode but break a rule on a value, several of them by one step: 63
    // digits instead of 64, 31 or 33 instead of 32. The `undecodable` rows lack a key or are not
    // JSON.
    const std::vector<Case> cases = {
        {"uppercase host ID", record("1", std::string(64, 'A'), name), HostIdentityStore::Condition::invalid},
        {"host ID of 63", record("1", std::string(63, 'a'), name), HostIdentityStore::Condition::invalid},
        {"version 2", record("2", hostID, name), HostIdentityStore::Condition::invalid},
        {"uppercase service digits", record("1", hostID, "morlane-" + std::string(32, 'B')),
         HostIdentityStore::Condition::invalid},
        {"31 service digits", record("1", hostID, "morlane-" + std::string(31, 'b')),
         HostIdentityStore::Condition::invalid},
        {"33 service digits", record("1", hostID, "morlane-" + std::string(33, 'b')),
         HostIdentityStore::Condition::invalid},
        {"other prefix", record("1", hostID, "quillbx-" + std::string(32, 'b')), HostIdentityStore::Condition::invalid},
        {"missing key", R"({"version":1,"hostID":")" + hostID + "\"}", HostIdentityStore::Condition::undecodable},
        {"not JSON", "garbage", HostIdentityStore::Condition::undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto memory = std::make_shared<MemoryKeychain>();
        memory->insert(kService, kAccount, asBytes(c.bytes));
        HostIdentityStore store = storeFor(memory);
        // Cleared for each case, otherwise the message logged for an earlier row would satisfy the
        // check below.
        logs->clear();
        // Asked twice, because the first failure must not repair or replace the record and let the
        // second call succeed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (c.condition == HostIdentityStore::Condition::invalid) {
                EXPECT_EQ(remoteErrorOf([&] { store.loadOrCreate(); }), RemoteError::Kind::invalidPairing);
            } else {
                EXPECT_THROW(store.loadOrCreate(), JsonDecodeError);
            }
        }
        // The damaged bytes must still be the single item, byte for byte.
        EXPECT_EQ(memory->items(kService, kAccount), std::vector<Bytes>{toBytes(c.bytes)});
        EXPECT_EQ(store.condition(), c.condition);
        // The log names the damaged identity record, not an invalid pairing code.
        EXPECT_TRUE(logs->contains("stored host identity record is damaged")) << c.label;
        EXPECT_FALSE(logs->contains(hostID));
    }
}

TEST_F(HostIdentityStoreTest, KeychainFailuresReachTheCallerAndNothingIsReturned) {
    MemoryKeychain::Calls calls;
    // Makes the lookup itself fail, as opposed to finding nothing.
    calls.copyMatching = [](const KeychainQuery&) {
        return std::optional(KeychainMatch{KeychainStatus::interactionNotAllowed, {}});
    };
    keychain->setCalls(calls);
    EXPECT_EQ(remoteErrorOf([&] { storeFor(keychain).loadOrCreate(); }), RemoteError::Kind::keychain);
    // Kept apart from `absent`, since an absent record is the cue to create a new identity.
    EXPECT_EQ(storeFor(keychain).condition(), HostIdentityStore::Condition::unreadable);

    // Dropping the lookup override lets reads work again. The keychain is empty, so the store
    // tries to create a record and the failure now comes from adding it.
    calls = {};
    calls.add = [](std::string_view, std::string_view, ByteView) {
        return std::optional<std::int32_t>(KeychainStatus::notAvailable);
    };
    keychain->setCalls(calls);
    EXPECT_EQ(remoteErrorOf([&] { storeFor(keychain).loadOrCreate(); }), RemoteError::Kind::keychain);
    EXPECT_TRUE(keychain->items(kService, kAccount).empty());
}

}  // namespace
