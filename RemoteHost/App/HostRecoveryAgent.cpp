/*
 * Installs, removes and queries a systemd user unit for the watchdog helper over sd-bus. Queued
 * jobs each open their own bus connection with userBus and send requests through call, which turns
 * bus failures into errno codes. A job holds copies and the shared Known instead of the agent,
 * then posts its result to the main executor, where statusCameIn stores it. Known has no lock, so
 * it belongs to the main executor's thread. registerItem skips the queue and blocks whichever
 * thread calls it.
 */
#include "RemoteHost/App/HostRecoveryAgent.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "Foundation/Paths.hpp"

namespace morlane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
// Registration waits for the manager's reload (the calls run on the agent's queue).
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

// Flushing before the close lets messages still queued on the connection go out.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The user's service manager; nothing when there is no session bus.
Bus userBus() {
    // An sd-bus connection is not thread-safe, so it is opened, used and closed within one piece
    // of work and not kept in the agent.
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0 || !raw) return nullptr;
    sd_bus_set_method_call_timeout(raw, kCallTimeoutUs);
    return Bus(raw);
}

// One manager call. `fill` appends the arguments; the reply, or nothing with `error` set.
template <class Fill>
Message call(sd_bus* bus, const char* method, Fill fill, std::optional<HostBackgroundError>& error,
             std::uint64_t timeoutUs = kCallTimeoutUs) {
    // Stays null if the message cannot be created; the negative r then skips the steps below and
    // ends in the error return.
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kDestination, kPath, kManager, method);
    Message request(raw);
    // The user's manager runs for the whole session or not at all: never start it through the bus.
    if (r >= 0) r = sd_bus_message_set_auto_start(request.get(), 0);
    if (r >= 0) r = fill(request.get());
    // sd-bus returns negative errno values while HostBackgroundError carries the positive code, so
    // -EINVAL is stored as EINVAL.
    if (r < 0) {
        error = HostBackgroundError{-r, std::strerror(-r)};
        return nullptr;
    }
    sd_bus_error failure{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, request.get(), timeoutUs, &failure, &reply);
    if (r < 0) {
        // A manager that does not know the unit file; no manager on the bus at all.
        if (sd_bus_error_has_name(&failure, "org.freedesktop.systemd1.NoSuchUnit") ||
            sd_bus_error_has_name(&failure, "org.freedesktop.DBus.Error.FileNotFound")) {
            // readStatus looks for this code to tell an unknown unit from a manager that gave no
            // answer.
            r = -ENOENT;
        } else if (sd_bus_error_has_name(&failure, "org.freedesktop.DBus.Error.NameHasNoOwner") ||
                   sd_bus_error_has_name(&failure, "org.freedesktop.DBus.Error.ServiceUnknown")) {
            // registerAt looks for this code and replaces the bus's text with its own.
            r = -EHOSTUNREACH;
        }
        // failure.message belongs to the error struct, so it has to be used before
        // sd_bus_error_free releases it.
        error = HostBackgroundError{-r, failure.message ? failure.message : std::strerror(-r)};
        sd_bus_error_free(&failure);
        return nullptr;
    }
    // `error` is left untouched on success, which lets registerAt chain its steps on it.
    sd_bus_error_free(&failure);
    return Message(reply);
}

// Appends a string array of one element. The list must end in a null pointer, which is how sd-bus
// finds its length.
int appendOne(sd_bus_message* m, const std::string& text) {
    const char* list[] = {text.c_str(), nullptr};
    return sd_bus_message_append_strv(m, const_cast<char**>(list));
}

int noArguments(sd_bus_message*) { return 0; }

}  // namespace

HostRecoveryAgent::HostRecoveryAgent(fs::path bundle, Executor& main, std::optional<fs::path> unitFolder)
    : bundle_(std::move(bundle)),
      main_(main),
      unitFolder_(unitFolder ? *unitFolder : paths::applicationSupport() / "com.tavrel.Quillbox.RemoteHost" / "systemd") {
    // Jobs may still hold Known after the agent is gone, so they reach the agent through this
    // pointer, which the destructor clears. Both sides must run on the main executor's thread.
    known_->owner = this;
}

HostRecoveryAgent::~HostRecoveryAgent() { known_->owner = nullptr; }

HostBackgroundService::Status HostRecoveryAgent::status() const { return known_->status; }

