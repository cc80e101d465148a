#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Executor.hpp"
#include "Foundation/RepeatingTimer.hpp"
#include "RemoteHost/Transfer/HostPasteboardAccess.hpp"
#include "RemoteShared/Records/ClipboardAssembler.hpp"
#include "RemoteShared/Records/ClipboardOutbox.hpp"
#include "RemoteShared/Transfer/TransferEffectLease.hpp"

namespace morlane {

struct HostClipboardSettings {
    double readTimeout = 12;             // seconds a pull may wait for its read
    double copyWait = 1.2;               // seconds a pull after a copy shortcut waits for the change
    double automaticPollInterval = 0.5;  // seconds between automatic looks at the clipboard
};

// The host's end of clipboard sync: writes the phone's pushes to the desktop clipboard,
// answers its pulls, sends each new desktop text while automatic sync runs, paces outgoing
// frames by the control channel's fill, drops stalled pushes and forgets everything on reset.
// Main thread (`main`): every entry point, closure and timer. Every clipboard access runs on
// the serial `queue`; work sent there holds the service weakly and checks its lease and
// counters when it comes back.
class HostClipboardService : public std::enable_shared_from_this<HostClipboardService> {
public:
    using Settings = HostClipboardSettings;

    // `clock` answers seconds (the system uptime when absent).
    static std::shared_ptr<HostClipboardService> make(Executor& main, Executor& queue,
                                                      std::shared_ptr<HostPasteboardAccess> pasteboard,
                                                      std::function<double()> clock = {}, Settings settings = {});
    HostClipboardService(Executor& main, Executor& queue, std::shared_ptr<HostPasteboardAccess> pasteboard,
                         std::function<double()> clock, Settings settings);
    ~HostClipboardService();

    std::function<bool(const ClipboardFrame&)> transport;
    std::function<std::optional<std::uint64_t>()> bufferedAmount;
    std::function<bool()> automaticPolicy;

    void receive(const ClipboardFrame& frame, bool allowed);
    void reconcileAutomaticSync(bool allowed, bool peerSupports);
    void stopAutomaticSync();
    // Ready once the clipboard's change count before a copy shortcut has been noted.
    std::shared_future<void> prepareForCopyShortcut();
    void reset();
    // Writes a text from the phone that did not come as a push (a link sent with the file
    // frames) under `lease`, guarded against echo exactly like a push.
    void writeFromPhone(const ClipboardPayload& payload, std::shared_ptr<TransferEffectLease> lease);

    bool automaticSyncRuns() const { return automaticObservation_ != nullptr; }

private:
    struct Baseline {
        std::optional<std::int64_t> changeCount;
    };
    struct AutomaticObservation {
        std::optional<std::int64_t> changeCount;
        std::optional<std::string> phoneDigest;
    };
    using Lease = std::shared_ptr<TransferEffectLease>;

    void receivePush(const ClipboardFrame& frame);
    void receivePull(const ClipboardFrame& frame);
    void deliver(const HostPasteboardRead& read, const std::string& transfer);
    void reply(const std::string& transfer, ClipboardStatus status);
    void pump();
    void scheduleMaintenance();
    void pollAutomaticClipboard();
    void cancelAutomaticWork();
    void stopPacer();
    bool policyAllows() const { return !automaticPolicy || automaticPolicy(); }
    void writeOnQueue(const ClipboardPayload& payload, const Lease& lease, std::function<void(bool)> written);

    Executor& main_;
    Executor& queue_;
    std::shared_ptr<HostPasteboardAccess> pasteboard_;
    std::function<double()> clock_;
    Settings settings_;

    std::shared_ptr<Baseline> baseline_ = std::make_shared<Baseline>();
    ClipboardAssembler assembler_;
    ClipboardOutbox outbox_;
    std::uint64_t generation_ = 0;
    Lease effectLease_ = TransferEffectLease::make();
    std::optional<std::string> pendingRead_;
    std::shared_ptr<RepeatingTimer> pacer_;
    std::shared_ptr<RepeatingTimer> maintenance_;
    std::shared_ptr<RepeatingTimer> automaticTimer_;
    std::optional<TimerHandle> pullTimeout_;
    std::shared_ptr<AutomaticObservation> automaticObservation_;
    Lease automaticLease_ = TransferEffectLease::make();
    std::uint64_t automaticGeneration_ = 0;
    bool automaticReadInFlight_ = false;
    std::optional<std::string> automaticDigest_;
    bool automaticOutbox_ = false;
};

}  // namespace morlane
