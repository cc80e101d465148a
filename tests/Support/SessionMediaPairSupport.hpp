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

class SessionMediaPair {
public:
    // `configure` may change either side's configuration before it is built.
    explicit SessionMediaPair(
        const std::function<void(SessionMediaConfiguration& host, SessionMediaConfiguration& phone)>& configure = {});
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
