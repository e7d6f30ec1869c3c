#pragma once

// What this machine's OpenSSL will do as a peer. A system may build or configure its libssl without
// the suites it judges weak (finite-field DHE, DSS); a case that needs such a suite from OpenSSL has no
// peer there and is skipped with the reason, rather than failing on what OpenSSL refused to offer.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace krel_test {

// Whether OpenSSL accepts at least one suite of `list` (OpenSSL's names or selectors, TLS 1.2 and
// earlier) at security level 0, the lowest a test asks of it.
inline bool openssl_offers_ciphers(const char* list) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr)
        return false;
    SSL_CTX_set_security_level(ctx, 0);
    const bool offered = SSL_CTX_set_cipher_list(ctx, list) == 1;
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return offered;
}

// Finite-field Diffie-Hellman key exchange, the DHE_RSA suites.
inline bool openssl_offers_dhe() {
    static const bool offered = openssl_offers_ciphers("kDHE");
    return offered;
}

inline constexpr const char* no_openssl_dhe = "this machine's OpenSSL offers no finite-field DHE suite";

// Whether an OpenSSL cipher name (or an s_server/s_client argument list holding one) needs
// finite-field DHE: "DHE-" not as the tail of "ECDHE-".
inline bool needs_finite_field_dhe(const std::string& text) {
    for (std::size_t at = text.find("DHE-"); at != std::string::npos; at = text.find("DHE-", at + 1))
        if (at < 2 || text.compare(at - 2, 2, "EC") != 0)
            return true;
    return false;
}

} // namespace krel_test
