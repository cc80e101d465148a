#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Log.hpp"
#include "Platform/Crypto/P256.hpp"
#include "RemoteHost/Guest/GuestPeer.hpp"
#include "RemoteHost/Model/HostGuestContext.hpp"
#include "RemoteHost/Model/HostViewState.hpp"
#include "RemoteShared/Records/GuestRelayFrame.hpp"

namespace morlane {

// The peers that receive captured frames. The controller replaces the list whole; the capture
// queue copies the pointer under the lock (no allocation) and hands each frame on outside it,
// under each guest's lease.
class GuestFanout {
public:
    struct Member {
        std::shared_ptr<GuestPeer> peer;
        std::shared_ptr<GuestCaptureLease> lease;
    };
    using List = std::vector<Member>;

    void replace(std::shared_ptr<const List> list);
    std::shared_ptr<const List> snapshot() const;
    // Capture queue: every listed peer whose lease permits the frame now gets it.
    void deliver(const std::shared_ptr<PixelBuffer>& buffer, double at) const;
    // Capture queue, before the capture source changes: no listed peer gets another frame.
    void closeLeases() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const List> list_ = std::make_shared<const List>();
};

// The host side of guest viewing: invites, approval, signed grants, sealed signalling, one
// video-only peer per guest, liveness and the uplink share. Main thread only, except the
// fan-out.
class HostGuestController : public std::enable_shared_from_this<HostGuestController> {
public:
    static constexpr std::size_t maxGuests = 2;
    static constexpr double refreshInterval = 0.25;
    static constexpr double handshakeSeconds = 30;
    static constexpr double livenessSeconds = 2;
    static constexpr double inviteSeconds = 120;

    static constexpr const char* createdMessage =
        "Copy the guest link, then verify the recipient's full key fingerprint before approving.";
    static constexpr const char* createFailedMessage = "Guest link could not be created.";
    static constexpr const char* copiedMessage = "Guest link copied. Each recipient still needs your approval.";
    static constexpr const char* resetMessage =
        "Guest service restarted. Create a fresh link and approve each recipient again.";

    using MakePeer = std::function<std::shared_ptr<GuestPeer>(const std::vector<ICEServerConfiguration>&,
                                                              std::shared_ptr<GuestCaptureLease>)>;

    struct Environment {
        Executor* main = nullptr;
        std::function<double()> clock;     // monotonic seconds
        std::function<double()> wallDate;  // seconds since 1970
        std::function<Bytes(std::size_t)> random;  // secure random bytes; throws when it cannot
        MakePeer makePeer;
        // Puts a secret text (the link) on the clipboard, marked so that clipboard managers
        // and our own clipboard sync leave it alone.
        std::function<void(const std::string&)> copySecret;
    };

    static std::shared_ptr<HostGuestController> make(Environment environment);
    ~HostGuestController();

    // Set by the host model before start().
    std::function<std::optional<HostGuestContext>()> context = [] { return std::nullopt; };
    std::function<bool(const GuestRelayFrame&)> send = [](const GuestRelayFrame&) { return false; };
    std::function<std::shared_ptr<GuestOwnerLink>()> ownerPeer = [] { return nullptr; };
    std::function<void()> changed = [] {};

    void start();
    bool available() const;
    std::vector<HostGuestRow> rows() const;
    const std::optional<std::string>& message() const { return message_; }
    const GuestFanout& fanout() const { return fanout_; }

    void create();
    void copyLink(const std::string& id);
    void approve(const std::string& id);
    void end(const std::string& id, bool notify);
    // Ends every guest; `why` goes to the log.
    void endAll(const std::string& why);
    void receive(const GuestRelayFrame& frame);

private:
    struct Entry;

    explicit HostGuestController(Environment environment);
    std::int64_t nowMs() const;
    bool live(const std::shared_ptr<Entry>& entry) const { return !lapse(entry); }
    // Why the entry may no longer go on (nothing while it may).
    std::optional<std::string> lapse(const std::shared_ptr<Entry>& entry) const;
    // Ends the guest and says why in the log.
    void finish(const std::string& id, bool notify, const std::string& why);
    std::shared_ptr<Entry> liveEntry(const std::optional<std::string>& id) const;
    void signal(const MediaSignal& signal, const std::shared_ptr<Entry>& entry);
    void scheduleRefresh();
    void refreshAuthority();
    void updateBudget();
    void rebuildFanout();
    void receiveReady(const GuestRelayFrame& frame, const std::shared_ptr<Entry>& entry);
    void receivePending(const GuestRelayFrame& frame, const std::shared_ptr<Entry>& entry);
    void receiveSignal(const GuestRelayFrame& frame, const std::shared_ptr<Entry>& entry);
    void receiveAlive(const GuestRelayFrame& frame, const std::shared_ptr<Entry>& entry);

    Environment env_;
    GuestFanout fanout_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
    std::weak_ptr<GuestOwnerLink> observedPeer_;
    std::optional<GuestTransportObservation> ownerTransport_;
    TimerHandle timer_;
    bool started_ = false;
    std::uint64_t samplingTick_ = 0;
    std::optional<std::string> message_;
    Log log_{"guests"};
};

}  // namespace morlane
