/*
 * Holds the relay's rooms in memory and turns each frame, disconnect or service call into
 * outcomes: a peer, an optional message and whether to close it. No socket is touched here, so the
 * caller must carry the outcomes out. peers_ gives a connection's role and room, rooms_ the room's
 * members and invites, and the two must change together. received admits only a registration from
 * an unknown peer, then relay passes frames on by type and role. A guest goes through join,
 * request, the host's approve, ticket and then signal, and the invite's fields record how far it
 * has come.
 */
#include "tools/relay/RelayRooms.hpp"

#include <algorithm>
#include <cmath>

#include "Foundation/Bytes.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"

namespace morlane::relay {

namespace {

const std::vector<std::string> kSupportedFeatures = {"renew.1", "route.1", "guest-v1"};

bool has(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// True when `token` is 64 lowercase hex characters whose hex SHA-256 is `hash`.
bool tokenMatches(const std::string& token, const std::string& hash) {
    // Checks the form of both strings first, so the comparison below works on a stored hash of the
    // full 64 characters.
    if (!hexText::isLowercase(token, 64) || !hexText::isLowercase(hash, 64)) return false;
    const std::string digest = SecureRandom::digest(token);
    return crypto::constantTimeEqual(asBytes(digest), asBytes(hash));
}

RelayMessage guestMessage(GuestRelayFrame frame) {
    RelayMessage message;
    message.type = "guest";
    message.version = 1;
    message.guest = std::move(frame);
    return message;
}

GuestRelayFrame frameOf(const std::string& operation, const std::string& grantID) {
    GuestRelayFrame frame;
    frame.operation = operation;
    frame.grantID = grantID;
    return frame;
}

}  // namespace

RelayRooms::RelayRooms(Options options) : options_(std::move(options)) {}

// The message is only queued for the peer. With `close` true the caller must also end the
// connection, but peers_ is not changed here.
RelayRooms::Outcome RelayRooms::error(PeerId peer, const std::string& code, bool close) {
    RelayMessage message;
    message.type = "error";
    message.code = code;
    return Outcome{peer, message, close};
}

RelayMessage RelayRooms::peerMessage(bool online) {
    RelayMessage message;
    message.type = "peer";
    message.online = online;
    return message;
}

RelayMessage RelayRooms::ice() const {
    RelayMessage message;
    message.type = "ice";
    message.servers = options_.iceServers;
    message.policy = options_.icePolicy;
    return message;
}

// The host gets back only those of its features that are also supported here, and the field stays
// unset when there are none. A client gets the renewal offer alone.
RelayMessage RelayRooms::registered(const Room& room, bool host) const {
    RelayMessage message;
    message.type = "registered";
    if (host) {
        std::vector<std::string> features;
        for (const auto& word : kSupportedFeatures) {
            if (has(room.features, word)) features.push_back(word);
        }
        if (!features.empty()) message.features = features;
    }
    message.renew = RenewalOffer{1, options_.leaseSeconds, options_.renewAfterSeconds, options_.credentialSeconds};
    return message;
}

RelayMessage RelayRooms::route(Room& room, const std::string& name) {
    RelayMessage message;
    message.type = "route";
    message.version = 1;
    message.room = name;
    message.epoch = room.epoch;
    // Each route raises the revision, so routes within one epoch can be put in order. After detach
    // sets it to 0, the next route carries 1.
    message.revision = ++room.revision;
    message.access = "remote";
    // The clock and the lifetime are in seconds, the expiry in milliseconds: a time of 1000.5 with
    // a lifetime of 60 gives 1060500.
    message.expiresAt = static_cast<std::int64_t>(std::floor((options_.now() + options_.routeLifetimeSeconds) * 1000));
    return message;
}

std::vector<RelayRooms::Outcome> RelayRooms::received(PeerId peer, const std::string& bytes) {
    const auto known = peers_.find(peer);
    const bool isRegistered = known != peers_.end();
    // Measured before decoding, so an oversized frame is never parsed. Here and at a decoding
    // failure, a peer that has not registered is closed as well.
    if (bytes.size() > maximumFrameBytes) return {error(peer, "message_too_large", !isRegistered)};
    RelayMessage message;
    try {
        message = RelayMessage::decode(bytes);
    } catch (const std::exception&) {
        return {error(peer, "invalid_message", !isRegistered)};
    }
    if (!isRegistered) {
        if (message.type != "register") return {error(peer, "not_registered", true)};
        return registerPeer(peer, message);
    }
    if (message.type == "register") return {error(peer, "already_registered")};
    // A copy, so relay keeps the same role and room whatever the handlers do to peers_.
    const Peer from = known->second;
    return relay(peer, from, message);
}

// Every refusal here closes the connection, since a peer that failed to register has no role in
// which to go on.
std::vector<RelayRooms::Outcome> RelayRooms::registerPeer(PeerId peer, const RelayMessage& message) {
    if (message.version != 1) return {error(peer, "upgrade_required", true)};
    if (!message.role || !message.room || !hexText::isLowercase(*message.room, 64)) {
        return {error(peer, "invalid_message", true)};
    }
    const std::string& name = *message.room;
    std::vector<Outcome> out;

    if (*message.role == "host") {
        // The room name itself is the hash to match, so a host can prove a room that has no entry
        // yet.
        if (!message.token || !tokenMatches(*message.token, name)) return {error(peer, "unauthorized", true)};
        if (!message.clientTokenHash || !hexText::isLowercase(*message.clientTokenHash, 64)) {
            return {error(peer, "invalid_message", true)};
        }
        // Creates the room on the first visit. The token has been checked by now, so a failed
        // registration leaves no empty room behind.
        Room& room = rooms_[name];
        if (room.host) {
            out.push_back(error(*room.host, "replaced", true));
            // Removed at once, so that when the old connection's disconnect arrives, detach finds
            // no entry and does not clear the new host's slot.
            peers_.erase(*room.host);
        }
        // Made once and kept when the host comes back, so the revision goes on rising within the
        // same epoch.
        if (room.epoch.empty()) room.epoch = hexEncode(SecureRandom::bytes()).substr(0, 32);
        room.clientTokenHash = *message.clientTokenHash;
        // Must be set before registered and the route check below, which both read the room's
        // features.
        room.features = message.features.value_or(std::vector<std::string>{});
        room.host = peer;
        peers_[peer] = Peer{Role::host, name, {}};
        out.push_back({peer, registered(room, true)});
        if (has(room.features, "route.1")) out.push_back({peer, route(room, name)});
        // The phone may have been waiting in the room. Both sides get the ICE servers before they
        // hear that the other is online, so they have them when they start to connect.
        if (room.phone) {
            out.push_back({peer, ice()});
            out.push_back({*room.phone, ice()});
            out.push_back({peer, peerMessage(true)});
            out.push_back({*room.phone, peerMessage(true)});
        }
        return out;
    }

    if (*message.role == "client") {
        const auto found = rooms_.find(name);
        // A client cannot create a room. It can join one whose host is away, because detach keeps
        // the room and its clientTokenHash. An unknown room and a wrong token get the same answer.
        if (found == rooms_.end() || !message.token || !tokenMatches(*message.token, found->second.clientTokenHash)) {
            return {error(peer, "unauthorized", true)};
        }
        Room& room = found->second;
        if (room.phone) {
            out.push_back(error(*room.phone, "replaced", true));
            peers_.erase(*room.phone);
        }
        room.phone = peer;
        peers_[peer] = Peer{Role::client, name, {}};
        out.push_back({peer, registered(room, false)});
        if (room.host) {
            out.push_back({*room.host, ice()});
            out.push_back({peer, ice()});
            out.push_back({*room.host, peerMessage(true)});
            out.push_back({peer, peerMessage(true)});
        }
        return out;
    }

    if (*message.role == "guest") {
        // Guest operations are signed and checked by the host; the relay only carries them
        // within a room whose host offers guest viewing.
        const auto found = rooms_.find(name);
        // Features outlive the host's connection, so a guest can register and join while the host
        // is away. Its later operations get peer_unavailable until a host is back.
        if (found == rooms_.end() || !has(found->second.features, "guest-v1")) {
            return {error(peer, "unauthorized", true)};
        }
        found->second.guests.insert(peer);
        peers_[peer] = Peer{Role::guest, name, {}};
        RelayMessage reply;
        reply.type = "registered";
        return {{peer, reply}};
    }

    return {error(peer, "invalid_message", true)};
}

std::vector<RelayRooms::Outcome> RelayRooms::relay(PeerId peer, const Peer& from, const RelayMessage& message) {
    // The room must exist: only forget removes one, and it removes the members' entries from
    // peers_ too. Otherwise at would throw.
    Room& room = rooms_.at(from.room);

    if (message.type == "signal" && from.role != Role::guest) {
        if (!message.payload) return {error(peer, "invalid_message")};
        const auto target = from.role == Role::host ? room.phone : room.host;
        if (!target) return {error(peer, "peer_unavailable")};
        // Built anew with the payload alone, so other fields the sender filled in do not reach the
        // other side.
        RelayMessage forward;
        forward.type = "signal";
        forward.payload = message.payload;
        return {{*target, forward}};
    }

    if (message.type == "renew" && from.role != Role::guest) {
        RelayMessage renewed;
        renewed.type = "renewed";
        renewed.renewAfterSeconds = options_.renewAfterSeconds;
        renewed.leaseSeconds = options_.leaseSeconds;
        renewed.credentialSeconds = options_.credentialSeconds;
        if (!options_.iceServers.empty()) renewed.servers = options_.iceServers;
        std::vector<Outcome> out = {{peer, renewed}};
        // A renewing host also gets a new route, with the next revision and a later expiry, before
        // the old one runs out.
        if (from.role == Role::host && has(room.features, "route.1")) out.push_back({peer, route(room, from.room)});
        return out;
    }

    if (message.type == "guest") {
        if (message.version != 1 || !message.guest) return {error(peer, "invalid_message")};
        if (from.role == Role::host) return fromHost(peer, room, *message.guest);
        if (from.role == Role::guest) return fromGuest(peer, room, *message.guest);
        return {error(peer, "unsupported")};
    }

    return {error(peer, "unsupported")};
}

// Does nothing for a peer already taken out of peers_, as after a replacement, a revoke or a
// forget, so the late disconnect of such a peer sends no second notice.
void RelayRooms::detach(PeerId peer, std::vector<Outcome>& outcomes) {
    const auto found = peers_.find(peer);
    if (found == peers_.end()) return;
    // Copied because the entry is erased on the next line and its role, room and grant are still
    // needed.
    const Peer gone = found->second;
    peers_.erase(found);
    const auto roomIt = rooms_.find(gone.room);
    if (roomIt == rooms_.end()) return;
    Room& room = roomIt->second;
    switch (gone.role) {
        case Role::host:
            // Only the host's slot is emptied. The epoch, features, guests and invites stay for a
            // host that registers again.
            room.host.reset();
            if (room.phone) outcomes.push_back({*room.phone, peerMessage(false)});
            break;
        case Role::client:
            room.phone.reset();
            if (room.host) {
                outcomes.push_back({*room.host, peerMessage(false)});
                // The host drops its route when the phone leaves and never arms a used epoch
                // again: the next session gets a new route series.
                if (has(room.features, "route.1")) {
                    room.epoch = hexEncode(SecureRandom::bytes()).substr(0, 32);
                    // Counting starts again with the new epoch, so the route sent below has
                    // revision 1.
                    room.revision = 0;
                    outcomes.push_back({*room.host, route(room, gone.room)});
                }
            }
            break;
        case Role::guest: {
            room.guests.erase(peer);
            const auto invite = room.invites.find(gone.grantID);
            // An invite ends with the guest that joined it: once erased, a join with the same
            // grant id is refused until the host sends a new invite. A guest that never joined
            // leaves without notice to the host.
            if (invite != room.invites.end() && invite->second.guest == peer) {
                room.invites.erase(invite);
                if (room.host) outcomes.push_back({*room.host, guestMessage(frameOf("ended", gone.grantID))});
            }
            break;
        }
    }
}

std::vector<RelayRooms::Outcome> RelayRooms::fromHost(PeerId peer, Room& room, const GuestRelayFrame& frame) {
    if (!frame.grantID || !GuestValidation::token(*frame.grantID)) return {error(peer, "invalid_message")};
    const std::string& id = *frame.grantID;
    const auto found = room.invites.find(id);
    if (frame.operation == "invite") {
        // An id in use is refused, so a live invite cannot be overwritten. The expiry is in
        // milliseconds and must lie in the future: at second 1000, 1000000 is refused and 1000001
        // accepted.
        if (found != room.invites.end() || !frame.inviteHash || !GuestValidation::token(*frame.inviteHash) ||
            !frame.expiresAt || *frame.expiresAt <= static_cast<std::int64_t>(options_.now() * 1000)) {
            return {error(peer, "invalid_message")};
        }
        Invite& invite = room.invites[id];
        invite.inviteHash = *frame.inviteHash;
        // Tested only when a guest joins; one already admitted is not put out when this time
        // passes.
        invite.expiresAt = *frame.expiresAt;
        GuestRelayFrame created = frameOf("created", id);
        created.expiresAt = *frame.expiresAt;
        return {{peer, guestMessage(created)}};
    }
    if (found == room.invites.end()) {
        // The invite has ended (its guest left, the host revoked it, the service reset) and the
        // host had not heard yet when it sent this. An error would stop the owner's whole
        // session, so say only that this one has ended; a revoke of it is already done.
        if (frame.operation == "revoke") return {};
        return {{peer, guestMessage(frameOf("ended", id))}};
    }
    Invite& invite = found->second;
    if (frame.operation == "approve") {
        // Needs a guest that has sent its request. A ticketHash already present means the invite
        // was approved before, so a second approval cannot swap the ticket or session.
        if (!invite.guest || !invite.requested || invite.ticketHash || !frame.grant) return {error(peer, "invalid_message")};
        // Kept so that fromGuest can check the guest's ticket later without asking the host. The
        // guest gets the host's whole frame, grant included.
        invite.ticketHash = frame.grant->ticketHash;
        invite.sessionID = GuestCrypto::sessionID(*frame.grant);
        invite.grantExpiresAt = frame.grant->expiresAt;
        return {{*invite.guest, guestMessage(frame)}};
    }
    if (frame.operation == "signal") {
        if (!invite.guest || !invite.ready) return {error(peer, "peer_unavailable")};
        return {{*invite.guest, guestMessage(frame)}};
    }
    // A check that cannot be proved gets no answer at all, not an error, so the host must treat
    // silence as a missing proof. The nonce is sent back so that the answer can be matched to its
    // question.
    if (frame.operation == "check") {
        // The proof: the guest's socket is still open for this grant.
        if (!invite.guest || !invite.ready || !frame.nonce || frame.sessionID != invite.sessionID) return {};
        GuestRelayFrame alive = frameOf("alive", id);
        alive.sessionID = invite.sessionID;
        alive.nonce = frame.nonce;
        alive.expiresAt = invite.grantExpiresAt;
        return {{peer, guestMessage(alive)}};
    }
    if (frame.operation == "revoke") {
        std::vector<Outcome> out;
        if (invite.guest) {
            // With the guest's entry gone, its disconnect causes no "ended" message to the host
            // that asked for the revoke.
            peers_.erase(*invite.guest);
            room.guests.erase(*invite.guest);
            out.push_back({*invite.guest, guestMessage(frameOf("ended", id)), true});
        }
        // Comes last because `invite` refers into the erased entry.
        room.invites.erase(found);
        return out;
    }
    return {error(peer, "unsupported")};
}

std::vector<RelayRooms::Outcome> RelayRooms::fromGuest(PeerId peer, Room& room, const GuestRelayFrame& frame) {
    // A reference, because join stores the grant id in the peer's own entry, where later
    // operations and detach look it up.
    Peer& self = peers_.at(peer);
    if (frame.operation == "join") {
        // Admitted only by the invite's secret (carried in "ticket"), and only one guest per
        // invite.
        if (!self.grantID.empty() || !frame.grantID || !frame.ticket) return {error(peer, "invalid_message", true)};
        const auto found = room.invites.find(*frame.grantID);
        // An unknown invite, a taken one, a wrong secret and an expired one give the same answer,
        // so the guest cannot tell which it was.
        if (found == room.invites.end() || found->second.guest || !tokenMatches(*frame.ticket, found->second.inviteHash) ||
            found->second.expiresAt <= static_cast<std::int64_t>(options_.now() * 1000)) {
            return {error(peer, "unauthorized", true)};
        }
        found->second.guest = peer;
        self.grantID = *frame.grantID;
        return {{peer, guestMessage(frameOf("joined", self.grantID))}};
    }
    const auto found = room.invites.find(self.grantID);
    // Covers a guest that has not joined, one whose invite is gone and a room without a host. From
    // here on room.host can be used unchecked.
    if (found == room.invites.end() || found->second.guest != peer || !room.host) return {error(peer, "peer_unavailable")};
    Invite& invite = found->second;
    if (frame.operation == "request") {
        // Only one request per invite, so the keys the host was shown cannot be replaced while it
        // decides.
        if (invite.requested) return {error(peer, "invalid_message")};
        invite.requested = true;
        GuestRelayFrame pending = frameOf("pending", self.grantID);
        pending.requestID = frame.requestID;
        pending.publicKey = frame.publicKey;
        pending.agreementKey = frame.agreementKey;
        pending.nonce = frame.nonce;
        pending.signature = frame.signature;
        return {{peer, guestMessage(frameOf("pending", self.grantID))}, {*room.host, guestMessage(pending)}};
    }
    if (frame.operation == "ticket") {
        // ticketHash is there only after approval, and `ready` stops a second use of the ticket.
        if (!invite.ticketHash || invite.ready || !frame.ticket || !tokenMatches(*frame.ticket, *invite.ticketHash)) {
            return {error(peer, "unauthorized")};
        }
        // Tested before `ready` is set, so a guest refused for lack of usable servers can present
        // the same ticket again.
        if (options_.iceServers.empty() || !GuestRelayFrame::serversWellFormed(options_.iceServers)) {
            return {error(peer, "unavailable")};
        }
        invite.ready = true;
        GuestRelayFrame ready = frameOf("ready", self.grantID);
        ready.sessionID = invite.sessionID;
        ready.expiresAt = invite.grantExpiresAt;
        ready.servers = options_.iceServers;
        // The guest's peer needs the same servers to reach the host from behind its own NAT.
        GuestRelayFrame guestReady = frameOf("ready", self.grantID);
        guestReady.servers = options_.iceServers;
        return {{peer, guestMessage(guestReady)}, {*room.host, guestMessage(ready)}};
    }
    if (frame.operation == "signal") {
        if (!invite.ready || !frame.envelope) return {error(peer, "invalid_message")};
        GuestRelayFrame signal = frameOf("signal", self.grantID);
        // Taken from the invite, not from the guest's frame, so a guest can send only under the
        // session the host approved.
        signal.sessionID = invite.sessionID;
        signal.envelope = frame.envelope;
        return {{*room.host, guestMessage(signal)}};
    }
    return {error(peer, "unsupported")};
}

// Guests that joined an invite are told and closed, while those that only registered stay
// connected. The peers_ entries go at once, so the later disconnects send the host no "ended" for
// invites the reset already covers.
void RelayRooms::resetGuests(std::vector<Outcome>& outcomes) {
    for (auto& [name, room] : rooms_) {
        for (auto& [id, invite] : room.invites) {
            if (!invite.guest) continue;
            peers_.erase(*invite.guest);
            room.guests.erase(*invite.guest);
            outcomes.push_back({*invite.guest, guestMessage(frameOf("ended", id)), true});
        }
        room.invites.clear();
        if (!room.host || !has(room.features, "guest-v1")) continue;
        GuestRelayFrame reset;
        reset.operation = "serviceReset";
        reset.code = room.epoch;
        // Fresh random bytes for each host, so two resets within the same epoch can be told apart.
        reset.nonce = hexEncode(SecureRandom::bytes());
        outcomes.push_back({*room.host, guestMessage(reset)});
    }
}

std::vector<RelayRooms::Outcome> RelayRooms::disconnected(PeerId peer) {
    std::vector<Outcome> out;
    detach(peer, out);
    return out;
}

bool RelayRooms::forget(const std::string& room, const std::string& token, std::vector<Outcome>& outcomes) {
    if (!hexText::isLowercase(room, 64) || !tokenMatches(token, room)) return false;
    const auto found = rooms_.find(room);
    // Once the token is proved, a missing room counts as forgotten, so a repeated call succeeds
    // too.
    if (found == rooms_.end()) return true;
    std::vector<PeerId> members(found->second.guests.begin(), found->second.guests.end());
    if (found->second.host) members.push_back(*found->second.host);
    if (found->second.phone) members.push_back(*found->second.phone);
    for (PeerId member : members) {
        // Removed together with the room, so no peer is left pointing to a room that relay could
        // not find.
        peers_.erase(member);
        outcomes.push_back(error(member, "room_forgotten", true));
    }
    rooms_.erase(found);
    return true;
}

bool RelayRooms::closeHost(const std::string& room, const std::string& token, std::vector<Outcome>& outcomes) {
    if (!hexText::isLowercase(room, 64) || !tokenMatches(token, room)) return false;
    const auto found = rooms_.find(room);
    // Only asks for the close, with no message. The host stays in peers_ and in the room until
    // disconnected is called for it, and detach then tells the phone that it is offline.
    if (found != rooms_.end() && found->second.host) outcomes.push_back({*found->second.host, std::nullopt, true});
    return true;
}

}  // namespace morlane::relay
