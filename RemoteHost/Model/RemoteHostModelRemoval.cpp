/*
 * Runs a room removal as a sequence that can be resumed: save the request, ask the service, save
 * its confirmation, clear the local pairing, and delete the record last. The step to take follows
 * from pendingServerRemoval_ and its serverConfirmed flag, so calling removeServerRoom again
 * continues where the last attempt failed. serverRemovalBusy_ stays set while a run is under way
 * and keeps a second run or a cancel out.
 */
#include "RemoteHost/Model/RemoteHostModel.hpp"

// Deleting this computer's room on the signalling service. The proof is kept in the keyring
// before anything is sent, so a removal survives a restart; while it is pending, pairing and
// sharing stay off.

namespace morlane {

namespace {

const char* cleanupText(HostRoomRemovalCleanupError::Kind kind) {
    switch (kind) {
        case HostRoomRemovalCleanupError::Kind::pairingChanged:
            return "The saved pairing changed. Local cleanup needs attention before sharing can resume.";
        case HostRoomRemovalCleanupError::Kind::localPairingRetained:
            return "The local pairing could not be removed from the keyring. Unlock this computer and retry.";
    }
    return "";
}

// Both the token and the room must match. A pairing that differs in either is another one, and the
// cleanup must leave it alone.
bool sameRoom(const HostPair& pair, const ServerDataRemovalRequest& request) {
    return pair.hostToken == request.proof && pair.invitation.room == request.identifier;
}

}  // namespace

HostRoomRemovalCleanupError::HostRoomRemovalCleanupError(Kind kind) : std::runtime_error(cleanupText(kind)), kind_(kind) {}

void RemoteHostModel::removeServerRoom() {
    if (serverRemovalBusy_) return;
    // An unreadable store may hold a removal already in progress, so nothing new starts until the
    // read succeeds.
    if (serverRemovalReadFailed_) {
        loadPendingServerRemoval();
        if (serverRemovalReadFailed_) return;
    }
    if (!pendingServerRemoval_) {
        const auto& pair = connection_->hostPair();
        const auto service = pair ? ServerDataRemovalRequest::service(pair->invitation.server) : std::nullopt;
        const auto origin = service ? ServerDataRemovalRequest::origin(*service) : std::nullopt;
        // Each lookup passes on the absence of the one before, so a missing pair, an unsuitable
        // server and a missing origin all end here with sharing untouched.
        if (!origin) {
            serverRemovalMessage_ = "No HTTPS service room is available. Remove Phone only forgets local pairing.";
            changed();
            return;
        }
        PendingHostRoomRemoval record;
        record.request.serviceOrigin = *origin;
        record.request.identifier = pair->invitation.room;
        record.request.proof = pair->hostToken;
        // The request is built once and discarded, so that one which cannot be built fails before
        // it is saved.
        try {
            (void)record.request.httpRequest();
            env_.serverRemovalStore->save(record);
        } catch (const std::exception&) {
            serverRemovalMessage_ = "Couldn’t save the removal proof on this computer. Unlock it and try again; sharing was not changed.";
            changed();
            return;
        }
        pendingServerRemoval_ = record;
        serverRemovalPending_ = true;
    }
    // A copy is needed because the cleanup resets the stored optional while the callbacks still
    // use the request.
    const PendingHostRoomRemoval record = *pendingServerRemoval_;
    // Sharing stops only after the proof is saved, which is what lets the failure messages above
    // say that it was not changed.
    stopSharing();
    serverRemovalBusy_ = true;
    serverRemovalMessage_ = record.serverConfirmed ? "Finishing local pairing cleanup…" : "Waiting for server confirmation…";
    changed();

    // Shared by the direct and the confirmed path. A failed cleanup becomes a message and, while
    // the record remains, a retry goes straight to cleanup. The busy flag is cleared either way.
    const auto finish = [](RemoteHostModel& m, const ServerDataRemovalRequest& request) {
        try {
            m.finishConfirmedServerRemoval(request);
            m.serverRemovalMessage_ = "The service confirmed that the room was removed.";
        } catch (const std::exception& error) {
            m.serverRemovalMessage_ =
                std::string("Room removal is still pending: ") + error.what() + " Sharing stays off; retry from Server Data.";
        }
        m.serverRemovalBusy_ = false;
        m.changed();
    };
    // The service has already confirmed this room, so a retry does not ask it again.
    if (record.serverConfirmed) {
        later([finish, request = record.request](RemoteHostModel& m) { finish(m, request); });
        return;
    }
    if (!env_.serverDataRemover) env_.serverDataRemover = std::make_shared<HTTPServerDataRemover>(env_.main);
    std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    env_.serverDataRemover->remove(record.request, [weak, finish, record](std::optional<ServerDataRemovalError> error) {
        auto m = weak.lock();
        if (!m) return;
        // The record stays unconfirmed after an error, so the next attempt sends the same request
        // again.
        if (error) {
            m->serverRemovalMessage_ = std::string("Room removal is still pending: ") + error->errorDescription() +
                                       " Sharing stays off; retry from Server Data.";
            m->serverRemovalBusy_ = false;
            m->changed();
            return;
        }
        PendingHostRoomRemoval confirmed = record;
        confirmed.serverConfirmed = true;
        // The confirmation is saved before local cleanup, so a restart in between resumes at the
        // cleanup. If saving fails, the copy in memory also stays unconfirmed and the retry goes
        // back to the service.
        try {
            m->env_.serverRemovalStore->save(confirmed);
        } catch (const std::exception& saveError) {
            m->serverRemovalMessage_ = std::string("Room removal is still pending: ") + saveError.what() +
                                       " Sharing stays off; retry from Server Data.";
            m->serverRemovalBusy_ = false;
            m->changed();
            return;
        }
        m->pendingServerRemoval_ = confirmed;
        finish(*m, confirmed.request);
    });
}

// Throws as soon as the pairing is not the expected one or will not go away. The removal record is
// deleted after those checks, so a throw from them leaves the removal pending and the call can be
// repeated.
void RemoteHostModel::finishConfirmedServerRemoval(const ServerDataRemovalRequest& request) {
    using Kind = HostRoomRemovalCleanupError::Kind;
    if (const auto stored = env_.hostPairStore->read<HostPair>()) {
        if (!sameRoom(*stored, request)) throw HostRoomRemovalCleanupError(Kind::pairingChanged);
        // The pairing is loaded into the connection first, because the revocation below works on
        // the pair it holds.
        if (!connection_->hostPair()) connection_->restore();
    }
    if (const auto& held = connection_->hostPair()) {
        if (!sameRoom(*held, request)) throw HostRoomRemovalCleanupError(Kind::pairingChanged);
        connection_->revoke(std::nullopt);
        // Memory and keyring are checked separately: the pair may be gone from the connection
        // while the store still has it, and then the removal is not complete.
        if (connection_->hostPair()) throw HostRoomRemovalCleanupError(Kind::localPairingRetained);
    }
    if (env_.hostPairStore->read<HostPair>()) throw HostRoomRemovalCleanupError(Kind::localPairingRetained);
    env_.serverRemovalStore->deleteRecord();
    pendingServerRemoval_.reset();
    serverRemovalPending_ = false;
    clearPairingCode();
    pairingRequested_ = false;
    changed();
}

// A removal nobody can finish (the service is gone, or the room was deleted elsewhere and the
// proof no longer counts) would otherwise keep pairing and sharing off for good.
void RemoteHostModel::cancelServerRemoval() {
    if (serverRemovalBusy_) return;
    if (serverRemovalReadFailed_) {
        loadPendingServerRemoval();
        if (serverRemovalReadFailed_) return;
    }
    // Once the service has confirmed, there is nothing left to call off; only the local cleanup
    // remains.
    if (!pendingServerRemoval_ || pendingServerRemoval_->serverConfirmed) return;
    try {
        // The record is deleted before the state in memory is reset, so a failure leaves the two
        // in agreement and the removal still pending.
        env_.serverRemovalStore->deleteRecord();
    } catch (const std::exception&) {
        serverRemovalMessage_ = "Couldn’t cancel the room removal. Unlock this computer and retry.";
        changed();
        return;
    }
    pendingServerRemoval_.reset();
    serverRemovalPending_ = false;
    serverRemovalMessage_ = "Room removal canceled. Sharing stays off until you resume it.";
    record(HostEventLog::Kind::settings, "Room removal canceled");
    changed();
}

}  // namespace morlane
