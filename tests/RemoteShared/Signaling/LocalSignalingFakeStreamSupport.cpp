/*
 * Implements an in-memory network of paired stream ends. A send goes straight into the other end's
 * read buffer and can run its read handler before send returns, while cancel ends the other end's
 * reads. The two ends hold each other weakly: hostEnds keeps the host's ends alive, and callers
 * have to keep the end they get.
 */
#include "RemoteShared/Signaling/LocalSignalingFakeStreamSupport.hpp"

namespace morlane::test {

void FakeStreamEnd::start(StateHandler onState, PathHandler onPath) {
    onState_ = std::move(onState);
    onPath_ = std::move(onPath);
    started = true;
    if (!cancelled) onState_(State::ready);
}

void FakeStreamEnd::receive(std::size_t count, ReadHandler done) {
    reads_.expect(count, std::move(done));
    satisfy();
}

void FakeStreamEnd::satisfy() {
    if (!cancelled) reads_.serve();
}

// After cancel the bytes are dropped and done is not called. Otherwise the peer gets the bytes
// before done runs.
void FakeStreamEnd::send(Bytes bytes, WriteHandler done) {
    if (cancelled) return;
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    if (auto peer = other.lock()) peer->deliver(bytes);
    if (holdWrites) {
        held_.push_back(std::move(done));
    } else {
        done(false);
    }
}

// The list is moved out first, so a write that a handler starts and that is held again waits for
// the next call.
void FakeStreamEnd::completeHeldWrites() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& done : held) done(false);
}

// The flag is set before the peer is told, so a peer that cancels in reply finds this end already
// finished.
void FakeStreamEnd::cancel() {
    if (cancelled) return;
    cancelled = true;
    reads_.drop();
    if (auto peer = other.lock()) peer->endStream();
}

void FakeStreamEnd::deliver(const Bytes& bytes) {
    reads_.append(bytes.begin(), bytes.end());
    satisfy();
}

void FakeStreamEnd::endStream() {
    reads_.end();
    satisfy();
}

void FakeStreamEnd::reportPath(const NetworkPath& path) {
    if (!cancelled && onPath_) onPath_(path);
}

Bytes FakeStreamEnd::takeSent() {
    Bytes out = std::move(sent_);
    sent_.clear();
    return out;
}

std::shared_ptr<LocalStreamListener> FakeStreamNetwork::listen(const std::string& serviceName) {
    auto listener = std::make_shared<FakeStreamListener>();
    listeners[serviceName] = listener;
    return listener;
}

std::shared_ptr<LocalStreamConnection> FakeStreamNetwork::connect(const std::string& serviceName) {
    auto phoneEnd = std::make_shared<FakeStreamEnd>("192.168.1.10");
    auto hostEnd = std::make_shared<FakeStreamEnd>(phoneAddress);
    phoneEnd->other = hostEnd;
    hostEnd->other = phoneEnd;
    hostEnds.push_back(hostEnd);
    if (auto it = listeners.find(serviceName); it != listeners.end()) it->second->offer(hostEnd);
    return phoneEnd;
}

std::shared_ptr<FakeStreamEnd> FakeStreamNetwork::rawConnect(const std::string& serviceName,
                                                            const std::string& fromAddress) {
    auto testEnd = std::make_shared<FakeStreamEnd>("192.168.1.10");
    auto hostEnd = std::make_shared<FakeStreamEnd>(fromAddress);
    testEnd->other = hostEnd;
    hostEnd->other = testEnd;
    testEnd->started = true;
    hostEnds.push_back(hostEnd);
    // The ends are linked by now because the listener may use its end at once. at throws if nobody
    // listens under that name.
    listeners.at(serviceName)->offer(hostEnd);
    return testEnd;
}

}  // namespace morlane::test
