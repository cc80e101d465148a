#pragma once

// The property behind the LAN signalling fuzzer, shared by the libFuzzer harness and the unit
// test that runs it over a deterministic corpus. A real LocalSignalingTransport (host or phone
// role) reads a connection whose far end sends the fuzz input: either the raw bytes of the
// stream (length headers and sealed payloads as they are), or plaintexts that this body seals
// and frames correctly so that the owner-admission and signal decoders behind the cipher see
// them. Whatever arrives, the transport refuses it or takes it without an escaped exception,
// and every message it passes on as received signalling is a "signal" with a payload.
// Outcome accepted: the phone answered a challenge or a peer was admitted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Foundation/Defaults.hpp"
#include "Foundation/Log.hpp"
#include "Foundation/ManualExecutor.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/LocalSignalFraming.hpp"
#include "RemoteShared/Pairing/SignalCipher.hpp"
#include "RemoteShared/Signaling/LocalSignalingTransport.hpp"

namespace morlane::fuzz {

enum class LocalSignalingFuzzOutcome { rejected, accepted, mismatch };

namespace local_signaling_detail {

inline PairInvitation fuzzInvitation() {
    PairInvitation i;
    i.version = 1;
    i.server = "wss://relay.example/signal";
    i.room = std::string(64, 'a');
    i.token = std::string(64, 'b');
    i.key = Bytes(32, 0x17);
    i.expires = PairInvitation::distantFuture;
    i.name = "Desk";
    i.durableHostID = std::string(64, 'd');
    i.ownerPairID = std::string(64, 'e');
    i.localServiceName = "Morlane Desk";
    return i;
}

// The far end: every read is served from the fuzz stream, on the executor, until it runs out.
class StreamFromInput final : public LocalStreamConnection {
public:
    StreamFromInput(ManualExecutor& main, Bytes input) : main_(main), input_(std::move(input)) {}
    void start(StateHandler onState, PathHandler) override {
        main_.post([onState = std::move(onState)] { onState(State::ready); });
    }
    void receive(std::size_t count, ReadHandler done) override {
        const std::size_t n = std::min(count, input_.size() - at_);
        Bytes bytes(input_.begin() + static_cast<std::ptrdiff_t>(at_),
                    input_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        const bool complete = n < count;
        main_.post([done = std::move(done), bytes = std::move(bytes), complete]() mutable {
            done(std::move(bytes), complete, false);
        });
    }
    void send(Bytes, WriteHandler done) override {
        ++writes;
        main_.post([done = std::move(done)] { done(false); });
    }
    void cancel() override {}
    std::string peerAddress() const override { return "192.168.1.20"; }

    std::size_t writes = 0;

private:
    ManualExecutor& main_;
    Bytes input_;
    std::size_t at_ = 0;
};

class InputListener final : public LocalStreamListener {
public:
    explicit InputListener(std::shared_ptr<LocalStreamConnection> connection) : connection_(std::move(connection)) {}
    void start(StateHandler onState, ConnectionHandler onConnection) override {
        onState(State::ready);
        onConnection(connection_);
    }
    void cancel() override {}

private:
    std::shared_ptr<LocalStreamConnection> connection_;
};

class InputNetwork final : public LocalStreamNetwork {
public:
    explicit InputNetwork(std::shared_ptr<LocalStreamConnection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<LocalStreamListener> listen(const std::string&) override {
        return std::make_shared<InputListener>(connection_);
    }
    std::shared_ptr<LocalStreamConnection> connect(const std::string&) override { return connection_; }

private:
    std::shared_ptr<LocalStreamConnection> connection_;
};

// Each chunk (a 2-byte big-endian length, then that many plaintext bytes, the last chunk
// taking what is left) sealed as the other role would seal it and put behind its header.
inline Bytes sealedStream(std::string_view input, std::string_view sender) {
    const PairInvitation invitation = fuzzInvitation();
    const SignalCipher cipher(invitation.key, invitation.room);
    Bytes stream;
    std::size_t at = 0;
    while (at + 2 <= input.size()) {
        const std::size_t declared =
            (std::size_t(static_cast<std::uint8_t>(input[at])) << 8) | static_cast<std::uint8_t>(input[at + 1]);
        at += 2;
        const std::size_t n = std::min(declared, input.size() - at);
        const std::string sealed = base64Encode(
            crypto::aesGcmSealCombined(cipher.key(), asBytes(input.substr(at, n)), cipher.additionalData(sender)));
        at += n;
        const Bytes frame = LocalSignalFraming::frame(sealed);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

}  // namespace local_signaling_detail

// The transport logs every refused frame; fuzz runs install this to keep their output short.
class SilentLogSink final : public LogSink {
public:
    void write(const LogRecord&) override {}
};

// data[0]: bit 0 plays the host (else the phone), bit 1 seals and frames the rest as chunks.
inline LocalSignalingFuzzOutcome localSignalingFuzzBody(const std::uint8_t* data, std::size_t size) {
    using namespace local_signaling_detail;
    using O = LocalSignalingFuzzOutcome;
    if (size == 0 || size > 600000) return O::rejected;
    const bool host = (data[0] & 1) != 0;
    const bool sealed = (data[0] & 2) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    Bytes stream = sealed ? sealedStream(rest, host ? SignalCipher::clientRole : SignalCipher::hostRole)
                          : Bytes(rest.begin(), rest.end());

    MemoryDefaults defaults;
    ManualExecutor main;
    auto connection = std::make_shared<StreamFromInput>(main, std::move(stream));
    auto network = std::make_shared<InputNetwork>(connection);
    auto transport = std::make_shared<LocalSignalingTransport>(defaults, main, main.clock(), network);
    bool badSignal = false;
    bool admitted = false;
    transport->onMessage = [&](const RelayMessage& m) {
        if (m.type == "signal" && !m.payload) badSignal = true;
    };
    transport->onAuthenticatedLocalSignaling = [&](const LocalOwnerChallenge&) { admitted = true; };
    try {
        transport->connect(fuzzInvitation(), host ? std::optional<std::string>(std::string(64, 'f')) : std::nullopt,
                           {});
        // Each frame takes a few tasks; the stream ends (and the link closes) within a bounded number.
        while (main.runUntilIdle() > 0) {
        }
        transport->close();
        main.runUntilIdle();
    } catch (...) {
        return O::mismatch;  // nothing a peer sends may escape the transport
    }
    if (badSignal) return O::mismatch;
    // Accepted: the phone answered a challenge (its only write), or the peer was admitted.
    return admitted || (!host && connection->writes > 0) ? O::accepted : O::rejected;
}

}  // namespace morlane::fuzz
