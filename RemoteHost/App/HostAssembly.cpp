// The media engine first: its signal headers must come before any Qt header.
#include "RemoteShared/Media/PeerMediaEngine.hpp"
#include "RemoteShared/Media/MediaResourceBudget.hpp"
#include "RemoteHost/Browser/BrowserPeerMedia.hpp"

#include "RemoteHost/App/HostAssembly.hpp"

#include <QCoreApplication>
#include <QStringList>

#include <unistd.h>

#include "Foundation/Clock.hpp"
#include "Foundation/LaunchTrace.hpp"
#include "Foundation/Paths.hpp"
#include "Platform/Audio/DesktopEventSound.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Platform/Keychain/UserKeychain.hpp"
#include "Platform/Net/QtLocalStreamNetwork.hpp"
#include "Platform/Input/OwnPostLedger.hpp"
#include "Platform/Pasteboard/X11Clipboard.hpp"
#include "Platform/Power/KeepAwake.hpp"
#include "Platform/Power/LinuxPowerConditions.hpp"
#include "Platform/Power/UPowerPowerReading.hpp"
#include "Platform/Session/Relaunch.hpp"
#include "RemoteHost/AgentBridge/AgentPushRelay.hpp"
#include "RemoteHost/App/HostBackgroundServices.hpp"
#include "RemoteHost/App/HostHangWatchdogThread.hpp"
#include "RemoteHost/App/HostRunRecordReporter.hpp"
#include "RemoteHost/App/HostBrowserWiring.hpp"
#include "RemoteHost/App/HostGuestWiring.hpp"
#include "RemoteHost/Guest/GuestWiring.hpp"
#include "RemoteHost/Browser/BrowserHostAdapters.hpp"
#include "RemoteHost/AgentBridge/HostAgentAlertsService.hpp"
#include "RemoteHost/Capture/HostCaptureScope.hpp"
#include "RemoteHost/Curtain/QtPrivacyCurtainDesktop.hpp"
#include "RemoteHost/Vitals/MacVitalsMonitor.hpp"
#include "RemoteHost/Vitals/SharedPowerVitalsSources.hpp"
#include "RemoteHost/Model/HostBigTextService.hpp"
#include "RemoteHost/Model/HostPlatform.hpp"
#include "RemoteHost/Model/LinuxCouchDesk.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteHost/Model/SystemAwayMode.hpp"
#include "RemoteHost/Model/SystemPowerAssertions.hpp"
#include "RemoteHost/Transfer/QtFilePicker.hpp"
#include "RemoteHost/Transfer/QtLinkOfferPanel.hpp"
#include "RemoteHost/Views/CouchPanel.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
#include "RemoteShared/Signaling/HTTPServerDataRemover.hpp"
#include "RemoteShared/Signaling/LocalSignalingTransport.hpp"
#include "RemoteShared/Signaling/NetworkPathWatcher.hpp"
#include "RemoteShared/Signaling/SignalingClient.hpp"

