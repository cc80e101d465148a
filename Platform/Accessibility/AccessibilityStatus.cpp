/*
 * Reads and writes boolean properties of one D-Bus object on the user's bus through sd-bus. Each
 * operation stands alone: it asks the time-out source once, opens its own connection, makes one
 * property call, turns the outcome into an AXStatus and closes the connection on return. Nothing
 * is kept between operations, so none depends on an earlier one.
 */
#include "Platform/Accessibility/AccessibilityStatus.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace morlane {

namespace {

constexpr const char* kService = "org.a11y.Bus";
constexpr const char* kPath = "/org/a11y/bus";
constexpr const char* kInterface = "org.a11y.Status";

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

Bus openSession(float seconds) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0 || !raw) return nullptr;
    // sd-bus counts in microseconds: 0.5 seconds becomes 500000. The limit sits on the connection
    // because the property calls take none of their own.
    sd_bus_set_method_call_timeout(raw, static_cast<std::uint64_t>(static_cast<double>(seconds) * 1e6));
    return Bus(raw);
}

AXStatus statusOf(int r, const sd_bus_error& error) {
    if (r >= 0) return AXStatus::ok;
    // The error name is null when no named error was filled in, so it is tested before strcmp;
    // such a failure ends as failed.
    if (error.name && (std::strcmp(error.name, "org.freedesktop.DBus.Error.UnknownProperty") == 0 ||
                       std::strcmp(error.name, "org.freedesktop.DBus.Error.UnknownInterface") == 0 ||
                       std::strcmp(error.name, "org.freedesktop.DBus.Error.PropertyReadOnly") == 0)) {
        return AXStatus::unsupported;
    }
    return AXStatus::failed;
}

AXAnswer<bool> readFlag(const char* name, const AXTimeoutSource& timeout) {
    const auto seconds = timeout ? timeout() : std::nullopt;
    if (!seconds) return AXAnswer<bool>::with(AXStatus::notAttempted);
    Bus bus = openSession(*seconds);
    if (!bus) return AXAnswer<bool>::with(AXStatus::failed);
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_get_property(bus.get(), kService, kPath, kInterface, name, &error, &reply, "b");
    const AXStatus status = statusOf(r, error);
    sd_bus_error_free(&error);
    int value = 0;
    // The reply is read only after ok, and before it is released. For "b" sd-bus writes a whole
    // int, so value cannot be a bool.
    const bool read = status == AXStatus::ok && sd_bus_message_read(reply, "b", &value) >= 0;
    sd_bus_message_unref(reply);
    if (status != AXStatus::ok) return AXAnswer<bool>::with(status);
    return read ? AXAnswer<bool>::of(value != 0) : AXAnswer<bool>::with(AXStatus::failed);
}

}  // namespace

AXAnswer<bool> AccessibilityStatus::isEnabled(const AXTimeoutSource& timeout) { return readFlag("IsEnabled", timeout); }

AXAnswer<bool> AccessibilityStatus::screenReaderEnabled(const AXTimeoutSource& timeout) {
    return readFlag("ScreenReaderEnabled", timeout);
}

AXStatus AccessibilityStatus::setEnabled(bool on, const AXTimeoutSource& timeout) {
    const auto seconds = timeout ? timeout() : std::nullopt;
    if (!seconds) return AXStatus::notAttempted;
    Bus bus = openSession(*seconds);
    if (!bus) return AXStatus::failed;
    sd_bus_error error{};
    const int r = sd_bus_set_property(bus.get(), kService, kPath, kInterface, "IsEnabled", &error, "b", on ? 1 : 0);
    const AXStatus status = statusOf(r, error);
    sd_bus_error_free(&error);
    return status;
}

}  // namespace morlane
