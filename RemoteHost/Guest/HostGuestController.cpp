/*
 * Carries each guest from invitation to viewing: create makes an Entry, relay frames and the
 * owner's approval fill in its request, grant and media peer, and finish takes it out of the table
 * again. A refresh every 250 ms ends entries whose context or time has lapsed, sends liveness
 * checks, samples transport and recomputes the budget. The budget sets each peer's bitrate ceiling
 * and extends or withdraws the lease permit that lets frames through. The table and entries have
 * no lock and rely on running on the main executor; the fan-out list, which the capture side
 * reads, is swapped whole under its own mutex.
 */
#include "RemoteHost/Guest/HostGuestController.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Media/GuestBudgetPolicy.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"
#include "RemoteShared/Records/GuestGrant.hpp"
#include "RemoteShared/Records/GuestSignalEnvelope.hpp"
#include "RemoteHost/Guest/GuestEnvelopeSealer.hpp"

namespace morlane {

// ---- Fan-out -----------------------------------------------------------------------------------

void GuestFanout::replace(std::shared_ptr<const List> list) {
    // The mutex covers just the pointer swap. A delivery already under way keeps iterating its
    // older list, which stays alive through its own reference. The list must not be null, because
    // readers dereference it unchecked.
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
}

std::shared_ptr<const GuestFanout::List> GuestFanout::snapshot() const {
    std::lock_guard lock(mutex_);
    return list_;
}

// Works from a snapshot so the list mutex is not held while peers take the frame. A guest removed
// meanwhile may still be in that snapshot; its closed lease is what stops the frame.
void GuestFanout::deliver(const std::shared_ptr<PixelBuffer>& buffer, double at) const {
    const auto list = snapshot();
    for (const auto& member : *list) {
        member.lease->withPermittedFrame([&] { member.peer->pushFrame(buffer, at); });
    }
}

// Closes the leases but leaves the members listed; the entries themselves are ended separately
// through finish.
void GuestFanout::closeLeases() const {
    const auto list = snapshot();
    for (const auto& member : *list) member.lease->close();
}

// ---- Entries -----------------------------------------------------------------------------------

struct HostGuestController::Entry {
    Entry(HostGuestContext context_, std::string secret_, crypto::P256PrivateKey signing_, std::string id_,
          std::int64_t expires_, double monotonicDeadline_)
        : context(std::move(context_)),
          secret(std::move(secret_)),
          signing(std::move(signing_)),
          id(std::move(id_)),
          expires(expires_),
          monotonicDeadline(monotonicDeadline_) {}

    // The owner's context as it was at invitation time. lapse compares it whole with the current
    // one, so it must not be updated in place.
    HostGuestContext context;
    // Leaves the host inside the invite link; the relay's invite frame carries its SHA-256 hash
    // instead.
    std::string secret;
    // Made fresh for each invitation. Its public half goes into the invite and the link, and its
    // private half later signs the grant.
    crypto::P256PrivateKey signing;
    std::string id;
    // Wall-clock expiry in milliseconds, the form exchanged with the relay. It is first the
    // invitation's expiry and then, after approval, the grant's.
    std::int64_t expires = 0;
    // The same limit in seconds on env_.clock. lapse tests both, so setting the wall clock back
    // does not lengthen an entry's life.
    double monotonicDeadline = 0;
    bool created = false;
    std::optional<GuestRelayFrame> request;
    std::optional<crypto::P256PrivateKey> agreement;
    std::optional<GuestGrant> grant;
    std::optional<Bytes> key;
    // Set by approve together with the key and sealer; until then ready, alive and signal frames
    // cannot match this entry.
    std::optional<std::string> sessionID;
    std::shared_ptr<GuestPeer> peer;
    std::optional<GuestEnvelopeSealer> sealer;
    // Highest sequence number accepted from the guest. It starts at 0, so the first signal must
    // carry at least 1.
    std::uint64_t received = 0;
    std::optional<GuestTransportObservation> transport;
    // Time by which the relay must next answer a check. It stays 0 until a peer exists and is
    // consulted just for entries that have one.
    double serviceDeadline = 0;
    // Nonce of the check still awaiting its answer; empty means a new check may be sent.
    std::optional<std::string> proofNonce;
    // Set from approval until the ready frame is accepted, then cleared, as the service deadline
    // takes over.
    std::optional<double> handshakeDeadline;
};

namespace {

std::string publicKeyText(const crypto::P256PrivateKey& key) { return base64Encode(key.publicKey().x963Representation()); }

std::string sha256Hex(std::string_view text) { return hexEncode(crypto::sha256(asBytes(text))); }

// Accepts one spelling per number. Printing the value back must give the same text, so "7" passes
// while "007", "7x", an empty string and a number too large for 64 bits all give nullopt.
std::optional<std::uint64_t> parseSequence(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) {
        return std::nullopt;
    }
    return value;
}

// Both lists are sorted so order does not matter; a missing key and an extra key both refuse the
// frame. Callers may then dereference the optional fields they listed.
bool hasExactly(const GuestRelayFrame& frame, std::vector<std::string> keys) {
    auto present = frame.presentKeys();
    std::sort(present.begin(), present.end());
    std::sort(keys.begin(), keys.end());
    return present == keys;
}

}  // namespace

