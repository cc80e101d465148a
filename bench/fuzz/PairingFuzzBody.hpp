#pragma once

// The property behind the pairing fuzzer, shared by the libFuzzer harness and the unit test
// that runs it over a fixed corpus. The first byte picks a reader of outside input; the rest is
// its input. Every input must be refused with the pairing code's own errors (RemoteError,
// JsonDecodeError, or the cipher's CryptoError) or accepted, and what is accepted must keep its
// promises: records encode and decode again to equal records, a cleaned phone name is already
// clean, a frame length rebuilds its header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "Foundation/Text.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Keychain/MemoryKeychain.hpp"
#include "RemoteShared/Pairing/HostIdentityRecord.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/LocalOwnerResponse.hpp"
#include "RemoteShared/Pairing/LocalSignalFraming.hpp"
#include "RemoteShared/Pairing/PairEnrollment.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
#include "RemoteShared/Pairing/PhoneIdentity.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Pairing/SignalCipher.hpp"

namespace morlane::fuzz {

enum class PairingFuzzOutcome { rejected, accepted, mismatch };

inline constexpr std::uint8_t kPairingFuzzSelectors = 9;
inline constexpr double kPairingFuzzNow = 800000000.0;

namespace pairing_detail {

inline PairInvitation fuzzInvitation() {
    PairInvitation invitation;
    invitation.server = "wss://relay.example.net/signal";
    invitation.room = std::string(64, '1');
    invitation.token = std::string(64, '2');
    invitation.key = Bytes(32, 0x33);
    invitation.expires = kPairingFuzzNow + 120;
    invitation.name = "Studio";
    invitation.durableHostID = std::string(64, '4');
    invitation.ownerPairID = std::string(64, '5');
    return invitation;
}

template <class T>
bool roundTrips(const T& record, JsonForm form = JsonForm::plain) {
    const std::string text = writeJson(record.toJson(), form);
    const Json parsed = parseJson(text);
    return T::fromJson(parsed) == record;
}

inline PairingFuzzOutcome run(std::uint8_t selector, std::string_view input) {
    using O = PairingFuzzOutcome;
    const std::optional<Bytes> body = toBytes(input);
    switch (selector) {
        case 0: {  // enrollment request body
            auto request = PairEnrollment::decode<PairEnrollment::Request>(body);
            PairEnrollment::validate(request);
            const Bytes canonical = PairEnrollment::encoded(request);
            const Json parsed = parseJson(toString(canonical));
            if (!(PairEnrollment::Request::fromJson(parsed) == request)) return O::mismatch;
            PairEnrollment::commitment(fuzzInvitation(), std::string(64, 'a'), {}, request.handshake,
                                       request.phoneName);
            return O::accepted;
        }
        case 1: {  // enrollment proof body
            auto proof = PairEnrollment::decode<PairEnrollment::Proof>(body);
            return roundTrips(proof) ? O::accepted : O::mismatch;
        }
        case 2: {  // phone name body
            auto name = PhoneIdentity::decode(body);
            if (!name) return O::rejected;
            const bool clean = !name->empty() && text::isValidUtf8(*name) && text::graphemeCount(*name) <= 40 &&
                               PhoneIdentity::sanitized(*name) == name;
            return clean ? O::accepted : O::mismatch;
        }
        case 3: {  // LAN owner response, checked against a fixed challenge
            const Json parsed = parseJson(input);
            const LocalOwnerResponse response = LocalOwnerResponse::fromJson(parsed);
            if (!roundTrips(response)) return O::mismatch;
            const PairInvitation invitation = fuzzInvitation();
            response.validate(response.challenge, invitation, kPairingFuzzNow);
            return O::accepted;
        }
        case 4: {  // LAN frame header
            const std::uint32_t length = LocalSignalFraming::length(asBytes(input));
            const auto header = LocalSignalFraming::header(length);
            return std::equal(header.begin(), header.end(), input.begin(), input.end(),
                              [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })
                       ? O::accepted
                       : O::mismatch;
        }
        case 5: {  // a protected message plaintext, sealed here so that opening reaches the decoder
            const SignalCipher cipher(Bytes(32, 0x42), std::string(64, 'c'));
            const std::string sealed =
                base64Encode(crypto::aesGcmSealCombined(cipher.key(), asBytes(input), cipher.additionalData("client")));
            const ProtectedMessage message = cipher.open(sealed, "client");
            return cipher.open(cipher.seal(message, "host"), "host") == message ? O::accepted : O::mismatch;
        }
        case 6: {  // a sealed text as it arrives from the relay
            const SignalCipher cipher(Bytes(32, 0x42), std::string(64, 'c'));
            cipher.open(input, "host");
            return O::accepted;
        }
        case 7: {  // a keychain item read back as a host pair (removal markers included)
            auto keychain = std::make_shared<MemoryKeychain>();
            keychain->insert(PairStore::service, "host", asBytes(input));
            PairStore store("host", keychain);
            auto pair = store.read<HostPair>();
            if (!pair) return O::accepted;
            pair->invitation.validate(kPairingFuzzNow, false);
            return roundTrips(*pair) ? O::accepted : O::mismatch;
        }
        case 8: {  // a signalling address
            const auto origin = PushPairingTarget::origin(input);
            const bool valid = PairInvitation::validServer(input);
            if (origin && (!valid || !origin->starts_with("https://"))) return O::mismatch;
            return valid ? O::accepted : O::rejected;
        }
        default:
            return O::rejected;
    }
}

}  // namespace pairing_detail

inline PairingFuzzOutcome pairingFuzzBody(const std::uint8_t* data, std::size_t size) {
    using O = PairingFuzzOutcome;
    if (size == 0 || size > 262144 + 1) return O::rejected;
    const std::uint8_t selector = data[0] % kPairingFuzzSelectors;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        return pairing_detail::run(selector, input);
    } catch (const RemoteError&) {
        return O::rejected;
    } catch (const JsonDecodeError&) {
        return O::rejected;
    } catch (const JsonEncodeError&) {
        return O::rejected;
    } catch (const crypto::CryptoError&) {
        return O::rejected;
    } catch (const PairStoreDeletionError&) {
        return O::mismatch;
    }
}

}  // namespace morlane::fuzz
