#pragma once

#include <memory>

#include "Platform/Keychain/Keychain.hpp"

namespace morlane {

// The user's Secret Service (GNOME Keyring, KWallet...) on the session bus, through libsecret.
// Items carry the attributes "service" and "account" and live in the default collection.
// The service is never asked to unlock anything: a locked item or collection answers
// interactionNotAllowed. A persistent reference is the item's D-Bus object path.
//
// The keyring's calls run on a thread of their own, never on the caller's. A caller waits for
// its answer as long as the keyring works, but not for a person: when the keyring shows a
// window and waits for an answer there (a password for a new keyring), the caller is answered
// interactionNotAllowed at once, the log says what the keyring waits for, and every call until
// the window is answered or closed is answered the same without waiting. An operation the
// window holds completes if the window is answered. A keyring that does not answer within
// kCallDeadline answers notAvailable, the same way.
class SecretServiceKeychain final : public Keychain {
public:
    static constexpr double kCallDeadline = 25;  // seconds, D-Bus's own default time-out

    // Connects to the Secret Service; nullptr when none answers on the session bus.
    static std::shared_ptr<SecretServiceKeychain> connect();
    ~SecretServiceKeychain() override;

    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    KeychainMatch copyMatching(const KeychainQuery& query) override;
    std::int32_t add(std::string_view service, std::string_view account, ByteView data) override;
    std::int32_t update(std::string_view service, std::string_view account, ByteView data) override;
    std::int32_t deleteItem(ByteView persistentReference) override;
    std::string backendName() const override { return "secret-service"; }

    struct Worker;

private:
    explicit SecretServiceKeychain(std::shared_ptr<Worker> worker);

    std::shared_ptr<Worker> worker_;
};

}  // namespace morlane
