#pragma once

#include <memory>
#include <mutex>

#include "Platform/Keychain/Keychain.hpp"

namespace morlane {

// The user's Secret Service (GNOME Keyring, KWallet...) on the session bus, through libsecret.
// Items carry the attributes "service" and "account" and live in the default collection.
// The service is never asked to unlock anything: a locked item or collection answers
// interactionNotAllowed. A persistent reference is the item's D-Bus object path.
class SecretServiceKeychain final : public Keychain {
public:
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

private:
    explicit SecretServiceKeychain(void* service);

    void* service_;  // SecretService*, one reference held
    std::mutex mutex_;
};

}  // namespace morlane
