// morlane-test-link-impairment QUEUE DELAY_MS LOSS_PERCENT: a slow, lossy link made in user
// space for kernels without the netem queueing discipline. It takes the packets a netfilter
// rule sends to queue QUEUE (nft ... queue num QUEUE), drops LOSS_PERCENT of them at random and
// lets every other one go DELAY_MS after it arrived, in arrival order. Prints "ready" once the
// queue is bound; ends on SIGTERM or SIGINT, letting the held packets go. Run it in the network
// namespace of the rule.

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

struct Link {
    nfq_q_handle* queue = nullptr;
    std::chrono::milliseconds delay{0};
    double loss = 0;  // 0 ... 1
    std::mt19937 random{20261215};
    std::uniform_real_distribution<double> draw{0.0, 1.0};
    struct Held {
        Clock::time_point due;
        std::uint32_t id;
    };
    std::deque<Held> held;  // one delay for all, so due times only grow
    unsigned long long passed = 0;
    unsigned long long dropped = 0;
};

int arrived(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* context) {
    auto& link = *static_cast<Link*>(context);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) return 0;
    const std::uint32_t id = ntohl(header->packet_id);
    if (link.draw(link.random) < link.loss) {
        ++link.dropped;
        return nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
    }
    link.held.push_back({Clock::now() + link.delay, id});
    return 0;
}

bool parse(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
    long queueNumber = 0;
    long delayMs = 0;
    long lossPercent = 0;
    if (argc != 4 || !parse(argv[1], 0, 65535, queueNumber) || !parse(argv[2], 0, 10000, delayMs) ||
        !parse(argv[3], 0, 100, lossPercent)) {
        std::fprintf(stderr, "usage: morlane-test-link-impairment QUEUE DELAY_MS LOSS_PERCENT\n");
        return 2;
    }
    Link link;
    link.delay = std::chrono::milliseconds(delayMs);
    link.loss = static_cast<double>(lossPercent) / 100.0;

    nfq_handle* handle = nfq_open();
    if (handle == nullptr) {
        std::perror("nfq_open");
        return 1;
    }
    link.queue = nfq_create_queue(handle, static_cast<std::uint16_t>(queueNumber), &arrived, &link);
    if (link.queue == nullptr) {
        std::perror("nfq_create_queue");
        nfq_close(handle);
        return 1;
    }
    // Only the verdict is needed, not the packet's bytes; room for a few seconds of video.
    if (nfq_set_mode(link.queue, NFQNL_COPY_META, 0) < 0 || nfq_set_queue_maxlen(link.queue, 8192) < 0) {
        std::perror("nfq_set_mode");
        nfq_destroy_queue(link.queue);
        nfq_close(handle);
        return 1;
    }
    const int fd = nfq_fd(handle);
    const int on = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    std::printf("ready\n");
    std::fflush(stdout);

    alignas(nlmsghdr) char buffer[65536];
    while (!stopping) {
        int timeoutMs = 50;
        if (!link.held.empty()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(link.held.front().due - Clock::now());
            timeoutMs = static_cast<int>(std::clamp<long long>(wait.count(), 0, 50));
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) > 0) {
            const ssize_t size = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (size > 0) nfq_handle_packet(handle, buffer, static_cast<int>(size));
        }
        const auto now = Clock::now();
        while (!link.held.empty() && link.held.front().due <= now) {
            nfq_set_verdict(link.queue, link.held.front().id, NF_ACCEPT, 0, nullptr);
            link.held.pop_front();
            ++link.passed;
        }
    }
    for (const auto& held : link.held) nfq_set_verdict(link.queue, held.id, NF_ACCEPT, 0, nullptr);
    std::fprintf(stderr, "link impairment: %llu passed, %llu dropped\n", link.passed, link.dropped);
    nfq_destroy_queue(link.queue);
    nfq_close(handle);
    return 0;
}
