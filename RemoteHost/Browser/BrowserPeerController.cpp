/*
 * Keeps the host's end of the browser service link: over one WebSocket it enrolls a browser with a
 * one-time code, answers its connect request with a signed challenge, checks the signed answer,
 * derives a session key and carries sealed media signals. start opens the link, receive dispatches
 * messages, and send queues text that writeNext writes once connected. A session advances from
 * challenge_ to session_ to connected_, the last only after the page confirms the key on the
 * peer's own channel; endAuthority takes it all back. Socket callbacks compare socketGeneration_
 * and session timers a session ID, so late ones do nothing.
 */
#include "RemoteHost/Browser/BrowserPeerController.hpp"

#include <QHostAddress>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "Foundation/Bytes.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Net/LoopbackSocketOwner.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane {
namespace {

constexpr std::size_t kFieldLimit = 256;
// These 31 characters leave out I, L, O, 0 and 1, which are easily mistaken for one another when a
// code is copied by hand.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// A required string member of at most `limit` bytes; nullopt otherwise.
std::optional<std::string> field(const Json& message, const char* key, std::size_t limit = kFieldLimit) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    // Empty text counts as absent. A received code is therefore never empty and cannot match
    // enrollmentCode_ after that has been cleared.
    if (text.empty() || text.size() > limit) return std::nullopt;
    return text;
}

// Every byte is compared and the differences are gathered with OR, so the time taken does not show
// where the first mismatch lies. Only a difference in length returns early.
bool equalConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Gives UTC in whole seconds. With a four-digit year the text takes 20 characters and a
// terminator, which fits the 32-byte buffer.
std::string isoTime(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

BrowserPeerController::BrowserPeerController(BrowserPeerStore store, Options options)
    : store_(std::move(store)), options_(std::move(options)) {
#if !defined(MORLANE_TEST_HOOKS)
    // Approval without the owner exists only in builds made for tests.
    options_.autoApproveSyntheticEnrollment = false;
#endif
}

// The signals are disconnected first, because abort can raise `disconnected` and its handler would
// then run on an object that is being destroyed.
BrowserPeerController::~BrowserPeerController() {
    if (socket_) {
        socket_->disconnect();
        socket_->abort();
    }
}

void BrowserPeerController::notify() {
    if (changed) changed();
}

void BrowserPeerController::setStatus(std::string text) {
    status_ = std::move(text);
    notify();
}

void BrowserPeerController::start(const std::string& endpoint) {
    // Raises socketGeneration_ and empties the queue, so nothing from an earlier link reaches the
    // new one. The records are read next, before any socket exists: on a store error no connection
    // is opened.
    stopSocket();
    try {
        approvedPeer_ = store_.readPeer();
        identity_ = store_.readIdentity();
    } catch (const BrowserPeerStoreError& error) {
        setStatus(error.what());
        return;
    }
    if (approvedPeer_ && !approvedPeer_->revoked &&
        std::find(revokedPeers_.begin(), revokedPeers_.end(), approvedPeer_->peerID) != revokedPeers_.end()) {
        // Revoked earlier in this run while the keyring could not be written: it stays revoked,
        // and the keyring is asked again.
        approvedPeer_->revoked = true;
        try {
            store_.writePeer(*approvedPeer_);
        } catch (const BrowserPeerStoreError&) {
        }
    }
    // Taken after stopSocket has raised the counter. The handlers below keep this value, and the
    // next stopSocket makes them all stale at once.
    const std::uint64_t generation = socketGeneration_;
    socket_ = std::make_unique<QWebSocket>();
    QWebSocket* socket = socket_.get();
    QObject::connect(socket, &QWebSocket::connected, socket, [this, generation, socket] {
        if (generation != socketGeneration_) return;
        // Whoever listens on the port serves the page of its origin, and that origin holds the
        // enrolled browser's key: only a service this user runs is trusted with the link. The
        // program that accepted our connection owns the far end of it.
        const auto port = socket->peerPort();
        // Both ends must be the IPv4 loopback address. A connection over IPv6 loopback gets no
        // owner and is refused with the "could not be checked" message.
        const bool loopback = socket->peerAddress() == QHostAddress(QHostAddress::LocalHost) &&
                              socket->localAddress() == QHostAddress(QHostAddress::LocalHost);
        const auto owner = loopback ? loopbackSocketOwner(port, socket->localPort()) : std::nullopt;
        // Two cases are refused here: no owner found, and an owner other than the current user.
        // The socket is dropped before the status is set, and running_ has not been raised yet.
        if (!owner || *owner != ::getuid()) {
            stopSocket();
            setStatus(owner ? "Browser access refused: the service on port " + std::to_string(port) +
                                  " belongs to another user. Stop it and start your own browser service."
                            : "Browser access refused: the owner of the service on port " + std::to_string(port) +
                                  " could not be checked.");
            return;
        }
        running_ = true;
        setStatus(store_.inClear() ? "Connected to the browser service. The browser key is stored unencrypted on disk."
                                   : "Connected to the browser service");
        // Text queued before the connection was up is still waiting, because writeNext returns on
        // an unconnected socket. This starts the writer again.
        scheduleWriter();
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, generation](const QString& text) {
        if (generation == socketGeneration_) receive(text);
    });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, generation] {
        // A link closed by stopSocket has a newer generation by now, so only a connection that
        // ended by itself is reported here.
        if (generation != socketGeneration_) return;
        endAuthority(true);
        stopSocket();
        setStatus("Browser access service disconnected");
    });
    // Both limits are set before open, so they hold from the first message; receive checks the
    // size again after converting to UTF-8.
    socket->setMaxAllowedIncomingMessageSize(maximumMessage);
    socket->setMaxAllowedIncomingFrameSize(maximumMessage);
    socket->open(QUrl(QString::fromStdString(endpoint)));
    setStatus("Connecting to the browser service");
}

