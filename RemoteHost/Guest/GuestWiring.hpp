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

// The model's guest service over the controller: the model's hooks become the controller's
// context, sender, owner peer (through GuestOwnerLinks) and change notice; the Settings actions
// become its operations ("Decline" and "End guest" tell the relay). Main thread.
class HostGuestService final : public HostGuests {
public:
    HostGuestService(std::shared_ptr<HostGuestController> controller, Executor& main)
        : controller_(std::move(controller)), main_(main) {}
    // Installs the hooks and starts the controller's refresh; a second call does nothing.
    void attach(Hooks hooks) override;
    void endAll(const std::string& why) override { controller_->endAll(why); }
    void receive(const GuestRelayFrame& frame) override { controller_->receive(frame); }
    void connectCapture(RemoteCapture& capture) override;
    std::vector<HostGuestRow> rows() const override { return controller_->rows(); }
    std::optional<std::string> message() const override { return controller_->message(); }
    void create() override { controller_->create(); }
    void copyLink(const std::string& id) override { controller_->copyLink(id); }
    void approve(const std::string& id) override { controller_->approve(id); }
    void revoke(const std::string& id) override { controller_->end(id, true); }
    const std::shared_ptr<HostGuestController>& controller() const { return controller_; }

private:
    std::shared_ptr<HostGuestController> controller_;
    Executor& main_;
    std::shared_ptr<GuestOwnerLinks> links_ = std::make_shared<GuestOwnerLinks>();
    bool attached_ = false;
};

// Captured frames go to the guests' peers (capture queue). Before the capture source changes
// every listed lease closes at once; afterwards every guest ends on `main`.
void connectGuestCapture(RemoteCapture& capture, const std::shared_ptr<HostGuestController>& controller, Executor& main);

}  // namespace morlane
