/*
 * Polls a peer connection for statistics and interprets the reports. A shared state holds the
 * timer and the awaited request; timer steps and answers reach it through weak pointers, so they
 * may fire after the sampler is gone. `SelectedPairReading::read` then follows ids through a
 * report from the transport to the candidate pair and its two candidates, and `matches` and
 * `awaitsSignalledPeer` compare the result with a proven local link. `statisticsDiagnosticLine`
 * turns the same report and reading into one line of text.
 */
#include "RemoteShared/Media/StatisticsSampler.hpp"

#include <atomic>
#include <cstdio>

#include "Foundation/Log.hpp"

namespace morlane {

struct StatisticsSampler::State : std::enable_shared_from_this<State> {
    Executor& main;
    const Clock& clock;
    std::function<bool()> canRequest;
    Request request;
    std::function<void(const Entries&)> handle;

    // Atomic because `stop` may come from another thread; the plain fields below rely on being
    // used on `main`.
    std::atomic<bool> stopped{false};
    bool started = false;
    // Serves as both the id of the newest request and the count of requests sent.
    std::uint64_t sequence = 0;
    // Number of the request being awaited; empty when a new one may go out.
    std::optional<std::uint64_t> outstanding;
    double sentAt = 0;
    std::uint64_t abandoned = 0;

    State(Executor& m, const Clock& c, std::function<bool()> can, Request r, std::function<void(const Entries&)> h)
        : main(m), clock(c), canRequest(std::move(can)), request(std::move(r)), handle(std::move(h)) {}

    double now() const { return std::chrono::duration<double>(clock.uptime()).count(); }

    void arm() {
        // The weak pointer keeps a waiting timer from prolonging the state's life.
        main.postAfter(kInterval, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->stopped.load()) return;
            // Rearming comes first, so a sample that returns early, or one whose request fails to
            // answer, does not end the timer.
            self->arm();
            self->sample();
        });
    }

    void sample() {
        // An empty `canRequest` sets no condition.
        if (stopped.load() || (canRequest && !canRequest())) return;
        if (outstanding) {
            // A request sent at 10.0 s blocks new ones until the clock reads 15.0 s; the sample
            // that finds this abandons it and goes straight on to send the next.
            if (now() - sentAt < kAbandonAfterSeconds) return;
            static const Log log("session");
            abandoned += 1;
            log.error("statistics request {} unanswered after 5 s; abandoned", {pub(std::to_string(*outstanding))});
            outstanding.reset();
        }
        const std::uint64_t number = ++sequence;
        // Number and time are recorded before the call, so an answer given from within `request`
        // itself is still recognised.
        outstanding = number;
        sentAt = now();
        request([weak = weak_from_this(), number](Entries entries) {
            auto self = weak.lock();
            // If request 1 was abandoned and 2 is awaited, a late answer to 1 differs in number
            // and is ignored, leaving 2 pending.
            if (!self || self->stopped.load() || self->outstanding != number) return;
            // Cleared before the handler runs, so the handler may itself call `sample` and send a
            // new request.
            self->outstanding.reset();
            if (self->handle) self->handle(entries);
        });
    }
};

StatisticsSampler::StatisticsSampler(Executor& main, const Clock& clock, std::function<bool()> canRequest,
                                     Request request, std::function<void(const Entries&)> handle)
    : state_(std::make_shared<State>(main, clock, std::move(canRequest), std::move(request), std::move(handle))) {}

StatisticsSampler::~StatisticsSampler() { stop(); }

void StatisticsSampler::start() {
    // A stopped sampler cannot be started again; a new one is needed.
    if (state_->started || state_->stopped.load()) return;
    state_->started = true;
    state_->arm();
    state_->sample();
}

// Cancels nothing: the waiting timer step sees the flag and does not rearm. An awaited request
// stays recorded, so `pending` may remain true.
void StatisticsSampler::stop() { state_->stopped.store(true); }

// An extra sample follows the same rules and does not shift the timer.
void StatisticsSampler::sample() { state_->sample(); }

bool StatisticsSampler::started() const { return state_->started; }
bool StatisticsSampler::pending() const { return state_->outstanding.has_value(); }
std::uint64_t StatisticsSampler::requestsSent() const { return state_->sequence; }
std::uint64_t StatisticsSampler::requestsAbandoned() const { return state_->abandoned; }

// Reading a report.

