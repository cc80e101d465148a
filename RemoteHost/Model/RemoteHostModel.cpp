/*
 * Builds the host model, wires it to its services and holds the settings, notification and
 * watchdog helpers the rest of the class relies on. create() constructs the object and then runs
 * initialize(), which reads stored settings, installs weakly bound hooks on the coordinator and
 * the desktop services, reads the permissions, and then loads displays or reconciles sharing. From
 * there control arrives through those hooks, the desktop event handlers and a one-second
 * permission tick. Handlers update the shared member state and call changed(), which tells the
 * observers on a later main turn. The order inside initialize() matters, because several steps
 * read what an earlier one stored.
 */
#include "RemoteHost/Model/RemoteHostModel.hpp"
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"
#include "RemoteShared/Video/VideoEncoderCompatibility.hpp"

#include <algorithm>
#include <cstdlib>

#include "RemoteHost/Model/HostSessionReadout.hpp"
#include "RemoteShared/Pairing/HostIdentityStore.hpp"

namespace morlane {

using Kind = HostEventLog::Kind;

// The key names written here must stay the same as those fromJson() reads, or a removal saved
// before a restart can no longer be loaded.
Json PendingHostRoomRemoval::toJson() const {
    Json json = Json::object();
    json["request"] = request.toJson();
    json["serverConfirmed"] = serverConfirmed;
    return json;
}

PendingHostRoomRemoval PendingHostRoomRemoval::fromJson(const Json& json) {
    const JsonObject object(json);
    return {ServerDataRemovalRequest::fromJson(object.object("request").json()), object.get<bool>("serverConfirmed")};
}

HostCoordinatorRun HostCoordinatorRun::of(const RemoteCoordinator& c) {
    // The values are matched to the struct's fields by position. All five are bools, so swapping
    // two of them still compiles; keep this order equal to the declaration order.
    return {c.stopped(), c.retryPending(), c.hostRegistered(), c.connected(), c.awaitingApproval()};
}

bool HostCoordinatorRun::gaveUp() const {
    // A coordinator that is connecting, registered, waiting to retry or holding a session or an
    // approval is still at work; only one that stopped and holds nothing gave up.
    if (hostRegistered || connected || awaitingApproval || retryPending) return false;
    // For example, stopped with a retry pending has already answered false above, while stopped
    // with nothing else set answers true. A default-constructed run therefore also counts as
    // having given up.
    return stopped;
}

// ---- construction ----

std::shared_ptr<RemoteHostModel> RemoteHostModel::create(Environment environment) {
    // The constructor is private, so std::make_shared cannot reach it. Setup that needs
    // weak_from_this() waits for initialize(), because the weak reference is empty until a
    // shared_ptr owns the object.
    std::shared_ptr<RemoteHostModel> model(new RemoteHostModel(std::move(environment)));
    model->initialize();
    return model;
}

// env_ is declared before the other members and so is initialized first. The event log, activity
// feed and preferences take their references from env_, not from the parameter, which has been
// moved from by then.
RemoteHostModel::RemoteHostModel(Environment environment)
    : env_(std::move(environment)), events_(env_.main, env_.clock), activity_(env_.main), preferences_(env_.defaults) {
    // Another positional initializer: the entries must follow the coordinator environment's
    // declaration order. The identity store is wrapped only when one was given; otherwise the
    // coordinator receives null.
    RemoteCoordinator::Environment coordinator{env_.main,
                                               env_.proofQueue,
                                               env_.clock,
                                               env_.defaults,
                                               env_.hostPairStore,
                                               env_.hostIdentityStore ? std::make_shared<HostIdentityStore>(env_.hostIdentityStore) : nullptr,
                                               env_.cloud,
                                               env_.local,
                                               env_.renewalScheduler,
                                               env_.media,
                                               env_.localProofBuilder};
    connection_ = std::make_unique<RemoteCoordinator>(coordinator);
    // The null object lets initialize(), startDesktopEvents() and the destructor call env_.desktop
    // without testing it.
    if (!env_.desktop) env_.desktop = std::make_shared<NullDesktopEvents>();
    // The stored switch is a negative one: with no value, or false, the snapshot is enabled. Only
    // a stored true disables it, and postingGranted() then asks the probes directly.
    postingGrant_ =
        std::make_shared<HostPostingGrantSnapshot>(!env_.defaults.boolValue("hostPostingGrantSnapshotDisabled").value_or(false));
}

// The pending callbacks hold the model weakly and would do nothing after this point; cancelling
// them drops the timers themselves, and stop() ends the desktop event source started in
// startDesktopEvents().
RemoteHostModel::~RemoteHostModel() {
    permissionTimer_.cancel();
    timedPauseTask_.cancel();
    unavailabilityTeardown_.cancel();
    env_.desktop->stop();
}

// Runs once, from create(). Settings come first, then the services, then the coordinator's hooks,
// then the permissions; displays are loaded or sharing reconciled only after all of that is in
// place.
void RemoteHostModel::initialize() {
    // The phone's pointer overlay: this desktop's pointer and its shape, fed while a session runs.
    HostPointerTelemetry::Sources pointer;
    // The desktop's pixels, taken to the points input is placed in (from the main display's corner).
    pointer.pointer = [weak = weak_from_this()]() -> std::optional<Point> {
        auto m = weak.lock();
        if (!m) return std::nullopt;
        const auto position = m->env_.services.desk->pointerPosition();
        if (!position) return std::nullopt;
        const auto& displays = m->displays_;
        const auto main = std::find_if(displays.begin(), displays.end(), [](const HostDisplay& d) { return d.main; });
        const auto captured = std::find_if(displays.begin(), displays.end(), [&](const HostDisplay& d) {
            return m->capturedDisplayID_ && d.id == *m->capturedDisplayID_;
        });
        // The scale comes from the captured display, or from the main one when nothing is
        // captured, while the origin is the main display's in either case. With the main display
        // at x = 1920, a scale of 2 and the pointer at x = 2920, the result is (2920 - 1920) / 2 =
        // 500. A missing display or a scale that is not positive counts as 1, which also avoids a
        // division by zero.
        const auto scaled = captured != displays.end() ? captured : main;
        const double scale = scaled != displays.end() && scaled->pointPixelScale > 0 ? scaled->pointPixelScale : 1.0;
        const double originX = main == displays.end() ? 0 : main->x;
        const double originY = main == displays.end() ? 0 : main->y;
        return Point{(position->x - originX) / scale, (position->y - originY) / scale};
    };
    pointer.shapes = env_.services.desk->cursorShapes();
    // The capture binds to the clock object that env_.clock refers to, not to the model, so this
    // callback needs no weak reference. The clock has to outlive the telemetry.
    pointer.clock = [&clock = env_.clock] { return clock.uptimeSeconds(); };
    pointerTelemetry_ = std::make_shared<HostPointerTelemetry>(env_.main, std::move(pointer), env_.defaults);
    diagnosticStore_ = std::make_unique<SessionDiagnosticStore>(env_.diagnosticsFolder, env_.clock);
    diagnosticReports_ = diagnosticStore_->load();
    readSettings();
    loadPendingServerRemoval();
    // Fills recoveryState_ before startWatchdog() below reads it. The watchdog does not exist yet,
    // so the flag update inside this call returns early.
    refreshBackgroundStates();
    const Hooks hooks = makeHooks(weak_from_this(), env_.probes);
    auto& services = env_.services;
    // The file channel's hooks go to each session's media as it is made: install them first.
    ensureTransferServices();
    services.background->onChange = hooks.backgroundChanged;
    services.background->onFailure = hooks.backgroundFailed;
    onBattery_ = services.power->onBattery();
    services.power->onBatteryChange = hooks.batteryChanged;
    // A failed watch does not stop the launch: updatePowerAssertions() reads the battery state
    // again each time it runs.
    if (!services.power->startBatteryWatch()) {
        record(Kind::error, "Power source notifications unavailable; battery state rechecked on wake and sharing changes");
    }
    startWatchdog();
    attachBigText();
    startAwayMode();
    // Set before restore(), so the coordinator is already limited to the local network when it
    // brings back its saved state.
    if (env_.defaults.boolValue("localNetworkOnly").value_or(false)) connection_->setLocalOnly(true);
    connection_->restore();

    RemoteCoordinator& c = *connection_;
    // The coordinator's hooks are assigned after restore(), so what restore() itself reports while
    // it runs does not enter the model through them.
    c.startAllowed = hooks.startAllowed;
    c.shareBlocker = hooks.shareBlocker;
    c.onAuthenticated = hooks.authenticated;
    c.onEnded = hooks.ended;
    c.onControl = hooks.control;
    c.onControlAction = hooks.controlAction;
    c.onCausalRecovery = hooks.causalRecovery;
    c.onCausalContext = hooks.causalContext;
    c.onCausalInput = hooks.causalInput;
    c.onCausalRejected = hooks.causalRejected;
    c.observe(hooks.coordinatorChanged);
    if (env_.networkPath) {
        // The handler is in place before the watcher starts, so its first report is not lost.
        env_.networkPath->onChange = hooks.networkPathChanged;
        env_.networkPath->start();
    }
    c.onGuestAuthorityEnded = hooks.guestAuthorityEnded;
    pointerTelemetry_->send = hooks.pointerTelemetrySend;
    pointerTelemetry_->setCaptureShowsCursor = hooks.pointerTelemetrySetsCursor;
    pointerTelemetry_->captureShowsCursor = hooks.captureShowsCursor;
    wireGuests();
    wireAgentAlerts();
    installCurtainHooks();
    hooksInstalled_ = true;

    startDesktopEvents();
    // A session that is already locked at launch produces no lock event, so the state is fed in by
    // hand. This path skips noteUnexpectedLock(), which the event handler calls for a lock that
    // happens while the model runs.
    if (env_.desktop->sessionState().locked) handleAvailability(AvailabilityEvent::screenLocked);

    screenRecordingPermission_ = screenCaptureAllowed() ? HostPermissionStatus::granted : HostPermissionStatus::denied;
    // Without probes both grants read as denied, so input stays off instead of being assumed
    // available. The cache shares postingGrant_ with postingGranted().
    inputAccessCache_ = std::make_unique<HostInputAccessCache>(
        [probes = env_.probes] {
            HostInputAccess access;
            access.postEvents = probes && probes->inputPostingAllowed() ? HostPermissionStatus::granted : HostPermissionStatus::denied;
            access.accessibility =
                probes && probes->accessibilityAvailable() ? HostPermissionStatus::granted : HostPermissionStatus::denied;
            return access;
        },
        postingGrant_, [&clock = env_.clock] { return clock.uptimeSeconds(); });
    inputAccess_ = inputAccessCache_->current();
    evaluateUpgradeRegrant();
    schedulePermissionTick();
    // Displays are listed only with the screen recording grant. Without it sharing is reconciled
    // straight away, so the lifecycle still settles into a state at launch.
    if (screenRecordingPermission_ == HostPermissionStatus::granted) {
        loadDisplays();
    } else {
        reconcileSharing();
    }
    changed();
}

// A flag with no value reads as false here, whatever initial value its member has in the class.
void RemoteHostModel::readSettings() {
    Defaults& d = env_.defaults;
    const auto flag = [&](std::string_view key) { return d.boolValue(key).value_or(false); };
    controlConsent_.isAllowed = flag("allowControl");
    keepAwakeEnabled_ = flag("keepAwakeWhileSharing");
    // No stored version, or 0, leaves consent pending; 1 or higher means it was given.
    consentPending_ = d.intValue("morlaneConsentVersion").value_or(0) < 1;
    chimeOnConnect_ = flag("chimeOnConnect");
    // The encoder switches are process-wide; the stored values hold from the first session on.
    VideoEncoderCompatibility::load(d);
    NewestFrameWinsSwitch::load(d);
    allowSystemAudio_ = preferences_.allowSystemAudio();
    captureScopeNeedsSelection_ = flag("captureScopeRequiresSelection");
    wantsSharing_ = flag("sharingEnabled") && !captureScopeNeedsSelection_;
    // The stored wish is cleared as well as the one in memory. With both flags stored as true,
    // wantsSharing_ becomes false now, and a later launch does not start sharing again once the
    // scope flag is gone.
    if (captureScopeNeedsSelection_) d.set("sharingEnabled", false);
    accessibilitySkipped_ = flag("setupAccessibilitySkipped");
    pairingDeferred_ = flag("setupPairingDeferred");
    curtainPreference_ = flag("privacyCurtainWhileSharing");
    awayModeEnabled_ = flag("awayModeWhileSharing");
    awayIntroShown_ = flag("awayModeIntroShown");
    menuBarIconShown_ = flag("menuBarIconShown");
}

void RemoteHostModel::startDesktopEvents() {
    const std::weak_ptr<RemoteHostModel> weak = weak_from_this();
    // Turns an availability event into a handler that holds the model weakly. The edges that need
    // extra work, such as screenLocked, are written out separately below.
    const auto availability = [weak](AvailabilityEvent event) {
        return [weak, event] {
            if (auto model = weak.lock()) model->handleAvailability(event);
        };
    };
    DesktopEvents::Handlers handlers;
    handlers.systemWillSleep = availability(AvailabilityEvent::systemWillSleep);
    handlers.systemDidWake = availability(AvailabilityEvent::systemDidWake);
    handlers.sessionResigned = availability(AvailabilityEvent::sessionResigned);
    handlers.sessionActivated = availability(AvailabilityEvent::sessionActivated);
    handlers.displaysSlept = availability(AvailabilityEvent::displaySlept);
    handlers.displaysWoke = availability(AvailabilityEvent::displayWoke);
    // noteUnexpectedLock() runs first, so it judges the lock by the state from before
    // handleAvailability() reacts to it.
    handlers.screenLocked = [weak] {
        if (auto model = weak.lock()) {
            // A lock away mode asked for is the owner's choice, not an unexpected one.
            model->noteUnexpectedLock(model->env_.services.away->lockRequested());
            model->handleAvailability(AvailabilityEvent::screenLocked);
        }
    };
    handlers.screenUnlocked = availability(AvailabilityEvent::screenUnlocked);
    // The screen saver's edges tell a lock it started from one nobody chose.
    handlers.screenSaverStarted = [weak] {
        if (auto model = weak.lock()) model->screenSaverStartedAt_ = model->env_.clock.uptimeSeconds();
    };
    handlers.screenSaverStopped = [weak] {
        if (auto model = weak.lock()) model->screenSaverStartedAt_.reset();
    };
    // The application that came to the front gets its accessibility tree prepared.
    handlers.applicationActivated = [weak](std::optional<pid_t> pid) {
        auto model = weak.lock();
        // An activation may come without a process id, and then there is nothing to prepare. The
        // work is posted so it runs outside the desktop's callback, and whether the session is
        // controllable is judged at that later moment.
        if (!model || !pid) return;
        model->later([pid = *pid](RemoteHostModel& self) {
            self.env_.services.desk->prewarmActivated(static_cast<std::int32_t>(pid), self.axPrewarmSessionActive());
        });
    };
    handlers.screenParametersChanged = [weak] {
        if (auto model = weak.lock()) {
            // Screen events are collapsed, so one may come after the controller left "changing":
            // while the resume or the refresh after it runs, the change is still big text's.
            if (model->bigTextChangeUnderWay()) {
                // During a big-text change, a screen change big text does not recognise as its own
                // gets the full handling. Its own change only refits the curtain; full handling
                // would treat the expected mode switch as an outside one.
                if (model->env_.services.bigText->screenChangeIsForeign()) {
                    model->handleScreenChange();
                } else {
                    model->env_.services.curtain->refitDuringDisplayChange();
                }
                return;
            }
            model->handleScreenChange();
        }
    };
    handlers.ownApplicationActivated = [weak] {
        if (auto model = weak.lock()) {
            model->later([](RemoteHostModel& self) {
                // Moves a pending approval's next check to the present before pollPermissions()
                // runs, so coming back to the application does not have to wait out the remaining
                // interval.
                if (self.captureApproval_.pendingSince) self.captureApproval_.nextCheckAt = self.env_.clock.uptimeSeconds();
                self.pollPermissions();
                self.refreshBackgroundStates();
            });
        }
    };
    env_.desktop->start(std::move(handlers));
}

void RemoteHostModel::schedulePermissionTick() {
    // A one-shot timer that arms itself again at the end of each run. Once terminating_ is set the
    // early return skips that, so the tick ends for good.
    permissionTimer_ = after(std::chrono::seconds(1), [](RemoteHostModel& self) {
        if (self.terminating_) return;
        self.pollPermissions();
        // Settings' guest section follows the owner context, which also moves with the route.
        if (const bool available = self.guestContext().has_value(); available != self.guestsAvailableShown_) {
            self.guestsAvailableShown_ = available;
            self.changed();
        }
        // A big-text restore owed from an earlier session is retried at most every 30 s.
        auto& bigText = *self.env_.services.bigText;
        const auto phase = bigText.phase();
        const double now = self.env_.clock.uptimeSeconds();
        // A restore is not queued while the display is already changing or restoring, nor while
        // the screen is locked. After a retry at uptime 100 the next one can happen at 130 at the
        // earliest.
        if (bigText.restorePending() && phase != HostBigText::Phase::changing && phase != HostBigText::Phase::restoring &&
            !self.screenLocked_ && now - self.bigTextLastRestoreRetry_ >= 30) {
            self.bigTextLastRestoreRetry_ = now;
            if (bigText.restorePending()) bigText.enqueueRestore();
        }
        self.schedulePermissionTick();
    });
}

// ---- hooks ----

RemoteHostModel::Hooks RemoteHostModel::makeHooks(const std::weak_ptr<RemoteHostModel>& weak,
                                                  std::shared_ptr<PermissionProbes> probes) {
    Hooks h;
    // Wraps a body so that it runs only while the model exists. The locked pointer also keeps the
    // model alive until the body returns. Hooks that must answer a value are written out by hand,
    // because this wrapper returns nothing.
    const auto weakly = [weak](auto body) {
        return [weak, body](auto&&... arguments) {
            if (auto model = weak.lock()) body(*model, arguments...);
        };
    };
    h.backgroundChanged = weakly([](RemoteHostModel& m) { m.refreshBackgroundStates(); });
    h.backgroundFailed = weakly([](RemoteHostModel& m, const std::string& message) {
        m.detail_ = message;
        m.record(Kind::error, message);
        m.refreshBackgroundStates();
    });
    h.batteryChanged = weakly([](RemoteHostModel& m) { m.updatePowerAssertions(); });
    // Answers false once the model is gone. Otherwise the browser gets in only with a whole
    // display shared, away mode off or armed with the owner present, and no phone sharing or
    // connected, so the two kinds of viewer do not overlap.
    h.browserCanAcquire = [weak] {
        auto m = weak.lock();
        if (!m) return false;
        const auto phase = m->env_.services.away->phase();
        const bool awayAllows = phase == HostAwayMode::Phase::off || phase == HostAwayMode::Phase::armedPresent;
        // A browser views a whole display only, never the one window or application shared.
        return m->captureScopeKind_ == CaptureScopeFrame::Kind::display && awayAllows && !m->active_ &&
               !m->connection_->connected();
    };
    h.browserRunningChanged = weakly([](RemoteHostModel& m) { m.browserViewerChanged(); });
    // A pending server removal or an unmade scope choice holds back every start, including those
    // the coordinator makes by itself.
    h.startAllowed = [weak] {
        auto m = weak.lock();
        if (!m) return false;
        if (m->serverRemovalPending_) return false;
        return !m->captureScopeNeedsSelection_;
    };
    // The grant is read from the probes rather than the model, so a missing grant is reported even
    // after the model is gone. It is tested first: a pending approval is named only when the grant
    // itself is present.
    h.shareBlocker = [weak, probes]() -> std::optional<MacShareBlocker> {
        const bool allowed = probes && probes->screenCaptureAllowed();
        if (!allowed) return MacShareBlocker{MacShareBlocker::Case::screenRecordingOff};
        auto m = weak.lock();
        if (m && m->captureApproval_.pendingSince) return MacShareBlocker{MacShareBlocker::Case::screenRecordingApproval};
        return std::nullopt;
    };
    h.authenticated = [weak] {
        if (auto m = weak.lock()) {
            // These three values describe the previous session's ending and pause. They are
            // cleared before phoneConnected() so that the new session does not inherit them.
            m->bigTextEndedForLifecycle_ = false;
            m->deliberatePeerEnding_ = false;
            m->acceptedPhonePauseEpoch_.reset();
            m->phoneConnected();
        }
    };
    h.ended = [weak] {
        auto m = weak.lock();
        if (!m) return;
        // Big text hears of the ending before the capture is torn down, and is told whether the
        // session was ended by the lifecycle or the connection was merely lost.
        if (m->bigTextEndedForLifecycle_) {
            m->env_.services.bigText->sessionEnded();
        } else {
            m->env_.services.bigText->connectionLost();
        }
        m->endCapture();
        m->reconcileStartResult();
    };
    // Bytes that do not decode into a valid action end the session.
    h.control = weakly([](RemoteHostModel& m, const Bytes& bytes) {
        std::optional<RemoteAction> action;
        try {
            action = RemoteAction::fromJson(parseJson(toString(bytes)));
            action->validate();
        } catch (const std::exception&) {
            m.countInput("rejected-parse");
            m.connection().sessionFailed("Invalid phone input.");
            return;
        }
        // Called outside the try block, so an exception thrown while handling a valid action is
        // not mistaken for undecodable input.
        m.receiveControl(*action);
    });
    h.controlAction = weakly([](RemoteHostModel& m, const RemoteAction& action) { m.receiveControl(action); });
    h.causalRecovery = weakly([](RemoteHostModel& m) { m.releaseRemoteInput(true); });
    h.causalContext = weakly([](RemoteHostModel& m, const InputCausalEnvelope& envelope) { m.adoptCausalContext(envelope); });
    h.causalInput = weakly([](RemoteHostModel& m, const InputCausalEnvelope& envelope, const std::optional<RemoteAction>& semantic) {
        m.receiveCausalInput(envelope, semantic);
    });
    h.causalRejected = weakly([](RemoteHostModel& m, const RemoteAction& action) { m.causalInputRejected(action); });
    h.coordinatorChanged = [weak](RemoteCoordinator::Published published) {
        auto m = weak.lock();
        if (!m) return;
        // Observers run before the coordinator stores the new value: react on the next turn.
        m->changed();
        m->later([](RemoteHostModel& self) { self.connectionDidChange(); });
        if (published == RemoteCoordinator::Published::diagnostics) {
            // Each new diagnostics line of a connected session gives the readout's dots a round trip.
            m->later([](RemoteHostModel& self) {
                // The connection may have ended between the notification and this turn. A
                // diagnostics line that does not parse is still recorded, without a round trip.
                if (!self.connection_->connected()) return;
                const auto readout = HostSessionReadout::parse(self.connection_->diagnostics());
                self.activity_.record(readout ? readout->roundTripMs : std::nullopt);
            });
        }
    };
    // A stopped coordinator is left alone. One waiting to retry starts at once, since the new path
    // may work already; otherwise the relay in use, local or cloud, is asked whether its
    // connection is still alive.
    h.networkPathChanged = weakly([](RemoteHostModel& m) {
        RemoteCoordinator& c = *m.connection_;
        if (c.stopped()) return;
        if (c.retryPending()) {
            c.start(false);
            return;
        }
        if (c.localOnly()) {
            c.localRelay()->checkLiveness();
        } else {
            c.cloudRelay()->checkLiveness();
        }
    });
    h.guestAuthorityEnded = weakly([](RemoteHostModel& m) { m.env_.services.guests->endAll("the owner's route or session ended"); });
    // True only while a big-text change is under way and the screen change is big text's own. This
    // is the same distinction the screenParametersChanged handler makes.
    h.curtainOwnsScreenChange = [weak] {
        auto m = weak.lock();
        if (!m) return false;
        if (m->bigTextChangeUnderWay()) return !m->env_.services.bigText->screenChangeIsForeign();
        return false;
    };
    h.curtainLocalLift = weakly([](RemoteHostModel& m) {
        m.curtainLocallyDismissed_ = true;
        m.record(Kind::curtain, "Lifted at the computer with Esc ×3");
    });
    h.pointerTelemetrySend = [weak](const RemoteAction& action) {
        auto m = weak.lock();
        return m ? m->connection_->sendControl(action) : false;
    };
    // The overlay draws the pointer on the phone: a picture's capture then leaves it out.
    h.pointerTelemetrySetsCursor = weakly([](RemoteHostModel& m, bool shows) {
        if (m.sessionState_ == SessionState::picture && m.capture_) m.capture_->setRequestedShowsCursor(shows);
    });
    // Whether the pictures show the cursor: asked for, and in the capture's applied settings.
    h.captureShowsCursor = [weak] {
        auto m = weak.lock();
        if (!m || !m->capture_) return true;
        // Both must hold. If the cursor was just asked for but the running capture has not applied
        // it, or it was just turned off but is still applied, the answer is false.
        return m->capture_->appliedShowsCursor() && m->capture_->requestedShowsCursor();
    };
    return h;
}

// ---- small plumbing ----

void RemoteHostModel::later(std::function<void(RemoteHostModel&)> task) {
    env_.main.post([weak = weak_from_this(), task = std::move(task)] {
        if (auto model = weak.lock()) task(*model);
    });
}

TimerHandle RemoteHostModel::after(std::chrono::nanoseconds delay, std::function<void(RemoteHostModel&)> task) {
    auto handle = std::make_shared<TimerHandle>();
    *handle = env_.main.postAfter(delay, [weak = weak_from_this(), task = std::move(task)] {
        if (auto model = weak.lock()) task(*model);
    });
    return *handle;
}

// Several changes in one turn lead to a single notification, because the flag blocks further posts
// until the task has run.
void RemoteHostModel::changed() {
    if (changePosted_) return;
    changePosted_ = true;
    later([](RemoteHostModel& self) {
        // Cleared before the observers run, so a change made by an observer schedules another
        // round instead of being swallowed.
        self.changePosted_ = false;
        for (const auto& observer : self.observers_) observer();
    });
}

void RemoteHostModel::record(Kind kind, std::string_view text) {
    const std::size_t before = events_.entries().size();
    // Kept as a copy, since recording may move or replace the log's entries and a reference could
    // dangle.
    const auto last = before ? std::optional<HostEventLog::Entry>(events_.entries().back()) : std::nullopt;
    events_.record(kind, text);
    const auto& entries = events_.entries();
    // The log decides for itself whether to keep an entry, so its effect is read from the outside.
    // A different size, or a different last entry at the same size, counts as taken: 3 entries
    // before and after with the same last one means onEvent is not called.
    const bool took = entries.size() != before || (!entries.empty() && last && !(entries.back() == *last));
    if (took && onEvent) onEvent(entries.back());
}

// With the snapshot enabled the answer comes from it for the given uptime, and the probes are not
// asked here.
bool RemoteHostModel::postingGranted() const {
    if (postingGrant_->enabled()) return postingGrant_->isGranted(env_.clock.uptimeSeconds());
    return env_.probes && env_.probes->inputPostingAllowed();
}

bool RemoteHostModel::screenCaptureAllowed() const { return env_.probes && env_.probes->screenCaptureAllowed(); }

bool RemoteHostModel::paired() const {
    const auto& pair = connection_->hostPair();
    return pair && pair->paired;
}

// Needs a ready display list, the screen recording grant and a selected display that is still in
// the list. A selection whose display has been unplugged therefore answers false.
bool RemoteHostModel::canPair() const {
    if (displayRefreshStatus_ != HostDisplayRefreshStatus::ready) return false;
    if (screenRecordingPermission_ != HostPermissionStatus::granted) return false;
    for (const auto& display : displays_)
        if (display.id == selected_) return true;
    return false;
}

// The first unmet step wins, so the order of the tests is the order of setup. Skipping
// accessibility passes only that step, and an explicit pairing request leads back to the pairing
// step even when a phone is already paired.
HostSetupStep RemoteHostModel::setupStep() const {
    if (screenRecordingPermission_ != HostPermissionStatus::granted) return HostSetupStep::screenRecording;
    if (inputAccess_.postEvents != HostPermissionStatus::granted && !accessibilitySkipped_) return HostSetupStep::accessibility;
    if (!paired() || pairingRequested_) return HostSetupStep::pairPhone;
    return HostSetupStep::done;
}

std::optional<std::string> RemoteHostModel::serviceAddress() const {
    const auto& invitation = connection_->invitation();
    return HostPreferences::resolveServiceAddress(invitation ? std::optional<std::string>(invitation->server) : std::nullopt,
                                                  preferences_.serviceAddress(), env_.bundledServiceAddress);
}

// ---- settings helpers ----

void RemoteHostModel::updatePowerAssertions() {
    auto& power = *env_.services.power;
    const auto phase = env_.services.away->phase();
    const bool keepAwake = keepAwakeEnabled_ && phase != HostAwayMode::Phase::lockFailed;
    // A phone that paused is not watching: it holds neither the display nor idle off.
    const bool phoneConnected = connection_->connected() && !phonePauseSince_;
    // Only these three phases count as armed. The lockFailed phase is not among them, and it also
    // switches keepAwake off above.
    const bool awayArmed = phase == HostAwayMode::Phase::locking || phase == HostAwayMode::Phase::armedPresent ||
                           phase == HostAwayMode::Phase::armedCovered;
    // A refusal only sets the message. The state is read back from the service below, so
    // keepAwakeActive_ shows what is really held and not what was asked for.
    if (!power.apply(keepAwake, active_, phoneConnected, awayArmed)) {
        detail_ = "Morlane couldn’t keep this computer awake. Normal sleep settings still apply.";
    }
    if (onBattery_ != power.onBattery()) onBattery_ = power.onBattery();
    keepAwakeActive_ = power.systemAssertionHeld();
    changed();
}

void RemoteHostModel::refreshBackgroundStates() {
    auto& background = *env_.services.background;
    background.refresh();
    loginItemState_ = background.loginItemState();
    recoveryState_ = background.recoveryState();
    openAtLogin_ = env_.defaults.boolValue("openAtLoginWanted").value_or(false);
    // Comes after recoveryState_ is read, because the watchdog's recovery flag is built from it.
    updateHangWatchdog(env_.services.curtain->up());
    env_.services.away->refresh();
    changed();
}

void RemoteHostModel::updateHangWatchdog(bool curtainUp) {
    if (!hangWatchdog_) return;
    const auto phase = env_.services.bigText->phase();
    // The flags are positional: curtain up, automatic recovery, big text engaged, big text
    // changing or restoring. Recovery needs both the stored wish and a background item that is on;
    // either one alone leaves it false.
    hangWatchdog_->setFlags({curtainUp,
                             env_.defaults.boolValue("automaticRecoveryEnabled").value_or(false) &&
                                 recoveryState_ == HostBackgroundItemState::on,
                             env_.services.bigText->isEngaged(),
                             phase == HostBigText::Phase::changing || phase == HostBigText::Phase::restoring});
}

void RemoteHostModel::startWatchdog() {
    const auto& reporter = env_.services.watchdog;
    // Without a reporter, a hang ends the process at once with status 3. std::_Exit runs no
    // destructors or exit handlers, which could themselves block on the hung main thread. The
    // return only satisfies the handler's signature.
    std::function<bool(double)> onHang = reporter ? reporter->hangHandler() : std::function<bool(double)>([](double) {
        std::_Exit(3);
        return true;
    });
    hangWatchdog_ = env_.services.hangWatchdog(std::chrono::milliseconds(500), std::move(onHang));
    hangWatchdog_->setFlags({false,
                             env_.defaults.boolValue("automaticRecoveryEnabled").value_or(false) &&
                                 recoveryState_ == HostBackgroundItemState::on,
                             false, false});
    hangWatchdog_->start();
    // With no reporter there is no heartbeat and no assessment of the last run, so neither the
    // recovery notice nor the crash-loop stop below can apply.
    if (!reporter) {
        record(Kind::launch, "Launched; watchdog state unavailable");
        return;
    }
    reporter->persist();
    reporter->scheduleHeartbeat();
    const HostLaunchAssessment assessment = reporter->assessment();
    recoveryNoticePending_ = assessment.recoveredFromUnexpectedExit;
    if (assessment.recoveredFromUnexpectedExit) {
        record(Kind::recovery,
               "Restarted after the previous run ended unexpectedly (" + assessment.previousExit.value_or("unknown") + ")");
    } else {
        record(Kind::launch, "Launched");
    }
    // Startup calls this before displays load or sharing is reconciled, so automatic starting is
    // already suppressed when those steps run. A launch can be both recovered and in safe mode, in
    // which case two recovery entries are logged.
    if (assessment.safeMode) {
        crashLoopStopped_ = true;
        autoStart_.suppressed = true;
        detail_ = "Morlane stopped after repeated crashes. Sharing is paused until you resume it.";
        record(Kind::recovery, "Stopped after repeated crashes; sharing paused until resumed");
    }
}

}  // namespace morlane