void BrowserPeerController::offerEnrollment() {
    // Each character from one random byte below the largest multiple of the alphabet's size, so
    // that every character is equally likely; bytes at or above it are drawn again.
    const std::size_t usable = 256 - 256 % kCodeAlphabet.size();
    std::string code;
    while (code.size() < 8) {
        for (const std::uint8_t byte : SecureRandom::bytes()) {
            // With 31 characters `usable` is 248. Byte 247 gives 247 % 31 = 30, the last
            // character; bytes 248 to 255 are skipped. The length test stops the code at eight
            // characters within a batch of bytes.
            if (byte < usable && code.size() < 8) code += kCodeAlphabet[byte % kCodeAlphabet.size()];
        }
    }
    // A new offer replaces the earlier code, its expiry and its count of wrong tries. An
    // enrollment already waiting for the owner is left alone, and handleEnroll refuses others
    // until it is settled.
    enrollmentCode_ = code;
    wrongCodes_ = 0;
    enrollmentExpires_ = options_.now() + enrollmentLifetime;
    notify();
}

// Queues one message; true means queued, not yet written. A message that cannot be queued ends the
// session, since the two ends would otherwise disagree about what was said. Callers must therefore
// expect session_, challenge_ and peer_ to be gone after a false result.
bool BrowserPeerController::send(const Json& message) {
    // The queue is bounded, so a service that is slow to connect cannot make it grow without end.
    bool refused = !socket_ || pendingWrites_.size() >= maximumWaiting || !message.is_object();
    std::string text;
    if (!refused) {
        try {
            text = writeJson(message);  // throws on text that is not UTF-8
        } catch (const std::exception&) {
            refused = true;
        }
    }
    if (!refused && text.size() > maximumMessage) refused = true;
    if (refused) {
        endAuthority(true);
        setStatus("Browser service send failed");
        return false;
    }
    pendingWrites_.push_back(std::move(text));
    scheduleWriter();
    return true;
}

// Writing is put off to the event loop, and writerScheduled_ allows one pending pass at a time.
// Several sends from one handler are thus written together, in the order they were queued.
void BrowserPeerController::scheduleWriter() {
    if (writerScheduled_ || !socket_) return;
    writerScheduled_ = true;
    const std::uint64_t generation = socketGeneration_;
    QMetaObject::invokeMethod(socket_.get(), [this, generation] { writeNext(generation); }, Qt::QueuedConnection);
}

