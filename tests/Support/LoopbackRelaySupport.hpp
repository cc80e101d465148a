#pragma once

// A UDP relay on 127.0.0.1 between two in-process peers: each loopback candidate a side
// announces is replaced by a port of the relay, and every other candidate is dropped, so all
// traffic between the peers passes here. Traffic toward one side can be held (the side reads
// nothing) and released later in order, as a peer that stops reading and then catches up.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morlane::testing {

class LoopbackRelay {
public:
    LoopbackRelay();
    ~LoopbackRelay();
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    // The candidate line that side `side` (0 or 1) announces, as the other side should see it:
    // a UDP candidate on 127.0.0.1 with the relay's port in place of its own; nothing for any
    // other candidate.
    std::optional<std::string> route(int side, const std::string& candidate);
    // Holds the datagrams toward `side` while `held`; releasing sends the held ones in order.
    void hold(int side, bool held);
    // Datagrams held toward `side` so far (those released included).
    std::uint64_t heldCount(int side) const;

private:
    struct Port {
        int fd = -1;
        int side = 0;                  // the side whose real port this one stands for
        std::uint16_t realPort = 0;    // that side's own port
    };
    struct Held {
        int fd;
        std::uint16_t to;
        std::string bytes;
    };
    void run();
    void send(int fd, std::uint16_t to, const std::string& bytes);

    mutable std::mutex mutex_;
    std::vector<Port> ports_;
    bool held_[2] = {false, false};
    std::uint64_t heldCount_[2] = {0, 0};
    std::deque<Held> queue_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace morlane::testing
