// Pairing records in a real Secret Service (GNOME Keyring on the private session bus that
// scripts/with-services starts), with secret-tool as the referee.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Foundation/Clock.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "RemoteShared/Pairing/HostIdentityStore.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "Support/TestServices.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

const std::string kService(PairStore::service);
const std::string kHost(PairStore::hostAccount);
const std::string kIdentity(PairStore::hostIdentityAccount);

// status is the exit code, or -1 when the command could not be started or did not exit normally.
struct Output {
    std::string text;
    int status = -1;
};

// Captures standard output only; a command whose error stream matters must redirect it with 2>&1.
// The text goes through the shell, so arguments with spaces need quoting.
Output run(const std::string& command) {
    Output output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.text.append(buffer, n);
    int status = ::pclose(pipe);
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// The accounts of the trust service that secret-tool finds.
std::vector<std::string> accountsFound() {
    std::vector<std::string> accounts;
    const std::string text = run("secret-tool search --all service " + kService + " 2>&1").text;
    const std::string key = "attribute.account = ";
    // Each match starts a value that runs to the end of its line: for a line with the value host
    // at offset 0, the key takes 20 characters, the newline is at 24, and 24 - 0 - 20 leaves 4.
    // Without a final newline the count is huge and substr stops at the end of the text.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        std::size_t end = text.find('\n', at);
        accounts.push_back(text.substr(at + key.size(), end - at - key.size()));
    }
    // Sorting makes the comparisons independent of search order, so expected lists must be sorted
    // too. Duplicates stay, which lets the test notice a second item for one account.
    std::sort(accounts.begin(), accounts.end());
    return accounts;
}

std::string lookup(const std::string& account) {
    return run("secret-tool lookup service " + kService + " account " + account).text;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. The prefix is nine
// characters long, hence the 9 below; a code shorter than that makes substr throw, and bad Base64
// yields a default invitation.
PairInvitation invitationOf(const std::string& code) {
    EXPECT_TRUE(code.starts_with("quillbox:")) << code;
    auto json = base64Decode(code.substr(9));
    if (!json) return {};
    const Json parsed = parseJson(toString(*json));
    return PairInvitation::fromJson(parsed);
}

class PairingKeyringIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(bus, std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                "no D-Bus session bus (run under scripts/with-services, which starts GNOME Keyring)");
        keychain = SecretServiceKeychain::connect();
        MORLANE_REQUIRE_SERVICE(bus, keychain, "no Secret Service answers on the session bus");
        clear();
    }
    // GoogleTest runs TearDown even when SetUp stopped early, and then keychain may be null.
    void TearDown() override {
        if (keychain) clear();
    }
    // Both accounts are removed before and after the test, so leftovers of an aborted run cannot
    // pass as a fresh identity.
    void clear() {
        PairStore(kHost, keychain).deleteRecord();
        PairStore(kIdentity, keychain).deleteRecord();
    }

    std::shared_ptr<SecretServiceKeychain> keychain;
};

// One test: CTest runs tests in parallel, and both halves use the same keychain accounts.
TEST_F(PairingKeyringIntegrationTest, PairAndIdentityLiveUnderTheTrustServiceAndTheDevtoolReusesTheIdentity) {
    HostIdentityStore identities(std::make_shared<PairStore>(kIdentity, keychain));
    const HostIdentityRecord identity = identities.loadOrCreate();
    const double now = Clock::system().wallDate();
    HostPair pair = HostPair::create("wss://relay.example.net/signal", "Studio", identity, now);
    pair.invitation.validate(now, true);
    PairStore hostStore(kHost, keychain);
    hostStore.save(pair);

    EXPECT_EQ(accountsFound(), (std::vector<std::string>{kHost, kIdentity}));
    // secret-tool reads back the plain JSON records.
    EXPECT_EQ(HostPair::fromJson(parseJson(lookup(kHost))), pair);
    EXPECT_EQ(HostIdentityRecord::fromJson(parseJson(lookup(kIdentity))), identity);

    // A new connection (a later launch) reads the same identity and pair.
    auto again = SecretServiceKeychain::connect();
    ASSERT_TRUE(again);
    // The temporary store has its own connection, so equality here has to come from the stored
    // item and not from the first store's memory.
    EXPECT_EQ(HostIdentityStore(std::make_shared<PairStore>(kIdentity, again)).loadOrCreate(), identity);
    EXPECT_EQ(PairStore(kHost, again).read<HostPair>(), pair);

    // Approval rewrites the pair in place: still one item.
    pair.paired = true;
    pair.phoneName = "Ana's phone";
    pair.invitation.version = 1;
    pair.invitation.expires = PairInvitation::distantFuture;
    hostStore.save(pair);
    EXPECT_EQ(accountsFound(), (std::vector<std::string>{kHost, kIdentity}));
    EXPECT_EQ(hostStore.read<HostPair>(), pair);

    // Revoking removes the pair; the identity stays.
    hostStore.deleteRecord();
    EXPECT_FALSE(hostStore.read<HostPair>());
    EXPECT_EQ(accountsFound(), std::vector<std::string>{kIdentity});

    // `morlane-devtool pairing new`, twice: the second run reads the same durable identity.
    clear();
    const std::filesystem::path devtool = MORLANE_BINARY_DIR "/tools/devtool/morlane-devtool";
    ASSERT_TRUE(std::filesystem::exists(devtool)) << "morlane-devtool is built with this test";
    // The name is in single quotes for the shell; its apostrophe is the typographic character,
    // which does not end the quoting.
    const std::string command = devtool.string() +
                                " pairing new --server wss://relay.example.net/signal --name 'Zoë’s Mac' --keychain secret";

    // With both accounts just cleared, this run has to create the identity and the next has to
    // find it.
    Output first = run(command);
    ASSERT_EQ(first.status, 0) << first.text;
    EXPECT_EQ(accountsFound(), (std::vector<std::string>{kHost, kIdentity}));
    Output second = run(command);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(accountsFound(), (std::vector<std::string>{kHost, kIdentity}));

    // Takes the first output line; without a newline find gives npos and substr returns the whole
    // text.
    const PairInvitation one = invitationOf(first.text.substr(0, first.text.find('\n')));
    const PairInvitation two = invitationOf(second.text.substr(0, second.text.find('\n')));
    EXPECT_EQ(one.name, "Zoë’s Mac");
    EXPECT_EQ(one.durableHostID, two.durableHostID);
    EXPECT_EQ(one.localServiceName, two.localServiceName);
    // Identity fields match across the two runs, while the owner pair ID and the key are new for
    // each pair.
    EXPECT_NE(one.ownerPairID, two.ownerPairID);
    EXPECT_NE(one.key, two.key);

    const HostIdentityRecord stored = HostIdentityRecord::fromJson(parseJson(lookup(kIdentity)));
    EXPECT_EQ(two.durableHostID, stored.hostID);
    EXPECT_EQ(two.localServiceName, stored.localServiceName);
    // The item holds the second pair, whose invitation is the code printed.
    EXPECT_EQ(HostPair::fromJson(parseJson(lookup(kHost))).invitation, two);
}

}  // namespace
