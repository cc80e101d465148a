#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "Platform/Crypto/P256.hpp"
#include "RemoteHost/Browser/BrowserMediaSession.hpp"
#include "RemoteHost/Browser/BrowserPeerStore.hpp"

#include "RemoteShared/Records/MediaSignal.hpp"

class QString;
class QWebSocket;

namespace morlane {

// The browser's peer connection as the controller drives it (PeerMedia in the product).
class BrowserPeerConnection {
public:
    virtual ~BrowserPeerConnection() = default;
    virtual void offer() = 0;
    virtual void receive(const MediaSignal& signal) = 0;
    virtual bool sendControl(ByteView message) = 0;
    virtual void close() = 0;
    // Where captured frames go and the frame transform (handed to the media session).
    virtual std::shared_ptr<BrowserPeerHandle> handle() = 0;

    std::function<void(const MediaSignal&)> onSignal;
    std::function<void(const Bytes&)> onControl;
    // The connection failed or closed for good (the browser's tab went, its network broke).
    std::function<void()> onEnded;
};

// The host's end of the link to the private browser service (see docs/browser-access.md): one
// WebSocket to the service carrying one JSON object per text frame, the browser trust, and the
// state of one enrollment, one challenge and one session. Every service message is hostile input.
// Main thread (Qt's).
class BrowserPeerController final : public BrowserLink {
public:
    static constexpr std::size_t maximumMessage = 262144;
    static constexpr std::size_t maximumWaiting = 64;
    static constexpr auto enrollmentLifetime = std::chrono::seconds(120);
    // Wrong codes one enrollment offer takes before it is withdrawn (the owner makes a new one).
    static constexpr int maximumWrongCodes = 5;
    static constexpr const char* revokedUnsaved =
        "Browser access revoked for this run only: the keyring could not save the revocation. Unlock this computer "
        "and revoke the browser again.";
    static constexpr auto challengeLifetime = std::chrono::seconds(10);
    // From the accepted answer to the page's key confirmation on the data channel (ICE included).
    static constexpr auto connectLifetime = std::chrono::seconds(20);

    struct Options {
        std::function<bool()> canAcquire = [] { return false; };
        std::function<void()> releaseAcquired = [] {};
        // Approval of a synthetic enrollment without the owner; honoured only in test builds.
        bool autoApproveSyntheticEnrollment = false;
        std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
        // Makes the peer connection of an authenticated session; none: no media.
        std::function<std::shared_ptr<BrowserPeerConnection>()> makePeer;
        // The id of the display a browser session would capture now (the owner's choice in
        // Settings); a session starts only on the display the browser was approved for.
        std::function<std::string()> selectedDisplay = [] { return std::string(); };
    };

    struct PendingEnrollment {
        std::string requestID;
        std::string peerID;
        std::string publicKey;
        std::string origin;
        std::chrono::system_clock::time_point expiresAt;
        bool operator==(const PendingEnrollment&) const = default;
    };

    BrowserPeerController(BrowserPeerStore store, Options options);
    ~BrowserPeerController() override;

    // BrowserLink.
    const std::string& sessionID() const override { return sessionID_; }
    const std::string& mode() const override { return mode_; }
    bool connected() const override { return connected_; }
    bool running() const override { return running_; }
    bool sendStatus(const std::string& message) override;
    void stop() override;

    // Opens the link to the service at `endpoint` ("ws://127.0.0.1:8788/host"). The link is
    // trusted only when the program that accepted it runs as this user: another user's program
    // on the port is refused before it is sent or told anything.
    void start(const std::string& endpoint);

