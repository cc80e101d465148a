/*
 * Asks each known service name in turn for its ActiveProfile property over a private bus
 * connection, opened for the call and closed on every return path. The first name that answers
 * wins.
 */
#include "Platform/Power/PowerProfile.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <memory>

namespace morlane {

namespace {

struct Service {
    const char* name;
    const char* path;
    const char* interface;
};

constexpr Service kServices[] = {
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles"},
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles",
     "org.freedesktop.UPower.PowerProfiles"},
};

// Flushes and closes the connection as well as dropping the reference.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

}  // namespace

std::optional<std::string> PowerProfile::activeProfile() const {
    sd_bus* raw = nullptr;
    const int opened = bus_ == Bus::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
    if (opened < 0 || !raw) return std::nullopt;
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    // sd-bus takes microseconds, so 250 ms becomes 250000. The limit applies to each method call.
    sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(timeoutMs_) * 1000);
    for (const auto& service : kServices) {
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        char* value = nullptr;
        const int r = sd_bus_get_property_string(bus.get(), service.name, service.path, service.interface,
                                                 "ActiveProfile", &error, &value);
        sd_bus_error_free(&error);
        // The string is allocated for the caller, so it is copied and then freed here.
        if (r >= 0 && value) {
            std::string profile(value);
            std::free(value);
            return profile;
        }
    }
    return std::nullopt;
}

}  // namespace morlane