bool HostRecoveryAgent::statusPending() const { return known_->reading; }

// Merges overlapping requests: at most one read is under way. Three calls in a row give two reads:
// the first posts a job, the other two just set readAgain, and statusCameIn starts one more when
// the first answer arrives.
void HostRecoveryAgent::refreshStatus() {
    if (known_->reading) {
        known_->readAgain = true;
        return;
    }
    known_->reading = true;
    known_->readAgain = false;
    // The job captures no `this`, so it can outlive the agent; the executor is held by reference
    // and must outlive the job.
    queue_.post([bundle = bundle_, &main = main_, known = known_] {
        const Status status = readStatus(bundle);
        main.post([known, status] { statusCameIn(known, status, true); });
    });
}

// `fromRead` is false for the status that follows a registration or unregistration. Such a result
// must not clear `reading`, because a read posted by refreshStatus may still be under way and a
// second would start beside it.
void HostRecoveryAgent::statusCameIn(const std::shared_ptr<Known>& known, Status status, bool fromRead) {
    known->status = status;
    if (!fromRead) return;
    known->reading = false;
    HostRecoveryAgent* owner = known->owner;
    if (owner == nullptr) return;
    if (known->readAgain) {
        // Works only because `reading` was cleared above; otherwise refreshStatus would set
        // readAgain again and post nothing.
        owner->refreshStatus();
        return;  // the later read answers both
    }
    if (owner->statusRead) owner->statusRead();
}

fs::path HostRecoveryAgent::unitTemplate(const fs::path& bundle) {
    return bundle / "share" / "morlane" / "systemd" / "morlane-watchdog.service";
}

std::optional<std::string> HostRecoveryAgent::unitText(std::string_view templateText, std::string_view helper,
                                                       std::string& problem) {
    std::string quoted = "\"";
    for (const char c : helper) {
        // The cast keeps UTF-8 bytes of 0x80 and above out of this test; as signed chars they
        // would be negative and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            problem = "the application’s folder contains a control character";
            return std::nullopt;
        }
        if (c == '\\' || c == '"') quoted += '\\';
        // Doubles the character together with the line below: /opt/a$b/5% becomes "/opt/a$$b/5%%".
        if (c == '%' || c == '$') quoted += c;
        quoted += c;
    }
    quoted += '"';
    std::string out;
    std::istringstream in{std::string(templateText)};
    std::string line;
    while (std::getline(in, line)) {
        // Replaces the whole line, including any arguments in the template. The match needs
        // "ExecStart=" at the line's start, so ExecStartPre= stays as it is, and a template
        // without such a line comes out with its old content.
        out += line.rfind("ExecStart=", 0) == 0 ? "ExecStart=" + quoted : line;
        out += '\n';
    }
    return out;
}

// notFound means the item is unavailable, notRegistered that it could be registered. A missing
// template is reported before the bus is tried.
HostBackgroundService::Status HostRecoveryAgent::readStatus(const fs::path& bundle) {
    std::error_code missing;
    if (!fs::is_regular_file(unitTemplate(bundle), missing)) return Status::notFound;
    Bus bus = userBus();
    if (!bus) return Status::notFound;
    std::optional<HostBackgroundError> error;
    const std::string name(unitName);
    Message reply = call(bus.get(), "GetUnitFileState",
                         [&name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); }, error);
    if (!reply) {
        // A manager that does not know the unit file answers with an error of its own; no
        // manager at all (or no answer) leaves the item unavailable.
        const bool unknownUnit = error && error->code == ENOENT;
        return unknownUnit ? Status::notRegistered : Status::notFound;
    }
    const char* state = nullptr;
    // The string points into `reply`, so the comparisons below must finish while the message is
    // alive.
    if (sd_bus_message_read(reply.get(), "s", &state) < 0 || !state) return Status::notFound;
    const std::string_view s(state);
    if (s == "enabled" || s == "enabled-runtime") return Status::enabled;
    if (s == "masked" || s == "masked-runtime" || s == "bad") return Status::notFound;
    return Status::notRegistered;
}

std::optional<HostBackgroundError> HostRecoveryAgent::registerItem() { return registerAt(bundle_, unitFolder_); }

