/*
 * Runs one keychain backend through the life of a single item: missing, added, refused as a
 * duplicate, updated, listed and deleted by reference. The steps build on each other through what
 * is stored, so their order matters, and the keychain must hold no item for this service and
 * account at the start. EXPECT lets the run go on after a mismatch, while ASSERT leaves the
 * function where later steps would have nothing to work on.
 */
#include "KeychainContractSupport.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

constexpr const char* kService = "Morlane.Test.Keychain";

KeychainMatch lookup(Keychain& keychain, const std::string& account, KeychainQuery::Result result,
                     bool matchAll = false) {
    return keychain.copyMatching(KeychainQuery{kService, account, result, matchAll});
}

}  // namespace

namespace morlane::testing {

void checkKeychainContract(Keychain& keychain) {
    using MORLANE_FILE_NAMESPACE::kService;
    using MORLANE_FILE_NAMESPACE::lookup;
    SCOPED_TRACE(keychain.backendName());
    const std::string account = "contract";
    // The zero byte would cut the value short in a backend that treats it as a C string, and 0xff
    // is not valid UTF-8.
    const Bytes first{0x7b, 0x00, 0xff, 0x22, 0x0a};  // binary, with a zero byte
    const Bytes second = toBytes("{\"second\":true}");

    // Nothing stored: every kind of lookup and every change of a missing item says so.
    for (auto result : {KeychainQuery::Result::none, KeychainQuery::Result::data,
                        KeychainQuery::Result::persistentReference}) {
        EXPECT_EQ(lookup(keychain, account, result).status, KeychainStatus::itemNotFound);
    }
    EXPECT_EQ(keychain.update(kService, account, first), KeychainStatus::itemNotFound);
    EXPECT_EQ(lookup(keychain, account, KeychainQuery::Result::none).status, KeychainStatus::itemNotFound)
        << "update must never add";

    // Add, read back byte for byte; a second add is refused and changes nothing.
    ASSERT_EQ(keychain.add(kService, account, first), KeychainStatus::success);
    KeychainMatch match = lookup(keychain, account, KeychainQuery::Result::data);
    ASSERT_EQ(match.status, KeychainStatus::success);
    // std::get throws when the variant holds another type, so the alternative is asserted first.
    ASSERT_TRUE(std::holds_alternative<Bytes>(match.result));
    EXPECT_EQ(std::get<Bytes>(match.result), first);
    EXPECT_EQ(keychain.add(kService, account, second), KeychainStatus::duplicateItem);
    EXPECT_EQ(std::get<Bytes>(lookup(keychain, account, KeychainQuery::Result::data).result), first);

    // Another account of the same service is another item.
    EXPECT_EQ(lookup(keychain, account + ".other", KeychainQuery::Result::data).status, KeychainStatus::itemNotFound);

    // Update replaces the bytes; matching all gives a list.
    ASSERT_EQ(keychain.update(kService, account, second), KeychainStatus::success);
    // With matchAll set the result is a vector of Bytes even for one item, not a plain Bytes as
    // above.
    match = lookup(keychain, account, KeychainQuery::Result::data, true);
    ASSERT_EQ(match.status, KeychainStatus::success);
    ASSERT_TRUE(std::holds_alternative<std::vector<Bytes>>(match.result));
    EXPECT_EQ(std::get<std::vector<Bytes>>(match.result), std::vector<Bytes>{second});
    EXPECT_EQ(lookup(keychain, account, KeychainQuery::Result::none).status, KeychainStatus::success);

    // A persistent reference deletes exactly that item, once.
    match = lookup(keychain, account, KeychainQuery::Result::persistentReference);
    ASSERT_EQ(match.status, KeychainStatus::success);
    ASSERT_TRUE(std::holds_alternative<Bytes>(match.result));
    const Bytes reference = std::get<Bytes>(match.result);
    EXPECT_FALSE(reference.empty());
    EXPECT_LE(reference.size(), 4096u);
    // A reference that names no item must report itemNotFound and leave the stored one alone, even
    // when its text contains path parts such as ../ in it.
    EXPECT_EQ(keychain.deleteItem(toBytes("not a reference/../x")), KeychainStatus::itemNotFound);
    EXPECT_EQ(lookup(keychain, account, KeychainQuery::Result::none).status, KeychainStatus::success);
    // This deletion also clears the test item out of the keychain.
    ASSERT_EQ(keychain.deleteItem(reference), KeychainStatus::success);
    EXPECT_EQ(lookup(keychain, account, KeychainQuery::Result::data).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain.deleteItem(reference), KeychainStatus::itemNotFound);
}

}  // namespace morlane::testing