    // Published state; `changed` runs after any of it changed.
    const std::string& status() const { return status_; }
    const std::string& enrollmentCode() const { return enrollmentCode_; }
    bool pendingApproval() const { return pendingApproval_; }
    // A challenge was answered by the enrolled browser and a session key agreed.
    bool hasSessionKey() const { return session_.has_value(); }
    const std::optional<PendingEnrollment>& pendingEnrollment() const { return pendingEnrollment_; }
    // The full SHA-256 fingerprint of the waiting browser's key, 16 groups of four hex digits.
    std::string pendingFingerprint() const;
    std::uint64_t revision() const { return revision_; }
    // The enrolled browser as the host holds it (revoked ones too), for the owner to see.
    const std::optional<BrowserPeerRecord>& enrolledPeer() const { return approvedPeer_; }
    std::function<void()> changed;
    // Runs whenever `connected` turns (an authenticated browser session begins or ends).
    std::function<void()> onLiveChanged;

    // Opens an enrollment for 120 s: `enrollmentCode` is what the owner types into the page.
    void offerEnrollment();
    // The owner's decision on the waiting enrollment.
    void approve(const std::string& maximumMode, const std::string& display);
    void decline();
    // Marks the enrolled browser revoked and ends its session; later sessions are refused, in this
    // run even when the keyring cannot be written (the status then says so).
    void revoke();

    // Queues one message to the service; false (and the authority ends) when refused: no
    // connection, 64 already waiting, over 262144 bytes serialised, or not valid UTF-8.
    bool send(const Json& message);
    std::size_t waiting() const { return pendingWrites_.size(); }

    // Ends the browser's authority; gives the screen back and reports the end once when owned.
    void endAuthority(bool notifyEnded);

private:
    // Ends the live session when it is still `session`, with `status`. A connect the page sent
    // since keeps its challenge open for the page's answer (the page closes its old connection
    // as it connects anew, and its answer may come after the host noticed that).
    void endLiveSession(const std::string& session, const char* status);

    struct PendingChallenge {
        std::string requestID;
        std::string session;
        std::string mode;
        std::chrono::system_clock::time_point expiresAt;
        crypto::P256PrivateKey ephemeralKey;
        Bytes challengeHash;  // SHA-256 of the signed challenge text
    };
    struct Ticket {
        std::string session;
    };
    struct ActiveSession {
        std::string session;
        std::string mode;
        Bytes challengeHash;
        Bytes key;  // the session key both ends derived
        std::chrono::system_clock::time_point expiresAt;
        std::uint64_t sentSequence = 0;
        std::uint64_t receivedSequence = 0;
        bool channelBound = false;
    };

    void setStatus(std::string text);
    void notify();
    void stopSocket();
    void clearPendingEnrollment();
    void respond(const std::string& requestID, const std::string& error);
    void scheduleWriter();
    void writeNext(std::uint64_t generation);
    void receive(const QString& text);
    void handleEnroll(const Json& message);
    void handleConnect(const Json& message);
    void handleAnswer(const Json& message);
    void handleSignal(const Json& message);
    void sendSealed(const MediaSignal& signal);
    void peerControl(const Bytes& message);
    void finishEnrollment(const std::string& maximumMode, const std::string& display);
    crypto::P256PrivateKey identityKey();

    BrowserPeerStore store_;
    Options options_;
    std::unique_ptr<QWebSocket> socket_;
    std::uint64_t socketGeneration_ = 1;
    bool writerScheduled_ = false;
    std::deque<std::string> pendingWrites_;

    bool running_ = false;
    std::string status_ = "Browser access is stopped";
    std::string enrollmentCode_;
    std::optional<std::chrono::system_clock::time_point> enrollmentExpires_;
    int wrongCodes_ = 0;
    // Browsers the owner revoked in this run, whatever the keyring holds.
    std::vector<std::string> revokedPeers_;
    bool pendingApproval_ = false;
    bool connected_ = false;
    std::string mode_ = "view";
    std::string sessionID_;
    std::uint64_t revision_ = 0;
    std::optional<BrowserHostIdentity> identity_;
    std::optional<BrowserPeerRecord> approvedPeer_;
    std::optional<PendingEnrollment> pendingEnrollment_;
    std::optional<PendingChallenge> challenge_;
    std::optional<Ticket> ticket_;
    std::optional<ActiveSession> session_;
    bool leaseOwned_ = false;
    std::shared_ptr<BrowserPeerConnection> peer_;
};

}  // namespace morlane