// The status is read again even after a failed registration, since some steps may have taken
// effect. It is stored before `done` runs, so status() is already current inside the callback.
void HostRecoveryAgent::registerAndWait(std::function<void(std::optional<HostBackgroundError>)> done) {
    queue_.post([bundle = bundle_, unitFolder = unitFolder_, &main = main_, known = known_, done = std::move(done)] {
        const auto error = registerAt(bundle, unitFolder);
        const Status status = readStatus(bundle);
        main.post([known, status, done, error] {
            statusCameIn(known, status, false);
            done(error);
        });
    });
}

// The unit text and the bus connection come first, so a bad path or an unreachable bus leaves no
// file behind. Later failures are not rolled back: the written unit and any links made so far
// stay.
std::optional<HostBackgroundError> HostRecoveryAgent::registerAt(const fs::path& bundle, const fs::path& unitFolder) {
    std::ifstream in(unitTemplate(bundle));
    if (!in) return HostBackgroundError{ENOENT, "the service template is missing from the application’s folder"};
    std::stringstream text;
    text << in.rdbuf();
    std::string problem;
    const auto unit = unitText(text.str(), (bundle / "bin" / "morlane-watchdog").string(), problem);
    if (!unit) return HostBackgroundError{EINVAL, problem};
    Bus bus = userBus();
    if (!bus) return HostBackgroundError{ENOTCONN, "the user’s service manager is not reachable"};
    try {
        paths::ensureFolder(unitFolder);
        paths::writeFileAtomically(unitFolder / unitName, *unit, 0644);
    } catch (const fs::filesystem_error& e) {
        return HostBackgroundError{e.code().value(), e.code().message()};
    }
    std::optional<HostBackgroundError> error;
    const std::string file = (unitFolder / unitName).string();
    const std::string name(unitName);
    // Linked into the user's unit folders, enabled for the session, loaded and started.
    call(bus.get(), "LinkUnitFiles",
         [&file](sd_bus_message* m) {
             // The two flags are runtime and force: 0 makes links that survive a reboot, 1
             // replaces links that point elsewhere, such as at another unit folder.
             const int r = appendOne(m, file);
             return r < 0 ? r : sd_bus_message_append(m, "bb", 0, 1);
         },
         error);
    if (!error) {
        call(bus.get(), "EnableUnitFiles",
             [&name](sd_bus_message* m) {
                 const int r = appendOne(m, name);
                 return r < 0 ? r : sd_bus_message_append(m, "bb", 0, 1);
             },
             error);
    }
    // The reload must come before the start, so that the manager starts the unit just written and
    // not a definition it loaded earlier.
    if (!error) call(bus.get(), "Reload", noArguments, error);
    if (!error) {
        // Success means that the start job was accepted, not that the helper is already running.
        call(bus.get(), "StartUnit",
             [&name](sd_bus_message* m) { return sd_bus_message_append(m, "ss", name.c_str(), "replace"); }, error);
    }
    if (error && error->code == EHOSTUNREACH) error->description = "the user’s service manager is not running";
    return error;
}

void HostRecoveryAgent::unregisterAndWait(std::function<void(std::optional<HostBackgroundError>)> done) {
    queue_.post([bundle = bundle_, &main = main_, known = known_, done = std::move(done)] {
        std::optional<HostBackgroundError> error;
        if (Bus bus = userBus()) {
            const std::string name(unitName);
            // Kept apart from `error` and not reported, so a failed stop does not prevent the
            // disabling below.
            std::optional<HostBackgroundError> stopped;
            // Stopping the helper leaves the host it started running (the unit kills only its
            // main process).
            call(bus.get(), "StopUnit",
                 [&name](sd_bus_message* m) { return sd_bus_message_append(m, "ss", name.c_str(), "replace"); }, stopped);
            call(bus.get(), "DisableUnitFiles",
                 [&name](sd_bus_message* m) {
                     // This method takes only the runtime flag; 0 removes the lasting links that
                     // registerAt made. The unit file in unitFolder_ is not deleted.
                     const int r = appendOne(m, name);
                     return r < 0 ? r : sd_bus_message_append(m, "b", 0);
                 },
                 error);
            if (!error) call(bus.get(), "Reload", noArguments, error);
        } else {
            error = HostBackgroundError{ENOTCONN, "the user’s service manager is not reachable"};
        }
        const Status status = readStatus(bundle);
        main.post([known, status, done, error] {
            statusCameIn(known, status, false);
            done(error);
        });
    });
}

}  // namespace morlane
