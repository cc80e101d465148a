#include "RemoteHost/App/HostApplication.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QFile>
#include <QSslCertificate>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <xcb/xcb.h>

#include "Foundation/Clock.hpp"
#include "Foundation/JsonDefaults.hpp"
#include "Foundation/LaunchTrace.hpp"
#include "Foundation/Log.hpp"
#include "RemoteHost/App/HostAssembly.hpp"
#include "RemoteHost/App/HostBrowserWiring.hpp"
#include "RemoteHost/App/HostLiveActions.hpp"
#include "RemoteHost/App/HostLaunchDecision.hpp"
#include "RemoteHost/App/HostQuitSignals.hpp"
#include "RemoteHost/App/HostSingleInstance.hpp"
#include "RemoteHost/App/HostTerminationLifecycle.hpp"
#include "RemoteHost/App/HostTray.hpp"
#include "RemoteHost/App/HostUpdate.hpp"
#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"
#include "RemoteHost/Model/HostPreferences.hpp"
#include "RemoteHost/Model/HostStatus.hpp"
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostPopoverWindow.hpp"
#include "RemoteHost/Views/HostSettingsWindow.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"
#include "RemoteHost/Views/Rules/HostMarkFrame.hpp"
#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

namespace {

const Log& log() {
    static const Log instance("app");
    return instance;
}

// The certificate authorities of a --ca file; none when it holds none.
std::optional<QList<QSslCertificate>> trustedFrom(const std::optional<std::string>& file) {
    if (!file) return std::nullopt;
    QFile in(QString::fromStdString(*file));
    if (!in.open(QIODevice::ReadOnly)) return QList<QSslCertificate>{};
    return QSslCertificate::fromData(in.readAll(), QSsl::Pem);
}

// The reason a lost display hands to the quit signals' listener (not a signal number).
constexpr int kDisplayLost = 200;

// ":1", ":1.0" and "unix:1" are the same server.
std::string serverOf(std::string name) {
    if (const auto colon = name.rfind(':'); colon != std::string::npos) {
        if (const auto dot = name.find('.', colon); dot != std::string::npos) name.erase(dot);
        if (name.rfind("unix:", 0) == 0) name.erase(0, 4);
    }
    return name;
}

std::string ownDisplayName() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}

std::atomic<HostApplication*> liveApplication{nullptr};

// The cleanup a quit runs (the run record marked clean), then the end of the process without
// the static destructors, under threads that are still working. Main thread only.
[[noreturn]] void endAfterTheDisplayWentAway(HostApplication& application) {
    log().notice("quitting: the display went away", {});
    application.lifecycle().willTerminate();
    std::fflush(nullptr);
    ::_exit(0);
}

// The toolkit ends the process with exit() on the main thread when its own connection to the
// display breaks, right after saying so, before any event of ours could run. The message is the
// moment to end in order instead.
QtMessageHandler previousMessageHandler = nullptr;

void watchToolkitMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previousMessageHandler != nullptr) {
        previousMessageHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
    if (!message.startsWith(QLatin1String("The X11 connection broke"))) return;
    if (qApp == nullptr || QThread::currentThread() != qApp->thread()) {
        requestQuitFromAnyThread(kDisplayLost);
        return;
    }
    if (HostApplication* application = liveApplication.exchange(nullptr)) endAfterTheDisplayWentAway(*application);
}

// Should the toolkit's exit come without its message, the same end from the exit handlers.
void finishAfterTheDisplayWentAway() {
    HostApplication* application = liveApplication.exchange(nullptr);
    if (application == nullptr || qGuiApp == nullptr) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr || xcb_connection_has_error(x11->connection()) == 0) return;
    endAfterTheDisplayWentAway(*application);
}

}  // namespace

