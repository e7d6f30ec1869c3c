#include "krel_protocol_tls_cipher_suite_choice.h"

#include <utility>

namespace krel::protocol::tls {

namespace {

bool needs_rsa_key(key_exchange_algorithm kx) noexcept {
    return kx == key_exchange_algorithm::rsa || kx == key_exchange_algorithm::dhe_rsa ||
           kx == key_exchange_algorithm::ecdhe_rsa;
}

bool can_serve(cipher_suite suite, const private_certificate& certificate,
               protocol_version version) noexcept {
    const cipher_suite_algorithms found = find_cipher_suite(suite, version);
    if (found.key_exchange == key_exchange_algorithm::ecdhe_ecdsa && !certificate.has_ec_key)
        return false;
    if (needs_rsa_key(found.key_exchange) && !certificate.has_rsa_key)
        return false;
    if (certificate.has_mldsa_key && version < tls_1_3)
        return false;
    // The GCM suites and those with SHA-256 or SHA-384 MACs rest on TLS 1.2's PRF, and a server that
    // selects an earlier version must not select them (RFC 5288 section 4, RFC 5289): a client that
    // also offers DTLS 1.2 lists them beside its DTLS 1.0 suites, and refuses such an answer.
    if (version < tls_1_2) {
        const cipher_suite_info* row = cipher_suite_row(suite);
        if (row != nullptr && row->prf != prf_algorithm::legacy)
            return false;
    }
    // The TLS 1.3 key schedule runs on the suite's HKDF hash; a suite without one has no key schedule.
    if (version >= tls_1_3 && found.hkdf == hkdf_algorithm::none)
        return false;
    return true;
}

std::int32_t first_index_of(array_const_ref<cipher_suite> list, cipher_suite suite) noexcept {
    for (std::int32_t i = 0; i < list.size(); ++i)
        if (list[i] == suite)
            return i;
    return -1;
}

} // namespace

std::int32_t filter_cipher_suites(array_ref<cipher_suite> suites, const private_certificate& certificate,
                                  protocol_version version) noexcept {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < suites.size(); ++i) {
        if (!can_serve(suites[i], certificate, version))
            continue;
        // A swap rather than a copy keeps the list a permutation of itself, so no code is lost or
        // doubled in the tail the caller cuts off.
        if (kept != i)
            std::swap(suites[kept], suites[i]);
        ++kept;
    }
    return kept;
}

std::int32_t choose_cipher_suite(array_const_ref<cipher_suite> own,
                                 array_const_ref<cipher_suite> peer) noexcept {
    std::int32_t a1 = -1, a2 = -1;
    for (std::int32_t i = 0; i < own.size() && a1 < 0; ++i) {
        const std::int32_t j = first_index_of(peer, own[i]);
        if (j >= 0) {
            a1 = i;
            a2 = j;
        }
    }
    if (a1 < 0)
        return own.size();
    // A exists, so some peer suite is also in own and B exists too.
    std::int32_t b1 = -1, b2 = -1;
    for (std::int32_t i = 0; i < peer.size() && b1 < 0; ++i) {
        const std::int32_t j = first_index_of(own, peer[i]);
        if (j >= 0) {
            b1 = i;
            b2 = j;
        }
    }
    return b1 + b2 < a1 + a2 ? b2 : a1;
}

std::int32_t list_unusable_hosts(array_const_ref<host_entry> hosts, string& text) {
    std::int32_t count = 0;
    for (std::int32_t i = hosts.size(); i-- > 0;) {
        const host_entry& host = hosts[i];
        if (host.certificate && host.certificate->is_usable())
            continue;
        if (!text.empty())
            text.push_back('\n');
        text.append(host.host_name.view());
        ++count;
    }
    return count;
}

} // namespace krel::protocol::tls
