/*
 * Implements P-256 keys, ECDH and ECDSA-SHA256 on OpenSSL's EVP interface. The public-key
 * factories check the outer form of their input, then meet in fromEncodedPoint: decodePoint proves
 * the point, encodePoint brings it to the 65-byte form, and publicPKey builds the handle from
 * that. A private key carries a separately built public key beside its own handle. Signatures are
 * made and checked in DER, and the raw r || s form is converted on the way in or out. Verification
 * answers false where the other operations throw.
 */
#include "Platform/Crypto/P256.hpp"

#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "Platform/Crypto/OpenSsl.hpp"

namespace morlane::crypto {

using namespace detail;

namespace {

constexpr std::size_t coordinateSize = 32;
char groupName[] = "prime256v1";

// The curve, built once; EC_GROUP is only read after construction.
const EC_GROUP* group() {
    // A failed construction is remembered as null, so later calls throw as well. The group lives
    // until the process ends and callers must not free it.
    static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return checkPtr(g, "P-256 is unavailable");
}

BnCtxPtr newBnCtx() { return BnCtxPtr(checkPtr(BN_CTX_new(), "BN_CTX")); }

// Any SEC 1 encoding of a point on P-256 -> the point; CryptoError(invalidKey) when the
// bytes are not a point on the curve or are the point at infinity.
EcPointPtr decodePoint(ByteView encoded) {
    EcPointPtr point(checkPtr(EC_POINT_new(group()), "EC point"));
    const BnCtxPtr ctx = newBnCtx();
    // For a compressed input this step solves the curve equation for y, so an x with no matching y
    // already fails here.
    if (encoded.empty() ||
        EC_POINT_oct2point(group(), point.get(), encoded.data(), encoded.size(), ctx.get()) != 1) {
        fail(CryptoError::Kind::invalidKey, "not a P-256 point");
    }
    // The single byte 00 is a well-formed encoding of the point at infinity, so successful
    // decoding alone does not rule that point out.
    if (EC_POINT_is_at_infinity(group(), point.get()) == 1 || EC_POINT_is_on_curve(group(), point.get(), ctx.get()) != 1) {
        fail(CryptoError::Kind::invalidKey, "not a P-256 point");
    }
    return point;
}

Bytes encodePoint(const EC_POINT* point, point_conversion_form_t form) {
    const BnCtxPtr ctx = newBnCtx();
    Bytes out(form == POINT_CONVERSION_COMPRESSED ? P256PublicKey::compressedSize : P256PublicKey::x963Size);
    // The return value is the number of bytes written, or 0 on failure, so one comparison with the
    // expected 33 or 65 catches both an error and a short result.
    const std::size_t length = EC_POINT_point2oct(group(), point, form, out.data(), out.size(), ctx.get());
    if (length != out.size()) fail(CryptoError::Kind::internal, "P-256 point encoding");
    return out;
}

// An EVP_PKEY for the public point in uncompressed form.
SharedPKey publicPKey(Bytes& x963) {
    // The parameters only point at groupName and x963, through non-const pointers, which is why
    // both are writable. They must stay alive until EVP_PKEY_fromdata has copied them. Size 0 lets
    // the library measure the name itself.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()),
        OSSL_PARAM_construct_end(),
    };
    PKeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC context"));
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
        fail(CryptoError::Kind::invalidKey, "P-256 public key");
    }
    return share(PKeyPtr(raw));
}

Bytes uncompressedPublicKeyOf(EVP_PKEY* key) {
    Bytes out(P256PublicKey::x963Size);
    std::size_t length = 0;
    check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &length),
          "P-256 public key export");
    // The library's default form is uncompressed; re-encode in case a key reports another.
    return encodePoint(decodePoint(ByteView(out.data(), length)).get(), POINT_CONVERSION_UNCOMPRESSED);
}

// The DER signature for r || s, or empty when it cannot be formed.
Bytes rawToDer(ByteView raw) {
    std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>> sig(ECDSA_SIG_new());
    if (!sig) return {};
    // Reads 64 bytes without checking, so callers must have verified the size. Both halves are
    // big-endian, r first.
    BIGNUM* r = BN_bin2bn(raw.data(), coordinateSize, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + coordinateSize, coordinateSize, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds; until then they must be
    // freed here. BN_free ignores null, so this path also serves when just one conversion failed.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    unsigned char* der = nullptr;
    // With a null output pointer the library allocates the buffer. An INTEGER whose top bit is set
    // gains a leading 00, so the longest result is 2 + 2 * (2 + 33) = 72 bytes.
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) return {};
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

bool verifyDer(EVP_PKEY* key, ByteView der, ByteView message) {
    // Empty is how rawToDer reports failure, so it counts as an invalid signature.
    if (der.empty()) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Only 1 means valid: 0 is a mismatch and negative values are errors, and both end as false.
    // The error queue is emptied in either case, so a rejected signature leaves no stale reason
    // for a later fail to report.
    const bool valid = ctx &&
                       EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
                       EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    clearErrors();
    return valid;
}

}  // namespace