HostApplication::HostApplication(const HostAppOptions& options, std::unique_ptr<HostSingleInstance> instance)
    : options_(options), instance_(std::move(instance)) {
    // Losing this session's display ends the application as SIGTERM does; losing another server
    // (one a feature started for itself) is that feature's business.
    setX11ServerLostListener([own = serverOf(ownDisplayName())](const std::string& name) {
        if (serverOf(name) == own) requestQuitFromAnyThread(kDisplayLost);
    });
    defaults_ = std::make_unique<JsonDefaults>(JsonDefaults::standardFile());
    HostAssembly::Options assembly;
    assembly.defaults = defaults_.get();
    assembly.serviceAddress =
        options_.serviceURL.value_or("wss://" + std::string(HostPreferences::productionSignalHost) + "/signal");
    assembly.trusted = trustedFrom(options_.caFile);
    assembly.watchdog = true;
    assembly.transferDesk = true;
    assembly.safeMode = options_.safeMode;
    assembly.browserEndpoint = options_.browserService.value_or(HostBrowserWiring::defaultEndpoint);
    assembly.quitApplication = [this] {
        QMetaObject::invokeMethod(this, [this] { lifecycle_->requestQuit(HostTerminationLifecycle::Origin::user); },
                                  Qt::QueuedConnection);
    };
    assembly_ = std::make_unique<HostAssembly>(std::move(assembly));
    markLaunchStep("host assembled");
    RemoteHostModel& model = assembly_->model();

    // Away mode may hold a quit until the computer is locked (it is never switched on here, but a
    // launch after a run that ended under its cover locks first).
    lifecycle_ = HostTerminationLifecycle::create(
        [this] { assembly_->model().stopForTermination(); },
        [this](HostTerminationLifecycle::Origin origin, HostTerminationLifecycle::Reply reply) {
            return assembly_->model().prepareForQuit(std::move(reply), origin == HostTerminationLifecycle::Origin::user);
        },
        // exit(), not quit(): the latter asks every window to close first, and a sheet that must be
        // answered (the background-choices consent) refuses, which would cancel the quit.
        [] { QCoreApplication::exit(0); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        log().notice("quitting: the host's cleanup runs", {});
        lifecycle_->willTerminate();
        // Without its display the windows and the X threads cannot be taken down in order (that
        // can wait for good): once the cleanup ran, the process ends as the toolkit's own
        // broken-connection path does.
        if (displayLost_) {
            std::fflush(nullptr);
            ::_exit(0);
        }
    });
    signals_ = std::make_unique<HostQuitSignals>([this](int reason) {
        if (reason == kDisplayLost) {
            log().notice("quitting: the display went away", {});
            displayLost_ = true;
        }
        lifecycle_->requestQuit(HostTerminationLifecycle::Origin::signal);
    });
    liveApplication.store(this);
    static const bool hooked = [] {
        previousMessageHandler = qInstallMessageHandler(watchToolkitMessages);
        return std::atexit(finishAfterTheDisplayWentAway) == 0;
    }();
    (void)hooked;

    const HostViewState state = model.viewState();
    const auto quit = [this] { lifecycle_->requestQuit(HostTerminationLifecycle::Origin::user); };

    // Setup: Done closes it; cancelling the pairing clears the request and closes it.
    HostWindowActions setupWindow;
    setupWindow.finishSetup = [this] { setup_->close(); };
    setupWindow.pairNewPhone = [&model] { model.requestPairing(); };
    setupWindow.quit = quit;
    HostActions setupActions = liveHostActions(model, setupWindow);
    setupActions.cancelPairing = [this, &model] {
        model.cancelPairingRequest();
        setup_->close();
    };
    setup_ = std::make_unique<HostSetupWindow>(state, setupActions, assembly_->main());
    // Until it is first opened the window holds no page: a pairing page must not ask for codes
    // behind the owner's back.
    setup_->discardPage();

    // Settings: Done and Settings mean nothing inside it; setup and a new pairing open the setup
    // window.
    HostWindowActions settingsWindow;
    settingsWindow.finishSetup = [] {};
    settingsWindow.openSettings = [] {};
    settingsWindow.openSetup = [this] { showSetup(); };
    settingsWindow.pairNewPhone = [this, &model] {
        model.requestPairing();
        showSetup();
    };
    settingsWindow.quit = quit;
    HostActions settingsActions = liveHostActions(model, settingsWindow);
    settings_ = std::make_unique<HostSettingsWindow>(state, settingsActions, *defaults_);
    if (HostBrowserWiring* browser = assembly_->browser()) settings_->addSection(browser->makeSection(settings_.get()));

    activity_ = &model.activity();
    HostWindowActions popoverWindow;
    popoverWindow.openSetup = [this] { showSetup(); };
    popoverWindow.openSettings = [this] { showSettings(); };
    popoverWindow.pairNewPhone = [this, &model] {
        model.requestPairing();
        showSetup();
    };
    popoverWindow.quit = quit;
    popover_ = std::make_unique<HostPopoverWindow>(
        new HostPopoverView(state, liveHostActions(model, popoverWindow), std::nullopt, activity_));

    glyph_ = std::make_unique<HostMenuBarGlyph>(assembly_->main(), Clock::system(), *activity_,
                                                [] { return HostMotionPreferences::shared().reduceMotion(); });
    HostTray::Actions trayActions;
    trayActions.toggle = [this](const QRect& icon) {
        refresh();
        popover_->toggleAt(icon);
    };
    trayActions.showMorlane = [this] { reopen({}); };
    trayActions.setUp = [this] { showSetup(); };
    trayActions.settings = [this] { showSettings(); };
    trayActions.quit = quit;
    HostUpdateController& updater = HostUpdateController::shared();
    trayActions.checkForUpdates = [&updater] { updater.checkForUpdates(); };
    tray_ = std::make_unique<HostTray>(*glyph_, std::move(trayActions));
    tray_->setCanCheckForUpdates(updater.canCheck());
    updater.onCanCheckChanged = [this](bool can) { tray_->setCanCheckForUpdates(can); };

    model.observe([this] { QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection); });
    if (instance_) instance_->listen([this](const std::string& id) { reopen(id); });
    refresh();
}