// ---- Controller --------------------------------------------------------------------------------

std::shared_ptr<HostGuestController> HostGuestController::make(Environment environment) {
    // The object must be owned by a shared_ptr, because the timer and the peer hooks get their
    // weak references from weak_from_this.
    return std::shared_ptr<HostGuestController>(new HostGuestController(std::move(environment)));
}

HostGuestController::HostGuestController(Environment environment) : env_(std::move(environment)) {}

// A callback that slips past the cancel finds its weak reference expired and does nothing.
HostGuestController::~HostGuestController() { timer_.cancel(); }

std::int64_t HostGuestController::nowMs() const { return static_cast<std::int64_t>(env_.wallDate() * 1000); }

// The guard matters because each refresh arms the next one; a second start would leave two chains
// running.
void HostGuestController::start() {
    if (started_) return;
    started_ = true;
    scheduleRefresh();
}

void HostGuestController::scheduleRefresh() {
    std::weak_ptr<HostGuestController> weak = weak_from_this();
    timer_ = env_.main->postAfter(std::chrono::milliseconds(250), [weak] {
        if (auto self = weak.lock()) {
            // Rearmed before refreshing, so the next tick is counted from the start of this one.
            // The weak capture keeps the timer from holding the controller alive.
            self->scheduleRefresh();
            self->refreshAuthority();
        }
    });
}

// Counts each entry in the table, including invitations nobody has answered yet.
bool HostGuestController::available() const { return context().has_value() && entries_.size() < maxGuests; }

// Gives the reason an entry may no longer continue, or nullopt while it may. It changes nothing
// itself; refreshAuthority does the ending.
std::optional<std::string> HostGuestController::lapse(const std::shared_ptr<Entry>& entry) const {
    const auto found = entries_.find(entry->id);
    // Compares the entry itself as well as its id, so a late callback holding an entry that was
    // already finished is told it is gone.
    if (found == entries_.end() || found->second != entry) return "gone";
    const auto current = context();
    if (!current) return "the owner's session can no longer share";
    // One differing field is enough to end the guest. The names are gathered for the log, for
    // example "room, scope epoch" when those two changed.
    if (!(*current == entry->context)) {
        const HostGuestContext& was = entry->context;
        std::string fields;
        const auto note = [&fields](bool differs, const char* name) {
            if (differs) fields += (fields.empty() ? "" : ", ") + std::string(name);
        };
        note(current->room != was.room, "room");
        note(current->hostID != was.hostID, "host");
        note(current->origin != was.origin, "origin");
        note(current->ownerSessionID != was.ownerSessionID, "owner session");
        note(current->scopeEpoch != was.scopeEpoch, "scope epoch");
        note(current->geometryEpoch != was.geometryEpoch, "geometry epoch");
        note(current->scopeKind != was.scopeKind, "scope kind");
        note(current->deadline != was.deadline, "route deadline");
        return "the owner's session changed (" + fields + ")";
    }
    if (nowMs() >= entry->expires) return "its grant or invitation expired";
    const double now = env_.clock();
    // Written as a negated less-than so that a NaN on either side counts as expired.
    if (!(now < entry->monotonicDeadline)) return "its time ran out";
    if (entry->handshakeDeadline && !(now < *entry->handshakeDeadline)) return "it did not connect in time";
    return std::nullopt;
}

