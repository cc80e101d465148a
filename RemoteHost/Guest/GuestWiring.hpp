#pragma once

// The guest controller's joins to the rest of the host, for the host model to install: the
// owner session's media peer as the controller sees it, the model's guest service, and the
// capture's guest hooks feeding the fan-out.

#include <memory>

#include "Foundation/Executor.hpp"
#include "RemoteHost/Guest/HostGuestController.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

class PeerMedia;
class RemoteCapture;

// The owner's PeerMedia as a GuestOwnerLink. The controller recognises a new owner peer by the
// link's identity, so `linkFor` hands out the same link for the same peer. Main thread.
class GuestOwnerLinks {
public:
    std::shared_ptr<GuestOwnerLink> linkFor(const std::shared_ptr<PeerMedia>& peer);

private:
    std::weak_ptr<PeerMedia> peer_;
    std::shared_ptr<GuestOwnerLink> link_;
};

// The model's guest service over the controller.
class HostGuestService final : public HostGuests {
public:
    explicit HostGuestService(std::shared_ptr<HostGuestController> controller) : controller_(std::move(controller)) {}
    void endAll() override { controller_->endAll(); }
    const std::shared_ptr<HostGuestController>& controller() const { return controller_; }

private:
    std::shared_ptr<HostGuestController> controller_;
};

// Captured frames go to the guests' peers (capture queue). Before the capture source changes
// every listed lease closes at once; afterwards every guest ends on `main`.
void connectGuestCapture(RemoteCapture& capture, const std::shared_ptr<HostGuestController>& controller, Executor& main);

}  // namespace morlane
