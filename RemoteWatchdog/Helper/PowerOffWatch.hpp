#pragma once

struct sd_bus;
struct sd_bus_slot;

namespace morlane::watchdog {

// Follows logind's PrepareForShutdown on the system bus. Without a system bus it never fires.
class PowerOffWatch {
public:
    PowerOffWatch();
    ~PowerOffWatch();
    PowerOffWatch(const PowerOffWatch&) = delete;
    PowerOffWatch& operator=(const PowerOffWatch&) = delete;

    // The bus connection's descriptor and poll events, -1 without a bus.
    int fd() const;
    short events() const;
    // Handles what the bus has for us; true once a power-off was announced.
    bool process();
    bool announced() const { return announced_; }

    // Called from the bus callback.
    void markAnnounced() { announced_ = true; }

private:

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    bool announced_ = false;
};

}  // namespace morlane::watchdog
