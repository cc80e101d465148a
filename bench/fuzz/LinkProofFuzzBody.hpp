#pragma once

// The property behind the link-proof fuzzer, shared by the libFuzzer harness and the unit test
// that runs it over a deterministic corpus. The first byte picks a reader of what a datagram
// on the proof socket brings in: the probe packet text, the ancillary data of the receive call,
// or the probe endpoint exchanged through signalling. Each refuses with its own error or
// accepts, and what it accepts keeps its promises: a packet or endpoint encodes and decodes
// again to an equal value, a packet that verifies carries the very code signing would give,
// and the ancillary values read back from a control buffer written with them.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "Platform/Net/LocalProbeControl.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProbeEndpoint.hpp"
#include "RemoteShared/Signaling/LocalLink/ProbePacket.hpp"

namespace morlane::fuzz {

enum class LinkProofFuzzOutcome { rejected, accepted, mismatch };

inline constexpr std::string_view kLinkProofFuzzRoom = "room";
inline constexpr std::string_view kLinkProofFuzzEpoch = "epoch";
inline constexpr std::string_view kLinkProofFuzzSession = "session";

inline Bytes linkProofFuzzKey() { return Bytes(32, 0x29); }

// A control buffer as the kernel writes it for IP_RECVTTL and IP_PKTINFO.
inline Bytes linkProofControl(std::optional<int> ttl, std::optional<int> interfaceIndex) {
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo))> storage{};
    std::size_t used = 0;
    auto add = [&](int type, const void* value, std::size_t length) {
        auto* header = reinterpret_cast<cmsghdr*>(storage.data() + used);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = type;
        header->cmsg_len = CMSG_LEN(length);
        std::memcpy(CMSG_DATA(header), value, length);
        used += CMSG_SPACE(length);
    };
    if (ttl) add(IP_TTL, &*ttl, sizeof(int));
    if (interfaceIndex) {
        in_pktinfo info{};
        info.ipi_ifindex = *interfaceIndex;
        add(IP_PKTINFO, &info, sizeof info);
    }
    return Bytes(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(used));
}

namespace link_proof_detail {

inline LinkProofFuzzOutcome run(std::uint8_t selector, std::string_view input) {
    using O = LinkProofFuzzOutcome;
    switch (selector) {
        case 0: {  // a probe datagram
            if (input.size() > ProbePacket::kMaxEncodedSize) return O::rejected;  // refused before decoding
            const ProbePacket packet = ProbePacket::decode(input);
            if (!(ProbePacket::decode(packet.encode()) == packet)) return O::mismatch;
            const Bytes key = linkProofFuzzKey();
            if (packet.verify(kLinkProofFuzzRoom, kLinkProofFuzzEpoch, kLinkProofFuzzSession, key)) return O::accepted;
            const ProbePacket signedPacket =
                ProbePacket::sign(packet.kind, packet.room, packet.epoch, packet.session, packet.nonce, key);
            return base64Decode(signedPacket.mac) == base64Decode(packet.mac) ? O::accepted : O::mismatch;
        }
        case 1: {  // the receive call's ancillary data: a 2-byte reported length, then the buffer
            if (input.size() < 2) return O::rejected;
            const std::size_t length =
                (std::size_t(static_cast<std::uint8_t>(input[0])) << 8) | static_cast<std::uint8_t>(input[1]);
            const auto result = LocalProbeControl::parse(asBytes(input.substr(2)), length);
            if (!(LocalProbeControl::parse(asBytes(input.substr(2)), length) == result)) return O::mismatch;
            const std::optional<int> ifindex =
                result.interfaceIndex ? std::optional<int>(static_cast<int>(*result.interfaceIndex)) : std::nullopt;
            const Bytes control = linkProofControl(result.ttl, ifindex);
            return LocalProbeControl::parse(control, control.size()) == result ? O::accepted : O::mismatch;
        }
        case 2: {  // the peer's proof endpoint from signalling
            const LocalProbeEndpoint endpoint = LocalProbeEndpoint::decode(input);
            return LocalProbeEndpoint::decode(endpoint.encode()) == endpoint ? O::accepted : O::mismatch;
        }
        default:
            return O::rejected;
    }
}

}  // namespace link_proof_detail

inline LinkProofFuzzOutcome linkProofFuzzBody(const std::uint8_t* data, std::size_t size) {
    using O = LinkProofFuzzOutcome;
    if (size == 0) return O::rejected;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        return link_proof_detail::run(static_cast<std::uint8_t>(data[0] % 3), input);
    } catch (const JsonDecodeError&) {
        return O::rejected;
    } catch (const JsonEncodeError&) {
        return O::rejected;
    }
}

}  // namespace morlane::fuzz
