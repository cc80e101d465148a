#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProbeEndpoint.hpp"
#include "RemoteShared/Stats/StreamStatsEntry.hpp"

namespace morlane {

// Asks a peer connection for its statistics once a second with at most one request awaited at a
// time. A request left unanswered for 5 s is abandoned (its report, should it still come, is
// ignored) and a new one is sent, so a lost report never stops the sampling.
//
// Threads: lives on `main`; start, sample and every answer run there. stop() may be called from
// any thread; after it no request is sent and no answer is handled.
class StatisticsSampler {
public:
    using Entries = std::vector<StreamStatsEntry>;
    using Answer = std::function<void(Entries)>;
    // Sends one request; `answer` must be called on `main` with the report, at most once.
    using Request = std::function<void(Answer)>;

    static constexpr std::chrono::seconds kInterval{1};
    static constexpr double kAbandonAfterSeconds = 5.0;

    // `canRequest` says whether a request may be sent now (peer open, connection present).
    StatisticsSampler(Executor& main, const Clock& clock, std::function<bool()> canRequest, Request request,
                      std::function<void(const Entries&)> handle);
    ~StatisticsSampler();
    StatisticsSampler(const StatisticsSampler&) = delete;
    StatisticsSampler& operator=(const StatisticsSampler&) = delete;

    // Starts the 1 s timer and requests at once; a second call does nothing.
    void start();
    void stop();
    // One request unless one is awaited (and not yet abandoned).
    void sample();

    bool started() const;
    bool pending() const;
    std::uint64_t requestsSent() const;
    std::uint64_t requestsAbandoned() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The selected candidate pair of one statistics report and its two candidates.
struct SelectedPairReading {
    const StreamStatsEntry* pair = nullptr;
    std::optional<std::string> localType;
    std::optional<std::string> remoteType;
    std::optional<std::string> localAddress;  // "address", else "ip"
    std::optional<std::string> remoteAddress;
    std::optional<std::string> adapterType;  // "networkAdapterType" of the local candidate
    std::optional<std::string> networkType;  // "networkType" of the local candidate
    bool vpn = false;

    // The pair named by the first "transport" entry carrying a selected pair, in report order.
    static SelectedPairReading read(const std::vector<StreamStatsEntry>& entries);

    // Whether the pair is exactly the proven one-hop link: host candidates on both ends at the
    // proven addresses, a local adapter or network type that is reported and only ever "wifi",
    // "ethernet" or "unknown", and no VPN.
    bool matches(const ProvenLocalLink& link) const;
    // Whether the pair is the proven link but for a remote candidate that is still peer-reflexive
    // (its address withheld, or the proven peer's): the phone's connectivity check came before
    // its signalled host candidate, which the media engine folds into the pair when it arrives.
    // Such a pair is not authorized yet; it is waited for like a pair not yet selected.
    bool awaitsSignalledPeer(const ProvenLocalLink& link) const;
};

// The owner's one-line diagnosis of a sample: route, codec, frame rate, round trip and
// implementation, joined by " · ", with the "pending" words for what is missing.
std::string statisticsDiagnosticLine(const std::string& route, const std::vector<StreamStatsEntry>& entries,
                                     const SelectedPairReading& selected);

}  // namespace morlane
