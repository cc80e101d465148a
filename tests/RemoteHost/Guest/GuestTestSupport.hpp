/*
 * Plays the parties around the host's guest controller so that a test can drive them by hand. The
 * peer and owner fakes store the callbacks they are given and record calls made on them; a test
 * fires a stored callback to feed in a reading, then looks at the recorded values. The recipient
 * produces input instead: a request signed with keys that stay fixed for the object's life, so the
 * same object can later derive the session key.
 */
#pragma once

// Fakes shared by the guest tests: a guest peer that records what it is asked, and the person
// who opened a link, with the request it signs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteHost/Guest/GuestPeer.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"
#include "RemoteShared/Records/GuestRelayFrame.hpp"

namespace morlane::guesttest {

// Everything but the operation stays unset, which matters because the controller ignores some
// frames that carry an extra key.
inline GuestRelayFrame frameOf(const std::string& operation) {
    GuestRelayFrame f;
    f.operation = operation;
    return f;
}

class FakePeer : public GuestPeer {
public:
    explicit FakePeer(std::shared_ptr<GuestCaptureLease> lease) : lease_(std::move(lease)) {}
    void offer() override { ++offers; }
    void receive(const MediaSignal& signal) override { received.push_back(signal); }
    void pushFrame(const std::shared_ptr<PixelBuffer>&, double) override { ++frames; }
    void sampleTransport(std::function<void(const GuestTransportObservation&)> handler) override {
        if (!closed) sampleHandler = std::move(handler);
    }
    void applyCeiling() override { appliedCeilings.push_back(ceiling); }
    void close() override {
        // Closes the lease too, then drops both callbacks so that a finished peer cannot call back
        // into the controller.
        closed = true;
        lease_->close();
        onSignal = nullptr;
        onEnded = nullptr;
    }
    const std::shared_ptr<GuestCaptureLease>& lease() const override { return lease_; }

    int offers = 0;
    int frames = 0;
    bool closed = false;
    std::vector<MediaSignal> received;
    std::vector<double> appliedCeilings;
    std::function<void(const GuestTransportObservation&)> sampleHandler;

private:
    std::shared_ptr<GuestCaptureLease> lease_;
};

class FakeOwner : public GuestOwnerLink {
public:
    void setTransportObserver(std::function<void(const GuestTransportObservation&)> o) override { observer = std::move(o); }
    void observeGuests(std::int64_t count, std::optional<double> kbps, double) override {
        lastCount = count;
        lastKbps = kbps;
    }
    std::function<void(const GuestTransportObservation&)> observer;
    // Starts at -1 so that a test can tell never told from told of zero guests.
    std::int64_t lastCount = -1;
    std::optional<double> lastKbps;
};

// The person who opened the link: its keys, and the request it signs.
struct Recipient {
    crypto::P256PrivateKey signing = crypto::P256PrivateKey::generate();
    crypto::P256PrivateKey agreement = crypto::P256PrivateKey::generate();
    std::string requestID = hexEncode(crypto::randomBytes(32));
    std::string nonce = hexEncode(crypto::randomBytes(32));

    std::string publicKey() const { return base64Encode(signing.publicKey().x963Representation()); }
    std::string agreementKey() const { return base64Encode(agreement.publicKey().x963Representation()); }

    GuestRelayFrame pending(const std::string& origin, const std::string& room, const std::string& grantID) const {
        GuestRelayFrame f;
        f.operation = "pending";
        f.grantID = grantID;
        f.requestID = requestID;
        f.publicKey = publicKey();
        f.agreementKey = agreementKey();
        f.nonce = nonce;
        // The signed text starts with "request" even though the operation says "pending"; a
        // verifier must rebuild these seven fields in this order. The origin and room are signed
        // but not sent, so a wrong room shows only in the signature.
        f.signature = base64Encode(signing.signature(
            GuestCrypto::canonical({"request", origin, room, grantID, publicKey(), agreementKey(), nonce})));
        return f;
    }
};

}  // namespace morlane::guesttest
