#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"

namespace morlane {

class Keychain;

// The host's own identity towards browsers: its token and its P-256 signing key.
struct BrowserHostIdentity {
    int version = 1;
    std::string token;
    std::string signingPrivateKey;  // PKCS#8 DER, base64

    Json toJson() const;
    // Every key required; throws BrowserPeerStoreError::invalidRecord otherwise.
    static BrowserHostIdentity fromJson(const Json& json);
    bool operator==(const BrowserHostIdentity&) const = default;
};

// The enrolled browser, as the owner approved it.
struct BrowserPeerRecord {
    int version = 1;
    std::string peerID;
    std::string publicKey;  // the browser's P-256 public key, SubjectPublicKeyInfo DER, base64
    std::string origin;
    std::string maximumMode;  // "view" or "interactive"
    std::string display;
    std::string approvedAt;  // ISO 8601, UTC
    bool revoked = false;

    Json toJson() const;
    static BrowserPeerRecord fromJson(const Json& json);
    bool operator==(const BrowserPeerRecord&) const = default;
};

class BrowserPeerStoreError : public std::runtime_error {
public:
    enum class Kind { keychain, invalidRecord };

    static BrowserPeerStoreError keychain(std::int32_t status) { return BrowserPeerStoreError(Kind::keychain, status); }
    static BrowserPeerStoreError invalidRecord() { return BrowserPeerStoreError(Kind::invalidRecord, 0); }

    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }
    bool operator==(const BrowserPeerStoreError& other) const {
        return kind_ == other.kind_ && (kind_ == Kind::invalidRecord || status_ == other.status_);
    }

private:
    BrowserPeerStoreError(Kind kind, std::int32_t status);
    Kind kind_;
    std::int32_t status_;
};

// Where the trust records live: read, write (create or replace) and delete by account; a missing
// item is nothing on read and no error on delete.
struct BrowserPeerStoreBackend {
    std::function<std::optional<Bytes>(const std::string& account)> read;
    std::function<void(const std::string& account, ByteView data)> write;
    std::function<void(const std::string& account)> remove;
    // True when the items are stored in clear (the file keychain): the status says so.
    bool inClear = false;

    // Generic-password items of the service "Quillbox.Browser.Trust.v1" in `keychain`. The Secret
    // Service has no "this device, when unlocked" attribute: the lock of the collection stands for
    // it.
    static BrowserPeerStoreBackend keychain(std::shared_ptr<Keychain> keychain);
};

// The browser trust: the host identity under the account "host.identity" and the enrolled
// browser under "peer". Neither record is ever logged.
class BrowserPeerStore {
public:
    static constexpr const char* service = "Quillbox.Browser.Trust.v1";
    static constexpr const char* identityAccount = "host.identity";
    static constexpr const char* peerAccount = "peer";

    explicit BrowserPeerStore(BrowserPeerStoreBackend backend) : backend_(std::move(backend)) {}

    std::optional<BrowserHostIdentity> readIdentity() const;
    void writeIdentity(const BrowserHostIdentity& identity) const;
    std::optional<BrowserPeerRecord> readPeer() const;
    void writePeer(const BrowserPeerRecord& peer) const;
    void deletePeer() const;
    bool inClear() const { return backend_.inClear; }

private:
    BrowserPeerStoreBackend backend_;
};

}  // namespace morlane
