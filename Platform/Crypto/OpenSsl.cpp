/*
 * Turns a failed OpenSSL call into a CryptoError, reading the oldest queued reason before emptying
 * the queue, so that reason cannot surface in a later failure.
 */
#include "Platform/Crypto/OpenSsl.hpp"

#include <openssl/err.h>

namespace morlane::crypto::detail {

void clearErrors() noexcept { ERR_clear_error(); }

void fail(CryptoError::Kind kind, const char* what) {
    std::string message = what;
    const unsigned long code = ERR_peek_error();
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += ": ";
        message += reason;
    }
    ERR_clear_error();
    throw CryptoError(kind, message);
}

}  // namespace morlane::crypto::detail
