#include "Platform/Crypto/Crypto.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>

#include <pthread.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "Platform/Crypto/OpenSsl.hpp"

namespace morlane::crypto {

using namespace detail;

namespace {

// Algorithms are fetched once per process; the fetched objects are immutable and may be
// shared by every thread.
const EVP_MD* sha256Digest() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return checkPtr(md, "SHA-256 is unavailable");
}

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return checkPtr(mac, "HMAC is unavailable");
}

const EVP_CIPHER* gcmCipher(std::size_t keySize) {
    static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
    static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    switch (keySize) {
    case 16: return checkPtr(aes128, "AES-128-GCM is unavailable");
    case 24: return checkPtr(aes192, "AES-192-GCM is unavailable");
    case 32: return checkPtr(aes256, "AES-256-GCM is unavailable");
    default: throw CryptoError(CryptoError::Kind::invalidKey, "AES-GCM key must be 16, 24 or 32 bytes");
    }
}

// OpenSSL rejects a null pointer even for zero-length input in a few places.
const std::uint8_t* dataOrEmpty(ByteView bytes) {
    static const std::uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

constexpr std::size_t maxChunk = 1u << 30;

class Hmac {
public:
    explicit Hmac(ByteView key) : ctx_(checkPtr(EVP_MAC_CTX_new(hmacAlgorithm()), "HMAC context")) {
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        check(EVP_MAC_init(ctx_.get(), dataOrEmpty(key), key.size(), params), "HMAC init");
    }
    void update(ByteView data) {
        if (!data.empty()) check(EVP_MAC_update(ctx_.get(), data.data(), data.size()), "HMAC update");
    }
    Bytes final() {
        Bytes out(sha256Size);
        std::size_t length = 0;
        check(EVP_MAC_final(ctx_.get(), out.data(), &length, out.size()), "HMAC final");
        out.resize(length);
        return out;
    }

private:
    MacCtxPtr ctx_;
};

void setGcmIv(EVP_CIPHER_CTX* ctx, ByteView nonce) {
    if (nonce.empty()) throw CryptoError(CryptoError::Kind::invalidParameter, "AES-GCM nonce is empty");
    if (nonce.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
        fail(CryptoError::Kind::invalidParameter, "AES-GCM nonce length is not supported");
    }
}

// The thread's AES-GCM context for one cipher, direction and nonce length, ready for its key and
// nonce. Making a context and binding it to a cipher costs a third of sealing a 2 KB message, so
// each thread keeps one for sealing and one for opening and only the key and nonce change; a key given with the
// nonce restarts the whole computation, so nothing of an earlier (or abandoned) call carries over.
EVP_CIPHER_CTX* gcmContext(const EVP_CIPHER* cipher, ByteView nonce, bool encrypt) {
    struct Kept {
        CipherCtxPtr ctx;
        const EVP_CIPHER* cipher = nullptr;
        std::size_t nonceSize = 0;
    };
    thread_local Kept keptByDirection[2];
    Kept& kept = keptByDirection[encrypt ? 1 : 0];
    if (kept.ctx && kept.cipher == cipher && kept.nonceSize == nonce.size()) {
        return kept.ctx.get();
    }
    kept = Kept{};
    CipherCtxPtr ctx(checkPtr(EVP_CIPHER_CTX_new(), "AES-GCM context"));
    check(EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr), "AES-GCM init");
    setGcmIv(ctx.get(), nonce);
    kept = Kept{std::move(ctx), cipher, nonce.size()};
    return kept.ctx.get();
}

// Runs `data` through EVP_CipherUpdate in chunks that fit an int, appending to `out`
// (or, with out == nullptr, feeding additional data).
void cipherUpdate(EVP_CIPHER_CTX* ctx, ByteView data, std::uint8_t* out, const char* what) {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t chunk = std::min(maxChunk, data.size() - done);
        int written = 0;
        check(EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + done, &written, data.data() + done,
                               static_cast<int>(chunk)),
              what);
        done += chunk;
    }
}

}  // namespace

