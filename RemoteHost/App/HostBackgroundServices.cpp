/*
 * Keeps two background items, the one opened at login and the recovery agent, in step with the
 * choices stored in the settings. refresh() takes the statuses last read and asks for new ones;
 * statusArrived() picks up the answers, runs the migration and reconcile that had to wait for
 * them, and reports changes. The setters store the choice first and then act on the item, with
 * reconcileRecovery() comparing the stored choice with the agent's state. Recovery operations may
 * finish later, so each takes a new generation number, and a callback that carries an older one
 * does nothing. Callbacks hold weak pointers, so an answer that comes after the object has gone is
 * dropped.
 */
#include "RemoteHost/App/HostBackgroundServices.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Paths.hpp"
#include "RemoteHost/App/HostLoginItem.hpp"
#include "RemoteHost/App/HostRecoveryAgent.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

namespace morlane {

namespace {

// Keys of values kept between runs. Changing one makes the stored value read as missing: a new
// name for kPolicyV2, for example, would run the first part of migrate() again.
constexpr std::string_view kLoginWanted = "openAtLoginWanted";
constexpr std::string_view kDefaultApplied = "launchAtLoginDefaultApplied";
constexpr std::string_view kRecoveryEnabled = "automaticRecoveryEnabled";
constexpr std::string_view kRecoveryFingerprint = "automaticRecoveryHelperFingerprint";
constexpr std::string_view kPolicyV2 = "backgroundChoicePolicyV2";

// An item waiting for approval is already registered with the system, so it counts as present: it
// can be unregistered and need not be registered again.
bool onOrApproval(HostBackgroundItemState s) {
    return s == HostBackgroundItemState::on || s == HostBackgroundItemState::needsApproval;
}

// A text shorter than the prefix is simply unequal, since substr() from 0 cuts at the end and does
// not throw.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// There is no default case, so a compiler can warn when a Status is added. notFound and values
// outside the enum end up as unavailable.
HostBackgroundItemState backgroundItemState(HostBackgroundService::Status status) {
    switch (status) {
        case HostBackgroundService::Status::notRegistered: return HostBackgroundItemState::off;
        case HostBackgroundService::Status::enabled: return HostBackgroundItemState::on;
        case HostBackgroundService::Status::requiresApproval: return HostBackgroundItemState::needsApproval;
        case HostBackgroundService::Status::notFound: break;
    }
    return HostBackgroundItemState::unavailable;
}

// Empty when the executable's path cannot be read and when that path is not inside a host bundle.
// Callers cannot tell the two apart.
std::optional<std::filesystem::path> runningBundle() {
    const auto self = watchdog::process::executablePath(::getpid());
    if (!self) return std::nullopt;
    const auto bundle = watchdog::WatchdogFiles::hostBundlePath(*self);
    if (!bundle) return std::nullopt;
    return std::filesystem::path(*bundle);
}

// Compares text, so both the bundle and the home folder are normalised first.
bool HostInstallLocation::isInstalled(std::string_view bundlePath, std::string_view home) {
    const std::string path = watchdog::WatchdogFiles::normalized(bundlePath);
    // The added slash keeps the match to whole folder names: `/usr/lib/x` is within `/usr`, but
    // `/usrlocal/x` is not.
    const auto within = [&path](const std::string& folder) { return path == folder || startsWith(path, folder + "/"); };
    if (within("/usr") || within("/opt")) return true;
    // Without this an empty home would turn into the folder `/.local` and match paths there.
    if (home.empty()) return false;
    return within(watchdog::WatchdogFiles::normalized(std::string(home) + "/.local"));
}

// Objects are made here and not by the constructor alone, because the items' callbacks need a weak
// pointer, which exists only once a shared pointer owns the object.
std::shared_ptr<SystemBackgroundServices> SystemBackgroundServices::create(Items items, Defaults& defaults, Executor& main,
                                                                           bool installed,
                                                                           std::optional<std::string> helperFingerprint) {
    std::shared_ptr<SystemBackgroundServices> made(
        new SystemBackgroundServices(std::move(items), defaults, main, installed, std::move(helperFingerprint)));
    std::weak_ptr<SystemBackgroundServices> weak = made;
    // Set before the first refresh, so an answer to it finds its handler. The object owns the
    // items, so a strong pointer in these callbacks would be a cycle that never frees either side.
    for (auto* item : {made->items_.loginItem.get(), made->items_.recoveryAgent.get()}) {
        item->statusRead = [weak] {
            if (auto self = weak.lock()) self->statusArrived();
        };
    }
    made->refresh();
    // The migration reads the items' states: it waits for statuses that are still being read.
    if (made->statusesPending()) {
        made->migrationPending_ = true;
    } else {
        made->statusesKnown_ = true;
        made->migrate();
    }
    return made;
}

SystemBackgroundServices::SystemBackgroundServices(Items items, Defaults& defaults, Executor& main, bool installed,
                                                   std::optional<std::string> helperFingerprint)
    : items_(std::move(items)),
      defaults_(defaults),
      main_(main),
      installed_(installed),
      helperFingerprint_(std::move(helperFingerprint)) {}

// Identifies the helper by size and modification time in seconds: 20480 bytes changed at
// 1700000000 gives `20480-1700000000`. Empty when the unit template or the helper is missing, and
// then reconcileRecovery() does not register the agent.
std::optional<std::string> SystemBackgroundServices::fingerprint(const std::filesystem::path& bundle) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(HostRecoveryAgent::unitTemplate(bundle), error)) return std::nullopt;
    struct stat info {};
    if (::stat((bundle / "bin" / "morlane-watchdog").c_str(), &info) != 0) return std::nullopt;
    return std::to_string(static_cast<long long>(info.st_size)) + "-" +
           std::to_string(static_cast<long long>(info.st_mtim.tv_sec));
}