// An absent, unknown or lapsed id gives null. A lapsed entry is left in the table for the next
// refresh to finish and report.
std::shared_ptr<HostGuestController::Entry> HostGuestController::liveEntry(const std::optional<std::string>& id) const {
    if (!id) return nullptr;
    const auto found = entries_.find(*id);
    if (found == entries_.end() || !live(found->second)) return nullptr;
    return found->second;
}

void HostGuestController::create() {
    const auto current = context();
    if (available() && current && GuestValidation::origin(current->origin)) {
        std::string id, secret;
        // The random source may throw. Nothing has been stored or sent at this point, so failure
        // needs just a message.
        try {
            id = hexEncode(env_.random(32));
            secret = hexEncode(env_.random(32));
        } catch (...) {
            message_ = createFailedMessage;
            changed();
            return;
        }
        // The invitation never outlives the owner's route: with inviteSeconds left on one side and
        // a route deadline 30 seconds away, it expires in 30 seconds.
        const std::int64_t expires = std::min<std::int64_t>(nowMs() + static_cast<std::int64_t>(inviteSeconds * 1000),
                                                            static_cast<std::int64_t>(current->deadline * 1000));
        const double clock = env_.clock();
        const double wall = env_.wallDate();
        // Turns the wall-clock expiry into a duration that can be added to env_.clock. A deadline
        // already past clamps to 0, so the entry lapses at once.
        const double remaining = std::clamp(static_cast<double>(expires) / 1000 - wall, 0.0, inviteSeconds);
        auto entry = std::make_shared<Entry>(*current, secret, crypto::P256PrivateKey::generate(), id, expires,
                                             clock + remaining);
        // Stored before sending, because the failure branch below removes it through finish, which
        // looks it up by id.
        entries_[id] = entry;

        GuestRelayFrame invite;
        invite.operation = "invite";
        invite.grantID = id;
        invite.inviteHash = sha256Hex(secret);
        invite.publicKey = publicKeyText(entry->signing);
        invite.hostID = current->hostID;
        invite.ownerSessionID = current->ownerSessionID;
        invite.scopeEpoch = current->scopeEpoch;
        invite.geometryEpoch = current->geometryEpoch;
        invite.scopeKind = current->scopeKind;
        invite.origin = current->origin;
        invite.mode = "view";
        invite.expiresAt = expires;
        if (send(invite)) {
            message_ = createdMessage;
        } else {
            // The relay is not told, as it never took the invitation. finish already calls
            // changed, but the message is set after it, so the changed() at the end is what
            // publishes the text.
            finish(id, false, "the relay did not take the invitation");
            message_ = createFailedMessage;
        }
    }
    changed();
}

void HostGuestController::copyLink(const std::string& id) {
    const auto entry = liveEntry(id);
    // A link is offered once the relay has confirmed the invitation and until somebody has
    // requested it.
    if (!entry || !entry->created || entry->request) return;
    GuestInviteLink link;
    link.room = entry->context.room;
    link.grantID = entry->id;
    link.secret = entry->secret;
    link.publicKey = publicKeyText(entry->signing);
    link.expiresAt = entry->expires;
    std::string url;
    try {
        url = link.url(entry->context.origin);
    } catch (...) {
        // The relay holds this invitation by now, so it is told to revoke it.
        finish(id, true, "its link could not be made");
        return;
    }
    if (env_.copySecret) env_.copySecret(url);
    message_ = copiedMessage;
    changed();
}