namespace morlane {

// Gathers the services in HostModelServices, passes them with the stores and transports into one
// Environment, and creates the model from it. Several hooks capture `this` and reach members when
// they are called, so the assembly has to stay at one address for as long as the model can call
// them.
HostAssembly::HostAssembly(Options options)
    : options_(std::move(options)), keychain_(UserKeychain::system(UserKeychain::defaultFileFolder())) {
    // Comes before anything else because the services below are built from options_.display. With
    // neither the option nor $DISPLAY set, the name stays empty and is passed on that way.
    if (options_.display.empty()) options_.display = qEnvironmentVariable("DISPLAY").toStdString();
    // Required even though Options starts it as null: the pointer is followed without a check and
    // the reference is handed to long-lived services.
    Defaults& defaults = *options_.defaults;
    PeerMedia::Environment mediaEnvironment;
    mediaEnvironment.main = &main_;
    mediaEnvironment.defaults = options_.mediaDefaults ? options_.mediaDefaults : &defaults;
    mediaEnvironment.allowLoopback = options_.allowLoopback;
    std::shared_ptr<SessionMediaEngine> media = std::make_shared<PeerMediaEngine>(mediaEnvironment);
    // The override runs once, during construction, and whatever it returns is what the model gets.
    // The browser's peers further down are built from mediaEnvironment instead, so they do not
    // pass through it.
    if (options_.mediaOverride) media = options_.mediaOverride(std::move(media));
    markLaunchStep("media engine made");
    auto cloud = std::make_shared<SignalingClient>(main_, Clock::system(), SignalingKeepalive::Timing::host(),
                                                   options_.trusted);
    auto local = std::make_shared<LocalSignalingTransport>(defaults, main_, Clock::system(), QtLocalStreamNetwork::shared());
    HostModelServices services;
    // Set only when the executable lies in a recognised host bundle. Otherwise runningBundle()
    // gives nothing and services.background keeps its default.
    if (const auto bundle = runningBundle()) services.background = SystemBackgroundServices::live(*bundle, defaults, main_);
    services.agentAlerts =
        std::make_shared<HostAgentAlertsService>(main_, defaults, paths::applicationSupport() / "Morlane");
    // One reading of the power for keep-awake, away mode, the load samples and the vitals record.
    powerReading_ = std::make_shared<UPowerPowerReading>();
    // Started here, before the objects below take their share of it. Those hold the shared pointer
    // itself, so the reading does not depend on the assembly's member for its life.
    powerReading_->start();
    services.power = SystemPowerAssertions::create(options_.display, powerReading_);
    services.desk = makePhoneDesk(options_.display, main_, defaults);
    services.bigText = makeBigText(options_.display, main_, defaults);
    // One ledger of the input this host posts, read by every watch that must tell it from a person's.
    ownPosts_ = std::make_shared<OwnPostLedger>();
    services.away = makeSystemAwayMode(options_.display, main_, ownPosts_, powerReading_);
    services.couch = std::make_shared<LinuxCouchDesk>(
        options_.display, std::make_unique<CouchPanel>(main_, [display = options_.display] {
            // The hook copies the display name instead of capturing `this`, and measures the
            // monitor when it is called, not now.
            return x11MainMonitorPixels(display);
        }));
    HostTransferDesk transferDesk;
    if (options_.transferDesk) {
        transferDesk.makePicker = QtFilePicker::factory();
        transferDesk.linkOffer = std::make_shared<HostLinkOffer>(main_, QtLinkOfferPanel::factory(), QtLinkOfferPanel::openLink);
        transferDesk.notifier = std::make_shared<HostTransferNotifier>();
    }
    services.session = makeSessionPlatform(options_.display, main_,
                                           HostSessionQueues{captureQueue_, clipboardQueue_, fileQueue_, fileBytesQueue_},
                                           options_.files, options_.offer, ownPosts_, std::move(transferDesk));
    services.curtain = std::make_shared<ControllerCurtain>(
        main_, std::make_shared<QtPrivacyCurtainDesktop>(options_.display, ownPosts_));
    displayWake_ = std::make_unique<HostDisplayWake>(options_.display);
    // Goes through the member, so it works only while displayWake_ exists. The destructor lets go
    // of the model before the members are torn down.
    services.wakeDisplay = [this] { displayWake_->wake(); };
    // The freedesktop theme's sound for someone logging in: the phone has just come in.
    connectChime_ = std::make_unique<DesktopEventSound>("service-login", "Phone connected");
    services.connectChime = [this] { connectChime_->play(); };
    services.loadConditions =
        std::make_shared<LinuxPowerConditions>(ThermalZones(), [reading = powerReading_] { return reading->powerSaver(); });
    // A factory: each call builds a new LinuxVitalsSources and wraps it with the one shared power
    // reading, so a new set of sources does not bring a second power reading with it.
    services.vitalsSources = [reading = powerReading_]() -> std::shared_ptr<MacVitalsSources> {
        LinuxVitalsSources::Roots roots;
        roots.watchUPower = true;  // for the battery warning
        return std::make_shared<SharedPowerVitalsSources>(std::make_shared<LinuxVitalsSources>(roots), reading);
    };
    if (options_.watchdog) {
        services.watchdog = HostRunRecordReporter::live(main_, options_.safeMode);
        // The thread object is made when the hook is called, not during construction. It is kept
        // in hangWatchdog_ as well as returned, so that the destructor can still stop it after
        // letting go of the model.
        services.hangWatchdog = [this](std::chrono::nanoseconds interval, std::function<bool(double)> onHang) {
            hangWatchdog_ = std::make_shared<HostHangWatchdogThread>(main_, interval, std::move(onHang));
            return hangWatchdog_;
        };
    }
    services.scopeQueue = &scopeQueue_;
    services.ownPid = static_cast<int>(::getpid());
    // Browser access gets its own capture queue, separate from the phone session's captureQueue_,
    // but shares the keychain and the ledger of posted input with the rest of the host.
    if (options_.browserEndpoint) {
        HostBrowserWiring::Options browser;
        browser.display = options_.display;
        browser.main = &main_;
        browser.captureQueue = &browserCaptureQueue_;
        browser.keychain = keychain_;
        browser.endpoint = *options_.browserEndpoint;
        browser.ledger = ownPosts_;
        // The browser's own peer: host candidates only, no relay, on the same media services.
        PeerMedia::Environment browserMedia = mediaEnvironment;
        // Set on the copy, so the environment the phone's media engine was made from keeps its own
        // budget setting.
        browserMedia.makeResourceBudget = [](bool fastLane) -> std::shared_ptr<MediaResourceBudgetLink> {
            return std::make_shared<MediaResourceBudget>(fastLane);
        };
        // Called for a peer at a time and holds its own copy of the environment, so it needs
        // nothing from this constructor's locals.
        browser.makePeer = [browserMedia]() -> std::shared_ptr<BrowserPeerConnection> {
            PeerMedia::Options peer;
            peer.isHost = true;
            auto made = PeerMedia::make(peer, browserMedia);
            // A peer that was made but has no connection is closed before it is dropped. In both
            // failing cases the caller gets null.
            if (!made || !made->connection()) {
                if (made) made->close();
                return nullptr;
            }
            return std::make_shared<BrowserPeerMedia>(std::move(made));
        };
        browser_ = std::make_unique<HostBrowserWiring>(std::move(browser));
        // The model receives browser access as one of its services, so the wiring has to exist
        // before the model does. The hooks in the other direction can only be set at the end of
        // this constructor.
        services.browser = browser_->access();
    }
    auto pasteboard = std::make_shared<X11Clipboard>(options_.display);
    // An unavailable clipboard is passed as null, here and again in the environment below, where
    // the model gets the same object when it is available.
    services.guests = makeHostGuests(main_, pasteboard->available() ? std::shared_ptr<Pasteboard>(pasteboard) : nullptr,
                                     options_.allowLoopback);
    // The values are matched by position, so their order matters, above all where neighbours have
    // the same type: the three PairStores share one keychain and differ only in their account
    // name.
    RemoteHostModel::Environment environment{
        main_,
        proofQueue_,
        Clock::system(),
        defaults,
        std::make_shared<PairStore>(std::string(PairStore::hostAccount), keychain_),
        std::make_shared<PairStore>(std::string(PairStore::hostIdentityAccount), keychain_),
        std::make_shared<PairStore>(std::string(PairStore::roomRemovalAccount), keychain_),
        cloud,
        local,
        std::make_shared<SystemRenewalScheduler>(main_, Clock::system()),
        media,
        linkProofBuilder(main_),
        std::make_shared<NetworkPathWatcher>(main_),
        makeDesktopEvents(options_.display),
        makePermissionProbes(options_.display),
        [this](std::function<void(std::optional<std::vector<HostDisplay>>)> done) {
            // The displays are listed on displayQueue_, so the X calls do not hold up the main
            // thread. The answer is posted back, and `done` runs on main_.
            displayQueue_.post([this, done = std::move(done)] {
                std::optional<std::vector<HostDisplay>> listed;
                // A standard exception leaves `listed` without a value, so the callback can tell a
                // failed listing from a successful one that found no displays.
                try {
                    listed = x11ShareableContent(options_.display).displays;
                } catch (const std::exception&) {
                }
                main_.post([done, listed] { done(listed); });
            });
        },
        pasteboard->available() ? std::shared_ptr<Pasteboard>(pasteboard) : nullptr,
        std::move(services),
        [] { return readOsVersion().prettyName; },
        [this]() -> std::optional<std::string> {
            // A name given in the options wins, and one that holds an empty string still counts as
            // given. Only a missing option falls through to the computer's own name.
            if (options_.name) return options_.name;
            return computerName_.name();
        },
        options_.serviceAddress,
        [] {
            // The same command line again, once this process has ended.
            std::vector<std::string> arguments;
            const QStringList all = QCoreApplication::arguments();
            // Starts at 1 because entry 0 is the program, which goes separately as
            // applicationFilePath(). A launch as `host --a b` passes on only `--a` and `b`.
            for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(all[i].toStdString());
            return relaunchAfterExit(::getpid(), QCoreApplication::applicationFilePath().toStdString(), arguments);
        },
        options_.quitApplication,
        std::make_shared<HTTPServerDataRemover>(main_, options_.trusted),
        [this](const HostPair& pair) -> std::shared_ptr<AgentPushRelay> {
            return HTTPAgentPushRelay::make(main_, pair, options_.trusted);
        },
        std::nullopt};
    markLaunchStep("services made");
    // The members the hooks reach through `this` are filled by now, so a hook called during
    // creation finds them. The exception is hangWatchdog_, which its own hook fills.
    model_ = RemoteHostModel::create(std::move(environment));
    markLaunchStep("host model made");
    // The phone and the browser never hold the screen at once.
    if (browser_) {
        // The hooks come from the finished model, which itself needed browser_->access(); that is
        // why this link is made last.
        const auto hooks = RemoteHostModel::makeHooks(model_, nullptr);
        browser_->setCanAcquire(hooks.browserCanAcquire);
        browser_->setRunningChanged(hooks.browserRunningChanged);
    }
}

// Sets the order by hand, because by default hangWatchdog_, declared last, would go before the
// model. The queues and main_ are declared first, so they outlive all three steps. reset() drops
// only the assembly's own reference: whoever keeps a copy from sharedModel() keeps the model alive
// past this point.
HostAssembly::~HostAssembly() {
    // The model goes before the services it holds hooks into.
    model_.reset();
    // Null when the watchdog hook was never called, either because the option is off or because
    // the model did not ask for it.
    if (hangWatchdog_) hangWatchdog_->stop();
    browser_.reset();
}

}  // namespace morlane