void BrowserPeerController::writeNext(std::uint64_t generation) {
    // Checked before the flag is touched: a pass left from an earlier link must not clear
    // writerScheduled_ for the current one.
    if (generation != socketGeneration_) return;
    // Cleared before writing, so that a send made from now on can schedule another pass.
    writerScheduled_ = false;
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;  // resumed on connect
    while (!pendingWrites_.empty()) {
        const std::string text = std::move(pendingWrites_.front());
        pendingWrites_.pop_front();
        const QString frame = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        // Queued text is a JSON object and never empty, so a count of zero or less means the write
        // failed. stopSocket then clears the queue, and the loop must not go on.
        if (socket_->sendTextMessage(frame) <= 0) {
            endAuthority(true);
            stopSocket();
            setStatus("Browser access service disconnected");
            return;
        }
    }
}

// Drops the socket and makes its handlers and any scheduled writer stale. Unsent text is lost, so
// stop writes the queue out itself before calling this. The session is not touched; callers end it
// with endAuthority where needed.
void BrowserPeerController::stopSocket() {
    running_ = false;
    ++socketGeneration_;
    writerScheduled_ = false;
    if (socket_) {
        // This can run inside one of the socket's own signal handlers, so the socket is released
        // here and deleted later from the event loop. Disconnecting before close keeps the
        // `disconnected` handler from running.
        QWebSocket* socket = socket_.release();
        socket->disconnect();
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
        socket->deleteLater();
    }
    pendingWrites_.clear();
}

// Takes back everything a browser session holds: challenge, keys, peer and the hold on the screen.
// It may be called with nothing live and then only clears fields. The enrollment and the approved
// browser stay, so the same browser can connect again.
void BrowserPeerController::endAuthority(bool notifyEnded) {
    challenge_.reset();
    ticket_.reset();
    session_.reset();
    sessionID_.clear();
    // Kept aside because connected_ is cleared at once, while onLiveChanged must run last, when
    // listeners already see the ended state.
    const bool wasLive = connected_;
    connected_ = false;
    if (peer_) {
        // The peer is moved out and its callbacks are cleared before close, so closing cannot call
        // back into this object and end the session a second time.
        auto peer = std::move(peer_);
        peer_ = nullptr;
        peer->onSignal = nullptr;
        peer->onControl = nullptr;
        peer->onEnded = nullptr;
        peer->close();
    }
    // The flag falls before the calls, so a nested endAuthority does not release the screen twice.
    // onEnded comes only from here, and only for a session that had taken the screen.
    if (leaseOwned_) {
        leaseOwned_ = false;
        options_.releaseAcquired();
        if (notifyEnded && onEnded) onEnded();
    }
    if (wasLive && onLiveChanged) onLiveChanged();
}

void BrowserPeerController::endLiveSession(const std::string& session, const char* status) {
    // Callers run from timers or deferred calls, when a newer session may have replaced theirs; a
    // different ID means there is nothing left to end.
    if (!session_ || session_->session != session) return;
    // The page may already have asked for its next session while the old connection was dying.
    // endAuthority would drop that challenge, so it is set aside and put back.
    std::optional<PendingChallenge> next = std::move(challenge_);
    endAuthority(true);
    challenge_ = std::move(next);
    setStatus(status);
}

void BrowserPeerController::clearPendingEnrollment() {
    pendingEnrollment_.reset();
    pendingApproval_ = false;
}

void BrowserPeerController::respond(const std::string& requestID, const std::string& error) {
    Json message = Json::object();
    message["type"] = "response";
    message["id"] = requestID;
    message["error"] = error;
    send(message);
}

void BrowserPeerController::stop() {
    std::optional<std::string> ending;
    // The ID is copied first, because endAuthority below clears the places it comes from. A live
    // session goes before a challenge that is still unanswered.
    if (session_) ending = session_->session;
    else if (ticket_) ending = ticket_->session;
    else if (challenge_) ending = challenge_->session;
    if (ending) {
        Json end = Json::object();
        end["type"] = "end";
        end["session"] = *ending;
        send(end);
    }
    endAuthority(true);
    enrollmentExpires_.reset();
    enrollmentCode_.clear();
    // Must come before clearPendingEnrollment, which removes the request ID that the reply needs.
    if (pendingEnrollment_) respond(pendingEnrollment_->requestID, "host_stopped");
    clearPendingEnrollment();
    // What was queued above still goes out before the connection closes.
    if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
        // The scheduled writer would come too late: stopSocket raises the generation and empties
        // the queue.
        for (const auto& text : pendingWrites_) {
            socket_->sendTextMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        }
        socket_->flush();
    }
    stopSocket();
    identity_.reset();
    approvedPeer_.reset();
    revision_ = 0;
    mode_ = "view";
    setStatus("Browser access is stopped");
}