// Answers a pending request by building and signing a grant, deriving the session key and sending
// both grant and ticket through the relay. An entry that already has a grant is left alone, so a
// repeated approval does nothing.
void HostGuestController::approve(const std::string& id) {
    const auto entry = liveEntry(id);
    if (!entry || entry->grant || !entry->request) return;
    const GuestRelayFrame& request = *entry->request;
    if (!request.requestID || !request.publicKey || !request.agreementKey || !request.nonce) return;
    try {
        auto agreement = crypto::P256PrivateKey::generate();
        const std::string ticket = hexEncode(env_.random(32));
        const std::string hostNonce = hexEncode(env_.random(32));
        const std::int64_t issuedAt = nowMs();
        // Capped by the route deadline as well as the longest grant lifetime, whichever comes
        // first.
        const std::int64_t expiresAt = std::min<std::int64_t>(issuedAt + GuestGrant::maxLifetimeMs,
                                                              static_cast<std::int64_t>(entry->context.deadline * 1000));
        GuestGrant grant;
        grant.hostID = entry->context.hostID;
        grant.grantID = entry->id;
        grant.ownerSessionID = entry->context.ownerSessionID;
        grant.scopeEpoch = entry->context.scopeEpoch;
        grant.geometryEpoch = entry->context.geometryEpoch;
        grant.scopeKind = entry->context.scopeKind;
        grant.requestID = *request.requestID;
        grant.recipientPublicKey = *request.publicKey;
        grant.recipientAgreementKey = *request.agreementKey;
        grant.hostAgreementKey = publicKeyText(agreement);
        grant.recipientNonce = *request.nonce;
        grant.hostNonce = hostNonce;
        grant.origin = entry->context.origin;
        grant.issuedAt = issuedAt;
        grant.expiresAt = expiresAt;
        // The signed grant names the ticket by its hash; the ticket itself travels beside it in
        // the approval frame.
        grant.ticketHash = sha256Hex(ticket);
        grant.validate(issuedAt);

        // The grant's times replace the invitation's, which may move the expiry later. From here
        // the guest must also reach ready before the handshake deadline.
        entry->expires = expiresAt;
        entry->monotonicDeadline = env_.clock() + static_cast<double>(expiresAt - issuedAt) / 1000;
        entry->handshakeDeadline = env_.clock() + handshakeSeconds;
        // The session id and the shared key are both computed from the grant, so each grant field
        // must have its final value before this line.
        entry->sessionID = GuestCrypto::sessionID(grant);
        entry->key = GuestCrypto::sharedKey(agreement, *request.agreementKey, grant);
        entry->sealer.emplace(*entry->key, entry->id, *entry->sessionID, "host");
        const auto fields = grant.signedFields();
        // Field count and sizes are checked before the fields are encoded for signing; exceeding
        // either limit ends the guest through the catch below.
        if (fields.size() > GuestCrypto::maxSignedFields) throw GuestValidationError(GuestValidation::Failure::invalidGrant);
        for (const auto& field : fields) {
            if (field.size() > GuestCrypto::maxSignedFieldBytes) throw GuestValidationError(GuestValidation::Failure::invalidGrant);
        }
        // Signed with the invitation's key, whose public half the link carried, so the recipient
        // can tie the grant to the link it opened.
        const std::string signature = base64Encode(entry->signing.signature(GuestCrypto::canonical(fields)));
        entry->agreement = std::move(agreement);
        entry->grant = grant;

        GuestRelayFrame approval;
        approval.operation = "approve";
        approval.grantID = entry->id;
        approval.requestID = *request.requestID;
        approval.signature = signature;
        approval.grant = grant;
        approval.ticket = ticket;
        // Thrown so that a refused send takes the same path as a cryptographic failure.
        if (!send(approval)) throw GuestValidationError(GuestValidation::Failure::closed);
    } catch (...) {
        // The entry may be half filled by now, so it is removed whole instead of being rolled back
        // for another try.
        finish(id, true, "the approval could not be made or sent");
        return;
    }
    changed();
}

// Seals one local offer or candidate for the guest and sends it. A signal that cannot be sealed or
// sent ends the guest instead of being skipped.
void HostGuestController::signal(const MediaSignal& mediaSignal, const std::shared_ptr<Entry>& entry) {
    try {
        if (!entry->sessionID || !entry->key || !entry->sealer) throw GuestValidationError(GuestValidation::Failure::invalidMessage);
        const std::string plaintext = mediaSignal.toJson().dump();
        GuestRelayFrame frame;
        frame.operation = "signal";
        frame.grantID = entry->id;
        frame.sessionID = *entry->sessionID;
        frame.envelope = entry->sealer->seal(asBytes(plaintext));
        if (!send(frame)) throw GuestValidationError(GuestValidation::Failure::closed);
    } catch (...) {
        finish(entry->id, true, "a signal could not be sealed or sent");
    }
}

// Builds a fresh list instead of editing the published one, which a delivery may be iterating.
// Entries without a peer have nothing to receive frames and are left out.
void HostGuestController::rebuildFanout() {
    auto list = std::make_shared<GuestFanout::List>();
    for (const auto& [id, entry] : entries_) {
        if (entry->peer) list->push_back({entry->peer, entry->peer->lease()});
    }
    fanout_.replace(std::move(list));
}