HostApplication::~HostApplication() {
    liveApplication.store(nullptr);
    setX11ServerLostListener(nullptr);
    HostUpdateController::shared().onCanCheckChanged = nullptr;
    tray_.reset();
    glyph_.reset();
    popover_.reset();
}

void HostApplication::launched() {
    const RemoteHostModel& model = assembly_->model();
    HostLaunchFacts facts;
    facts.setupStep = model.setupStep();
    facts.pairingDeferred = model.pairingDeferred();
    facts.menuBarIconShown = model.menuBarIconShown();
    facts.launchedAsLoginItem = options_.autostart;
    facts.presentsConsentAtLaunch = facts.setupStep == HostSetupStep::done && model.consentPending() &&
                                    model.loginItemState() != HostBackgroundItemState::on &&
                                    model.loginItemState() != HostBackgroundItemState::needsApproval &&
                                    !options_.autostart;
    switch (HostLaunchDecision::atLaunch(facts)) {
    case HostLaunchWindow::setup:
        showSetup();
        markLaunchStep("setup window shown");
        break;
    case HostLaunchWindow::settings:
        showSettings();
        break;
    case HostLaunchWindow::none:
        break;
    }
}

void HostApplication::reopen(const std::string& startupId) {
    if (!startupId.empty()) qputenv("DESKTOP_STARTUP_ID", QByteArray::fromStdString(startupId));
    for (QWidget* window : {static_cast<QWidget*>(setup_.get()), static_cast<QWidget*>(settings_.get())}) {
        if (window->isVisible()) {
            // The system would raise a running application's windows; here that is ours to do.
            bringForward(window);
            return;
        }
    }
    const RemoteHostModel& model = assembly_->model();
    if (HostLaunchDecision::atReopen(model.setupStep(), model.consentPending(), model.menuBarIconShown()) ==
        HostLaunchWindow::setup) {
        showSetup();
    } else {
        showSettings();
    }
}

void HostApplication::showSetup() { bringForward(setup_.get()); }

void HostApplication::showSettings() { bringForward(settings_.get()); }

void HostApplication::bringForward(QWidget* window) {
    refresh();
    window->show();
    // Opening may change the model at once (the setup window's pairing page asks for a code as it
    // opens, and the code is made right then): the state is applied again before the window's
    // first frame, which then shows the code instead of a spinner that the queued refresh would
    // replace a frame later.
    refresh();
    window->raise();
    window->activateWindow();
}

void HostApplication::refresh() {
    const HostViewState state = assembly_->model().viewState();
    setup_->apply(state);
    settings_->apply(state);
    popover_->view()->setState(state);
    // No tray item counts as a hidden icon.
    tray_->update(hostMarkState(state.status), title(state.status), state.menuBarIconShown);
}

}  // namespace morlane
