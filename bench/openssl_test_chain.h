// Certificates for the chain benchmarks, made by libcrypto so that our verifier and OpenSSL's judge
// the same bytes: a CA (basic constraints, key usage, key identifiers) or a server leaf with the given
// subject alternative names, valid from an hour ago for a year, signed with SHA-256.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace bench_chain {

inline X509* make_certificate(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                              long serial, const char* leaf_names) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    const char* ca_extensions[][2] = {{"basicConstraints", "critical,CA:TRUE"},
                                      {"keyUsage", "critical,keyCertSign,cRLSign"},
                                      {"subjectKeyIdentifier", "hash"},
                                      {"authorityKeyIdentifier", "keyid:always"}};
    const char* leaf_extensions[][2] = {
        {"basicConstraints", "CA:FALSE"}, {"keyUsage", "critical,digitalSignature"},
        {"subjectKeyIdentifier", "hash"}, {"authorityKeyIdentifier", "keyid:always"},
        {"subjectAltName", leaf_names},   {"extendedKeyUsage", "serverAuth"}};
    const auto add = [&](const char* n, const char* v) {
        X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, n, v);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca)
        for (const auto& e : ca_extensions)
            add(e[0], e[1]);
    else
        for (const auto& e : leaf_extensions)
            add(e[0], e[1]);
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
}

inline std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

} // namespace bench_chain