Bytes sha256(ByteView data) {
    Bytes out(sha256Size);
    unsigned int length = 0;
    check(EVP_Digest(dataOrEmpty(data), data.size(), out.data(), &length, sha256Digest(), nullptr), "SHA-256");
    out.resize(length);
    return out;
}

struct Sha256Hasher::Context {
    MdCtxPtr ctx{EVP_MD_CTX_new()};
    void start() {
        checkPtr(ctx.get(), "SHA-256 context");
        check(EVP_DigestInit_ex2(ctx.get(), sha256Digest(), nullptr), "SHA-256 init");
    }
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) { context_->start(); }
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(ByteView data) {
    if (data.empty()) return;
    check(EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()), "SHA-256 update");
}

Bytes Sha256Hasher::finish() {
    Bytes out(sha256Size);
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context_->ctx.get(), out.data(), &length), "SHA-256 final");
    out.resize(length);
    context_->start();
    return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
    Hmac mac(key);
    mac.update(data);
    return mac.final();
}

bool hmacSha256IsValid(ByteView mac, ByteView key, ByteView data) {
    const Bytes expected = hmacSha256(key, data);
    return constantTimeEqual(expected, mac);
}

Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    if (length == 0 || length > 255 * sha256Size) {
        throw CryptoError(CryptoError::Kind::invalidParameter, "HKDF output length must be 1 to 8160 bytes");
    }
    // Extract: PRK = HMAC(salt, IKM); an absent salt is a string of hash-length zeros,
    // which HMAC treats exactly like the empty key.
    Bytes prk = hmacSha256(salt, ikm);
    // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
    Bytes out;
    out.reserve(length + sha256Size);
    Bytes block;
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        Hmac mac(prk);
        mac.update(block);
        mac.update(info);
        const std::uint8_t c[1] = {counter};
        mac.update(c);
        block = mac.final();
        out.insert(out.end(), block.begin(), block.end());
    }
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(block.data(), block.size());
    if (out.size() > length) {
        OPENSSL_cleanse(out.data() + length, out.size() - length);
        out.resize(length);
    }
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void fillRandom(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::size_t chunk = std::min(maxChunk, buffer.size() - done);
        if (RAND_bytes(buffer.data() + done, static_cast<int>(chunk)) != 1) {
            fail(CryptoError::Kind::randomFailure, "secure random generator failed");
        }
        done += chunk;
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    fillRandom(out);
    return out;
}

namespace {

// Nonces come from a pool of random bytes that each thread draws 4 KiB at a time. Every draw
// from OpenSSL's generator makes a system call (its check for a fork), which costs more than
// sealing a small message. A nonce is public, so drawing it early gives nothing away; what
// matters is that none repeats, so a fork empties every pool: the child never hands out the
// nonces its parent will.
std::atomic<std::uint64_t> forkGeneration{0};

void noteFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

void fillNonce(std::span<std::uint8_t> nonce) {
    static const bool forkWatched = pthread_atfork(nullptr, nullptr, noteFork) == 0;
    struct Pool {
        std::array<std::uint8_t, 4096> bytes{};
        std::size_t used = bytes.size();
        std::uint64_t generation = 0;
    };
    thread_local Pool pool;
    const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (!forkWatched || nonce.size() > pool.bytes.size()) {
        fillRandom(nonce);
        return;
    }
    if (pool.generation != generation || pool.bytes.size() - pool.used < nonce.size()) {
        fillRandom(pool.bytes);
        pool.used = 0;
        pool.generation = generation;
    }
    std::memcpy(nonce.data(), pool.bytes.data() + pool.used, nonce.size());
    pool.used += nonce.size();
}

// Seals into `out`, which has room for the ciphertext and the tag.
void sealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = gcmContext(gcmCipher(key.size()), nonce, true);
    check(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr), "AES-GCM key");
    cipherUpdate(ctx, additionalData, nullptr, "AES-GCM additional data");
    cipherUpdate(ctx, plaintext, out, "AES-GCM encrypt");
    int written = 0;
    check(EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &written), "AES-GCM final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesGcmTagSize), out + plaintext.size()),
          "AES-GCM tag");
}

}  // namespace

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData) {
    Bytes out(plaintext.size() + aesGcmTagSize);
    sealInto(key, nonce, plaintext, additionalData, out.data());
    return out;
}