std::shared_ptr<SystemBackgroundServices> SystemBackgroundServices::live(const std::filesystem::path& bundle,
                                                                         Defaults& defaults, Executor& main) {
    Items items{std::make_shared<HostLoginItem>(HostLoginItem::Places::user(), bundle / "bin" / "morlane"),
                std::make_shared<HostRecoveryAgent>(bundle, main)};
    // Where the bundle lies is judged once, at creation, and decides whether reconcileRecovery()
    // may register the agent.
    return create(std::move(items), defaults, main, HostInstallLocation::isInstalled(bundle.string(), paths::home().string()),
                  fingerprint(bundle));
}

// Takes what is known now, then asks again. Items that must wait for the system report through
// statusRead, which leads to statusArrived().
void SystemBackgroundServices::refresh() {
    readStates();
    items_.loginItem->refreshStatus();
    items_.recoveryAgent->refreshStatus();
}

bool SystemBackgroundServices::statusesPending() const {
    return items_.loginItem->statusPending() || items_.recoveryAgent->statusPending();
}

// Returns whether either state differs from the previous reading. It also adopts a login change
// made outside the application as the user's choice. The first reading is left out because there
// is no earlier one to compare with, and so are readings during setLoginItem(), whose changes are
// the application's own.
bool SystemBackgroundServices::readStates() {
    const auto old = loginState_;
    const auto oldRecovery = recoveryState_;
    loginState_ = backgroundItemState(items_.loginItem->status());
    recoveryState_ = backgroundItemState(items_.recoveryAgent->status());
    if (refreshedOnce_ && !loginOperationPending_ && loginState_ != old) {
        using S = HostBackgroundItemState;
        // Going from on to off or to needsApproval stores false, and reaching on stores true.
        // Going from off to needsApproval, or to unavailable, says nothing about the user's wish
        // and leaves the stored value alone.
        if (loginState_ == S::on || loginState_ == S::off || (loginState_ == S::needsApproval && old == S::on)) {
            defaults_.set(kLoginWanted, loginState_ == S::on);
        }
    }
    refreshedOnce_ = true;
    return loginState_ != old || recoveryState_ != oldRecovery;
}