namespace {

// The result points into `entries` and holds only while that vector is alive and unchanged. A
// missing id and an unmatched one both give null.
const StreamStatsEntry* findEntry(const std::vector<StreamStatsEntry>& entries, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    for (const auto& entry : entries) {
        if (entry.id == *id) return &entry;
    }
    return nullptr;
}

std::optional<std::string> addressOf(const StreamStatsEntry* candidate) {
    if (!candidate) return std::nullopt;
    // An "address" that is present wins even when it is empty.
    if (auto address = candidate->string("address")) return address;
    return candidate->string("ip");
}

std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace

// `pair` points into `entries`, so the report must outlive the reading. The other fields are held
// by the reading itself.
SelectedPairReading SelectedPairReading::read(const std::vector<StreamStatsEntry>& entries) {
    SelectedPairReading reading;
    for (const auto& entry : entries) {
        if (entry.type != "transport") continue;
        if (auto id = entry.string("selectedCandidatePairId")) {
            reading.pair = findEntry(entries, id);
            // The search ends at the first id found, even if no entry bears it; `pair` is then
            // null and the candidate fields stay empty.
            break;
        }
    }
    const StreamStatsEntry* local = nullptr;
    const StreamStatsEntry* remote = nullptr;
    if (reading.pair) {
        local = findEntry(entries, reading.pair->string("localCandidateId"));
        remote = findEntry(entries, reading.pair->string("remoteCandidateId"));
    }
    if (local) {
        reading.localType = local->string("candidateType");
        reading.adapterType = local->string("networkAdapterType");
        reading.networkType = local->string("networkType");
        // An unreported "vpn" leaves the flag false.
        if (auto vpn = local->number("vpn")) reading.vpn = *vpn != 0;
    }
    if (remote) reading.remoteType = remote->string("candidateType");
    reading.localAddress = addressOf(local);
    reading.remoteAddress = addressOf(remote);
    return reading;
}

bool SelectedPairReading::matches(const ProvenLocalLink& link) const {
    auto plain = [](const std::optional<std::string>& type) {
        // A missing type passes here, so one reported type is enough, while the check below
        // refuses a pair with neither.
        return !type || *type == "wifi" || *type == "ethernet" || *type == "unknown";
    };
    if (!adapterType && !networkType) return false;
    if (!plain(adapterType) || !plain(networkType) || vpn) return false;
    if (localType != "host" || remoteType != "host") return false;
    return localAddress == link.localAddress && remoteAddress == link.peerAddress;
}

bool SelectedPairReading::awaitsSignalledPeer(const ProvenLocalLink& link) const {
    // The statistics withhold a peer-reflexive candidate's address; one they do show must be the
    // proven peer's.
    if (remoteType != "prflx" || (remoteAddress && !remoteAddress->empty() && *remoteAddress != link.peerAddress)) {
        return false;
    }
    // Fills in the remote side on a copy and asks `matches`, so the local address, adapter and VPN
    // rules apply unchanged.
    SelectedPairReading settled = *this;
    settled.remoteType = "host";
    settled.remoteAddress = link.peerAddress;
    return settled.matches(link);
}

std::string statisticsDiagnosticLine(const std::string& route, const std::vector<StreamStatsEntry>& entries,
                                     const SelectedPairReading& selected) {
    const StreamStatsEntry* rtp = nullptr;
    for (const auto& entry : entries) {
        if (entry.type != "inbound-rtp" && entry.type != "outbound-rtp") continue;
        // Takes the first video stream in report order, whether received or sent.
        if (entry.string("kind") == "video" || entry.string("mediaType") == "video") {
            rtp = &entry;
            break;
        }
    }
    std::string codec = "codec pending";
    std::string rate = "fps pending";
    std::string implementation = "codec implementation unreported";
    if (rtp) {
        if (const auto* entry = findEntry(entries, rtp->string("codecId"))) {
            if (auto mime = entry->string("mimeType")) codec = *mime;
        }
        if (auto fps = rtp->number("framesPerSecond")) rate = format("%.0f fps", *fps);
        // The encoder's name is preferred; the decoder's is used only when there is none.
        if (auto name = rtp->string("encoderImplementation")) {
            implementation = *name;
        } else if (auto decoder = rtp->string("decoderImplementation")) {
            implementation = *decoder;
        }
    }
    std::string rtt = "RTT pending";
    if (selected.pair) {
        if (auto seconds = selected.pair->number("currentRoundTripTime")) {
            // The report gives seconds: 0.0042 becomes "4 ms network RTT".
            rtt = format("%.0f ms network RTT", *seconds * 1000);
        }
    }
    const std::string dot = " \u00B7 ";
    return route + dot + codec + dot + rate + dot + rtt + dot + implementation;
}

}  // namespace morlane
