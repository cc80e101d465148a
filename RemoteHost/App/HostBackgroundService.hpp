#pragma once

#include <functional>
#include <optional>
#include <string>

namespace morlane {

// Why a background item could not be registered: a code and the system's one-line description.
struct HostBackgroundError {
    int code = 0;
    std::string description;
};

// One background item as the system keeps it: the application opened at login, or the watchdog
// helper's user service.
class HostBackgroundService {
public:
    enum class Status : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };
    // The code of a registration refused because the item is registered already.
    static constexpr int alreadyRegistered = 12;

    virtual ~HostBackgroundService() = default;
    // The status as last read (an item that asks a service reads it again in refreshStatus()).
    virtual Status status() const = 0;
    // Nothing on success.
    virtual std::optional<HostBackgroundError> registerItem() = 0;
    // Registers the item and calls `done` on the main executor with the outcome. An item that
    // registers without waiting on anything does it at once (and calls `done` before returning).
    virtual void registerAndWait(std::function<void(std::optional<HostBackgroundError>)> done) { done(registerItem()); }
    // Unregisters the item and calls `done` on the main executor once the system has done it.
    virtual void unregisterAndWait(std::function<void(std::optional<HostBackgroundError>)> done) = 0;

    // Reads the status again without waiting; `statusRead` runs on the main executor when the
    // answer is in. Items that read their status at once have nothing to do.
    virtual void refreshStatus() {}
    // A status read is still running.
    virtual bool statusPending() const { return false; }
    std::function<void()> statusRead;
};

}  // namespace morlane
