#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RemoteShared/Records/ICEServerConfiguration.hpp"
#include "RemoteShared/Signaling/RelayMessage.hpp"

namespace morlane::relay {

// The signalling side of the relay, apart from any socket: who is registered in which room,
// and what each received frame makes the relay send. Peers are named by numbers the server
// hands out; the server turns Outcome lists into frames and closes.
//
// A room is the hex SHA-256 of its host's token. A host is admitted when its token hashes to
// the room it names; it registers the hash of the phone's token, and a phone is admitted to
// that room only when its token hashes to that value. Messages never cross rooms.
class RelayRooms {
public:
    using PeerId = std::uint64_t;
    static constexpr std::size_t maximumFrameBytes = 262144;

    struct Options {
        std::vector<ICEServerConfiguration> iceServers;
        double leaseSeconds = 600;
        double renewAfterSeconds = 300;
        double credentialSeconds = 3600;
        double routeLifetimeSeconds = 3600;
        std::function<double()> now;  // seconds since 1970
        // The relay policy the "ice" messages carry: "all", or "relay" for relayed candidates only.
        std::string icePolicy = "all";
    };

    // What to do after a frame: send `message` to `peer`, then close it when `close` is set.
    struct Outcome {
        PeerId peer;
        std::optional<RelayMessage> message;
        bool close = false;
    };

    explicit RelayRooms(Options options);

    // A text or binary frame from a connected peer.
    std::vector<Outcome> received(PeerId peer, const std::string& bytes);
    // The peer's connection ended.
    std::vector<Outcome> disconnected(PeerId peer);
    // Forgets a room when the token proves it; closes its peers. False when the proof fails.
    bool forget(const std::string& room, const std::string& token, std::vector<Outcome>& outcomes);

    // Closes the room's host connection when the token proves the room (a development control:
    // lets a test cut the host's socket). False when the proof fails.
    bool closeHost(const std::string& room, const std::string& token, std::vector<Outcome>& outcomes);

    // Development control: the guest service restarts. Every host offering guests gets a
    // "serviceReset" for its current route epoch; every invite and guest is dropped.
    void resetGuests(std::vector<Outcome>& outcomes);

    std::size_t roomCount() const { return rooms_.size(); }

private:
    enum class Role { host, client, guest };
    struct Peer {
        Role role;
        std::string room;
        std::string grantID;  // a guest's invite, once it joined
    };
    // One invite of the guest service: admitted by its secret, one guest, frames routed by its
    // grant id between the host and that guest only.
    struct Invite {
        std::string inviteHash;
        std::int64_t expiresAt = 0;
        std::optional<PeerId> guest;
        bool requested = false;
        std::optional<std::string> ticketHash;
        std::optional<std::string> sessionID;
        std::int64_t grantExpiresAt = 0;
        bool ready = false;
    };
    struct Room {
        std::string clientTokenHash;
        std::vector<std::string> features;
        std::optional<PeerId> host;
        std::optional<PeerId> phone;
        std::set<PeerId> guests;
        std::map<std::string, Invite> invites;
        std::string epoch;
        std::int64_t revision = 0;
    };

    std::vector<Outcome> registerPeer(PeerId peer, const RelayMessage& message);
    std::vector<Outcome> relay(PeerId peer, const Peer& from, const RelayMessage& message);
    std::vector<Outcome> fromHost(PeerId peer, Room& room, const GuestRelayFrame& frame);
    std::vector<Outcome> fromGuest(PeerId peer, Room& room, const GuestRelayFrame& frame);
    static Outcome error(PeerId peer, const std::string& code, bool close = false);
    RelayMessage registered(const Room& room, bool host) const;
    RelayMessage route(Room& room, const std::string& name);
    RelayMessage ice() const;
    static RelayMessage peerMessage(bool online);
    void detach(PeerId peer, std::vector<Outcome>& outcomes);

    Options options_;
    std::map<PeerId, Peer> peers_;
    std::map<std::string, Room> rooms_;
};

}  // namespace morlane::relay
