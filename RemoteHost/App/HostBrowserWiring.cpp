/*
 * Builds the browser access objects in one constructor pass: display list, capture, peer
 * controller, XTest input, media session, and last the access object that the host model reads.
 * Later steps use earlier ones, so the order matters. The controller and the session call back
 * through lambdas that hold `this` and read `session_` and `canAcquire_` when they run, not when
 * they are made. The destructor ends the media and stops the controller while those members still
 * exist.
 */
#include "RemoteHost/App/HostBrowserWiring.hpp"

#include <QWidget>

#include "Foundation/Clock.hpp"
#include "Platform/Capture/X11CaptureStream.hpp"
#include "Platform/Capture/X11Screen.hpp"
#include "Platform/Input/XTestPoster.hpp"
#include "RemoteHost/Browser/BrowserAccessSection.hpp"
#include "RemoteHost/Browser/BrowserHostAdapters.hpp"
#include "RemoteHost/Browser/BrowserPeerController.hpp"
#include "RemoteHost/Capture/RemoteCapture.hpp"
#include "RemoteHost/Input/DoubleClickInterval.hpp"
#include "RemoteHost/Input/X11EventSink.hpp"

namespace morlane {

HostBrowserWiring::HostBrowserWiring(Options options) : options_(std::move(options)) {
    const std::string display = options_.display;
    try {
        displays_ = x11ShareableContent(display).displays;
    } catch (const std::exception&) {
        // No display listed: the section offers none and a session cannot start.
    }

    RemoteCaptureSession::Environment captureEnvironment;
    captureEnvironment.captureQueue = options_.captureQueue;
    captureEnvironment.main = options_.main;
    captureEnvironment.clock = &Clock::system();
    captureEnvironment.makeStream = [display](const CaptureSource& source) {
        return std::make_unique<X11CaptureStream>(display, source);
    };
    auto capture = std::make_unique<RemoteBrowserCapture>(
        std::make_unique<RemoteCapture>(captureEnvironment, [display] { return x11ShareableContent(display); }));

    BrowserPeerController::Options link;
    // Looks up `canAcquire_` at each call, because `setCanAcquire` replaces it after construction;
    // until then the default answers no.
    link.canAcquire = [this] { return canAcquire_(); };
    link.makePeer = options_.makePeer;
    // The controller is made before the session that uses it, so `session_` can still be null
    // here; the answer is then empty, as it is with no display chosen. Display id 3 gives "3".
    link.selectedDisplay = [this] {
        return session_ && session_->display ? std::to_string(session_->display->id) : std::string();
    };
    controller_ = std::make_shared<BrowserPeerController>(
        BrowserPeerStore(BrowserPeerStoreBackend::keychain(options_.keychain)), std::move(link));

    // Input goes through XTest on the same display; without it the browser can only watch.
    std::string error;
    poster_ = XTestPoster::open(display, error, nullptr, options_.ledger);
    BrowserMediaSession::Environment environment;
    environment.main = options_.main;
    environment.clock = &Clock::system();
    if (poster_) {
        PointSpace space;
        // When this connection cannot be opened, the sink works with a default PointSpace.
        if (const auto connection = X11Connection::open(display)) space = X11Screen::pointSpace(*connection);
        // The sink refers to `*poster_`. Both are declared before `session_`, so they are
        // destroyed after this object lets go of the session.
        sink_ = std::make_unique<X11EventSink>(*poster_, space);
        environment.sink = sink_->sink();
        environment.canPostEvents = [] { return true; };
    }
    // Read once: a later change of the desktop's setting does not reach this session.
    const double doubleClick = desktopDoubleClickInterval().value_or(kDefaultDoubleClickInterval);
    environment.input.mediaTime = [] { return Clock::system().uptimeSeconds(); };
    environment.input.doubleClickInterval = [doubleClick] { return doubleClick; };
    session_ = BrowserMediaSession::make(controller_, std::move(capture), std::move(environment));
    session_->canAcquire = [this] { return canAcquire_(); };
    access_ = std::make_shared<HostBrowserAccess>(session_);
}

HostBrowserWiring::~HostBrowserWiring() {
    session_->endMedia();
    controller_->stop();
}

void HostBrowserWiring::setRunningChanged(std::function<void()> changed) {
    if (!changed) {
        controller_->onLiveChanged = nullptr;
        return;
    }
    // Captures the executor and the callback but not `this`, so a call already queued does not
    // touch this object.
    controller_->onLiveChanged = [main = options_.main, changed = std::move(changed)] { main->post(changed); };
}

void HostBrowserWiring::setCanAcquire(std::function<bool()> canAcquire) { canAcquire_ = std::move(canAcquire); }

QWidget* HostBrowserWiring::makeSection(QWidget* parent) {
    return new BrowserAccessSection(controller_, session_, displays_, options_.endpoint, parent);
}

}  // namespace morlane