// Encoding the decoded point again gives x963_ one canonical form whatever the input was.
// operator== relies on this when it compares bytes, so a key read from 33 compressed bytes equals
// the same key read from 65.
P256PublicKey P256PublicKey::fromEncodedPoint(ByteView encoded) {
    Bytes x963 = encodePoint(decodePoint(encoded).get(), POINT_CONVERSION_UNCOMPRESSED);
    SharedPKey key = publicPKey(x963);
    return P256PublicKey(std::move(key), std::move(x963));
}

P256PublicKey P256PublicKey::fromX963(ByteView bytes) {
    // The size test must come first, because it keeps bytes[0] from being read on empty input. The
    // 04 test also refuses the hybrid SEC 1 forms, which are 65 bytes long too but start with 06
    // or 07.
    if (bytes.size() != x963Size || bytes[0] != 0x04) {
        throw CryptoError(CryptoError::Kind::invalidKey, "P-256 X9.63 public key must be 65 bytes starting with 04");
    }
    return fromEncodedPoint(bytes);
}

P256PublicKey P256PublicKey::fromRaw(ByteView bytes) {
    if (bytes.size() != rawSize) throw CryptoError(CryptoError::Kind::invalidKey, "P-256 raw public key must be 64 bytes");
    Bytes x963;
    x963.reserve(x963Size);
    // With the 04 prefix, x || y becomes the uncompressed encoding, so raw keys pass the same
    // curve check as the others.
    x963.push_back(0x04);
    x963.insert(x963.end(), bytes.begin(), bytes.end());
    return fromEncodedPoint(x963);
}

P256PublicKey P256PublicKey::fromCompressed(ByteView bytes) {
    if (bytes.size() != compressedSize || (bytes[0] != 0x02 && bytes[0] != 0x03)) {
        throw CryptoError(CryptoError::Kind::invalidKey, "P-256 compressed public key must be 33 bytes starting with 02 or 03");
    }
    return fromEncodedPoint(bytes);
}

P256PublicKey P256PublicKey::fromDer(ByteView bytes) {
    // The cap also keeps the cast of the length to long below free of overflow.
    if (bytes.empty() || bytes.size() > 4096) throw CryptoError(CryptoError::Kind::invalidKey, "P-256 DER public key");
    const unsigned char* p = bytes.data();
    PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size())));
    if (!key) fail(CryptoError::Kind::invalidKey, "P-256 DER public key does not parse");
    // d2i_PUBKEY moves p past what it consumed, so p stops short of the end when extra bytes
    // follow the structure.
    if (p != bytes.data() + bytes.size()) {
        throw CryptoError(CryptoError::Kind::invalidKey, "P-256 DER public key has trailing bytes");
    }
    char name[64] = {};
    std::size_t nameLength = 0;
    // The parser takes keys of other algorithms as well, so the type is tested before the EC group
    // name is asked for.
    if (EVP_PKEY_is_a(key.get(), "EC") != 1 ||
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &nameLength) != 1 ||
        std::strcmp(name, groupName) != 0) {
        fail(CryptoError::Kind::invalidKey, "DER public key is not on P-256");
    }
    // Only the named curve is accepted: explicit parameters could describe a different group
    // (another cofactor or generator) that the library would still map to P-256.
    char encoding[32] = {};
    std::size_t encodingLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding,
                                       &encodingLength) != 1 ||
        std::strcmp(encoding, OSSL_PKEY_EC_ENCODING_GROUP) != 0) {
        fail(CryptoError::Kind::invalidKey, "DER public key does not name its curve");
    }
    // 65 bytes hold either form. A key that arrived with a compressed point may report only 33,
    // and the buffer is then cut to that length.
    Bytes encoded(x963Size);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded.data(), encoded.size(),
                                        &length) != 1) {
        fail(CryptoError::Kind::invalidKey, "P-256 DER public key point");
    }
    encoded.resize(length);
    // Rebuilt from the point alone, so the key carries the named curve whatever the input said.
    return fromEncodedPoint(encoded);
}

Bytes P256PublicKey::rawRepresentation() const { return Bytes(x963_.begin() + 1, x963_.end()); }

Bytes P256PublicKey::compressedRepresentation() const {
    return encodePoint(decodePoint(x963_).get(), POINT_CONVERSION_COMPRESSED);
}

Bytes P256PublicKey::derRepresentation() const {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key_.get(), &der);
    if (length <= 0) fail(CryptoError::Kind::internal, "P-256 DER export");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

bool P256PublicKey::isValidSignature(ByteView rawSignature, ByteView message) const {
    // This check also guards rawToDer, which reads 64 bytes unconditionally.
    if (rawSignature.size() != 2 * coordinateSize) return false;
    return verifyDer(key_.get(), rawToDer(rawSignature), message);
}

