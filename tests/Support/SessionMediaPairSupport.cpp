/*
 * Builds a host and a phone media session on one engine and passes each one's signals straight to
 * the other's receive(). Both use the same manual executor, which pumpUntil runs in turns with
 * short sleeps; connect() makes the offer and pumps until both ends have reported "connected". The
 * callbacks keep raw pointers into the pair, so it must stay in place while the sessions live.
 */
#include "Support/SessionMediaPairSupport.hpp"

#include <algorithm>
#include <thread>

#include "RemoteShared/Media/MediaResourceBudget.hpp"
#include "RemoteShared/Video/CodecProbe.hpp"
#include "RemoteShared/Video/NativeCodecCapability.hpp"

namespace morlane::testing {

NativeCodecCapability& sharedLevel52() {
    // Neither object is deleted, so the defaults stay valid for the capability that was given
    // them. The wait sits inside the static initializer: the first caller pays for the probe, and
    // concurrent callers block until it is answered.
    static MemoryDefaults* defaults = new MemoryDefaults;
    static NativeCodecCapability* capability = [] {
        CodecProbeEnvironment environment;
        environment.defaults = defaults;
        auto* c = new NativeCodecCapability(environment.resolved());
        c->waitForLevel52();
        return c;
    }();
    return *capability;
}

bool pumpUntil(ManualExecutor& main, const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        main.runUntilIdle();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last turn picks up work that arrived during the final sleep, and gives a zero bound one
    // attempt.
    main.runUntilIdle();
    return done();
}

void observeQuietLan(SessionEnd& end) {
    // With a budget of another type, or none, the cast gives null and nothing is reported.
    if (auto budget = std::dynamic_pointer_cast<MediaResourceBudget>(end.media->peer()->resourceBudget())) {
        MediaCapacityObservation observation;
        observation.at = Clock::system().uptimeSeconds();
        observation.route = "Direct";
        observation.routeDetail = "lan";
        observation.rttMs = 1;
        budget->observe(observation);
    }
}

void wireFileChannel(SessionEnd& media, TransferEnd& transfer) {
    // The callbacks hold the I/O weakly, so they do not prolong its life, and messages that come
    // after it has gone are dropped.
    media.media->onFileMessage = [io = std::weak_ptr<FileTransferIO>(transfer.io)](const Bytes& bytes) {
        if (auto live = io.lock()) live->receive(bytes);
    };
    media.media->onFileBufferedAmountChange = [io = std::weak_ptr<FileTransferIO>(transfer.io)] {
        if (auto live = io.lock()) live->wake();
    };
}

int SessionEnd::count(const std::string& word) const {
    return static_cast<int>(std::count(states.begin(), states.end(), word));
}

SessionMediaPair::SessionMediaPair(
    const std::function<void(SessionMediaConfiguration&, SessionMediaConfiguration&)>& configure,
    const std::function<void(PeerMedia::Environment&)>& adjust) {
    PeerMedia::Environment environment;
    environment.main = &main;
    environment.defaults = &defaults;
    environment.allowLoopback = true;
    environment.level52Capability = &sharedLevel52();
    // The hook runs after the default values and before the engine is built, so it can override
    // any of them.
    if (adjust) adjust(environment);
    engine = std::make_unique<PeerMediaEngine>(environment);

    SessionMediaConfiguration hostSide;
    hostSide.isHost = true;
    hostSide.hevc = false;
    hostSide.hevc444 = false;
    SessionMediaConfiguration phoneSide = hostSide;
    phoneSide.isHost = false;
    if (configure) configure(hostSide, phoneSide);
    for (const auto& side : {std::pair{&host, &hostSide}, std::pair{&phone, &phoneSide}}) {
        SessionEnd* end = side.first;
        end->media = engine->make(*side.second);
        // A side that could not be made stays null, and connect() then returns false.
        if (!end->media) continue;
        end->media->onState = [end](const std::string& word) { end->states.push_back(word); };
        end->media->onControl = [end](const Bytes& bytes) { end->control.push_back(bytes); };
        end->media->onSignal = [end](const MediaSignal& signal) {
            // `forward` is looked up for each signal, so a test can replace it after construction
            // to hold back or change signals.
            if (end->forward) end->forward(signal);
        };
    }
    host.forward = [this](const MediaSignal& s) {
        if (phone.media) phone.media->receive(s);
    };
    phone.forward = [this](const MediaSignal& s) {
        if (host.media) host.media->receive(s);
    };
}

SessionMediaPair::~SessionMediaPair() {
    // Both ends close before the executor runs, so work queued by closing finishes while both ends
    // and their callbacks still exist.
    for (auto* end : {&host, &phone}) {
        if (end->media) end->media->close();
    }
    main.runUntilIdle();
}

bool SessionMediaPair::connect(std::chrono::milliseconds bound) {
    if (!host.media || !phone.media) return false;
    host.media->offer();
    // The count must be exactly one, so a side that reports "connected" twice makes the wait fail.
    return pump([this] { return host.count("connected") == 1 && phone.count("connected") == 1; }, bound);
}

}  // namespace morlane::testing