void HostGuestController::end(const std::string& id, bool notify) { finish(id, notify, "ended by the owner"); }

void HostGuestController::finish(const std::string& id, bool notify, const std::string& why) {
    const auto found = entries_.find(id);
    // Unknown ids return quietly, so several causes may end the same guest; the first one does the
    // work and gives the logged reason.
    if (found == entries_.end()) return;
    // Callers often pass entry->id itself. This reference keeps that string alive after the erase,
    // as well as the peer closed below.
    const auto entry = found->second;
    // Removed before anything else is called, so a callback that comes back here for the same id
    // finds nothing to finish.
    entries_.erase(found);
    log_.notice("guest {} ended: {}", {pub(id.substr(0, 8)), pub(why)});
    // Closing the peer also closes its lease, which stops frames even for a delivery still using
    // the old list. The rebuild then drops the member from later ones.
    if (entry->peer) entry->peer->close();
    rebuildFanout();
    if (notify) {
        GuestRelayFrame revoke;
        revoke.operation = "revoke";
        revoke.grantID = id;
        // The result is ignored, since the guest is already gone on this side.
        send(revoke);
    }
    updateBudget();
    changed();
}

void HostGuestController::endAll(const std::string& why) {
    // The ids are copied first because finish erases from the map being walked.
    std::vector<std::string> ids;
    for (const auto& [id, entry] : entries_) ids.push_back(id);
    for (const auto& id : ids) finish(id, true, why);
    // Drops the last uplink reading, so later guests wait for a new one before the budget can
    // grant them a permit.
    ownerTransport_.reset();
}

void HostGuestController::receive(const GuestRelayFrame& frame) {
    if (frame.operation == "serviceReset") {
        // A reset must carry exactly these keys and a well-formed nonce; otherwise it is ignored
        // and no guest is ended.
        if (!hasExactly(frame, {"operation", "code", "nonce"}) || !frame.code || !frame.nonce ||
            !GuestValidation::token(*frame.nonce)) {
            return;
        }
        std::vector<std::string> ids;
        for (const auto& [id, entry] : entries_) ids.push_back(id);
        for (const auto& id : ids) finish(id, true, "the guest service restarted");
        ownerTransport_.reset();
        // Set after the guests are finished and followed by its own change notice, so listeners
        // see the reset message even when there were no guests.
        message_ = resetMessage;
        changed();
        return;
    }
    // Other frames must name a live entry. Those for ended, lapsed or unknown guests are dropped
    // without a reply.
    const auto entry = liveEntry(frame.grantID);
    if (!entry) return;
    if (frame.operation == "created") {
        const std::int64_t now = nowMs();
        // The relay may shorten the invitation but not lengthen it. If ours ends at 120000 ms,
        // 119000 is accepted while still ahead, and 121000 ends the entry.
        if (!frame.expiresAt || *frame.expiresAt > entry->expires || now >= *frame.expiresAt) {
            finish(entry->id, true, "the relay's expiry was not the invitation's");
            return;
        }
        entry->expires = *frame.expiresAt;
        // Taking the smaller value means this deadline can only move earlier, whatever the wall
        // clock did in between.
        entry->monotonicDeadline =
            std::min(entry->monotonicDeadline, env_.clock() + static_cast<double>(*frame.expiresAt - now) / 1000);
        entry->created = true;
        changed();
    } else if (frame.operation == "pending") {
        receivePending(frame, entry);
    } else if (frame.operation == "ready") {
        receiveReady(frame, entry);
    } else if (frame.operation == "alive") {
        receiveAlive(frame, entry);
    } else if (frame.operation == "signal") {
        receiveSignal(frame, entry);
    } else if (frame.operation == "ended") {
        // The relay ended it, so no revoke is sent back.
        finish(entry->id, false, "the relay ended it");
    } else {
        finish(entry->id, true, "an unknown relay operation");
    }
}

