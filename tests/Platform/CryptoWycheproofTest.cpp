// Runs every vector of the Wycheproof files for the primitives the system uses. A "valid"
// vector must succeed with the expected output, an "invalid" one must be refused, and an
// "acceptable" one may go either way (but must give the expected output when it succeeds).

#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
// The JSON library's inlined code trips the null-dereference analysis under -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop

#include "Foundation/Bytes.hpp"
#include "Platform/Crypto/Crypto.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::crypto;
using nlohmann::json;

json loadVectors(const std::string& name) {
    const std::string path = std::string(MORLANE_TESTDATA_DIR) + "/wycheproof/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing test vectors " + path);
    return json::parse(in);
}

Bytes hex(const json& value) {
    auto bytes = hexDecode(value.get<std::string>());
    if (!bytes) throw std::runtime_error("bad hex in test vectors");
    return *bytes;
}

// A private scalar as Wycheproof writes it (big-endian, possibly with a leading zero byte
// or shorter than 32 bytes) in the fixed 32-byte form; nullopt when it does not fit.
std::optional<Bytes> scalar32(Bytes value) {
    std::size_t first = 0;
    while (first < value.size() && value[first] == 0) ++first;
    if (value.size() - first > 32) return std::nullopt;
    Bytes out(32 - (value.size() - first), 0);
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(first), value.end());
    return out;
}

struct Tally {
    explicit Tally(std::string name) : file(std::move(name)) {}

    std::string file;
    int total = 0;
    int passed = 0;              // valid and invalid vectors that behaved as required
    int acceptableAccepted = 0;  // acceptable vectors we accepted
    int acceptableRejected = 0;  // acceptable vectors we refused
    int skipped = 0;
    std::map<std::string, int> acceptedFlags, refusedFlags;  // flags of acceptable vectors

    void print() const {
        std::cout << "[wycheproof] " << file << ": " << total << " vectors, " << passed << " passed, acceptable "
                  << acceptableAccepted << " accepted / " << acceptableRejected << " refused, " << skipped
                  << " skipped\n";
        for (const auto& [flag, n] : acceptedFlags) std::cout << "[wycheproof]   accepted " << flag << ": " << n << "\n";
        for (const auto& [flag, n] : refusedFlags) std::cout << "[wycheproof]   refused " << flag << ": " << n << "\n";
        std::cout.flush();
    }
};

// Runs one vector. `run` returns the output (or throws / returns nullopt to refuse);
// `expected` is compared when the vector is accepted and an expected output is given.
void judge(Tally& tally, const json& test, const std::function<std::optional<Bytes>()>& run,
           const std::optional<Bytes>& expected) {
    ++tally.total;
    const std::string result = test.at("result");
    const std::string label = tally.file + " tcId " + std::to_string(test.at("tcId").get<int>()) + " (" +
                              test.value("comment", "") + ")";
    std::optional<Bytes> output;
    std::string error;
    try {
        output = run();
    } catch (const CryptoError& e) {
        error = e.what();
    }
    const bool accepted = output.has_value();
    const bool matches = accepted && (!expected || *output == *expected);
    if (result == "valid") {
        EXPECT_TRUE(accepted) << label << " was refused: " << error;
        EXPECT_TRUE(!accepted || matches) << label << " gave the wrong output";
        if (matches) ++tally.passed;
    } else if (result == "invalid") {
        EXPECT_FALSE(matches) << label << " was accepted";
        if (!matches) ++tally.passed;
    } else {
        ASSERT_EQ(result, "acceptable") << label;
        EXPECT_TRUE(!accepted || matches) << label << " was accepted with the wrong output";
        (accepted ? tally.acceptableAccepted : tally.acceptableRejected) += 1;
        for (const auto& flag : test.at("flags")) ++(accepted ? tally.acceptedFlags : tally.refusedFlags)[flag];
    }
}

std::optional<Bytes> verdict(bool ok) { return ok ? std::optional<Bytes>(Bytes{}) : std::nullopt; }

TEST(CryptoWycheproof, AesGcm) {
    Tally tally{"aes_gcm_test.json"};
    const json vectors = loadVectors(tally.file);
    for (const auto& group : vectors.at("testGroups")) {
        ASSERT_EQ(group.at("tagSize").get<int>(), 128);
        for (const auto& test : group.at("tests")) {
            // OpenSSL takes nonces of at most 128 bytes; the system only ever uses 12.
            if (group.at("ivSize").get<int>() > 1024) {
                ++tally.skipped;
                continue;
            }
            const Bytes key = hex(test.at("key")), iv = hex(test.at("iv")), aad = hex(test.at("aad"));
            const Bytes msg = hex(test.at("msg"));
            Bytes sealed = hex(test.at("ct"));
            const Bytes tag = hex(test.at("tag"));
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            // Sealing must reproduce ciphertext and tag, and opening must give back the message.
            judge(tally, test, [&]() -> std::optional<Bytes> {
                if (aesGcmSeal(key, iv, msg, aad) != sealed) return std::nullopt;
                return aesGcmOpen(key, iv, sealed, aad);
            }, msg);
            if (test.at("result") == "invalid") {
                EXPECT_THROW(aesGcmOpen(key, iv, sealed, aad), CryptoError) << "tcId " << test.at("tcId");
            }
        }
    }
    tally.print();
}

