#include "RemoteShared/Signaling/LocalLinkFakeNetworkSupport.hpp"

#include <system_error>

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::test;

class FakeMonitor final : public PathMonitor {
public:
    FakeMonitor(std::shared_ptr<FakeMonitorState> state, std::vector<NetworkPath> initial)
        : state_(std::move(state)), initial_(std::move(initial)) {}
    void start(Executor& queue, Handler handler) override {
        state_->queue = &queue;
        state_->handler = std::move(handler);
        // The queue and handler must be stored first, since deliver drops a path while the queue
        // is null. The paths are posted in list order.
        for (const auto& p : initial_) state_->deliver(p);
    }
    void cancel() override { state_->cancelled = true; }

private:
    std::shared_ptr<FakeMonitorState> state_;
    std::vector<NetworkPath> initial_;
};

class FakeProbe final : public RouteProbe {
public:
    explicit FakeProbe(std::shared_ptr<FakeProbeState> state) : state_(std::move(state)) {}
    void start(Executor& queue, StateHandler onState, PathHandler onPath) override {
        state_->queue = &queue;
        state_->onState = std::move(onState);
        state_->onPath = std::move(onPath);
    }
    // Reads the record at the time of the call, so it can be newer than the last path the handler
    // was given.
    std::optional<NetworkPath> currentPath() const override { return state_->current; }
    void cancel() override { state_->cancelled = true; }

private:
    std::shared_ptr<FakeProbeState> state_;
};

class FakeSocket final : public LinkProofSocket {
public:
    explicit FakeSocket(std::shared_ptr<FakeSocketState> state) : state_(std::move(state)) {}
    std::uint16_t port() const override { return state_->port; }
    int sendTo(ByteView bytes, const std::string& address, std::uint16_t port) override {
        // A scripted error is returned as it stands and the datagram is not recorded, so sent
        // holds successful sends only.
        if (state_->sendError != 0) return state_->sendError;
        state_->sent.push_back({toString(bytes), address, port});
        return 0;
    }
    void startReading(Executor& queue, Screen screen, Reader reader) override {
        state_->queue = &queue;
        state_->screen = std::move(screen);
        state_->reader = std::move(reader);
    }
    void close() override { state_->closed = true; }

private:
    std::shared_ptr<FakeSocketState> state_;
};

}  // namespace

namespace morlane::test {

void FakeMonitorState::deliver(const NetworkPath& path) {
    if (queue == nullptr || cancelled) return;
    // The task holds a bare pointer to the record, which must outlive the queued work. The
    // network's monitors list keeps a share of it after the fake itself is gone.
    queue->post([this, path] {
        if (!cancelled && handler) handler(path);
    });
}

void FakeProbeState::state(RouteProbeState s) {
    if (queue == nullptr || cancelled) return;
    queue->post([this, s] {
        if (!cancelled && onState) onState(s, routeProbeStateWord(s));
    });
}

void FakeProbeState::path(const NetworkPath& p) {
    // Stored before the check, so currentPath reports the path even when the probe has not started
    // and no handler is called.
    current = p;
    if (queue == nullptr || cancelled) return;
    queue->post([this, p] {
        if (!cancelled && onPath) onPath(p);
    });
}

void FakeSocketState::inject(ReceivedDatagram datagram) {
    if (queue == nullptr || closed) return;
    // A refused datagram is dropped here and never reaches the queue or the reader. Without a
    // screen each datagram passes.
    if (screen && !screen(datagram)) return;  // on the caller's thread, as the reading thread does
    queue->post([this, datagram] {
        if (!closed && reader) reader(datagram);
    });
}

std::unique_ptr<LinkProofSocket> FakeLocalLinkNetwork::openSocket(const std::string&, std::uint32_t,
                                                                  const std::string&) {
    // Thrown before a new record is made, so socket still refers to the one from an earlier open,
    // or to null.
    if (openError != 0) throw std::system_error(openError, std::generic_category(), "bind");
    // Unlike the monitor and probe lists, this keeps the latest record only. A test that opens a
    // second socket and still needs the first must hold its own share.
    socket = std::make_shared<FakeSocketState>();
    return std::make_unique<MORLANE_FILE_NAMESPACE::FakeSocket>(socket);
}

std::unique_ptr<PathMonitor> FakeLocalLinkNetwork::makePathMonitor() {
    auto state = std::make_shared<FakeMonitorState>();
    monitors.push_back(state);
    // The fake copies initialPaths now, so later edits affect only monitors made afterwards.
    return std::make_unique<MORLANE_FILE_NAMESPACE::FakeMonitor>(state, initialPaths);
}

std::shared_ptr<RouteProbe> FakeLocalLinkNetwork::makeRouteProbe(const std::string& address, std::uint16_t port) {
    auto state = std::make_shared<FakeProbeState>();
    state->address = address;
    state->port = port;
    // Records are appended in order of creation, so a test finds the newest probe at the back.
    probes.push_back(state);
    return std::make_shared<MORLANE_FILE_NAMESPACE::FakeProbe>(state);
}

std::optional<std::string> FakeLocalLinkNetwork::ipv4Address(const std::string& interfaceName) {
    auto it = addresses.find(interfaceName);
    if (it == addresses.end()) return std::nullopt;
    return it->second;
}

NetworkPath pathOver(std::vector<NetworkInterface> interfaces, bool satisfied) {
    NetworkPath path;
    path.status = satisfied ? PathStatus::satisfied : PathStatus::unsatisfied;
    // Available and used interfaces start out equal. A test that needs them to differ changes one
    // list on the returned path.
    path.availableInterfaces = interfaces;
    path.usedInterfaces = interfaces;
    path.supportsIPv4 = satisfied;
    return path;
}

}  // namespace morlane::test
