#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KeychainContractSupport.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "Support/TestServices.hpp"

using namespace morlane;

namespace {

// Runs a shell command and returns its standard output.
std::string run(const std::string& command, int* exitStatus = nullptr) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = ::pclose(pipe);
    if (exitStatus != nullptr) *exitStatus = status;
    return output;
}

std::shared_ptr<SecretServiceKeychain> connectOrSkipReason(std::string& reason) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        reason = "no D-Bus session bus (run under scripts/with-services, which starts one with GNOME Keyring)";
        return nullptr;
    }
    auto keychain = SecretServiceKeychain::connect();
    if (!keychain) reason = "no Secret Service answers on the session bus";
    return keychain;
}

}  // namespace

TEST(SecretServiceKeychainIntegrationTest, KeepsTheKeychainContractAndSecretToolSeesTheItems) {
    std::string reason;
    auto keychain = connectOrSkipReason(reason);
    MORLANE_REQUIRE_SERVICE(bus, keychain, reason);

    morlane::testing::checkKeychainContract(*keychain);

    const std::string service = "Morlane.Test.Keychain";
    ASSERT_EQ(keychain->add(service, "referee", toBytes("seen by secret-tool")), KeychainStatus::success);
    int status = -1;
    std::string found = run("secret-tool lookup service " + service + " account referee", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(found, "seen by secret-tool");

    auto reference = keychain->copyMatching({service, "referee", KeychainQuery::Result::persistentReference});
    ASSERT_EQ(reference.status, KeychainStatus::success);
    ASSERT_EQ(keychain->deleteItem(std::get<Bytes>(reference.result)), KeychainStatus::success);
    EXPECT_EQ(run("secret-tool lookup service " + service + " account referee"), "");
}
