// The host model's big text: the controller and its live parts on the X display.

#include "RemoteHost/Model/HostBigTextService.hpp"

#include <QSocketNotifier>

#include <chrono>

#include "Foundation/Clock.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Capture/X11Screen.hpp"
#include "RemoteHost/BigText/BigTextController.hpp"
#include "RemoteHost/BigText/BigTextRestoreRecord.hpp"
#include "RemoteHost/BigText/BigTextWindowKeeper.hpp"
#include "RemoteHost/BigText/LiveDisplayModeSwitcher.hpp"
#include "RemoteHost/BigText/LiveWindowAccess.hpp"
#include "RemoteHost/BigText/RandrReconfigurationMonitor.hpp"

namespace morlane {

namespace {

using Reason = BigTextController::RestoreReason;

// Adapts BigTextController to the HostBigText interface and owns the parts the controller works
// with. RandR notices flow from the socket notifier through notices_ into controller_.observe,
// while requests from the model go straight to the controller or into its request queue.
class ControllerBigText final : public HostBigText {
public:
    // Members are built in declaration order, so keeper_ receives windowQueue_ before that queue
    // exists, and the keeper's constructor must not use it. The connection is copied into
    // switcher_, not moved, because the scale argument dereferences it in the same call. The
    // lambdas capture `this`, so the object must stay at one address.
    ControllerBigText(const std::string& display, std::shared_ptr<X11Connection> connection, Executor& main, bool verified)
        : switcher_(connection, X11Screen::pointPixelScale(*connection)),
          access_(display),
          keeper_(access_, windowQueue_, main),
          windowQueue_("host.bigtext.windows"),
          controller_(switcher_, keeper_, main, [] { return Clock::system().uptimeSeconds(); }, verified, &restoreFile_),
          notices_(display, [this](const DisplayReconfigurationEvent& event) { controller_.observe(event); }) {
        // A negative descriptor leaves notifier_ empty, and then nothing here calls
        // processPending.
        if (notices_.fileDescriptor() >= 0) {
            notifier_ = std::make_unique<QSocketNotifier>(notices_.fileDescriptor(), QSocketNotifier::Read);
            QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { notices_.processPending(); });
        }
    }

    Phase phase() const override {
        switch (controller_.phase()) {
            case BigTextController::Phase::idle: return Phase::idle;
            case BigTextController::Phase::changing: return Phase::changing;
            case BigTextController::Phase::applied: return Phase::applied;
            case BigTextController::Phase::restoring: return Phase::restoring;
        }
        return Phase::idle;
    }
    bool restorePending() const override { return controller_.restorePending(); }
    bool isEngaged() const override { return controller_.isEngaged(); }
    std::optional<DisplayModeInfo> currentMode() const override { return controller_.current(); }
    // Only the foreign verdict counts; any other verdict answers false.
    bool screenChangeIsForeign() const override {
        return controller_.screenChangeVerdict() == OwnChangeRecognizer::Verdict::foreign;
    }
    void sessionEnded() override { controller_.sessionEnded(Reason::sessionEnded); }
    void connectionLost() override { controller_.connectionLost(); }
    void restoreForTermination() override { controller_.restoreForTermination(); }
    // Goes through the request queue, unlike sessionEnded, and names neither a display nor a
    // request ID.
    void enqueueRestore() override {
        controller_.enqueue(BigTextController::Request::forRestore({Reason::sessionEnded, std::nullopt, std::nullopt}));
    }
    void restoreFor(RestoreReason reason) override { controller_.sessionEnded(reason); }
    // Returns the display with two pixel sizes, first the one it shows now and then the target
    // mode's. When the live mode cannot be read, the target mode stands in and both sizes are
    // equal.
    std::optional<ChangeTarget> changeTarget() override {
        const auto target = controller_.changeTarget();
        if (!target) return std::nullopt;
        const auto live = switcher_.liveMode(target->display);
        const DisplayModeInfo& now = live ? *live : target->mode;
        return ChangeTarget{target->display, Size{double(now.pixelWidth), double(now.pixelHeight)},
                            Size{double(target->mode.pixelWidth), double(target->mode.pixelHeight)}};
    }
    std::optional<BigTextOffer> offer(std::uint32_t display) override { return controller_.offer(display); }
    // A width of exactly 0 asks for a restore of that display with the reason sessionOff; any
    // other width is queued as an apply request. The request ID travels with either one.
    void enqueueForPhone(std::uint32_t display, double looksLikeWidth, std::optional<std::string> requestID) override {
        if (looksLikeWidth == 0) {
            controller_.enqueue(BigTextController::Request::forRestore({Reason::sessionOff, display, std::move(requestID)}));
        } else {
            controller_.enqueue(BigTextController::Request::forApply({display, looksLikeWidth, std::move(requestID)}));
        }
    }
    void cancelGrace() override { controller_.cancelGrace(); }
    void attach(std::weak_ptr<BigTextHost> host) override { controller_.setHost(std::move(host)); }
    void recoverAtLaunch() override { recoverBigTextAtLaunch(restoreFile_, switcher_); }
    bool ownsLiveConfiguration() override { return controller_.ownsLiveConfiguration(); }
    std::optional<ScreenRect> displayBounds(std::uint32_t display) override { return switcher_.bounds(display); }

private:
    BigTextRestoreFile restoreFile_;
    LiveDisplayModeSwitcher switcher_;
    LiveWindowAccess access_;
    BigTextWindowKeeper keeper_;
    // Ends (running what is queued) before the keeper and the window access it works on.
    SerialQueue windowQueue_;
    // Mutable so that const queries such as phase() and screenChangeIsForeign() can call the
    // controller as a non-const object.
    mutable BigTextController controller_;
    RandrReconfigurationMonitor notices_;
    // Declared last and so destroyed first: no socket activation can reach notices_ or controller_
    // while they are being torn down.
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

// If the display cannot be opened, the caller gets a plain HostBigText object instead of a null
// pointer, so its methods can still be called.
std::shared_ptr<HostBigText> makeBigText(const std::string& display, Executor& main, Defaults& defaults) {
    std::shared_ptr<X11Connection> connection = X11Connection::open(display);
    if (!connection) return std::make_shared<HostBigText>();
    // The setting is a disabling switch, hence the negation: unset or false gives verified = true,
    // and true gives false.
    const bool verified = !defaults.boolValue("disableBigTextVerifiedCompletion").value_or(false);
    return std::make_shared<ControllerBigText>(display, std::move(connection), main, verified);
}

}  // namespace morlane