// Goes over the peer's own control channel, not through the service, and only after the page has
// confirmed the key on that channel.
bool BrowserPeerController::sendStatus(const std::string& message) {
    if (!connected_ || !session_ || !session_->channelBound || !peer_) return false;
    return peer_->sendControl(asBytes(message));
}

// The SHA-256 of the decoded key gives 64 hexadecimal digits, shown as 16 groups of four with
// spaces between them. The result is empty when nothing is pending or the key is not valid base64.
std::string BrowserPeerController::pendingFingerprint() const {
    if (!pendingEnrollment_) return {};
    auto der = base64Decode(pendingEnrollment_->publicKey);
    if (!der) return {};
    const std::string hex = hexEncode(crypto::sha256(*der));
    std::string grouped;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        if (!grouped.empty()) grouped += ' ';
        grouped += hex.substr(i, 4);
    }
    return grouped;
}

// Messages that are too large, malformed or without a type are dropped without a reply, and the
// link stays up.
void BrowserPeerController::receive(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    if (static_cast<std::size_t>(utf8.size()) > maximumMessage) return;
    Json message;
    try {
        message = parseJson(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    } catch (const std::exception&) {
        return;
    }
    if (!message.is_object()) return;
    auto type = field(message, "type", 32);
    if (!type) return;
    if (*type == "enroll") handleEnroll(message);
    else if (*type == "connect") handleConnect(message);
    else if (*type == "answer") handleAnswer(message);
    else if (*type == "signal") handleSignal(message);
    // Everything else is not ours to act on.
}

void BrowserPeerController::handleEnroll(const Json& message) {
    auto id = field(message, "id", 64);
    // Without an ID there is no request to answer, so the message is ignored.
    if (!id) return;
    auto peerID = field(message, "peerID", 64);
    auto publicKey = field(message, "publicKey", 512);
    auto code = field(message, "code", 16);
    auto origin = field(message, "origin", 256);
    // One enrollment at a time: while a request waits for the owner, further ones are refused and
    // their codes are not counted.
    const bool open = !pendingEnrollment_ && enrollmentExpires_ && options_.now() < *enrollmentExpires_;
    // The order of the tests matters: the counter rises only for a wrong code sent while an offer
    // is open, so late or incomplete requests use up no tries.
    if (open && code && !equalConstantTime(*code, enrollmentCode_) && ++wrongCodes_ >= maximumWrongCodes) {
        // Guessing is bounded: after the last wrong code the offer is gone and the owner makes a
        // new one.
        enrollmentCode_.clear();
        enrollmentExpires_.reset();
        respond(*id, "enrollment_refused");
        setStatus("Too many wrong enrollment codes. Make a new code to enroll a browser.");
        return;
    }
    bool usable = peerID && publicKey && code && origin && open && equalConstantTime(*code, enrollmentCode_);
    if (usable) {
        try {
            auto der = base64Decode(*publicKey);
            // The key is parsed now, so the owner is never asked to approve something that is not
            // a P-256 key.
            usable = der && !crypto::P256PublicKey::fromDer(*der).x963Representation().empty();
        } catch (const std::exception&) {
            usable = false;
        }
    }
    if (!usable) {
        respond(*id, "enrollment_refused");
        return;
    }
    // The code is used once.
    enrollmentCode_.clear();
    // The request inherits the offer's expiry, so waiting for the owner adds no time. The expiry
    // is copied here before the next line clears it.
    pendingEnrollment_ = PendingEnrollment{*id, *peerID, *publicKey, *origin, *enrollmentExpires_};
    enrollmentExpires_.reset();
    pendingApproval_ = true;
    setStatus("A browser asks to enroll. Compare its fingerprint before approving.");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pendingEnrollment_->expiresAt - options_.now());
    const std::string request = *id;
    // The timer belongs to the socket and goes away with it. It compares the request ID, so a
    // timer from a settled request cannot expire a later one; a time already past is raised to
    // zero.
    QTimer::singleShot(std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds(0)), socket_.get(),
                       [this, request] {
                           if (!pendingEnrollment_ || pendingEnrollment_->requestID != request) return;
                           clearPendingEnrollment();
                           respond(request, "enrollment_expired");
                           setStatus("The enrollment request expired");
                       });
    if (options_.autoApproveSyntheticEnrollment) approve("interactive", "");
}

