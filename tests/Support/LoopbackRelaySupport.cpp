#include "LoopbackRelaySupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace morlane::testing {

// thread_ is declared last in the class, so everything run() uses is built before the thread
// starts.
LoopbackRelay::LoopbackRelay() : thread_([this] { run(); }) {}

LoopbackRelay::~LoopbackRelay() {
    stop_ = true;
    // The thread must end before the sockets close, since it polls and reads them.
    thread_.join();
    for (const Port& port : ports_) ::close(port.fd);
}

std::optional<std::string> LoopbackRelay::route(int side, const std::string& candidate) {
    // candidate:<foundation> <component> <protocol> <priority> <address> <port> typ <type> ...
    std::istringstream in(candidate);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    if (fields.size() < 8 || fields[2] != "udp" || fields[4] != "127.0.0.1") return std::nullopt;
    const auto realPort = static_cast<std::uint16_t>(std::stoi(fields[5]));

    // Non-blocking, because run() reads each socket until recvfrom fails; a blocking one would
    // stall the thread there.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose a free port, and getsockname reads back which one.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        ports_.push_back({fd, side, realPort});
    }
    fields[5] = std::to_string(ntohs(address.sin_port));
    std::string out;
    for (const auto& field : fields) out += (out.empty() ? "" : " ") + field;
    return out;
}

void LoopbackRelay::hold(int side, bool held) {
    std::lock_guard lock(mutex_);
    held_[side] = held;
    if (held) return;
    // The queue is shared by both sides, so only entries bound for this side leave it. The lock is
    // kept throughout, so run() cannot send a newer datagram ahead of the held ones.
    for (auto it = queue_.begin(); it != queue_.end();) {
        const bool toSide = std::any_of(ports_.begin(), ports_.end(),
                                        [&](const Port& p) { return p.side == side && p.realPort == it->to; });
        if (!toSide) {
            ++it;
            continue;
        }
        send(it->fd, it->to, it->bytes);
        it = queue_.erase(it);
    }
}

std::uint64_t LoopbackRelay::heldCount(int side) const {
    std::lock_guard lock(mutex_);
    return heldCount_[side];
}

void LoopbackRelay::send(int fd, std::uint16_t to, const std::string& bytes) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(to);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// A datagram that reaches the relay's port for real port T of one side, from real port S of the
// other, goes to T from the relay's port for S: each side sees only the other's relay ports.
void LoopbackRelay::run() {
    std::string buffer(65536, '\0');
    while (!stop_) {
        std::vector<pollfd> polled;
        {
            // Polling a copy leaves the mutex free during the wait; a port added meanwhile joins
            // the next round.
            std::lock_guard lock(mutex_);
            for (const Port& port : ports_) polled.push_back({port.fd, POLLIN, 0});
        }
        if (polled.empty() || ::poll(polled.data(), polled.size(), 10) <= 0) {
            if (polled.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        for (const pollfd& p : polled) {
            if (!(p.revents & POLLIN)) continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) break;
                std::lock_guard lock(mutex_);
                const auto target = std::find_if(ports_.begin(), ports_.end(), [&](const Port& q) { return q.fd == p.fd; });
                // Say side 0's port 5000 has relay port 40000 and side 1's port 6000 has 41000. A
                // datagram from 6000 to 40000 then leaves 41000 for 5000.
                const auto source = std::find_if(ports_.begin(), ports_.end(), [&](const Port& q) {
                    return q.side != target->side && q.realPort == ntohs(from.sin_port);
                });
                if (source == ports_.end()) continue;  // not yet announced: dropped, as a check is
                std::string bytes(buffer.data(), static_cast<std::size_t>(n));
                if (held_[target->side]) {
                    ++heldCount_[target->side];
                    queue_.push_back({source->fd, target->realPort, std::move(bytes)});
                } else {
                    send(source->fd, target->realPort, bytes);
                }
            }
        }
    }
}

}  // namespace morlane::testing
