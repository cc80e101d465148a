#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Executor.hpp"
#include "RemoteHost/Capture/HostCaptureScope.hpp"

class QWidget;

namespace morlane {

class BrowserMediaSession;
class BrowserPeerController;
class HostBrowserAccess;
class Keychain;
class OwnPostLedger;
class XTestPoster;
class X11EventSink;
class BrowserPeerConnection;

// Browser access in the running application: the link to the private browser service with its
// trust on the keyring, the browser's own capture of the chosen display into its own peer, and
// input through XTest. Made on the Qt main thread before the host model (which reads `access()`
// to keep the phone and the browser apart); `setCanAcquire` joins the model's admission test
// once the model exists.
class HostBrowserWiring {
public:
    // The development service's host link.
    static constexpr const char* defaultEndpoint = "ws://127.0.0.1:8788/host";

    struct Options {
        std::string display;  // the X display (not empty)
        Executor* main = nullptr;
        Executor* captureQueue = nullptr;
        std::shared_ptr<Keychain> keychain;
        std::string endpoint = defaultEndpoint;
        std::shared_ptr<OwnPostLedger> ledger;
        // Makes the browser's peer connection (PeerMedia on the process's media environment).
        std::function<std::shared_ptr<BrowserPeerConnection>()> makePeer;
    };

    explicit HostBrowserWiring(Options options);
    ~HostBrowserWiring();
    HostBrowserWiring(const HostBrowserWiring&) = delete;
    HostBrowserWiring& operator=(const HostBrowserWiring&) = delete;

    std::shared_ptr<HostBrowserAccess> access() const { return access_; }
    // The model's admission test: the browser takes the screen only while it says yes.
    // `changed` runs on the main executor, after the step that made it, whenever a browser
    // session begins or ends (the host model's `running` of the viewer).
    void setRunningChanged(std::function<void()> changed);
    void setCanAcquire(std::function<bool()> canAcquire);
    // The "Browser access" section of Settings over this viewer.
    QWidget* makeSection(QWidget* parent);

private:
    Options options_;
    std::vector<HostDisplay> displays_;
    std::function<bool()> canAcquire_ = [] { return false; };
    std::unique_ptr<XTestPoster> poster_;
    std::unique_ptr<X11EventSink> sink_;
    std::shared_ptr<BrowserPeerController> controller_;
    std::shared_ptr<BrowserMediaSession> session_;
    std::shared_ptr<HostBrowserAccess> access_;
};

}  // namespace morlane