// Returns the host's signing key, making and storing one on first need. A stored key that cannot
// be decoded throws and is not replaced, since enrolled browsers know the host by it.
crypto::P256PrivateKey BrowserPeerController::identityKey() {
    if (identity_) {
        if (auto raw = base64Decode(identity_->signingPrivateKey)) return crypto::P256PrivateKey::fromRaw(*raw);
        throw BrowserPeerStoreError::invalidRecord();
    }
    auto key = crypto::P256PrivateKey::generate();
    BrowserHostIdentity identity;
    identity.token = hexEncode(SecureRandom::bytes());
    identity.signingPrivateKey = base64Encode(key.rawRepresentation());
    // Written before identity_ is set: if the store fails, the exception leaves no identity in
    // memory that would be lost at the next start.
    store_.writeIdentity(identity);
    identity_ = identity;
    return key;
}

void BrowserPeerController::approve(const std::string& maximumMode, const std::string& display) {
    if (!pendingEnrollment_ || (maximumMode != "view" && maximumMode != "interactive")) return;
    // Copied, because clearing the pending enrollment destroys the original while its fields are
    // still needed.
    const PendingEnrollment pending = *pendingEnrollment_;
    clearPendingEnrollment();
    // The expiry timer may be due but not yet run, so the time is checked here as well.
    if (options_.now() >= pending.expiresAt) {
        respond(pending.requestID, "enrollment_expired");
        setStatus("The enrollment request expired");
        return;
    }
    try {
        // Must come first: it fills identity_, whose token goes into the response below.
        const auto key = identityKey();
        BrowserPeerRecord record;
        record.peerID = pending.peerID;
        record.publicKey = pending.publicKey;
        record.origin = pending.origin;
        record.maximumMode = maximumMode;
        record.display = display;
        record.approvedAt = isoTime(options_.now());
        // The record is stored before approvedPeer_ changes, so a failed write leaves the earlier
        // approval in force and the browser is told "store_failed".
        store_.writePeer(record);
        approvedPeer_ = record;
        // The owner's new approval supersedes a revocation of the same browser earlier in this run.
        std::erase(revokedPeers_, record.peerID);
        Json response = Json::object();
        response["type"] = "response";
        response["id"] = pending.requestID;
        response["hostID"] = identity_->token;
        response["hostKey"] = base64Encode(key.publicKey().derRepresentation());
        send(response);
        setStatus("Browser enrolled");
    } catch (const BrowserPeerStoreError& error) {
        respond(pending.requestID, "store_failed");
        setStatus(error.what());
    }
}

void BrowserPeerController::decline() {
    if (!pendingEnrollment_) return;
    const std::string id = pendingEnrollment_->requestID;
    clearPendingEnrollment();
    respond(id, "declined");
    setStatus("Enrollment declined");
}

void BrowserPeerController::revoke() {
    endAuthority(true);
    // Revoked in memory first: whatever the keyring does, this browser gets no challenge again.
    if (approvedPeer_) {
        approvedPeer_->revoked = true;
        // This list outlives stop, which resets approvedPeer_. start and handleConnect consult it,
        // so a revocation that could not be saved still holds when the link is opened again.
        revokedPeers_.push_back(approvedPeer_->peerID);
    }
    try {
        // The store is read again because approvedPeer_ is empty when no link has been started,
        // and the saved browser must be revoked then too.
        auto record = store_.readPeer();
        if (record) {
            record->revoked = true;
            revokedPeers_.push_back(record->peerID);
            // Set before the write, so that if the write throws, memory already holds the revoked
            // record.
            approvedPeer_ = record;
            store_.writePeer(*record);
        }
        approvedPeer_ = record;
        setStatus("Browser access revoked");
    } catch (const BrowserPeerStoreError&) {
        // Refused from now on in this run; only the keyring can keep it so after a restart.
        setStatus(revokedUnsaved);
    }
}

