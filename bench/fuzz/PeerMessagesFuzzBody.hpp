#pragma once

// The property behind the peer message fuzzer, shared by the libFuzzer harness and the unit
// test that runs it over the committed seeds and their mutations. The first byte picks a reader
// of what the peer sends; the rest is its input. Each input is refused with the reader's own
// errors or accepted, and an accepted record validates where it has a validator and encodes and
// decodes again to an equal record.
//
//   0  refinement channel message (VideoRefinementChunk::decode)
//   1  refinement PNG, read against the fixed identity of refinementFuzzIdentity()
//   2  media signal JSON             3  stream statistics report JSON
//   4  transport usage JSON          5  hand-shake body (features and requested mode)
//   6  guest envelope JSON, opened with the harness's key
//   7  "<sequence>\n<plaintext>": sealed by the harness under that sequence text, then opened

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"
#include "RemoteShared/Records/GuestGrant.hpp"
#include "RemoteShared/Records/MacShareBlocker.hpp"
#include "RemoteShared/Records/MediaSignal.hpp"
#include "RemoteShared/Records/TransportUsage.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"
#include "RemoteShared/Video/VideoRefinementChunk.hpp"
#include "RemoteShared/Video/VideoRefinementPNG.hpp"

namespace morlane::fuzz {

enum class PeerMessagesFuzzOutcome { rejected, accepted, mismatch };

inline constexpr std::uint8_t kPeerMessagesFuzzSelectors = 8;

// The 4x3 BGRA region the refinement PNG seeds show: pixel i holds bytes 16i...16i+3 (opaque).
inline Bytes refinementFuzzPixels() {
    Bytes pixels(4 * 3 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = (i % 4 == 3) ? 0xFF : static_cast<std::uint8_t>(i * 4);
    return pixels;
}

inline const VideoRefinementIdentity& refinementFuzzIdentity() {
    static const VideoRefinementIdentity identity = [] {
        VideoRefinementIdentity id;
        id.generation = "0123456789abcdef0123456789abcdef";
        id.geometryEpoch = 3;
        id.scopeEpoch = 4;
        id.width = 64;
        id.height = 48;
        id.x = 8;
        id.y = 6;
        id.roiWidth = 4;
        id.roiHeight = 3;
        id.transfer = "srgb";
        const Bytes pixels = refinementFuzzPixels();
        id.content = VideoRefinementPNG::hashRows(pixels.data(), 16, 16, 3);
        return id;
    }();
    return identity;
}

inline const Bytes& guestFuzzKey() {
    static const Bytes key(32, 0x5A);
    return key;
}
inline const std::string& guestFuzzGrant() {
    static const std::string grant(64, 'e');
    return grant;
}
inline const std::string& guestFuzzSession() {
    static const std::string session(64, 'd');
    return session;
}

namespace peer_messages_detail {

template <class T>
bool roundTrips(const T& record) {
    std::string text;
    try {
        text = writeJson(record.toJson());
    } catch (const JsonEncodeError&) {
        return true;  // a literal that overflowed to infinity: taken as written, never re-sent
    }
    return T::fromJson(parseJson(text)) == record;
}

inline PeerMessagesFuzzOutcome run(std::uint8_t selector, std::string_view input) {
    using O = PeerMessagesFuzzOutcome;
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    switch (selector) {
        case 0: {
            const auto chunk = VideoRefinementChunk::decode(bytes);
            chunk.validate();
            const Bytes encoded = chunk.encode();
            return VideoRefinementChunk::decode(encoded) == chunk ? O::accepted : O::mismatch;
        }
        case 1: {
            const auto picture = VideoRefinementPNG::decode({refinementFuzzIdentity(), Bytes(bytes.begin(), bytes.end())});
            if (!picture) return O::rejected;
            return picture->width() == 4 && picture->height() == 3 ? O::accepted : O::mismatch;
        }
        case 2: {
            const auto signal = MediaSignal::fromJson(parseJson(input));
            return roundTrips(signal) ? O::accepted : O::mismatch;
        }
        case 3: {
            const auto report = StreamStatsReport::fromJson(parseJson(input));
            if (!roundTrips(report)) return O::mismatch;
            report.logLine();
            return O::accepted;
        }
        case 4: {
            const auto usage = TransportUsage::fromJson(parseJson(input));
            return roundTrips(usage) ? O::accepted : O::mismatch;
        }
        case 5: {
            const std::optional<Bytes> body = Bytes(bytes.begin(), bytes.end());
            const auto features = MacShareBlocker::Handshake::featuresIn(body);
            for (const auto& word : features) {
                if (word.empty() || word.size() > 32) return O::mismatch;
            }
            if (MacShareBlocker::Handshake::requestedModeIn(body) != SessionMode::couch) {
                return features.empty() ? O::rejected : O::accepted;
            }
            const auto handshake = MacShareBlocker::Handshake::fromJson(parseJson(input));
            return handshake.mode == "couch" ? O::accepted : O::mismatch;
        }
        case 6: {
            const auto envelope = GuestSignalEnvelope::fromJson(parseJson(input));
            GuestCrypto::open(envelope, guestFuzzKey(), guestFuzzGrant(), guestFuzzSession(), "guest");
            return O::accepted;
        }
        case 7: {
            const std::size_t newline = input.find('\n');
            if (newline == std::string_view::npos) return O::rejected;
            const std::string sequenceText(input.substr(0, newline));
            const std::string_view plaintext = input.substr(newline + 1);
            std::uint64_t sequence = 0;
            std::from_chars(sequenceText.data(), sequenceText.data() + sequenceText.size(), sequence);
            const Bytes sealed = crypto::aesGcmSeal(
                guestFuzzKey(), GuestCrypto::envelopeNonce("guest", sequence), asBytes(plaintext),
                GuestCrypto::envelopeAdditionalData(guestFuzzGrant(), guestFuzzSession(), "guest", sequenceText));
            const GuestSignalEnvelope envelope{"guest", sequenceText, base64Encode(sealed)};
            const Bytes opened = GuestCrypto::open(envelope, guestFuzzKey(), guestFuzzGrant(), guestFuzzSession(), "guest");
            // Opening took the envelope, so the sequence text was canonical and in range.
            if (sequence == 0 || sequence > GuestSignalEnvelope::maxSequence || std::to_string(sequence) != sequenceText) {
                return O::mismatch;
            }
            return toString(opened) == plaintext ? O::accepted : O::mismatch;
        }
        default:
            return O::rejected;
    }
}

}  // namespace peer_messages_detail

inline PeerMessagesFuzzOutcome peerMessagesFuzzBody(const std::uint8_t* data, std::size_t size) {
    using O = PeerMessagesFuzzOutcome;
    if (size == 0 || size > 300'000) return O::rejected;
    const auto selector = static_cast<std::uint8_t>(data[0] % kPeerMessagesFuzzSelectors);
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        return peer_messages_detail::run(selector, input);
    } catch (const JsonDecodeError&) {
        return O::rejected;
    } catch (const RemoteError&) {
        return O::rejected;
    } catch (const GuestValidationError&) {
        return O::rejected;
    } catch (const crypto::CryptoError&) {
        return O::rejected;
    }
}

}  // namespace morlane::fuzz
