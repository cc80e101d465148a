#pragma once

#include <functional>
#include <memory>

#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteHost/Guest/GuestCaptureLease.hpp"
#include "RemoteShared/Media/GuestTransportSampler.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"

namespace morlane {

// One guest's send-only video connection as the guest controller drives it. Every method but
// pushFrame runs on the main thread; pushFrame runs on the capture queue while the caller holds
// the guest's lease lock, and must never wait.
class GuestPeer {
public:
    virtual ~GuestPeer() = default;

    // Every local offer and candidate, on the main thread. Dropped, uncalled, by close().
    std::function<void(const MediaSignal&)> onSignal;
    // Called once when the peer ends itself (never after close()).
    std::function<void()> onEnded;
    // The sender's bitrate ceiling in kbit/s (at most 1000); applyCeiling() pushes it.
    double ceiling = 1000;

    virtual void offer() = 0;
    virtual void receive(const MediaSignal& signal) = 0;
    virtual void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, double at) = 0;
    // Hands one transport observation to `handler` later, on the main thread; ignored while a
    // request is outstanding or once closed.
    virtual void sampleTransport(std::function<void(const GuestTransportObservation&)> handler) = 0;
    virtual void applyCeiling() = 0;
    // Ends the peer for good; closes its lease too.
    virtual void close() = 0;
    virtual const std::shared_ptr<GuestCaptureLease>& lease() const = 0;
};

// The owner session's media peer as far as guests are concerned: its uplink readings and the
// resource budget that must know about guests.
class GuestOwnerLink {
public:
    virtual ~GuestOwnerLink() = default;
    // Installs (or, with an empty function, removes) the owner's transport observer.
    virtual void setTransportObserver(std::function<void(const GuestTransportObservation&)> observer) = 0;
    virtual void observeGuests(std::int64_t count, std::optional<double> kbps, double at) = 0;
};

}  // namespace morlane