TEST(CryptoWycheproof, HmacSha256) {
    Tally tally{"hmac_sha256_test.json"};
    const json vectors = loadVectors(tally.file);
    for (const auto& group : vectors.at("testGroups")) {
        const std::size_t tagBytes = group.at("tagSize").get<std::size_t>() / 8;
        for (const auto& test : group.at("tests")) {
            const Bytes key = hex(test.at("key")), msg = hex(test.at("msg")), tag = hex(test.at("tag"));
            judge(tally, test, [&]() -> std::optional<Bytes> {
                Bytes mac = hmacSha256(key, msg);
                if (tagBytes == sha256Size && !hmacSha256IsValid(tag, key, msg)) return std::nullopt;
                mac.resize(tagBytes);
                if (!constantTimeEqual(mac, tag)) return std::nullopt;
                return mac;
            }, tag);
        }
    }
    tally.print();
}

TEST(CryptoWycheproof, HkdfSha256) {
    Tally tally{"hkdf_sha256_test.json"};
    const json vectors = loadVectors(tally.file);
    for (const auto& group : vectors.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            const Bytes ikm = hex(test.at("ikm")), salt = hex(test.at("salt")), info = hex(test.at("info"));
            judge(tally, test, [&]() -> std::optional<Bytes> {
                return hkdfSha256(ikm, salt, info, test.at("size").get<std::size_t>());
            }, hex(test.at("okm")));
        }
    }
    tally.print();
}

TEST(CryptoWycheproof, X25519) {
    Tally tally{"x25519_test.json"};
    const json vectors = loadVectors(tally.file);
    for (const auto& group : vectors.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            const Bytes priv = hex(test.at("private")), pub = hex(test.at("public"));
            judge(tally, test, [&]() -> std::optional<Bytes> {
                return X25519PrivateKey::fromRaw(priv).sharedSecret(pub);
            }, hex(test.at("shared")));
            // A vector whose secret is all zero must be refused (it is never a usable secret).
            if (hex(test.at("shared")) == Bytes(32, 0)) {
                try {
                    X25519PrivateKey::fromRaw(priv).sharedSecret(pub);
                    ADD_FAILURE() << "all-zero secret accepted, tcId " << test.at("tcId");
                } catch (const CryptoError& e) {
                    EXPECT_EQ(e.kind(), CryptoError::Kind::invalidSharedSecret);
                }
            }
        }
    }
    tally.print();
}

void runEcdh(Tally& tally, const std::function<P256PublicKey(const Bytes&)>& parsePublic) {
    const json vectors = loadVectors(tally.file);
    for (const auto& group : vectors.at("testGroups")) {
        ASSERT_EQ(group.at("curve"), "secp256r1");
        for (const auto& test : group.at("tests")) {
            const Bytes pub = hex(test.at("public"));
            const auto priv = scalar32(hex(test.at("private")));
            judge(tally, test, [&]() -> std::optional<Bytes> {
                if (!priv) return std::nullopt;
                return P256PrivateKey::fromRaw(*priv).sharedSecret(parsePublic(pub));
            }, hex(test.at("shared")));
        }
    }
    tally.print();
}

TEST(CryptoWycheproof, EcdhP256SubjectPublicKeyInfo) {
    Tally tally{"ecdh_secp256r1_test.json"};
    runEcdh(tally, [](const Bytes& der) { return P256PublicKey::fromDer(der); });
}

TEST(CryptoWycheproof, EcdhP256EncodedPoint) {
    Tally tally{"ecdh_secp256r1_ecpoint_test.json"};
    runEcdh(tally, [](const Bytes& point) {
        return point.size() == P256PublicKey::compressedSize ? P256PublicKey::fromCompressed(point)
                                                             : P256PublicKey::fromX963(point);
    });
}

// The group's key, parsed from its X9.63 point and from its DER form, which must agree.
P256PublicKey groupKey(const json& group) {
    const auto fromPoint = P256PublicKey::fromX963(hex(group.at("publicKey").at("uncompressed")));
    const auto fromDer = P256PublicKey::fromDer(hex(group.at("publicKeyDer")));
    EXPECT_TRUE(fromPoint == fromDer);
    EXPECT_EQ(fromPoint.derRepresentation(), hex(group.at("publicKeyDer")));
    return fromPoint;
}

// One ECDSA P-256 / SHA-256 vector file, each signature checked with `isValid` (the DER or the
// raw form of the key's verification).
void ecdsaP256Vectors(const char* file, bool (P256PublicKey::*isValid)(ByteView, ByteView) const) {
    Tally tally{file};
    const json vectors = loadVectors(tally.file);
    for (const auto& group : vectors.at("testGroups")) {
        ASSERT_EQ(group.at("sha"), "SHA-256");
        const auto key = groupKey(group);
        for (const auto& test : group.at("tests")) {
            const Bytes msg = hex(test.at("msg")), sig = hex(test.at("sig"));
            judge(tally, test, [&] { return verdict((key.*isValid)(sig, msg)); }, std::nullopt);
        }
    }
    tally.print();
}

TEST(CryptoWycheproof, EcdsaP256Der) {
    ecdsaP256Vectors("ecdsa_secp256r1_sha256_test.json", &P256PublicKey::isValidDerSignature);
}

TEST(CryptoWycheproof, EcdsaP256Raw) {
    ecdsaP256Vectors("ecdsa_secp256r1_sha256_p1363_test.json", &P256PublicKey::isValidSignature);
}

}  // namespace