void BrowserPeerController::handleConnect(const Json& message) {
    auto id = field(message, "id", 64);
    if (!id) return;
    auto peerID = field(message, "peerID", 64);
    auto requested = field(message, "mode", 16);
    if (!peerID || !requested || (*requested != "view" && *requested != "interactive")) {
        respond(*id, "invalid_request");
        return;
    }
    if (!approvedPeer_ || approvedPeer_->revoked || !equalConstantTime(*peerID, approvedPeer_->peerID) ||
        std::find(revokedPeers_.begin(), revokedPeers_.end(), approvedPeer_->peerID) != revokedPeers_.end()) {
        respond(*id, "not_enrolled");
        return;
    }
    // The browser watches only the display the owner approved it for.
    if (approvedPeer_->display != options_.selectedDisplay()) {
        respond(*id, "display_not_approved");
        setStatus("The browser was approved for another display. Choose that display, or enroll the browser again.");
        return;
    }
    // This only asks and takes nothing. The screen is taken in handleAnswer, which asks again
    // because things may have changed by then.
    if (!options_.canAcquire()) {
        respond(*id, "busy");
        return;
    }
    // Never above what the owner approved.
    const std::string granted = approvedPeer_->maximumMode == "interactive" ? *requested : std::string("view");
    try {
        const auto host = identityKey();
        auto ephemeral = crypto::P256PrivateKey::generate();
        // The first 16 random bytes give a session ID of 32 hexadecimal digits, within the 64
        // bytes that later messages allow for it.
        const std::string session = hexEncode(ByteView(SecureRandom::bytes()).first(16));
        const std::string nonce = hexEncode(SecureRandom::bytes());
        const std::string hostEphemeral = base64Encode(ephemeral.publicKey().x963Representation());
        // The signature covers the session, nonce, granted mode, host key share and browser ID, so
        // the service cannot change one of them unnoticed. The page must rebuild exactly these
        // bytes, and their hash enters the answer, the session key and both confirmations.
        const std::string signed_ = "morlane-browser-challenge-v1\n" + session + "\n" + nonce + "\n" + granted + "\n" +
                                    hostEphemeral + "\n" + approvedPeer_->peerID;
        Json challenge = Json::object();
        challenge["type"] = "challenge";
        challenge["id"] = *id;
        challenge["session"] = session;
        challenge["nonce"] = nonce;
        challenge["mode"] = granted;
        challenge["hostEphemeral"] = hostEphemeral;
        challenge["signature"] = base64Encode(host.signature(asBytes(signed_)));
        // Replaces an earlier unanswered challenge, so only the newest can be answered. It is
        // stored before the send, since a failed send runs endAuthority, which then drops it.
        challenge_ = PendingChallenge{*id,      session,   granted, options_.now() + challengeLifetime,
                                      ephemeral, crypto::sha256(asBytes(signed_))};
        send(challenge);
    } catch (const std::exception&) {
        respond(*id, "host_error");
    }
}

}  // namespace morlane