void HostGuestController::receivePending(const GuestRelayFrame& frame, const std::shared_ptr<Entry>& entry) {
    // Order matters: each optional is tested before it is dereferenced. The signature covers the
    // origin, room, invitation id, both keys and the nonce, so a request made for one invitation
    // does not verify for another. It proves possession of the key in the frame, not who holds it;
    // that decision is left to the owner's approval.
    const bool accepted =
        entry->created && !entry->request && !entry->grant && frame.requestID && GuestValidation::token(*frame.requestID) &&
        frame.publicKey && frame.agreementKey && GuestValidation::keyText(*frame.agreementKey) && frame.nonce &&
        GuestValidation::token(*frame.nonce) && frame.signature &&
        GuestCrypto::verify({"request", entry->context.origin, entry->context.room, entry->id, *frame.publicKey,
                             *frame.agreementKey, *frame.nonce},
                            *frame.signature, *frame.publicKey);
    if (!accepted) {
        // A second request also lands here and ends the invitation, even when the first is still
        // waiting for approval.
        finish(entry->id, true, "its request was refused (out of turn, malformed or not signed by its key)");
        return;
    }
    // Kept whole, because approve copies its id, keys and nonce into the grant.
    entry->request = frame;
    changed();
}

void HostGuestController::receiveReady(const GuestRelayFrame& frame, const std::shared_ptr<Entry>& entry) {
    // The frame must match the approved session and the exact grant expiry, and it is accepted
    // once, since an existing peer refuses it.
    const bool accepted = frame.sessionID && entry->sessionID && *frame.sessionID == *entry->sessionID && entry->grant &&
                          frame.expiresAt && *frame.expiresAt == entry->grant->expiresAt && !entry->peer && frame.servers &&
                          GuestRelayFrame::serversWellFormed(*frame.servers) && env_.makePeer;
    if (!accepted) {
        finish(entry->id, true, "its ready frame was refused");
        return;
    }
    // The lease is bound to the grant's session and epochs and to the entry's monotonic deadline.
    auto lease = std::make_shared<GuestCaptureLease>(entry->id, entry->grant->ownerSessionID, entry->grant->scopeEpoch,
                                                     entry->grant->geometryEpoch, entry->monotonicDeadline, env_.clock);
    auto peer = env_.makePeer(*frame.servers, lease);
    if (!peer) {
        finish(entry->id, true, "its media peer could not be made");
        return;
    }
    entry->handshakeDeadline.reset();
    // Gives the relay one full liveness period before the first check has to be answered.
    entry->serviceDeadline = env_.clock() + livenessSeconds;
    entry->peer = peer;
    std::weak_ptr<HostGuestController> weakSelf = weak_from_this();
    std::weak_ptr<Entry> weakEntry = entry;
    // The entry owns the peer and the peer owns this callback, so strong captures would form a
    // cycle. The live check drops signals from a guest that has lapsed but is not yet finished.
    peer->onSignal = [weakSelf, weakEntry](const MediaSignal& mediaSignal) {
        auto self = weakSelf.lock();
        auto owner = weakEntry.lock();
        if (self && owner && self->live(owner)) self->signal(mediaSignal, owner);
    };
    const std::string id = entry->id;
    // Captures the id alone; if the entry was already removed, finish does nothing.
    peer->onEnded = [weakSelf, id] {
        if (auto self = weakSelf.lock()) self->finish(id, true, "its media connection ended");
    };
    rebuildFanout();
    updateBudget();
    // Called after the hooks, entry and fan-out are in place, because an offer can lead to signals
    // or to the peer ending itself.
    peer->offer();
    changed();
}

void HostGuestController::receiveAlive(const GuestRelayFrame& frame, const std::shared_ptr<Entry>& entry) {
    // Passing this check guarantees the fields dereferenced below are present. Answers that do not
    // match are ignored instead of ending the guest; without a valid one the service deadline runs
    // out.
    if (!hasExactly(frame, {"operation", "grantID", "sessionID", "nonce", "expiresAt"})) return;
    if (!entry->sessionID || *frame.sessionID != *entry->sessionID) return;
    if (!entry->grant || *frame.expiresAt != entry->grant->expiresAt) return;
    if (!entry->proofNonce || *frame.nonce != *entry->proofNonce) return;
    // An answer that arrives after the deadline does not revive the guest.
    if (!(env_.clock() < entry->serviceDeadline)) return;
    // Each nonce counts once. Clearing it also lets the next sampling tick send a new check.
    entry->proofNonce.reset();
    entry->serviceDeadline = env_.clock() + livenessSeconds;
    updateBudget();
}

