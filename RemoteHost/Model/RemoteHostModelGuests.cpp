// Guest viewing in the host model: the owner session's facts a guest is bound to, the guest
// service's hooks and the Settings section's actions.

// The media engine first: its signal headers must come before any Qt header.
#include "RemoteShared/Media/PeerMediaEngine.hpp"

#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Records/GuestGrant.hpp"

namespace morlane {

namespace {

const char* scopeWord(CaptureScopeFrame::Kind kind) {
    switch (kind) {
        case CaptureScopeFrame::Kind::display: return "display";
        case CaptureScopeFrame::Kind::application: return "application";
        case CaptureScopeFrame::Kind::window: return "window";
    }
    return "display";
}

}  // namespace

// The web origin of the guest page: the signalling service's own host and port, over https for
// a secure service and http otherwise. None when the address is not a plain service address or
// the origin would not be accepted for a grant.
std::optional<std::string> guestPageOrigin(const std::string& server) {
    const auto address = ServerAddress::parse(server);
    if (!address || address->hasUser || address->hasQuery || address->hasFragment || address->host.empty()) {
        return std::nullopt;
    }
    std::string origin = address->scheme == "wss" ? "https://" : "http://";
    origin += address->bracketedHost ? "[" + address->host + "]" : address->host;
    if (address->port) origin += ":" + *address->port;
    if (!GuestValidation::origin(origin)) return std::nullopt;
    return origin;
}

std::optional<HostGuestContext> RemoteHostModel::guestContext() const {
    const auto phase = env_.services.away->phase();
    const bool awayAllows = phase == HostAwayMode::Phase::off || phase == HostAwayMode::Phase::armedPresent;
    if (terminating_ || !active_ || sessionState_ != SessionState::picture || !captureHealthy_ ||
        !connection_->connected() || screenLocked_ || phonePauseSince_ || liveViewOnly_ || !awayAllows) {
        return std::nullopt;
    }
    const auto owner = connection_->guestOwnerContext();
    const auto& invitation = connection_->invitation();
    if (!owner || !invitation || !invitation->durableHostID) return std::nullopt;
    const auto origin = guestPageOrigin(invitation->server);
    if (!origin) return std::nullopt;
    HostGuestContext context;
    context.room = invitation->room;
    context.hostID = *invitation->durableHostID;
    context.origin = *origin;
    context.ownerSessionID = owner->session;
    context.scopeEpoch = std::to_string(captureScopeEpoch_);
    context.geometryEpoch = std::to_string(inputEpoch_);
    context.scopeKind = scopeWord(captureScopeKind_);
    context.deadline = owner->deadline;
    return context;
}

void RemoteHostModel::wireGuests() {
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    HostGuests::Hooks hooks;
    hooks.context = [weak]() -> std::optional<HostGuestContext> {
        auto m = weak.lock();
        return m ? m->guestContext() : std::nullopt;
    };
    hooks.send = [weak](const GuestRelayFrame& frame) {
        auto m = weak.lock();
        return m ? m->connection_->sendGuest(frame) : false;
    };
    hooks.ownerPeer = [weak]() -> std::shared_ptr<PeerMedia> {
        auto m = weak.lock();
        if (!m) return nullptr;
        const auto session = std::dynamic_pointer_cast<PeerSessionMedia>(m->connection_->media());
        return session ? session->peer() : nullptr;
    };
    hooks.changed = [weak] {
        if (auto m = weak.lock()) m->changed();
    };
    env_.services.guests->attach(std::move(hooks));
    connection_->onGuest = [weak](const GuestRelayFrame& frame) {
        if (auto m = weak.lock()) m->env_.services.guests->receive(frame);
    };
}

void RemoteHostModel::createGuestLink() { env_.services.guests->create(); }
void RemoteHostModel::copyGuestLink(const std::string& id) { env_.services.guests->copyLink(id); }
void RemoteHostModel::approveGuest(const std::string& id) { env_.services.guests->approve(id); }
void RemoteHostModel::revokeGuest(const std::string& id) { env_.services.guests->revoke(id); }

}  // namespace morlane
