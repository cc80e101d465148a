/*
 * Provides a UDP socket tied to one interface and one local IPv4 address, with a reading thread of
 * its own. open() configures and binds the descriptor, then hands it to the socket object. After
 * startReading, the thread waits for datagrams, lets the screen drop unwanted ones and posts the
 * rest to the executor, where the reader runs. close() wakes the thread through an eventfd, joins
 * it and only then closes the descriptors.
 */
#include "Platform/Net/LinkProofSocket.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "Platform/Net/LocalProbeControl.hpp"

namespace morlane {

namespace {

class SystemLinkProofSocket final : public LinkProofSocket {
public:
    SystemLinkProofSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    ~SystemLinkProofSocket() override { close(); }

    std::uint16_t port() const override { return port_; }

    // Returns 0 or an errno value. The address must be a dotted quad, as no name lookup is done;
    // after close() the descriptor is -1 and the result is EBADF.
    int sendTo(ByteView bytes, const std::string& address, std::uint16_t port) override {
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &destination.sin_addr) != 1) return EINVAL;
        const ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&destination),
                                    sizeof destination);
        return sent < 0 ? errno : 0;
    }

    void startReading(Executor& queue, Screen screen, Reader reader) override {
        // Only one reading thread can exist, and none starts after close().
        if (thread_.joinable() || fd_ < 0) return;
        stopFd_ = eventfd(0, EFD_CLOEXEC);
        if (stopFd_ < 0) return;
        // The thread holds copies of the descriptors but only a reference to the queue, so the
        // queue must live until close() has joined the thread.
        thread_ = std::thread([fd = fd_, stopFd = stopFd_, &queue, screen = std::move(screen), reader = std::move(reader)] {
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
                const int r = poll(fds, 2, -1);
                if (r < 0 && errno == EINTR) continue;
                // The stop signal is tested first, so a datagram waiting at the same moment is
                // left unread.
                if (r < 0 || fds[1].revents != 0) return;
                if (fds[0].revents == 0) continue;
                ReceivedDatagram datagram = readOne(fd);
                // poll can report a datagram that is gone by the time of the read. errno is still
                // recvmsg's here, because readOne makes no further system call after a failure;
                // keep it that way. Other errors go on to the screen with a negative length.
                if (datagram.length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                // The screen runs on the reading thread, before anything is queued. Without a
                // screen every result is posted.
                if (screen && !screen(datagram)) continue;
                // Each task has its own copy of the reader, so tasks already queued can still run
                // it after close().
                queue.post([reader, datagram = std::move(datagram)]() mutable { reader(std::move(datagram)); });
            }
        });
    }

    // May be called repeatedly, since the descriptors become -1 and the thread is no longer
    // joinable. It must not be called from the screen, because the thread would then join itself.
    void close() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(stopFd_, &one, sizeof one);
            // Joining comes before closing: otherwise the thread could poll a descriptor number
            // that has been reused for something else.
            thread_.join();
        }
        if (stopFd_ >= 0) ::close(stopFd_);
        if (fd_ >= 0) ::close(fd_);
        stopFd_ = -1;
        fd_ = -1;
    }

private:
    static ReceivedDatagram readOne(int fd) {
        // The extra byte reveals oversized datagrams: they give a length of kMaxDatagram + 1
        // instead of passing as ones of exactly kMaxDatagram bytes.
        std::array<std::uint8_t, kMaxDatagram + 1> data{};
        alignas(cmsghdr) std::array<std::uint8_t, kControlBuffer> control{};
        sockaddr_in source{};
        iovec vector{data.data(), data.size()};
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // MSG_DONTWAIT keeps the thread from blocking here, where the stop eventfd could not wake
        // it.
        const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);

        ReceivedDatagram datagram;
        datagram.length = static_cast<long>(n);
        if (n > 0) datagram.bytes.assign(data.begin(), data.begin() + std::min<std::size_t>(n, data.size()));
        // The source, TTL and interface are filled in only for a non-empty datagram of permitted
        // size with complete control data. Otherwise they keep their defaults, while length and
        // bytes are still set.
        if (n >= 1 && static_cast<std::size_t>(n) <= kMaxDatagram && (message.msg_flags & MSG_CTRUNC) == 0 &&
            source.sin_family == AF_INET) {
            const auto parsed = LocalProbeControl::parse(ByteView(control.data(), control.size()), message.msg_controllen);
            datagram.ttl = parsed.ttl;
            datagram.interfaceIndex = parsed.interfaceIndex;
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &source.sin_addr, text, sizeof text) != nullptr) datagram.sourceAddress = text;
            datagram.sourcePort = ntohs(source.sin_port);
        }
        return datagram;
    }

    int fd_;
    int stopFd_ = -1;
    std::uint16_t port_;
    std::thread thread_;
};

void setOption(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) < 0) {
        throw std::system_error(errno, std::generic_category(), "setsockopt");
    }
}

}  // namespace

std::unique_ptr<LinkProofSocket> LinkProofSocket::open(const std::string& interfaceName, std::uint32_t interfaceIndex,
                                                        const std::string& localAddress) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    local.sin_port = 0;
    if (inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1) {
        throw std::system_error(EINVAL, std::generic_category(), "local address");
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    try {
        // The length includes the terminating zero of the name.
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                       static_cast<socklen_t>(interfaceName.size() + 1)) < 0) {
            throw std::system_error(errno, std::generic_category(), "SO_BINDTODEVICE");
        }
        // The binding is by name: the name must still denote the proof's interface.
        if (if_nametoindex(interfaceName.c_str()) != interfaceIndex) {
            throw std::system_error(ENODEV, std::generic_category(), "interface index");
        }
        // Packets leave with a TTL of 1, so a router discards them instead of forwarding them
        // beyond the link.
        setOption(fd, IPPROTO_IP, IP_TTL, 1);
        // These two options make the kernel attach the arrival interface and the received TTL to
        // each datagram, which readOne takes from the control data.
        setOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
        setOption(fd, IPPROTO_IP, IP_RECVTTL, 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            throw std::system_error(errno, std::generic_category(), "bind");
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) < 0) {
            throw std::system_error(errno, std::generic_category(), "getsockname");
        }
        // From here the object owns the descriptor. If the allocation throws, the handler below
        // still closes it.
        return std::make_unique<SystemLinkProofSocket>(fd, ntohs(bound.sin_port));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace morlane