void HostGuestController::receiveSignal(const GuestRelayFrame& frame, const std::shared_ptr<Entry>& entry) {
    std::optional<MediaSignal> opened;
    std::uint64_t sequence = 0;
    try {
        if (frame.sessionID && entry->sessionID && *frame.sessionID == *entry->sessionID && entry->key && frame.envelope &&
            entry->peer) {
            const auto parsed = parseSequence(frame.envelope->sequence);
            // Numbers must rise but may skip: after 4, a 6 is accepted, and a 5 arriving later
            // ends the guest.
            if (parsed && *parsed > entry->received) {
                const Bytes plaintext =
                    GuestCrypto::open(*frame.envelope, *entry->key, entry->id, *entry->sessionID, "guest");
                sequence = *parsed;
                opened = MediaSignal::fromJson(Json::parse(std::string(plaintext.begin(), plaintext.end())));
            }
        }
    } catch (...) {
        // Authentication, parsing and decoding failures all leave this empty and meet the same
        // refusal below.
        opened.reset();
    }
    if (!opened) {
        finish(entry->id, true, "a signal could not be opened");
        return;
    }
    // Advanced just for a signal that opened and decoded, before the peer acts on it.
    entry->received = sequence;
    entry->peer->receive(*opened);
}

void HostGuestController::refreshAuthority() {
    const double now = env_.clock();
    // finish erases from the map, so the pass walks a copy that also keeps each entry alive.
    std::vector<std::shared_ptr<Entry>> snapshot;
    for (const auto& [id, entry] : entries_) snapshot.push_back(entry);
    for (const auto& entry : snapshot) {
        if (const auto why = lapse(entry)) {
            finish(entry->id, true, *why);
        } else if (entry->peer && entry->serviceDeadline <= now) {
            finish(entry->id, true, "the relay stopped vouching for it");
        }
    }

    // A different link means a different owner session peer. The old one loses its observer and
    // its last reading is discarded, so the budget never mixes two uplinks.
    if (auto owner = ownerPeer(); owner && owner != observedPeer_.lock()) {
        if (auto previous = observedPeer_.lock()) previous->setTransportObserver(nullptr);
        observedPeer_ = owner;
        ownerTransport_.reset();
        std::weak_ptr<HostGuestController> weakSelf = weak_from_this();
        std::weak_ptr<GuestOwnerLink> weakOwner = owner;
        owner->setTransportObserver([weakSelf, weakOwner](const GuestTransportObservation& observation) {
            auto self = weakSelf.lock();
            auto link = weakOwner.lock();
            // Asks for the owner again on delivery, so a late reading from a replaced peer is
            // dropped.
            if (!self || !link || self->ownerPeer() != link) return;
            self->ownerTransport_ = observation;
            self->updateBudget();
        });
    }

    // True on every fourth tick (3, 7, 11 and so on), about once a second at the 250 ms refresh.
    const bool sampling = samplingTick_ % 4 == 3;
    ++samplingTick_;
    if (sampling) {
        std::vector<std::shared_ptr<Entry>> viewing;
        for (const auto& [id, entry] : entries_) {
            if (entry->peer) viewing.push_back(entry);
        }
        for (const auto& entry : viewing) {
            // Finishing one guest runs outside callbacks, which may have removed others from the
            // table since the list was made.
            if (entries_.count(entry->id) == 0) continue;
            // No new check goes out while one is unanswered, so silence is not hidden by fresh
            // nonces and the service deadline can expire.
            if (!entry->proofNonce && entry->sessionID) {
                try {
                    entry->proofNonce = hexEncode(env_.random(32));
                } catch (...) {
                    finish(entry->id, true, "no random source");
                    continue;
                }
                GuestRelayFrame check;
                check.operation = "check";
                check.grantID = entry->id;
                check.nonce = *entry->proofNonce;
                check.sessionID = *entry->sessionID;
                if (!send(check)) {
                    finish(entry->id, true, "a liveness check could not be sent");
                    continue;
                }
            }
            std::weak_ptr<HostGuestController> weakSelf = weak_from_this();
            std::weak_ptr<Entry> weakEntry = entry;
            // The reading arrives later, so the guest is checked again before it is stored.
            entry->peer->sampleTransport([weakSelf, weakEntry](const GuestTransportObservation& observation) {
                auto self = weakSelf.lock();
                auto owner = weakEntry.lock();
                if (!self || !owner || !self->live(owner)) return;
                owner->transport = observation;
                self->updateBudget();
            });
        }
    }
    // Runs on each tick, not just sampling ones, because permits last half a second at most and
    // must be renewed or allowed to lapse.
    updateBudget();
}

