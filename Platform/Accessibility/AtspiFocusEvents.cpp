/*
 * Opens a connection to the accessibility bus, subscribes to focus signals and turns each gain of
 * focus into a process id for a callback. start() makes all the set-up calls on the caller's
 * thread, and only then does the constructor launch the loop that dispatches signals. From that
 * point the loop thread alone uses the bus, until the destructor has joined it.
 */
#include "Platform/Accessibility/AtspiFocusEvents.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Accessibility/AtspiAccessibility.hpp"

namespace morlane {

namespace {
constexpr std::uint64_t kWaitMicroseconds = 100'000;
constexpr const char* kMatch =
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'";
}  // namespace

struct AtspiFocusEvents::State {
    sd_bus* bus = nullptr;
    std::function<void(std::int32_t)> onFocus;
    std::atomic<bool> stop{false};
    std::uint64_t timeoutUsec = 0;
    // Closes the bus on every way out, including the early returns in start(); a bus that was
    // never created is null, which sd-bus accepts here.
    ~State() { sd_bus_flush_close_unref(bus); }
};

std::unique_ptr<AtspiFocusEvents> AtspiFocusEvents::start(double timeout, std::function<void(std::int32_t)> onFocus) {
    const std::string address = AtspiAccessibility::busAddress(timeout);
    if (address.empty()) return nullptr;
    auto state = std::make_shared<State>();
    state->onFocus = std::move(onFocus);
    state->timeoutUsec = static_cast<std::uint64_t>(timeout * 1e6);
    if (sd_bus_new(&state->bus) < 0 || sd_bus_set_address(state->bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(state->bus, 1) < 0 || sd_bus_start(state->bus) < 0) {
        return nullptr;
    }
    sd_bus_set_method_call_timeout(state->bus, state->timeoutUsec);
    auto handler = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* s = static_cast<State*>(userdata);
        const char* sender = sd_bus_message_get_sender(m);
        std::int32_t detail = 0;
        const char* kind = nullptr;
        // Only gains of focus: the first detail is 1 when the state was set.
        if (!sender || sd_bus_message_read(m, "si", &kind, &detail) < 0 || detail != 1) return 0;
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        std::uint32_t pid = 0;
        // The signal names its sender only by bus name, so the bus is asked which process owns it.
        // If that fails, for instance because the sender has already left, pid stays 0 and nothing
        // is reported.
        if (sd_bus_call_method(s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", &error, &reply, "s", sender) >= 0) {
            sd_bus_message_read(reply, "u", &pid);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (pid > 0) s->onFocus(static_cast<std::int32_t>(pid));
        return 0;
    };
    // With no slot kept, the match lives as long as the bus, and State owns the bus, so the raw
    // pointer stays valid for the handler.
    if (sd_bus_add_match(state->bus, nullptr, kMatch, handler, state.get()) < 0) return nullptr;
    // Toolkits announce events only while someone has registered for them.
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(state->bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                     "org.a11y.atspi.Registry", "RegisterEvent", &error, &reply, "s",
                                     "object:state-changed:focused");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0) return nullptr;
    return std::unique_ptr<AtspiFocusEvents>(new AtspiFocusEvents(std::move(state)));
}

AtspiFocusEvents::AtspiFocusEvents(std::shared_ptr<State> state) : state_(std::move(state)) {
    thread_ = std::thread([s = state_] {
        while (!s->stop.load()) {
            const int r = sd_bus_process(s->bus, nullptr);
            if (r < 0) break;
            // Something was handled, so more may be queued: drain it all before sleeping.
            if (r > 0) continue;
            if (sd_bus_wait(s->bus, kWaitMicroseconds) < 0) break;
        }
    });
}

AtspiFocusEvents::~AtspiFocusEvents() {
    // The loop sees the flag after at most one 100 ms wait, plus any handler still running.
    state_->stop.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace morlane
