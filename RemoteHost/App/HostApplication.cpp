#include "RemoteHost/App/HostApplication.hpp"

#include <QApplication>
#include <QFile>
#include <QSslCertificate>
#include <QWidget>

#include "Foundation/Clock.hpp"
#include "Foundation/JsonDefaults.hpp"
#include "Foundation/Log.hpp"
#include "RemoteHost/App/HostAssembly.hpp"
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
#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostSettingsWindow.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"
#include "RemoteHost/Views/Rules/HostMarkFrame.hpp"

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

}  // namespace

HostApplication::HostApplication(const HostAppOptions& options, std::unique_ptr<HostSingleInstance> instance)
    : options_(options), instance_(std::move(instance)) {
    defaults_ = std::make_unique<JsonDefaults>(JsonDefaults::standardFile());
    HostAssembly::Options assembly;
    assembly.defaults = defaults_.get();
    assembly.serviceAddress =
        options_.serviceURL.value_or("wss://" + std::string(HostPreferences::productionSignalHost) + "/signal");
    assembly.trusted = trustedFrom(options_.caFile);
    assembly.watchdog = true;
    assembly.safeMode = options_.safeMode;
    assembly.quitApplication = [this] {
        QMetaObject::invokeMethod(this, [this] { lifecycle_->requestQuit(HostTerminationLifecycle::Origin::user); },
                                  Qt::QueuedConnection);
    };
    assembly_ = std::make_unique<HostAssembly>(std::move(assembly));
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
    });
    signals_ = std::make_unique<HostQuitSignals>([this](int) { lifecycle_->requestQuit(HostTerminationLifecycle::Origin::signal); });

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

    activity_ = std::make_unique<HostActivityFeed>(assembly_->main());
    HostWindowActions popoverWindow;
    popoverWindow.openSetup = [this] { showSetup(); };
    popoverWindow.openSettings = [this] { showSettings(); };
    popoverWindow.pairNewPhone = [this, &model] {
        model.requestPairing();
        showSetup();
    };
    popoverWindow.quit = quit;
    popover_ = std::make_unique<HostPopoverWindow>(
        new HostPopoverView(state, liveHostActions(model, popoverWindow), std::nullopt, activity_.get()));

    glyph_ = std::make_unique<HostMenuBarGlyph>(assembly_->main(), Clock::system(), *activity_, [] { return false; });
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