void HostGuestController::updateBudget() {
    const double now = env_.clock();
    std::vector<std::shared_ptr<Entry>> active;
    std::map<std::string, double> freshRates;
    for (const auto& [id, entry] : entries_) {
        if (!entry->peer) continue;
        active.push_back(entry);
        const auto& t = entry->transport;
        // A reading counts if it is not from the future, is under two seconds old and has a total
        // rate. One taken at 10.0 still counts at 11.9 but not at 12.0.
        if (t && t->at <= now && now - t->at < 2 && t->totalKbps) freshRates[id] = *t->totalKbps;
    }
    // One guest without a fresh rate makes the sum unknown and withholds permits from all of them.
    // With no guests both sizes are 0, so the sum is a known 0.
    const bool allFresh = freshRates.size() == active.size();
    std::optional<double> guestSum;
    if (allFresh) {
        double sum = 0;
        for (const auto& [id, rate] : freshRates) sum += rate;
        guestSum = sum;
    }
    // The owner's side is told the guest count even when their combined rate is unknown.
    if (auto owner = ownerPeer()) owner->observeGuests(static_cast<std::int64_t>(active.size()), guestSum, now);

    if (ownerTransport_ && ownerTransport_->totalKbps && allFresh) {
        GuestBudgetObservation observation;
        observation.at = ownerTransport_->at;
        observation.capacityKbps = ownerTransport_->capacityKbps;
        observation.rttMs = ownerTransport_->rttMs;
        observation.baselineRTTMs = ownerTransport_->baselineRTTMs;
        observation.pacerDelayMs = ownerTransport_->pacerDelayMs;
        observation.controlBufferedBytes = ownerTransport_->controlBufferedBytes;
        observation.ownerMediaKbps = *ownerTransport_->totalKbps;
        observation.guestKbps = freshRates;
        for (const auto& entry : active) {
            const auto ownerCeiling = GuestBudgetPolicy::ceilingKbps(entry->id, observation, now);
            std::optional<double> bounded;
            // Past the service deadline no ceiling is computed, so the permit is withdrawn below.
            if (now < entry->serviceDeadline) {
                bounded = GuestBudgetPolicy::boundedCeilingKbps(ownerCeiling, entry->transport, now);
            }
            if (bounded && entry->transport) {
                entry->peer->ceiling = std::min(*bounded, 1000.0);
                entry->peer->applyCeiling();
                // The permit ends with the earliest thing it rests on. At now 10.0, with a service
                // deadline of 14, a guest reading from 9.2 and an owner reading from 8.3, the
                // limits are 10.5, 14, 11.2 and 10.3, so it ends at 10.3.
                entry->peer->lease()->extendPermit(std::min({now + 0.5, entry->serviceDeadline, entry->transport->at + 2,
                                                             ownerTransport_->at + 2}));
            } else {
                entry->peer->lease()->withdrawPermit();
            }
        }
    } else {
        // Without current figures for the owner and every guest, the load on the uplink is
        // unknown, so no guest gets frames.
        for (const auto& entry : active) entry->peer->lease()->withdrawPermit();
    }
}

std::vector<HostGuestRow> HostGuestController::rows() const {
    std::vector<HostGuestRow> out;
    for (const auto& [id, entry] : entries_) {
        // Before a request the fingerprint is that of the invitation's own key; afterwards it is
        // the recipient's, which the owner can compare before approving.
        const std::string keyText = entry->request && entry->request->publicKey ? *entry->request->publicKey
                                                                                : publicKeyText(entry->signing);
        // Text that does not decode is hashed as empty bytes, so the row is still listed.
        const Bytes keyBytes = base64Decode(keyText).value_or(Bytes{});
        HostGuestRow row;
        row.id = id;
        row.fingerprint = hexEncode(crypto::sha256(keyBytes));
        // Tests the latest stage first, because the request and grant stay set once a peer exists.
        row.status = entry->peer    ? "Viewing \u00b7 video only"
                     : entry->grant ? "Approved \u00b7 connecting"
                     : entry->request ? "Recipient requests viewing"
                                      : "Link expires in two minutes";
        row.pending = entry->request && !entry->grant;
        row.linkReady = entry->created && !entry->request;
        out.push_back(std::move(row));
    }
    return out;  // the map keeps them sorted by id
}

}  // namespace morlane
