// The media library's headers come before the model's, which bring Qt's keywords.
#include "RemoteHost/Capture/RemoteCapture.hpp"
#include "RemoteShared/Media/MediaResourceBudget.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"

#include "RemoteHost/Guest/GuestWiring.hpp"

namespace morlane {

namespace {

// Holds the owner's peer weakly, so a link the controller keeps does not prolong the session; once
// the peer is gone both calls do nothing.
class PeerMediaOwnerLink final : public GuestOwnerLink {
public:
    explicit PeerMediaOwnerLink(const std::shared_ptr<PeerMedia>& peer) : peer_(peer) {}

    void setTransportObserver(std::function<void(const GuestTransportObservation&)> observer) override {
        if (auto peer = peer_.lock()) peer->onGuestTransportStatistics = std::move(observer);
    }
    void observeGuests(std::int64_t count, std::optional<double> kbps, double at) override {
        auto peer = peer_.lock();
        if (!peer) return;
        if (auto budget = std::dynamic_pointer_cast<MediaResourceBudget>(peer->resourceBudget())) {
            budget->observeGuests(count, kbps, at);
        }
    }

private:
    std::weak_ptr<PeerMedia> peer_;
};

}  // namespace

std::shared_ptr<GuestOwnerLink> GuestOwnerLinks::linkFor(const std::shared_ptr<PeerMedia>& peer) {
    if (!peer) return nullptr;
    // An expired weak pointer locks to null, which never equals the non-null peer, so a new peer
    // gets a new link even if it reuses the old address.
    if (peer_.lock() != peer || !link_) {
        peer_ = peer;
        link_ = std::make_shared<PeerMediaOwnerLink>(peer);
    }
    return link_;
}

void HostGuestService::attach(Hooks hooks) {
    if (attached_) return;
    attached_ = true;
    // Only hooks that are set replace the controller's; an empty one leaves its current callable
    // in place. start() runs last, so the refresh finds the hooks installed.
    if (hooks.context) controller_->context = std::move(hooks.context);
    if (hooks.send) controller_->send = std::move(hooks.send);
    if (hooks.changed) controller_->changed = std::move(hooks.changed);
    if (hooks.ownerPeer) {
        // Captures the shared links object instead of the service, so the callable stays valid if
        // the service goes first.
        controller_->ownerPeer = [links = links_, peer = std::move(hooks.ownerPeer)] { return links->linkFor(peer()); };
    }
    controller_->start();
}

void HostGuestService::connectCapture(RemoteCapture& capture) { connectGuestCapture(capture, controller_, main_); }

void connectGuestCapture(RemoteCapture& capture, const std::shared_ptr<HostGuestController>& controller, Executor& main) {
    std::weak_ptr<HostGuestController> weak = controller;
    // The capture queue only reads the fan-out, which lives inside the controller; the hooks
    // keep it alive until the capture drops them.
    capture.onGuestFrame = [controller](const std::shared_ptr<PixelBuffer>& buffer, double at) {
        controller->fanout().deliver(buffer, at);
    };
    // Closes the leases directly on the calling thread, without waiting for a turn on main.
    capture.onGuestSourceFence = [controller] { controller->fanout().closeLeases(); };
    // Ending guests touches the controller's table, so it is posted to main. The executor is
    // captured by reference and must outlive this hook.
    capture.onGuestSourceChanged = [weak, &main] {
        main.post([weak] {
            if (auto self = weak.lock()) self->endAll("the captured source changed");
        });
    };
}

}  // namespace morlane
