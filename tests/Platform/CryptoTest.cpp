/*
 * Checks the crypto wrappers from three sides: published vectors, properties such as round trips
 * and symmetric agreement, and the openssl command as an outside judge. Failing calls are expected
 * to throw CryptoError, and the tests compare its kind, so they separate malformed input from
 * failed authentication. The openssl tests exchange keys, messages and signatures through files in
 * a temporary folder that the fixture creates and removes for each test. One test forks the
 * process to compare the nonces of parent and child.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Foundation/Bytes.hpp"
#include "Platform/Crypto/Crypto.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::crypto;

// Intended for literals known to be valid hex, as the decoded value is unwrapped with no fallback.
Bytes unhex(std::string_view text) { return hexDecode(text).value(); }

// Runs the callable and returns the kind of the CryptoError it throws. If nothing is thrown, the
// failure is recorded first, so the test fails even if a caller expects the internal kind returned
// as a filler. Other exception types pass through to the test framework.
template <typename F>
CryptoError::Kind errorKind(F&& f) {
    try {
        f();
    } catch (const CryptoError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no CryptoError thrown";
    return CryptoError::Kind::internal;
}

TEST(Crypto, Sha256KnownDigests) {
    EXPECT_EQ(hexEncode(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexEncode(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HmacAcceptsAnyKeyLengthAndChecksInConstantTime) {
    // RFC 4231 test case 2 (a key shorter than the block).
    const Bytes mac = hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"));
    EXPECT_EQ(hexEncode(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(hmacSha256IsValid(mac, asBytes("Jefe"), asBytes("what do ya want for nothing?")));
    // A MAC cut to 31 bytes is refused even though the bytes that remain are right.
    EXPECT_FALSE(hmacSha256IsValid(Bytes(mac.begin(), mac.end() - 1), asBytes("Jefe"), asBytes("what do ya want for nothing?")));
    EXPECT_EQ(hmacSha256({}, {}).size(), 32u);
}

TEST(Crypto, HkdfLengthLimits) {
    const Bytes ikm(32, 7);
    EXPECT_EQ(hkdfSha256(ikm, {}, {}, 1).size(), 1u);
    // HKDF can expand to at most 255 blocks of the hash, and 255 * 32 = 8160, so 8161 below is the
    // first length refused.
    EXPECT_EQ(hkdfSha256(ikm, {}, {}, 8160).size(), 8160u);
    // A shorter output is a prefix of a longer one with the same inputs.
    const Bytes longer = hkdfSha256(ikm, asBytes("salt"), asBytes("info"), 64);
    EXPECT_EQ(hkdfSha256(ikm, asBytes("salt"), asBytes("info"), 32), Bytes(longer.begin(), longer.begin() + 32));
    EXPECT_EQ(errorKind([&] { hkdfSha256(ikm, {}, {}, 0); }), CryptoError::Kind::invalidParameter);
    EXPECT_EQ(errorKind([&] { hkdfSha256(ikm, {}, {}, 8161); }), CryptoError::Kind::invalidParameter);
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual({}, {}));
    EXPECT_TRUE(constantTimeEqual(asBytes("abc"), asBytes("abc")));
    EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("abd")));
    // Unequal lengths compare as false instead of raising an error.
    EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("ab")));
}

TEST(Crypto, RandomBytesHaveTheRequestedSizeAndDiffer) {
    EXPECT_TRUE(randomBytes(0).empty());
    std::set<Bytes> seen;
    for (int i = 0; i < 8; ++i) seen.insert(randomBytes(32));
    EXPECT_EQ(seen.size(), 8u);
}

// Lays out the buffer that in-place sealing needs: room for the nonce, the plaintext, then room
// for the tag. For the 5 bytes of hello that is 12 + 5 + 16 = 33. The call overwrites the buffer,
// which then has the same form as the copying variant's result and can be opened the same way.
Bytes sealInPlace(ByteView key, ByteView plaintext, ByteView aad) {
    Bytes combined(aesGcmNonceSize);
    std::copy(plaintext.begin(), plaintext.end(), std::back_inserter(combined));
    combined.resize(combined.size() + aesGcmTagSize);
    aesGcmSealCombinedInPlace(key, combined, aad);
    return combined;
}

TEST(AesGcm, CombinedFormRoundTripsWithAFreshNonceEachTime) {
    const Bytes key = randomBytes(32);
    const Bytes aad = toBytes("v1|room|host");
    using Seal = Bytes (*)(ByteView, ByteView, ByteView);
    const std::pair<const char*, Seal> forms[] = {
        {"copying", [](ByteView k, ByteView p, ByteView a) { return aesGcmSealCombined(k, p, a); }},
        {"in place", sealInPlace},
    };
    for (const auto& [name, seal] : forms) {
        // The empty plaintext still produces a nonce and a tag, 28 bytes that must open to
        // nothing.
        for (const Bytes& plaintext : {Bytes{}, toBytes("hello"), Bytes(131072, 0x5a)}) {
            const Bytes a = seal(key, plaintext, aad);
            const Bytes b = seal(key, plaintext, aad);
            EXPECT_EQ(a.size(), plaintext.size() + aesGcmNonceSize + aesGcmTagSize) << name;
            // Key, plaintext and associated data are the same in both calls, so the first 12 bytes
            // can differ only because a new nonce was used. Repeating a nonce under one key would
            // break GCM.
            EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12)) << name;
            EXPECT_EQ(aesGcmOpenCombined(key, a, aad), plaintext) << name;
            EXPECT_EQ(aesGcmOpenCombined(key, b, aad), plaintext) << name;
        }
    }
}

// Nonces are drawn ahead of use; a forked child must not hand out the ones its parent will.
TEST(AesGcm, AForkedChildNeverRepeatsItsParentsNonces) {
    const Bytes key(32, 3);
    auto nonceOf = [](const Bytes& sealed) { return Bytes(sealed.begin(), sealed.begin() + aesGcmNonceSize); };
    std::set<Bytes> parent;
    parent.insert(nonceOf(aesGcmSealCombined(key, {})));  // the pool is drawn before the fork
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status and the pipe, because a failed expectation
    // recorded in its own memory would never reach the parent. It leaves with _exit so that it
    // neither runs the remaining tests nor flushes output buffers copied from the parent.
    if (child == 0) {
        for (int i = 0; i < 4; ++i) {
            // The child seals in place while the parent uses the copying form, so both routes to a
            // nonce are compared.
            const Bytes nonce = nonceOf(sealInPlace(key, {}, {}));
            if (write(pipeEnds[1], nonce.data(), nonce.size()) != static_cast<ssize_t>(nonce.size())) _exit(1);
        }
        _exit(0);
    }
    // The parent must close its write end. Otherwise the read loop would never see end of file and
    // would block after the child's last nonce.
    close(pipeEnds[1]);
    // The parent's nonces are all collected before reading starts, giving a set of five to check
    // the child's against.
    for (int i = 0; i < 4; ++i) parent.insert(nonceOf(aesGcmSealCombined(key, {})));
    Bytes nonce(aesGcmNonceSize);
    int fromChild = 0;
    // Writes this small are atomic on a pipe, so each full read yields one whole nonce, and end of
    // file ends the loop.
    while (read(pipeEnds[0], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size())) {
        ++fromChild;
        EXPECT_FALSE(parent.contains(nonce)) << hexEncode(nonce);
    }
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without this count, a child that sent nothing would pass the comparison above.
    EXPECT_EQ(fromChild, 4);
}

TEST(AesGcm, AnyChangeFailsAuthentication) {
    const Bytes key = randomBytes(32);
    const Bytes aad = toBytes("aad");
    const Bytes sealed = aesGcmSealCombined(key, asBytes("secret message"), aad);
    // Flip one bit in the nonce, the ciphertext and the tag in turn.
    for (std::size_t at : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
        Bytes tampered = sealed;
        tampered[at] ^= 0x01;
        EXPECT_EQ(errorKind([&] { aesGcmOpenCombined(key, tampered, aad); }), CryptoError::Kind::authenticationFailure)
            << "byte " << at;
    }
    EXPECT_EQ(errorKind([&] { aesGcmOpenCombined(key, sealed, asBytes("aae")); }),
              CryptoError::Kind::authenticationFailure);
    Bytes otherKey = key;
    otherKey[0] ^= 1;
    EXPECT_EQ(errorKind([&] { aesGcmOpenCombined(otherKey, sealed, aad); }), CryptoError::Kind::authenticationFailure);
}

TEST(AesGcm, RefusesMalformedInput) {
    const Bytes key(32, 1);
    // The smallest valid input is 12 + 16 = 28 bytes. At 27 the shape itself is wrong, while 28
    // zero bytes are well formed with an empty ciphertext and fail only at the tag.
    EXPECT_EQ(errorKind([&] { aesGcmOpenCombined(key, Bytes(27, 0)); }), CryptoError::Kind::invalidParameter);
    EXPECT_EQ(errorKind([&] { aesGcmOpenCombined(key, Bytes(28, 0)); }), CryptoError::Kind::authenticationFailure);
    EXPECT_EQ(errorKind([&] { aesGcmSealCombined(Bytes(31, 1), {}); }), CryptoError::Kind::invalidKey);
    Bytes tooShort(27, 0);
    EXPECT_EQ(errorKind([&] { aesGcmSealCombinedInPlace(key, tooShort); }), CryptoError::Kind::invalidParameter);
    EXPECT_EQ(errorKind([&] { aesGcmOpen(Bytes(33, 1), Bytes(12, 0), Bytes(16, 0)); }), CryptoError::Kind::invalidKey);
    // An empty plaintext is accepted elsewhere in these tests, so it is the empty nonce that is
    // refused here.
    EXPECT_EQ(errorKind([&] { aesGcmSeal(key, {}, {}); }), CryptoError::Kind::invalidParameter);
    // Fifteen bytes cannot hold the 16-byte tag.
    EXPECT_EQ(errorKind([&] { aesGcmOpen(key, Bytes(12, 0), Bytes(15, 0)); }), CryptoError::Kind::invalidParameter);
}

TEST(X25519, AgreementIsSymmetricAndKeysRoundTrip) {
    const auto a = X25519PrivateKey::generate();
    const auto b = X25519PrivateKey::generate();
    EXPECT_EQ(a.sharedSecret(b.publicKeyRaw()), b.sharedSecret(a.publicKeyRaw()));
    // The public key is not passed in, so a match shows that it is derived again from the private
    // bytes.
    const auto again = X25519PrivateKey::fromRaw(a.rawRepresentation());
    EXPECT_EQ(again.publicKeyRaw(), a.publicKeyRaw());
    EXPECT_NE(a.publicKeyRaw(), b.publicKeyRaw());
}

TEST(X25519, RefusesWrongSizesAndLowOrderPeers) {
    const auto key = X25519PrivateKey::generate();
    EXPECT_EQ(errorKind([] { X25519PrivateKey::fromRaw(Bytes(31, 1)); }), CryptoError::Kind::invalidKey);
    EXPECT_EQ(errorKind([&] { key.sharedSecret(Bytes(33, 9)); }), CryptoError::Kind::invalidKey);
    // u = 0 and u = 1 have low order: every agreement with them is all zero.
    Bytes one(32, 0);
    // X25519 coordinates are little-endian, so setting the first byte encodes u = 1.
    one[0] = 1;
    // The size is right, so this is not an invalid key: the refusal concerns the resulting secret,
    // hence the separate kind.
    EXPECT_EQ(errorKind([&] { key.sharedSecret(Bytes(32, 0)); }), CryptoError::Kind::invalidSharedSecret);
    EXPECT_EQ(errorKind([&] { key.sharedSecret(one); }), CryptoError::Kind::invalidSharedSecret);
}

TEST(P256, RepresentationsRoundTrip) {
    const auto key = P256PrivateKey::generate();
    const P256PublicKey& pub = key.publicKey();
    const Bytes x963 = pub.x963Representation();
    ASSERT_EQ(x963.size(), 65u);
    EXPECT_EQ(x963[0], 0x04);
    // The raw form is X followed by Y, 64 bytes, which is the X9.63 form without its leading 0x04.
    EXPECT_EQ(pub.rawRepresentation(), Bytes(x963.begin() + 1, x963.end()));
    const Bytes compressed = pub.compressedRepresentation();
    ASSERT_EQ(compressed.size(), 33u);
    // The compressed prefix records whether Y is even (0x02) or odd (0x03). Y is big-endian and
    // comes last, so the final byte holds its lowest bit.
    EXPECT_EQ(compressed[0], 0x02 | (x963.back() & 1));
    EXPECT_TRUE(P256PublicKey::fromX963(x963) == pub);
    EXPECT_TRUE(P256PublicKey::fromRaw(pub.rawRepresentation()) == pub);
    EXPECT_TRUE(P256PublicKey::fromCompressed(compressed) == pub);
    EXPECT_TRUE(P256PublicKey::fromDer(pub.derRepresentation()) == pub);
    const auto again = P256PrivateKey::fromRaw(key.rawRepresentation());
    EXPECT_TRUE(again.publicKey() == pub);
    EXPECT_EQ(again.rawRepresentation(), key.rawRepresentation());
}

TEST(P256, RefusesInvalidKeys) {
    // This is the order n of the P-256 group. Valid private scalars run from 1 to n - 1, so the
    // test tries 0 and n as refused values and n - 1 as the largest accepted one.
    const Bytes order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    Bytes orderMinusOne = order;
    // The last byte is 0x51, so subtracting 1 needs no borrow.
    orderMinusOne.back() -= 1;
    EXPECT_EQ(errorKind([] { P256PrivateKey::fromRaw(Bytes(32, 0)); }), CryptoError::Kind::invalidKey);
    EXPECT_EQ(errorKind([&] { P256PrivateKey::fromRaw(order); }), CryptoError::Kind::invalidKey);
    EXPECT_EQ(errorKind([] { P256PrivateKey::fromRaw(Bytes(31, 1)); }), CryptoError::Kind::invalidKey);
    EXPECT_NO_THROW(P256PrivateKey::fromRaw(orderMinusOne));

    Bytes x963 = P256PrivateKey::generate().publicKey().x963Representation();
    Bytes offCurve = x963;
    // For a given X the curve has at most two Y values, y and p - y. Flipping the lowest bit of a
    // random key's Y therefore lands off the curve.
    offCurve.back() ^= 1;
    Bytes hybrid = x963;
    // The hybrid form, 0x06 or 0x07 followed by both coordinates, describes the same valid point
    // with the correct parity, so only its format can be the reason for refusal.
    hybrid[0] = 0x06 | (x963.back() & 1);
    for (const Bytes& bad : {offCurve, hybrid, Bytes(x963.begin(), x963.end() - 1), Bytes(65, 0)}) {
        EXPECT_EQ(errorKind([&] { P256PublicKey::fromX963(bad); }), CryptoError::Kind::invalidKey);
    }
    EXPECT_EQ(errorKind([&] { P256PublicKey::fromRaw(Bytes(offCurve.begin() + 1, offCurve.end())); }),
              CryptoError::Kind::invalidKey);
    Bytes der = P256PublicKey::fromX963(x963).derRepresentation();
    // The DER structure is complete before this byte, so decoding must also reject trailing data.
    der.push_back(0);
    EXPECT_EQ(errorKind([&] { P256PublicKey::fromDer(der); }), CryptoError::Kind::invalidKey);
}

TEST(P256, AgreementIsSymmetric) {
    const auto a = P256PrivateKey::generate();
    const auto b = P256PrivateKey::generate();
    const Bytes secret = a.sharedSecret(b.publicKey());
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret, b.sharedSecret(a.publicKey()));
}

TEST(P256, SignaturesVerifyOnlyForTheirKeyAndMessage) {
    const auto key = P256PrivateKey::generate();
    const auto other = P256PrivateKey::generate();
    const Bytes message = toBytes("grant fields");
    // The raw form is r and s at 32 bytes each. DER wraps the same kind of pair in a
    // variable-length structure, so each verifier must refuse the other's encoding.
    const Bytes raw = key.signature(message);
    const Bytes der = key.derSignature(message);
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_TRUE(key.publicKey().isValidSignature(raw, message));
    EXPECT_TRUE(key.publicKey().isValidDerSignature(der, message));
    EXPECT_FALSE(key.publicKey().isValidSignature(raw, toBytes("grant fieldz")));
    EXPECT_FALSE(other.publicKey().isValidSignature(raw, message));
    EXPECT_FALSE(key.publicKey().isValidSignature(der, message));  // DER is not the raw form
    EXPECT_FALSE(key.publicKey().isValidDerSignature(raw, message));
    EXPECT_FALSE(key.publicKey().isValidSignature(Bytes(raw.begin(), raw.end() - 1), message));
    // Zero is outside the valid range for r and s, so this fails whatever the message is.
    EXPECT_FALSE(key.publicKey().isValidSignature(Bytes(64, 0), message));
}

// openssl(1) as an independent referee for the public-key operations and HMAC.
class OpensslReferee : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, not
    // a string literal. Each test gets a folder of its own.
    void SetUp() override {
        char pattern[] = "/tmp/morlane-crypto-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before any openssl command reads it.
    void write(const std::string& name, ByteView bytes) const {
        std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
    }
    // A file that cannot be opened reads as empty bytes, so the failure appears in the caller's
    // comparison or parse.
    Bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Runs an openssl command line in the temporary folder; returns its standard output.
    std::string openssl(const std::string& args) const {
        // The shell changes folder first, so arguments can use bare file names. Error output is
        // merged into the result, which puts openssl's own message in the failure text below.
        const std::string command = "cd '" + dir_.string() + "' && openssl " + args + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        // pclose waits for the command and returns its status; -1 stands for a pipe that never
        // opened. Either way, anything but 0 fails the test.
        const int status = pipe != nullptr ? pclose(pipe) : -1;
        EXPECT_EQ(status, 0) << "openssl " << args << ":\n" << out;
        return out;
    }

    std::filesystem::path dir_;
};

TEST_F(OpensslReferee, AgreesOnHmac) {
    const Bytes key = randomBytes(40);
    const Bytes message = randomBytes(1000);
    write("msg", message);
    // The key is random binary, so it is passed as hex to survive the command line.
    const std::string out = openssl("dgst -sha256 -mac HMAC -macopt hexkey:" + hexEncode(key) + " msg");
    // Matching from the equals sign ties the comparison to the start of the printed digest,
    // whatever label openssl puts before it.
    EXPECT_THAT(out, ::testing::HasSubstr("= " + hexEncode(hmacSha256(key, message))));
}

TEST_F(OpensslReferee, VerifiesOurSignaturesAndWeVerifyItsSignatures) {
    const Bytes message = toBytes("the canonical form of a grant");
    write("msg", message);

    const auto ours = P256PrivateKey::generate();
    write("ours.der", ours.publicKey().derRepresentation());
    write("ours.sig", ours.derSignature(message));
    EXPECT_THAT(openssl("dgst -sha256 -verify ours.der -keyform DER -signature ours.sig msg"),
                ::testing::HasSubstr("Verified OK"));

    // The order matters: the private key is generated first, then its public half is exported as
    // DER for our parser, and the private key signs the message.
    openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out theirs.pem");
    openssl("pkey -in theirs.pem -pubout -outform DER -out theirs.der");
    openssl("dgst -sha256 -sign theirs.pem -out theirs.sig msg");
    const auto theirs = P256PublicKey::fromDer(read("theirs.der"));
    // For EC keys openssl writes signatures in DER, so the DER verifier is the one to use.
    EXPECT_TRUE(theirs.isValidDerSignature(read("theirs.sig"), message));
}

TEST_F(OpensslReferee, AgreesOnKeyAgreement) {
    // P-256: openssl derives with its key and our public key; we derive with ours and its.
    const auto ours = P256PrivateKey::generate();
    write("ours.der", ours.publicKey().derRepresentation());
    openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out theirs.pem");
    openssl("pkey -in theirs.pem -pubout -outform DER -out theirs.der");
    openssl("pkeyutl -derive -inkey theirs.pem -peerkey ours.der -peerform DER -out secret");
    // Both sides yield the bare shared secret with no key derivation applied, so the bytes can be
    // compared directly.
    EXPECT_EQ(ours.sharedSecret(P256PublicKey::fromDer(read("theirs.der"))), read("secret"));

    // X25519: the SubjectPublicKeyInfo of an X25519 key is a fixed prefix and the raw key.
    const Bytes prefix = unhex("302a300506032b656e032100");
    const auto ours25519 = X25519PrivateKey::generate();
    Bytes spki = prefix;
    const Bytes raw = ours25519.publicKeyRaw();
    // Gives 12 + 32 = 44 bytes, a public key file that openssl can read as DER.
    spki.insert(spki.end(), raw.begin(), raw.end());
    write("ours25519.der", spki);
    openssl("genpkey -algorithm X25519 -out theirs25519.pem");
    openssl("pkey -in theirs25519.pem -pubout -outform DER -out theirs25519.der");
    openssl("pkeyutl -derive -inkey theirs25519.pem -peerkey ours25519.der -peerform DER -out secret25519");
    const Bytes theirsDer = read("theirs25519.der");
    ASSERT_EQ(theirsDer.size(), 44u);
    // Skips the same 12-byte prefix in openssl's export to reach the raw key; the length assertion
    // above keeps that offset valid.
    EXPECT_EQ(ours25519.sharedSecret(Bytes(theirsDer.begin() + 12, theirsDer.end())), read("secret25519"));
}

}  // namespace
