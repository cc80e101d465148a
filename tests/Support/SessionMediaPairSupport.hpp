#pragma once

// A host-role and a phone-role media session made by the real media engine, their signals
// handed across on one manual main executor, on loopback.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "RemoteShared/Media/PeerMediaEngine.hpp"
#include "Support/TransferPairSupport.hpp"

namespace morlane {
class NativeCodecCapability;
}

namespace morlane::testing {

// The level 5.2 probe, answered once per process.
NativeCodecCapability& sharedLevel52();

// Runs `main` until `done` holds, sleeping briefly between turns; false after `bound`.
bool pumpUntil(ManualExecutor& main, const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(20));

// One side of the pair and what it reported.
struct SessionEnd {
    std::shared_ptr<PeerSessionMedia> media;
    std::vector<std::string> states;
    std::vector<Bytes> control;
    std::function<void(const MediaSignal&)> forward;
    int count(const std::string& word) const;
};

// Feeds the session's bulk budget what the statistics sampling reports each second on a quiet
// local network (the fast lane); a report counts for three seconds.
void observeQuietLan(SessionEnd& end);

// The session's file callbacks feed the transfer end's I/O, as the coordinator wires them.
void wireFileChannel(SessionEnd& media, TransferEnd& transfer);

class SessionMediaPair {
public:
    // `configure` may change either side's configuration before it is built, `environment` the
    // media engine's environment.
    explicit SessionMediaPair(
        const std::function<void(SessionMediaConfiguration& host, SessionMediaConfiguration& phone)>& configure = {},
        const std::function<void(PeerMedia::Environment&)>& environment = {});
    ~SessionMediaPair();

    // Offers from the host and waits for "connected" on both sides.
    bool connect(std::chrono::milliseconds bound = std::chrono::seconds(20));
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return pumpUntil(main, done, bound);
    }
    PeerMedia& hostPeer() { return *host.media->peer(); }
    PeerMedia& phonePeer() { return *phone.media->peer(); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ManualExecutor main{clock};
    MemoryDefaults defaults;
    std::unique_ptr<PeerMediaEngine> engine;
    SessionEnd host;
    SessionEnd phone;
};

}  // namespace morlane::testing
