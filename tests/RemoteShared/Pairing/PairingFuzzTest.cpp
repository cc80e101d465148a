/*
 * Runs the pairing fuzz body as ordinary unit tests, without a fuzzing engine. Inputs are one
 * selector byte followed by a payload; seeds() supplies hand-written pairs and runOne() joins
 * them. The first test feeds the seeds unchanged and also hands them to the corpus exporter, the
 * second damages them, and the third sends pure noise. Refused input is fine; a mismatch outcome
 * fails a case, and the first test also wants a minimum of accepted seeds. The generators have
 * constant seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "bench/fuzz/PairingFuzzBody.hpp"
#include "tests/Support/FuzzCorpus.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using fuzz::PairingFuzzOutcome;

struct Seed {
    std::uint8_t selector;
    std::string input;
};

std::vector<Seed> seeds() {
    const std::string hex64(64, 'a');
    const std::string challenge = R"({"hostID":")" + std::string(64, '4') + R"(","ownerPairID":")" + std::string(64, '5') +
                                  R"(","epoch":")" + std::string(32, 'e') + R"(","nonce":")" + hex64 +
                                  R"(","expires":800000010.5})";
    // A text sealed by the phone the way the relay delivers it, so that opening succeeds.
    const std::string plaintext = R"({"version":1,"kind":"media","request":")" + hex64 + R"(","session":")" + hex64 +
                                  R"(","sequence":2,"body":"aGk="})";
    const SignalCipher cipher(Bytes(32, 0x42), std::string(64, 'c'));
    // The additional data carries the room and the role host, so this text opens only with the
    // same key, room and role.
    const std::string sealed =
        base64Encode(crypto::aesGcmSealCombined(cipher.key(), asBytes(plaintext), cipher.additionalData("host")));
    return {
        {6, sealed},
        {0, R"({"version":2,"commitment":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","handshake":{"features":["blocker.2"],"mode":"couch","options":["a"]},"phoneName":"Ana"})"},
        {0, R"({"version":2,"commitment":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","handshake":{"features":[]}})"},
        {1, R"({"reveal":{"publicKey":"AAAA","nonce":"AAAA"},"confirmation":"AAAA"})"},
        {2, R"({"name":"  Ana\tPhone\u200d\ud83d\udcf1 "})"},
        {2, R"({"name":"\ue000"})"},
        {3, R"({"challenge":)" + challenge + R"(,"clientNonce":")" + hex64 + R"(","authentication":"AAAA"})"},
        {4, std::string("\0\0\0\x01", 4)},
        {4, std::string("\0\x04\0\0", 4)},
        {5, R"({"version":1,"kind":"media","request":")" + hex64 + R"(","session":"","sequence":18446744073709551615,"body":"aGk="})"},
        {5, R"({"version":1,"kind":"media","request":")" + hex64 + R"(","session":")" + hex64 + R"(","sequence":1})"},
        {6, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {7, R"({"account":"host","pairStoreRemoval":"revoked.v1","version":1})"},
        {7, R"({"hostToken":"x","invitation":{"version":2,"server":"ws:\/\/127.0.0.1\/signal","room":")" + hex64 +
                R"(","token":")" + hex64 + R"(","key":"MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=","expires":1,"name":"n"},"paired":false})"},
        {8, "wss://relay.example.net:8443/signal"},
        {8, "ws://[::1]/signal"},
        {8, "wss://a@b/signal?x#y"},
    };
}

PairingFuzzOutcome runOne(std::uint8_t selector, const std::string& input) {
    std::string data(1, static_cast<char>(selector));
    data += input;
    return fuzz::pairingFuzzBody(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

TEST(PairingFuzzTest, SeedsAreAcceptedOrRefusedCleanly) {
    int accepted = 0;
    const auto all = seeds();
    for (const auto& seed : all) {
        // The subtraction yields the seed's index, which works only because seed is a reference
        // into the contiguous vector.
        test::exportFuzzSeed("pairing", "seed-" + std::to_string(&seed - all.data()), test::selected(seed.selector, seed.input));
        const PairingFuzzOutcome outcome = runOne(seed.selector, seed.input);
        EXPECT_NE(outcome, PairingFuzzOutcome::mismatch) << int(seed.selector) << " " << seed.input;
        accepted += outcome == PairingFuzzOutcome::accepted;
    }
    // With 17 seeds, up to nine may be refused before this fails.
    EXPECT_GE(accepted, 8) << "the seeds should reach past the decoders";
}

TEST(PairingFuzzTest, TruncationsAndByteChangesOfTheSeeds) {
    std::mt19937 random(20261214);
    for (const auto& seed : seeds()) {
        // Stops one short of the full length, which the first test covers; length 0 leaves the
        // selector byte alone.
        for (std::size_t length = 0; length < seed.input.size(); ++length) {
            ASSERT_NE(runOne(seed.selector, seed.input.substr(0, length)), PairingFuzzOutcome::mismatch)
                << int(seed.selector) << " cut at " << length;
        }
        // The emptiness check keeps the modulo below from dividing by zero.
        for (int round = 0; round < 200 && !seed.input.empty(); ++round) {
            std::string changed = seed.input;
            changed[random() % changed.size()] = static_cast<char>(random() % 256);
            ASSERT_NE(runOne(seed.selector, changed), PairingFuzzOutcome::mismatch) << int(seed.selector) << " " << changed;
        }
    }
}

TEST(PairingFuzzTest, RandomBytes) {
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        // Adding 1 gives lengths from 1 to 64, so there is always a selector byte, random here
        // like the rest.
        std::string data(random() % 64 + 1, '\0');
        for (char& c : data) c = static_cast<char>(random() % 256);
        ASSERT_NE(fuzz::pairingFuzzBody(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                  PairingFuzzOutcome::mismatch);
    }
}

}  // namespace