namespace {

// Opens into `out`, which has room for the ciphertext (and may be where it lies); wipes what was
// written there when the tag does not verify.
void openInto(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView additionalData, std::uint8_t* out) {
    const EVP_CIPHER* cipher = gcmCipher(key.size());
    if (ciphertextAndTag.size() < aesGcmTagSize) {
        throw CryptoError(CryptoError::Kind::invalidParameter, "AES-GCM input is shorter than its tag");
    }
    const ByteView ciphertext = ciphertextAndTag.first(ciphertextAndTag.size() - aesGcmTagSize);
    const ByteView tag = ciphertextAndTag.last(aesGcmTagSize);

    EVP_CIPHER_CTX* ctx = gcmContext(cipher, nonce, false);
    check(EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr), "AES-GCM key");
    cipherUpdate(ctx, additionalData, nullptr, "AES-GCM additional data");

    cipherUpdate(ctx, ciphertext, out, "AES-GCM decrypt");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(aesGcmTagSize),
                              const_cast<std::uint8_t*>(tag.data())),
          "AES-GCM tag");
    std::uint8_t tail[16];
    int written = 0;
    if (EVP_DecryptFinal_ex(ctx, tail, &written) != 1) {
        if (!ciphertext.empty()) OPENSSL_cleanse(out, ciphertext.size());
        clearErrors();
        throw CryptoError(CryptoError::Kind::authenticationFailure, "AES-GCM authentication failed");
    }
}

}  // namespace

Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView additionalData) {
    Bytes out(ciphertextAndTag.size() - std::min(ciphertextAndTag.size(), aesGcmTagSize));
    openInto(key, nonce, ciphertextAndTag, additionalData, out.data());
    return out;
}

std::span<std::uint8_t> aesGcmOpenCombinedInPlace(ByteView key, std::span<std::uint8_t> combined,
                                                  ByteView additionalData) {
    if (combined.size() < aesGcmNonceSize + aesGcmTagSize) {
        throw CryptoError(CryptoError::Kind::invalidParameter, "AES-GCM combined form is too short");
    }
    const std::span<std::uint8_t> sealed = combined.subspan(aesGcmNonceSize);
    openInto(key, combined.first(aesGcmNonceSize), sealed, additionalData, sealed.data());
    return sealed.first(sealed.size() - aesGcmTagSize);
}

Bytes aesGcmSealCombined(ByteView key, ByteView plaintext, ByteView additionalData) {
    Bytes out(aesGcmNonceSize + plaintext.size() + aesGcmTagSize);
    const std::span<std::uint8_t> nonce(out.data(), aesGcmNonceSize);
    fillNonce(nonce);
    sealInto(key, nonce, plaintext, additionalData, out.data() + aesGcmNonceSize);
    return out;
}

void aesGcmSealCombinedInPlace(ByteView key, std::span<std::uint8_t> combined, ByteView additionalData) {
    if (combined.size() < aesGcmNonceSize + aesGcmTagSize) {
        throw CryptoError(CryptoError::Kind::invalidParameter, "AES-GCM combined form is too short");
    }
    const std::span<std::uint8_t> nonce = combined.first(aesGcmNonceSize);
    const ByteView plaintext = combined.subspan(aesGcmNonceSize, combined.size() - aesGcmNonceSize - aesGcmTagSize);
    fillNonce(nonce);
    sealInto(key, nonce, plaintext, additionalData, combined.data() + aesGcmNonceSize);
}

Bytes aesGcmOpenCombined(ByteView key, ByteView combined, ByteView additionalData) {
    if (combined.size() < aesGcmNonceSize + aesGcmTagSize) {
        throw CryptoError(CryptoError::Kind::invalidParameter, "AES-GCM combined form is too short");
    }
    return aesGcmOpen(key, combined.first(aesGcmNonceSize), combined.subspan(aesGcmNonceSize), additionalData);
}

}  // namespace morlane::crypto
