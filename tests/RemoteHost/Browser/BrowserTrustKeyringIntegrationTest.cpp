// The browser trust in a real Secret Service (GNOME Keyring under scripts/with-services), seen
// from outside by secret-tool.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Foundation/Json.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "RemoteHost/Browser/BrowserPeerStore.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/TestServices.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(BrowserTrustKeyring, SecretToolSeesTheRecords) {
    std::string reason;
    std::shared_ptr<SecretServiceKeychain> keychain;
    // The address is checked before connecting so that the reason can tell a missing bus from a
    // bus without a Secret Service. Whenever keychain stays null, reason has been filled in.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        reason = "no D-Bus session bus (run under scripts/with-services, which starts one with GNOME Keyring)";
    } else {
        keychain = SecretServiceKeychain::connect();
        if (!keychain) reason = "no Secret Service answers on the session bus";
    }
    MORLANE_REQUIRE_SERVICE(bus, keychain, reason);

    BrowserPeerStore store(BrowserPeerStoreBackend::keychain(keychain));
    EXPECT_FALSE(store.inClear());
    BrowserPeerRecord peer;
    peer.peerID = "page-1";
    peer.publicKey = "MFkw";
    peer.origin = "http://127.0.0.1:8788";
    peer.maximumMode = "interactive";
    peer.display = "1";
    peer.approvedAt = "2026-12-15T10:00:00Z";
    store.writePeer(peer);
    store.writeIdentity({1, "host-token", "c2NhbGFy"});

    int status = -1;
    // Reading through another process proves that the item's service and account attributes are
    // what other programs can search by; a round trip through the store alone would not show a
    // wrong attribute.
    const std::string found =
        testing::runCommand("secret-tool lookup service Quillbox.Browser.Trust.v1 account peer", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(parseJson(found)["peerID"], "page-1");
    // The redirection gathers both output streams, so the attribute lines are found whichever
    // stream secret-tool prints them on.
    const std::string listed = testing::runCommand("secret-tool search --all service Quillbox.Browser.Trust.v1 2>&1");
    EXPECT_NE(listed.find("account = peer"), std::string::npos) << listed;
    EXPECT_NE(listed.find("account = host.identity"), std::string::npos) << listed;

    store.deletePeer();
    // A lookup without a match prints nothing, so empty output means the item is gone from the
    // keyring itself. The identity must survive, being a separate item.
    EXPECT_EQ(testing::runCommand("secret-tool lookup service Quillbox.Browser.Trust.v1 account peer"), "");
    EXPECT_FALSE(store.readPeer());
    EXPECT_TRUE(store.readIdentity());
}

}  // namespace
}  // namespace morlane