bool P256PublicKey::isValidDerSignature(ByteView derSignature, ByteView message) const {
    // A DER signature on P-256 is at most 72 bytes; anything longer is not one.
    if (derSignature.size() > 72) return false;
    return verifyDer(key_.get(), derSignature, message);
}

P256PrivateKey P256PrivateKey::generate() {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail(CryptoError::Kind::internal, "P-256 key generation");
    Bytes x963 = uncompressedPublicKeyOf(key.get());
    // The public half gets its own handle built from the point, so copies of the public key do not
    // share the handle that holds the private scalar.
    SharedPKey pub = publicPKey(x963);
    return P256PrivateKey(share(std::move(key)), P256PublicKey(std::move(pub), std::move(x963)));
}

P256PrivateKey P256PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != rawSize) throw CryptoError(CryptoError::Kind::invalidKey, "P-256 private key must be 32 bytes");
    // The scalar is placed in OpenSSL's secure heap when one is set up, and BignumPtr wipes it on
    // release, including when a later step throws.
    BignumPtr scalar(checkPtr(BN_secure_new(), "BIGNUM"));
    checkPtr(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), scalar.get()), "P-256 scalar");
    // The order n itself is refused and n - 1 is the largest scalar accepted. Zero would give the
    // point at infinity as public key.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group())) >= 0) {
        throw CryptoError(CryptoError::Kind::invalidKey, "P-256 private scalar out of range");
    }
    EcPointPtr point(checkPtr(EC_POINT_new(group()), "EC point"));
    const BnCtxPtr ctx = newBnCtx();
    // With the last two operands null this computes scalar * G, the public point that belongs to
    // the scalar.
    check(EC_POINT_mul(group(), point.get(), scalar.get(), nullptr, nullptr, ctx.get()), "P-256 public point");
    Bytes x963 = encodePoint(point.get(), POINT_CONVERSION_UNCOMPRESSED);

    // The builder keeps references to the pushed values until OSSL_PARAM_BLD_to_param copies them,
    // so scalar and x963 must not change or go away before that call.
    ParamBldPtr builder(checkPtr(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD"));
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0), "params");
    check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()), "params");
    check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()), "params");
    ParamPtr params(checkPtr(OSSL_PARAM_BLD_to_param(builder.get()), "params"));

    PKeyCtxPtr pctx(checkPtr(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC context"));
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(pctx.get()) != 1 || EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        fail(CryptoError::Kind::invalidKey, "P-256 private key");
    }
    PKeyPtr owned(key);
    SharedPKey pub = publicPKey(x963);
    return P256PrivateKey(share(std::move(owned)), P256PublicKey(std::move(pub), std::move(x963)));
}

Bytes P256PrivateKey::rawRepresentation() const {
    BIGNUM* raw = nullptr;
    check(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw), "P-256 private key export");
    BignumPtr scalar(raw);
    Bytes out(rawSize);
    // Pads on the left to the full width: scalar 1 becomes 31 zero bytes followed by 01. A plain
    // conversion would drop those zeros and fromRaw would refuse the result.
    if (BN_bn2binpad(scalar.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(rawSize)) {
        fail(CryptoError::Kind::internal, "P-256 private key export");
    }
    return out;
}

Bytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
    PKeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), "ECDH context"));
    check(EVP_PKEY_derive_init(ctx.get()), "ECDH init");
    // The last argument asks the library to validate the peer key before it is used, and a refusal
    // is reported as invalidKey.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.key_.get(), 1) != 1) fail(CryptoError::Kind::invalidKey, "ECDH peer key");
    Bytes out(coordinateSize);
    std::size_t length = out.size();
    check(EVP_PKEY_derive(ctx.get(), out.data(), &length), "ECDH");
    if (length != coordinateSize) fail(CryptoError::Kind::internal, "ECDH secret size");
    return out;
}

Bytes P256PrivateKey::derSignature(ByteView message) const {
    MdCtxPtr ctx(checkPtr(EVP_MD_CTX_new(), "EVP_MD_CTX"));
    check(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr), "ECDSA init");
    std::size_t length = 0;
    // The first call, without a buffer, yields only an upper bound. The second sets length to the
    // bytes really written, which varies with r and s, so a 72-byte buffer may be cut to 70 or 71.
    check(EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()), "ECDSA size");
    Bytes out(length);
    check(EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()), "ECDSA sign");
    out.resize(length);
    return out;
}

Bytes P256PrivateKey::signature(ByteView message) const {
    const Bytes der = derSignature(message);
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) fail(CryptoError::Kind::internal, "ECDSA signature decode");
    Bytes out(2 * coordinateSize);
    // DER drops leading zeros, so r and s are padded back to 32 bytes each; a 31-byte r gets one
    // 00 in front. The get0 pointers still belong to sig and are not freed here.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), coordinateSize) != coordinateSize ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + coordinateSize, coordinateSize) != coordinateSize) {
        fail(CryptoError::Kind::internal, "ECDSA signature encode");
    }
    return out;
}

}  // namespace morlane::crypto
