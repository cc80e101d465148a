#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace morlane {

// Advertises one service over mDNS through the Avahi daemon, without TXT entries. The daemon
// is reached over its D-Bus interface on an Avahi thread of its own; while the daemon is away
// the advertiser waits for it and registers once it appears. A name that another machine
// already uses is replaced by Avahi's alternative ("Name #2").
class BonjourAdvertiser {
public:
    enum class State { registered, collision, failed };
    using StateHandler = std::function<void(State, const std::string& name)>;

    // Nothing happens until start().
    BonjourAdvertiser(std::string name, std::string type, std::string domain, std::uint16_t port,
                      StateHandler onState = {});
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // False when the Avahi client cannot be set up at all.
    bool start();
    void stop();

private:
    struct State_;
    std::unique_ptr<State_> state_;
};

}  // namespace morlane