namespace morlane {

void BrowserPeerController::handleAnswer(const Json& message) {
    auto session = field(message, "session", 64);
    // An answer for an unknown session is ignored and does not use up the waiting challenge.
    if (!session || !challenge_ || *session != challenge_->session) return;
    // One answer per challenge, good or bad.
    const PendingChallenge challenge = std::move(*challenge_);
    challenge_.reset();
    auto refuse = [&](const char* reason) {
        respond(challenge.requestID, reason);
        setStatus("A browser session was refused");
    };
    if (options_.now() >= challenge.expiresAt) return refuse("challenge_expired");
    auto browserEphemeral = field(message, "browserEphemeral", 128);
    auto signature = field(message, "signature", 128);
    if (!browserEphemeral || !signature || !approvedPeer_ || approvedPeer_->revoked) return refuse("answer_refused");
    try {
        auto enrolledDer = base64Decode(approvedPeer_->publicKey);
        auto ephemeralPoint = base64Decode(*browserEphemeral);
        auto signatureBytes = base64Decode(*signature);
        if (!enrolledDer || !ephemeralPoint || !signatureBytes) return refuse("answer_refused");
        const auto enrolled = crypto::P256PublicKey::fromDer(*enrolledDer);
        const std::string answered = "morlane-browser-answer-v1\n" + hexEncode(challenge.challengeHash) + "\n" + *browserEphemeral;
        // The enrolled key must have signed this challenge's hash together with the browser's key
        // share. Checking this before the share is used keeps the service from putting in a share
        // of its own.
        if (!enrolled.isValidSignature(*signatureBytes, asBytes(answered))) return refuse("answer_refused");
        const auto theirs = crypto::P256PublicKey::fromX963(*ephemeralPoint);
        const Bytes shared = challenge.ephemeralKey.sharedSecret(theirs);
        // Each side computes the 32-byte key from its own private share and the other's public
        // one, so the key itself never crosses the link. The challenge hash ties it to this one
        // exchange.
        const Bytes key = crypto::hkdfSha256(shared, challenge.challengeHash, asBytes("morlane-browser-session-v1"), 32);
        // The enrolled browser's new session (a reload of its page) replaces the live one: its
        // peer closes and the screen is given back before the new session takes it.
        if (session_ || peer_ || leaseOwned_) endAuthority(true);
        // The screen may have been taken since the challenge was sent. A refusal here comes after
        // any old session has ended, so none is live afterwards.
        if (!options_.canAcquire()) return refuse("busy");
        // Set before anything else can fail, so that endAuthority gives the screen back from here
        // on.
        leaseOwned_ = true;
        session_ = ActiveSession{challenge.session, challenge.mode, challenge.challengeHash, key,
                                 options_.now() + challengeLifetime, false};
        sessionID_ = challenge.session;
        mode_ = challenge.mode;
        ++revision_;
        Json accepted = Json::object();
        accepted["type"] = "accepted";
        accepted["session"] = challenge.session;
        // Shows the page that the host derived the same key. The page's own confirmation uses a
        // different label, so this value cannot be sent back as the answer.
        accepted["confirmation"] =
            base64Encode(crypto::hmacSha256(key, asBytes("morlane-browser-host-confirm-v1\n" + hexEncode(challenge.challengeHash))));
        // Queued before the peer makes its offer, so the page gets this message ahead of the first
        // sealed signal.
        send(accepted);
        setStatus("Browser authenticated");
        if (options_.makePeer) {
            peer_ = options_.makePeer();
            if (peer_) {
                // The callbacks are set before offer, which may produce signals at once.
                peer_->onSignal = [this](const MediaSignal& signal) { sendSealed(signal); };
                peer_->onControl = [this](const Bytes& bytes) { peerControl(bytes); };
                // A connection that fails or closes ends the session, so the screen goes back
                // (a phone may then take it) instead of staying held for a browser that left.
                const std::string ended = challenge.session;
                peer_->onEnded = [this, ended] {
                    // Deferred to the event loop, because ending the session closes and releases
                    // the peer, which must not happen inside the peer's own callback.
                    QTimer::singleShot(0, socket_.get(),
                                       [this, ended] { endLiveSession(ended, "The browser's connection ended"); });
                };
                peer_->offer();
            }
        }
        // The browser's peer must connect and confirm the key in time.
        const std::string live = challenge.session;
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(connectLifetime), socket_.get(),
                           [this, live] {
                               // Nothing to do once the channel is confirmed. endLiveSession
                               // compares the ID, so this timer cannot end a session that replaced
                               // its own.
                               if (!session_ || session_->channelBound) return;
                               endLiveSession(live, "The browser did not connect in time");
                           });
    } catch (const std::exception&) {
        refuse("answer_refused");
    }
}

}  // namespace morlane

