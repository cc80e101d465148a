/*
 * Turns logind's shutdown signal into a flag that stays set. The constructor connects and
 * subscribes; the owner then polls fd() for events() and calls process(), which dispatches the
 * callback that sets the flag. A null bus_ means there is no connection, and the methods then
 * answer without touching the bus.
 */
#include "RemoteWatchdog/Helper/PowerOffWatch.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>

namespace morlane::watchdog {

namespace {

int onPrepareForShutdown(sd_bus_message* message, void* self, sd_bus_error*) {
    int starting = 0;
    // logind sends true before the power-off and false when it is over or cancelled, so only true
    // counts.
    if (sd_bus_message_read(message, "b", &starting) >= 0 && starting != 0)
        static_cast<PowerOffWatch*>(self)->markAnnounced();
    return 0;
}

}  // namespace

PowerOffWatch::PowerOffWatch() {
    if (sd_bus_open_system(&bus_) < 0) {
        bus_ = nullptr;
        return;
    }
    if (sd_bus_match_signal(bus_, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForShutdown", &onPrepareForShutdown,
                            this) < 0) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
}

PowerOffWatch::~PowerOffWatch() {
    sd_bus_slot_unref(slot_);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

int PowerOffWatch::fd() const { return bus_ != nullptr ? sd_bus_get_fd(bus_) : -1; }

short PowerOffWatch::events() const {
    if (bus_ == nullptr) return 0;
    const int e = sd_bus_get_events(bus_);
    return e > 0 ? static_cast<short>(e) : static_cast<short>(POLLIN);
}

bool PowerOffWatch::process() {
    if (bus_ == nullptr) return announced_;
    int r = 0;
    // One call handles at most one message, so the loop runs until 0, when nothing is left to
    // process.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) {
        // The bus went away: stop following it.
        sd_bus_slot_unref(slot_);
        slot_ = nullptr;
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
    return announced_;
}

}  // namespace morlane::watchdog
