/*
 * Exercises the browser peer store over an in-memory keychain, where the peer record and the host
 * identity are separate items. The first test walks one store through empty, written, overwritten
 * and deleted states, so its steps depend on their order. The second scripts failing keychain
 * calls, then drops the script and plants damaged JSON under the peer account, checking that both
 * kinds of trouble surface as a BrowserPeerStoreError.
 */
#include <gtest/gtest.h>

#include "Foundation/Json.hpp"
#include "Platform/Keychain/MemoryKeychain.hpp"
#include "RemoteHost/Browser/BrowserPeerStore.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

BrowserPeerRecord peer() {
    BrowserPeerRecord record;
    record.peerID = "peer-1";
    record.publicKey = "MFkw";
    record.origin = "http://127.0.0.1:8788";
    record.maximumMode = "interactive";
    record.display = "1";
    record.approvedAt = "2026-12-15T10:00:00Z";
    return record;
}

TEST(BrowserPeerStore, ReadWriteDeleteOnTheKeychain) {
    auto keychain = std::make_shared<MemoryKeychain>();
    BrowserPeerStore store(BrowserPeerStoreBackend::keychain(keychain));
    EXPECT_FALSE(store.readPeer());
    EXPECT_FALSE(store.readIdentity());
    EXPECT_NO_THROW(store.deletePeer());

    BrowserPeerRecord first = peer();
    store.writePeer(first);
    BrowserPeerRecord second = first;
    second.revoked = true;
    store.writePeer(second);
    EXPECT_EQ(store.readPeer(), second);
    // Asks the keychain directly, past the store: the second write has to replace the item, and a
    // duplicate under the same account would make the count 2.
    auto all = keychain->copyMatching({BrowserPeerStore::service, "peer", KeychainQuery::Result::data, true});
    ASSERT_EQ(all.status, KeychainStatus::success);
    EXPECT_EQ(std::get<std::vector<Bytes>>(all.result).size(), 1u);

    BrowserHostIdentity identity{1, "host-token", "MIGH"};
    store.writeIdentity(identity);
    EXPECT_EQ(store.readIdentity(), identity);
    store.deletePeer();
    EXPECT_FALSE(store.readPeer());
    EXPECT_EQ(store.readIdentity(), identity);
    EXPECT_FALSE(store.inClear());
}

TEST(BrowserPeerStore, KeychainFailuresAndBadRecords) {
    auto keychain = std::make_shared<MemoryKeychain>();
    BrowserPeerStore store(BrowserPeerStoreBackend::keychain(keychain));
    auto failWith = [&](std::int32_t status) {
        MemoryKeychain::Calls calls;
        calls.copyMatching = [status](const KeychainQuery&) -> std::optional<KeychainMatch> {
            if (status == 0) return KeychainMatch{0, std::vector<Bytes>{}};  // a result that is not data
            return KeychainMatch{status, {}};
        };
        calls.add = [status](std::string_view, std::string_view, ByteView) -> std::optional<std::int32_t> { return status; };
        keychain->setCalls(calls);
    };
    std::string firstText;
    // The 0 stands for a call that succeeds but hands back a list where the store needs data; that
    // too must be reported as a keychain error, carrying status 0.
    for (std::int32_t status : {KeychainStatus::interactionNotAllowed, KeychainStatus::notAvailable, 0}) {
        failWith(status);
        try {
            store.readPeer();
            ADD_FAILURE();
        } catch (const BrowserPeerStoreError& error) {
            EXPECT_EQ(error, BrowserPeerStoreError::keychain(status));
            if (firstText.empty()) firstText = error.what();
            EXPECT_EQ(firstText, error.what());  // the text never depends on the status
        }
        // With status 0 the scripted add reports success, so a write would give no error to
        // expect.
        if (status != 0) {
            EXPECT_THROW(store.writePeer(peer()), BrowserPeerStoreError);
        }
    }
    keychain->setCalls({});

    // Records missing a key, or not records at all, are invalid.
    Json noRevoked = peer().toJson();
    noRevoked.erase("revoked");
    Json badMode = peer().toJson();
    badMode["maximumMode"] = "admin";
    for (const std::string& data : {writeJson(noRevoked), writeJson(badMode), std::string("{"), std::string("[]")}) {
        // Nothing has been stored in this test yet, so the first round falls through to add; later
        // rounds overwrite that same item.
        if (keychain->update(BrowserPeerStore::service, "peer", Bytes(data.begin(), data.end())) != 0) {
            keychain->add(BrowserPeerStore::service, "peer", Bytes(data.begin(), data.end()));
        }
        try {
            store.readPeer();
            ADD_FAILURE() << data;
        } catch (const BrowserPeerStoreError& error) {
            EXPECT_EQ(error, BrowserPeerStoreError::invalidRecord());
        }
    }
    // The identity is parsed directly here, without the keychain, and a missing key must raise the
    // store's own error type.
    Json noKey = BrowserHostIdentity{1, "t", "k"}.toJson();
    noKey.erase("signingPrivateKey");
    EXPECT_THROW(BrowserHostIdentity::fromJson(noKey), BrowserPeerStoreError);
}

}  // namespace
}  // namespace morlane