namespace morlane {
namespace {

// The AES-GCM nonce of a sealed signal: the direction (1 host to page, 2 page to host), three
// zero bytes, then the sequence number, big-endian.
Bytes signalNonce(std::uint8_t direction, std::uint64_t sequence) {
    Bytes nonce(12, 0);
    nonce[0] = direction;
    // Sequence 258 is 1 * 256 + 2, so byte 11 becomes 2 and byte 10 becomes 1. Both directions
    // share one key and count from 1, and the direction byte keeps their nonces apart; AES-GCM
    // must not repeat a nonce under one key.
    for (int i = 0; i < 8; ++i) nonce[static_cast<std::size_t>(11 - i)] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return nonce;
}

}  // namespace

void BrowserPeerController::sendSealed(const MediaSignal& signal) {
    if (!session_) return;
    // The first signal has number 1. The counter moves before sealing, so a number is not used
    // again even if the send fails.
    const std::uint64_t sequence = ++session_->sentSequence;
    const std::string plain = writeJson(signal.toJson());
    Json message = Json::object();
    message["type"] = "signal";
    message["session"] = session_->session;
    message["sequence"] = std::to_string(sequence);
    // The session ID is authenticated along with the text, so a signal cannot be moved to another
    // session.
    message["sealed"] =
        base64Encode(crypto::aesGcmSeal(session_->key, signalNonce(1, sequence), asBytes(plain), asBytes(session_->session)));
    send(message);
}

void BrowserPeerController::handleSignal(const Json& message) {
    auto session = field(message, "session", 64);
    auto sequenceText = field(message, "sequence", 20);
    auto sealed = field(message, "sealed", maximumMessage);
    if (!session || !sequenceText || !sealed || !session_ || *session != session_->session || !peer_) return;
    std::uint64_t sequence = 0;
    try {
        std::size_t used = 0;
        sequence = std::stoull(*sequenceText, &used);
        // The whole text must be read as the number, and a leading zero is refused, which also
        // rules out 0.
        if (used != sequenceText->size() || (*sequenceText)[0] == '0') return;
    } catch (const std::exception&) {
        return;
    }
    // Numbers must rise but may skip: after 5, signal 7 is taken and a late 6 is dropped. A
    // repeated signal is ignored without ending the session.
    if (sequence <= session_->receivedSequence) return;
    try {
        auto data = base64Decode(*sealed);
        if (!data) return;
        // Direction 2 is the page's, so a signal the host sealed itself does not open if the
        // service sends it back.
        const Bytes plain = crypto::aesGcmOpen(session_->key, signalNonce(2, sequence), *data, asBytes(session_->session));
        const MediaSignal signal = MediaSignal::fromJson(parseJson(toString(plain)));
        if (signal.kind != "answer" && signal.kind != "candidate") return;
        // A number counts as received only once its signal has opened and is of a kind handled
        // here.
        session_->receivedSequence = sequence;
        peer_->receive(signal);
    } catch (const std::exception&) {
        // A signal that does not open under the session key was not sealed by the browser: the
        // service altered or forged it. The session cannot be trusted any more.
        endAuthority(true);
        setStatus("A browser signal failed its check; the session was ended");
    }
}

void BrowserPeerController::peerControl(const Bytes& message) {
    if (!session_ || !peer_) return;
    // After the confirmation each message goes on unchanged to onControl; until then none does.
    if (session_->channelBound) {
        if (onControl) onControl(toString(message));
        return;
    }
    // The first message on the channel is the page's key confirmation.
    bool confirmed = false;
    try {
        const Json json = parseJson(toString(message));
        auto mac = json.is_object() ? field(json, "mac", 128) : std::nullopt;
        auto bytes = mac ? base64Decode(*mac) : std::nullopt;
        // The HMAC needs the session key and covers the challenge hash, so it proves that whoever
        // holds this channel is the browser that signed the answer. The type must match as well,
        // and a missing or undecodable value counts as a failure.
        confirmed = json.is_object() && field(json, "type", 16) == std::optional<std::string>("confirm") && bytes &&
                    crypto::hmacSha256IsValid(*bytes, session_->key,
                                              asBytes("morlane-browser-page-confirm-v1\n" + hexEncode(session_->challengeHash)));
    } catch (const std::exception&) {
        confirmed = false;
    }
    if (!confirmed) {
        endAuthority(true);
        setStatus("The browser's key confirmation failed; the session was ended");
        return;
    }
    // Both flags are set before onAuthenticated, because its handler may send a status at once and
    // sendStatus refuses until they are.
    session_->channelBound = true;
    connected_ = true;
    setStatus("Browser connected");
    if (onAuthenticated) onAuthenticated(peer_->handle(), mode_);
    // The handler above may have ended the session again; endAuthority has then already reported
    // the change, so connected_ is checked once more.
    if (connected_ && onLiveChanged) onLiveChanged();
}

}  // namespace morlane