void SystemBackgroundServices::statusArrived() {
    bool changed = readStates();
    // Passes once, when neither item is still waiting. The migration goes first because it may
    // write the recovery choice that the reconcile then reads.
    if (!statusesKnown_ && !statusesPending()) {
        statusesKnown_ = true;
        if (migrationPending_) {
            migrationPending_ = false;
            migrate();
        }
        if (reconcilePending_) {
            const bool setupComplete = *reconcilePending_;
            reconcilePending_.reset();
            // Whoever asked for this reconcile has already been given an empty result, so a
            // failure can only be reported through onFailure.
            if (const auto message = reconcileRecovery(setupComplete); message && onFailure) onFailure(*message);
            changed = true;
        }
    }
    if (changed && onChange) onChange();
}

std::optional<std::string> SystemBackgroundServices::registerItem(HostBackgroundService& item, std::string_view what,
                                                                  bool recordFingerprint) {
    return registered(item.registerItem(), what, recordFingerprint);
}

std::optional<std::string> SystemBackgroundServices::registered(const std::optional<HostBackgroundError>& error,
                                                                std::string_view what, bool recordFingerprint) {
    // An item that is registered already counts as success, and its fingerprint is recorded too. A
    // real failure leaves the stored fingerprint as it was and still refreshes, so the states
    // match what the system has.
    if (error && error->code != HostBackgroundService::alreadyRegistered) {
        refresh();
        return "Couldn’t turn on " + std::string(what) + ": " + error->description;
    }
    if (recordFingerprint && helperFingerprint_) defaults_.set(kRecoveryFingerprint, *helperFingerprint_);
    refresh();
    return std::nullopt;
}

// Handles an agent that answers at once and one that answers later. If the callback runs before
// registerAndWait() returns, its message becomes the return value; if it runs afterwards, the
// result goes to onFailure and onChange.
std::optional<std::string> SystemBackgroundServices::registerRecovery() {
    // Whether the registration finished before registerAndWait returned, and its message then.
    struct Outcome {
        bool returned = false;
        std::optional<std::string> message;
    };
    // Shared with the callback, which may run after this function has returned and its locals are
    // gone.
    auto outcome = std::make_shared<Outcome>();
    // Makes callbacks of earlier recovery operations outdated. If this one takes 4, a late answer
    // carrying 3 stops at the generation check.
    const std::uint64_t generation = ++recoveryGeneration_;
    recoveryRunning_ = true;
    std::weak_ptr<SystemBackgroundServices> weak = weak_from_this();
    items_.recoveryAgent->registerAndWait([weak, generation, outcome](std::optional<HostBackgroundError> error) {
        auto self = weak.lock();
        if (!self || self->recoveryGeneration_ != generation) return;
        self->recoveryRunning_ = false;
        auto message = self->registered(error, "automatic recovery", true);
        if (!outcome->returned) {
            outcome->message = std::move(message);
            return;
        }
        if (message && self->onFailure) self->onFailure(*message);
        if (self->onChange) self->onChange();
    });
    outcome->returned = true;
    return outcome->message;
}

// Unregisters the agent and then, if `reregister` is set, registers it again so that a changed
// helper takes effect. Otherwise it forgets the fingerprint. The work is posted, so the caller
// returns before it begins, and an operation started in between cancels it through the generation.
void SystemBackgroundServices::restartRecovery(bool reregister) {
    const std::uint64_t generation = ++recoveryGeneration_;
    recoveryRunning_ = true;
    std::weak_ptr<SystemBackgroundServices> weak = weak_from_this();
    main_.post([weak, generation, reregister] {
        auto self = weak.lock();
        if (!self || self->recoveryGeneration_ != generation) return;
        // The error is ignored: the next step is taken either way, and the refresh at the end
        // reads what the system really has.
        self->items_.recoveryAgent->unregisterAndWait([weak, generation, reregister](std::optional<HostBackgroundError>) {
            auto owner = weak.lock();
            if (!owner || owner->recoveryGeneration_ != generation) return;
            if (reregister) {
                // A registration of its own (it ends the operation when it is done).
                (void)owner->registerRecovery();
            } else {
                owner->defaults_.remove(kRecoveryFingerprint);
                owner->recoveryRunning_ = false;
            }
            owner->refresh();
            if (owner->onChange) owner->onChange();
        });
    });
}

