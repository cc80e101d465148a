/*
 * Forwards away-mode calls to one shared AwayModeController and keeps no state of its own, so
 * cover and lock answers come from the controller at the time of the call. Screen changes and quit
 * requests are translated into the controller's end reasons and quit origins on the way through.
 */
#pragma once

#include <memory>

#include "RemoteHost/Away/AwayModeController.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

// The model's away-mode service over the one AwayModeController.
class ControllerAwayMode final : public HostAwayMode {
public:
    // The pointer must not be null, because the forwarding methods dereference it without a check.
    explicit ControllerAwayMode(std::shared_ptr<AwayModeController> controller) : controller_(std::move(controller)) {}

    Phase phase() const override;
    bool coverKept() const override { return controller_->machine().lockCovers; }
    void refresh() override { controller_->refresh(); }
    // A screen change has no handling of its own here; it ends away mode with a fixed reason.
    void screensChanged() override { controller_->end(AwayEndReason::screensChanged); }
    void attach(std::weak_ptr<AwayModeHost> host) override { controller_->setHost(std::move(host)); }
    void end(AwayEndReason reason) override { controller_->end(reason); }
    void turnOff() override { controller_->turnOff(); }
    void refuseUncommittedCover() override { controller_->refuseUncommittedCover(); }
    bool wantsCover() const override { return controller_->wantsCover(); }
    bool lockRequested() const override { return controller_->lockRequested(); }
    void coverNow() override { controller_->coverNow(); }
    HostAwayReadout readout(bool available) const override { return controller_->readout(available); }
    // True maps to the user origin and false to the session origin; the result is the controller's
    // answer, passed on unchanged.
    bool prepareForQuit(std::function<void(bool)> reply, bool userQuit) override {
        return controller_->prepareForQuit(std::move(reply), userQuit ? AwayModeController::QuitOrigin::user
                                                                      : AwayModeController::QuitOrigin::session);
    }

    const std::shared_ptr<AwayModeController>& controller() const { return controller_; }

private:
    std::shared_ptr<AwayModeController> controller_;
};

}  // namespace morlane
