#pragma once

// The digest "response" of RFC 7616 section 3.4.1 (the algorithms RFC 8760 names for SIP), written
// straight from the formulas over the core library's hash computers, for tests that check what a
// peer received without going through the authentication code under test.

#include <string>

#include "krel_hash_md5.h"
#include "krel_hash_sha2.h"
#include "krel_hex.h"

namespace Sip::test {

template <class Computer> std::string digest_hex(const std::string& input) {
    Computer c;
    c.update(reinterpret_cast<const unsigned char*>(input.data()), input.size());
    unsigned char digest[Computer::digest_size];
    c.finish(digest);
    krel::string out;
    krel::hex::append_encoded(out, krel::array_const_ref<unsigned char>(digest, Computer::digest_size), true);
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

// hex(H(input)) for "MD5", "SHA-256" or "SHA-512-256" (any other name gives "").
inline std::string digest_hash(const std::string& algorithm, const std::string& input) {
    if (algorithm == "MD5")
        return digest_hex<krel::hash::md5::computer_optimized>(input);
    if (algorithm == "SHA-256")
        return digest_hex<krel::hash::sha256::computer_optimized>(input);
    if (algorithm == "SHA-512-256")
        return digest_hex<krel::hash::sha512_256::computer_optimized>(input);
    return {};
}

// An empty qop gives the RFC 2069 form H(HA1:nonce:HA2); "auth-int" hashes the body into HA2.
inline std::string digest_response(const std::string& algorithm, const std::string& user, const std::string& realm,
                                   const std::string& password, const std::string& method, const std::string& uri,
                                   const std::string& nonce, const std::string& nc, const std::string& cnonce,
                                   const std::string& qop, const std::string& body = "") {
    const std::string ha1 = digest_hash(algorithm, user + ":" + realm + ":" + password);
    const std::string ha2 = digest_hash(algorithm, qop == "auth-int" ? method + ":" + uri + ":" + digest_hash(algorithm, body)
                                                                     : method + ":" + uri);
    if (qop.empty())
        return digest_hash(algorithm, ha1 + ":" + nonce + ":" + ha2);
    return digest_hash(algorithm, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

} // namespace Sip::test