std::optional<std::string> SystemBackgroundServices::reconcileRecovery(bool setupComplete) {
    // Calls made before the statuses are known merge into one that runs later. It counts setup as
    // complete if one of them did: false followed by true gives true.
    if (!statusesKnown_) {
        // Decided once the agent's status is known (a registered agent is not registered again).
        reconcilePending_ = reconcilePending_.value_or(false) || setupComplete;
        return std::nullopt;
    }
    const bool wanted = defaults_.boolValue(kRecoveryEnabled).value_or(false);
    const auto stored = defaults_.stringValue(kRecoveryFingerprint);
    // Turning recovery off is handled before the checks on setup and installation, so an agent
    // that is still registered is removed regardless of them.
    if (!wanted) {
        if (onOrApproval(recoveryState_)) restartRecovery(false);
        return std::nullopt;
    }
    if (!setupComplete || !installed_ || !helperFingerprint_) return std::nullopt;
    if (onOrApproval(recoveryState_)) {
        // A missing stored fingerprint also differs, so an agent registered without a record is
        // registered again. With `20480-1700000000` stored and a helper that now gives
        // `20992-1700000500`, the agent is restarted.
        if (stored != helperFingerprint_) restartRecovery(true);
        return std::nullopt;
    }
    return registerRecovery();
}

std::optional<std::string> SystemBackgroundServices::setLoginItem(bool on) {
    defaults_.set(kDefaultApplied, true);
    defaults_.set(kLoginWanted, on);
    // While this is set, readStates() does not take a change of the login state for the user's own
    // and so leaves the choice stored above as it is.
    loginOperationPending_ = true;
    if (!on) {
        refresh();
        std::weak_ptr<SystemBackgroundServices> weak = weak_from_this();
        main_.post([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->items_.loginItem->unregisterAndWait([weak](std::optional<HostBackgroundError>) {
                auto owner = weak.lock();
                if (!owner) return;
                // Read before the flag is lowered, so a change seen in this reading is still
                // treated as the application's own.
                owner->refresh();
                owner->loginOperationPending_ = false;
                if (owner->onChange) owner->onChange();
            });
        });
        return std::nullopt;
    }
    auto message = registerItem(*items_.loginItem, "open at login", false);
    refresh();
    loginOperationPending_ = false;
    return message;
}

// Turning recovery on counts as finished setup. From a bundle that is not installed,
// reconcileRecovery() would do nothing, so an explicit request to turn it on registers the agent
// directly.
std::optional<std::string> SystemBackgroundServices::setRecovery(bool on, bool setupComplete) {
    defaults_.set(kRecoveryEnabled, on);
    if (!on || installed_) return reconcileRecovery(on || setupComplete);
    return registerRecovery();
}

// Does not register the login item: it only notes the default as applied when the item is already
// present in an installed copy. The message returned can come only from the recovery agent.
std::optional<std::string> SystemBackgroundServices::applyDefaults(bool setupComplete) {
    refresh();
    if (setupComplete && installed_ && onOrApproval(loginState_)) defaults_.set(kDefaultApplied, true);
    auto message = reconcileRecovery(setupComplete);
    refresh();
    return message;
}

// Needs real states, which is why create() puts it off while statuses are pending. The first part
// runs once for a settings store and keeps a recovery choice already made. Without one, recovery
// starts on if the login default had been applied or the agent is registered, so fresh settings
// with no agent give false.
void SystemBackgroundServices::migrate() {
    if (!defaults_.boolValue(kPolicyV2).value_or(false)) {
        if (!defaults_.contains(kRecoveryEnabled)) {
            defaults_.set(kRecoveryEnabled,
                          defaults_.boolValue(kDefaultApplied).value_or(false) || onOrApproval(recoveryState_));
        }
        defaults_.set(kPolicyV2, true);
    }
    // Outside the one-time part: whenever the login choice is missing, it is filled from the
    // item's present state.
    if (!defaults_.contains(kLoginWanted)) defaults_.set(kLoginWanted, onOrApproval(loginState_));
}

}  // namespace morlane
