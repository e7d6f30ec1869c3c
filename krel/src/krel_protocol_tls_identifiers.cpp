/*
 * Static tables of TLS cipher suites, signature schemes and named groups, with lookups that turn
 * codes into names, names into codes, and codes into algorithms. The lookups are linear scans over
 * constant rows, so there is no shared mutable state. On top of them sit DTLS version mapping and
 * the steps that prepare configured suite and group lists for TLS 1.3. For those lists the has_
 * checks are meant for the list as configured, before add_cipher_suites_1_3 and
 * adapt_groups_to_versions rewrite it, because they look for the entries from which the 1.3 ones
 * are derived.
 */
#include "krel_protocol_tls_identifiers.h"

#include <iterator>

namespace krel::protocol::tls {

namespace {

using kx = key_exchange_algorithm;
using bulk = bulk_cipher_algorithm;
using mac = mac_algorithm;
using prf = prf_algorithm;
using hkdf = hkdf_algorithm;
using standing = cipher_suite_standing;

// GCM rows carry mac::null because the cipher authenticates the data itself, and they are the rows
// with an hkdf hash. In the ECDHE rows that hash is what lets a TLS 1.3 suite be derived from an
// older one. The two 0x13 rows have kx::none and prf::none, since a TLS 1.3 suite names only the
// cipher and the hash. prf::legacy marks rows whose PRF depends on the negotiated version, which
// find_cipher_suite resolves. Codes and names are unique, so row order does not affect a lookup,
// but callers of cipher_suite_table see it.
constexpr cipher_suite_info suites[] = {
    {{0x00, 0x00},
     "TLS_NULL_WITH_NULL_NULL",
     kx::null,
     bulk::null,
     mac::null,
     prf::legacy,
     hkdf::none,
     standing::weak},
    {{0x00, 0x04},
     "TLS_RSA_WITH_RC4_128_MD5",
     kx::rsa,
     bulk::rc4_128,
     mac::hmac_md5,
     prf::legacy,
     hkdf::none,
     standing::forbidden},
    {{0x00, 0x05},
     "TLS_RSA_WITH_RC4_128_SHA",
     kx::rsa,
     bulk::rc4_128,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::forbidden},
    {{0x00, 0x0A},
     "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
     kx::rsa,
     bulk::des3_ede_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::weak},
    {{0x00, 0x2F},
     "TLS_RSA_WITH_AES_128_CBC_SHA",
     kx::rsa,
     bulk::aes_128_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::usable},
    {{0x00, 0x3C},
     "TLS_RSA_WITH_AES_128_CBC_SHA256",
     kx::rsa,
     bulk::aes_128_cbc,
     mac::hmac_sha256,
     prf::sha256,
     hkdf::none,
     standing::usable},
    {{0x00, 0x9C},
     "TLS_RSA_WITH_AES_128_GCM_SHA256",
     kx::rsa,
     bulk::aes_128_gcm,
     mac::null,
     prf::sha256,
     hkdf::sha256,
     standing::usable},
    {{0x00, 0x35},
     "TLS_RSA_WITH_AES_256_CBC_SHA",
     kx::rsa,
     bulk::aes_256_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::usable},
    {{0x00, 0x3D},
     "TLS_RSA_WITH_AES_256_CBC_SHA256",
     kx::rsa,
     bulk::aes_256_cbc,
     mac::hmac_sha256,
     prf::sha256,
     hkdf::none,
     standing::usable},
    {{0x00, 0x9D},
     "TLS_RSA_WITH_AES_256_GCM_SHA384",
     kx::rsa,
     bulk::aes_256_gcm,
     mac::null,
     prf::sha384,
     hkdf::sha384,
     standing::usable},
    {{0x00, 0x16},
     "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA",
     kx::dhe_rsa,
     bulk::des3_ede_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::weak},
    {{0x00, 0x33},
     "TLS_DHE_RSA_WITH_AES_128_CBC_SHA",
     kx::dhe_rsa,
     bulk::aes_128_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::usable},
    {{0x00, 0x67},
     "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256",
     kx::dhe_rsa,
     bulk::aes_128_cbc,
     mac::hmac_sha256,
     prf::sha256,
     hkdf::none,
     standing::usable},
    {{0x00, 0x9E},
     "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256",
     kx::dhe_rsa,
     bulk::aes_128_gcm,
     mac::null,
     prf::sha256,
     hkdf::sha256,
     standing::usable},
    {{0x00, 0x39},
     "TLS_DHE_RSA_WITH_AES_256_CBC_SHA",
     kx::dhe_rsa,
     bulk::aes_256_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::usable},
    {{0x00, 0x6B},
     "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256",
     kx::dhe_rsa,
     bulk::aes_256_cbc,
     mac::hmac_sha256,
     prf::sha256,
     hkdf::none,
     standing::usable},
    {{0x00, 0x9F},
     "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384",
     kx::dhe_rsa,
     bulk::aes_256_gcm,
     mac::null,
     prf::sha384,
     hkdf::sha384,
     standing::usable},
    {{0xC0, 0x11},
     "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
     kx::ecdhe_rsa,
     bulk::rc4_128,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::forbidden},
    {{0xC0, 0x12},
     "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
     kx::ecdhe_rsa,
     bulk::des3_ede_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::weak},
    {{0xC0, 0x13},
     "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
     kx::ecdhe_rsa,
     bulk::aes_128_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::usable},
    {{0xC0, 0x27},
     "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
     kx::ecdhe_rsa,
     bulk::aes_128_cbc,
     mac::hmac_sha256,
     prf::sha256,
     hkdf::none,
     standing::usable},
    {{0xC0, 0x2F},
     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
     kx::ecdhe_rsa,
     bulk::aes_128_gcm,
     mac::null,
     prf::sha256,
     hkdf::sha256,
     standing::usable},
    {{0xC0, 0x14},
     "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
     kx::ecdhe_rsa,
     bulk::aes_256_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::usable},
    {{0xC0, 0x28},
     "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384",
     kx::ecdhe_rsa,
     bulk::aes_256_cbc,
     mac::hmac_sha384,
     prf::sha384,
     hkdf::none,
     standing::usable},
    {{0xC0, 0x30},
     "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
     kx::ecdhe_rsa,
     bulk::aes_256_gcm,
     mac::null,
     prf::sha384,
     hkdf::sha384,
     standing::usable},
    {{0xC0, 0x07},
     "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
     kx::ecdhe_ecdsa,
     bulk::rc4_128,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::forbidden},
    {{0xC0, 0x08},
     "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA",
     kx::ecdhe_ecdsa,
     bulk::des3_ede_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::weak},
    {{0xC0, 0x09},
     "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
     kx::ecdhe_ecdsa,
     bulk::aes_128_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::usable},
    {{0xC0, 0x23},
     "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
     kx::ecdhe_ecdsa,
     bulk::aes_128_cbc,
     mac::hmac_sha256,
     prf::sha256,
     hkdf::none,
     standing::usable},
    {{0xC0, 0x2B},
     "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
     kx::ecdhe_ecdsa,
     bulk::aes_128_gcm,
     mac::null,
     prf::sha256,
     hkdf::sha256,
     standing::usable},
    {{0xC0, 0x0A},
     "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
     kx::ecdhe_ecdsa,
     bulk::aes_256_cbc,
     mac::hmac_sha1,
     prf::legacy,
     hkdf::none,
     standing::usable},
    {{0xC0, 0x24},
     "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384",
     kx::ecdhe_ecdsa,
     bulk::aes_256_cbc,
     mac::hmac_sha384,
     prf::sha384,
     hkdf::none,
     standing::usable},
    {{0xC0, 0x2C},
     "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
     kx::ecdhe_ecdsa,
     bulk::aes_256_gcm,
     mac::null,
     prf::sha384,
     hkdf::sha384,
     standing::usable},
    {{0x13, 0x01},
     "TLS_AES_128_GCM_SHA256",
     kx::none,
     bulk::aes_128_gcm,
     mac::null,
     prf::none,
     hkdf::sha256,
     standing::usable},
    {{0x13, 0x02},
     "TLS_AES_256_GCM_SHA384",
     kx::none,
     bulk::aes_256_gcm,
     mac::null,
     prf::none,
     hkdf::sha384,
     standing::usable},
};

// Adding or dropping a row stops the build until this count is changed with it.
static_assert(std::size(suites) == 35);

struct scheme_row {
    signature_scheme code;
    const char* name;
    // Text put before the number in signature_scheme_text. A trailing space here becomes the gap
    // before the bracket, so rows without one, such as ed25519, print with no gap.
    const char* display;
};

// In the order in which names are matched.
constexpr scheme_row schemes[] = {
    {signature_scheme::rsa_pkcs1_sha256, "rsa_pkcs1_sha256", "RSASSA-PKCS1-v1_5+SHA256 "},
    {signature_scheme::rsa_pkcs1_sha384, "rsa_pkcs1_sha384", "RSASSA-PKCS1-v1_5+SHA384 "},
    {signature_scheme::rsa_pkcs1_sha512, "rsa_pkcs1_sha512", "RSASSA-PKCS1-v1_5+SHA512 "},
    {signature_scheme::ecdsa_secp256r1_sha256, "ecdsa_secp256r1_sha256", "ECDSA-secp256r1+SHA256 "},
    {signature_scheme::ecdsa_secp384r1_sha384, "ecdsa_secp384r1_sha384", "ECDSA-secp384r1+SHA384 "},
    {signature_scheme::ecdsa_secp521r1_sha512, "ecdsa_secp521r1_sha512", "ECDSA-secp521r1+SHA512 "},
    {signature_scheme::ecdsa_brainpoolp256r1_sha256, "ecdsa_brainpoolp256r1_sha256",
     "ECDSA-brainpoolp256r1+SHA256 "},
    {signature_scheme::ecdsa_brainpoolp384r1_sha384, "ecdsa_brainpoolp384r1_sha384",
     "ECDSA-brainpoolp384r1+SHA384 "},
    {signature_scheme::ecdsa_brainpoolp512r1_sha512, "ecdsa_brainpoolp512r1_sha512",
     "ECDSA-brainpoolp512r1+SHA512 "},
    {signature_scheme::rsa_pss_rsae_sha256, "rsa_pss_rsae_sha256", "RSASSA-PSS-RSAE+SHA256 "},
    {signature_scheme::rsa_pss_rsae_sha384, "rsa_pss_rsae_sha384", "RSASSA-PSS-RSAE+SHA384 "},
    {signature_scheme::rsa_pss_rsae_sha512, "rsa_pss_rsae_sha512", "RSASSA-PSS-RSAE+SHA512 "},
    {signature_scheme::ed25519, "ed25519", "EdDSA25519"},
    {signature_scheme::ed448, "ed448", "EdDSA448"},
    {signature_scheme::rsa_pss_pss_sha256, "rsa_pss_pss_sha256", "RSASSA-PSS-PSS+SHA256 "},
    {signature_scheme::rsa_pss_pss_sha384, "rsa_pss_pss_sha384", "RSASSA-PSS-PSS+SHA384 "},
    {signature_scheme::rsa_pss_pss_sha512, "rsa_pss_pss_sha512", "RSASSA-PSS-PSS+SHA512 "},
    {signature_scheme::mldsa44, "mldsa44", "ML-DSA-44"},
    {signature_scheme::mldsa65, "mldsa65", "ML-DSA-65"},
    {signature_scheme::mldsa87, "mldsa87", "ML-DSA-87"},
    {signature_scheme::rsa_pkcs1_sha1, "rsa_pkcs1_sha1", "RSASSA-PKCS1-v1_5+SHA1 "},
    {signature_scheme::ecdsa_sha1, "ecdsa_sha1", "ECDSA+SHA1 "},
};

static_assert(std::size(schemes) == 22);

using curve = public_key_cryptography::ecc::named_curve;

struct group_row {
    named_group code;
    const char* name;
    // explicit_parameters marks a row without a curve, as in the ML-KEM rows.
    curve ec;
    // 0 means the group is not ML-KEM; 1, 2 and 3 select ML-KEM-512, 768 and 1024.
    std::int32_t mlkem;
};

// In the order in which names are matched: the TLS 1.3 brainpool codes come after the TLS 1.2 ones
// of the same name, so a configured name always gives the TLS 1.2 code.
constexpr group_row groups[] = {
    {named_group::secp160k1, "secp160k1", curve::secp160k1, 0},
    {named_group::secp160r1, "secp160r1", curve::secp160r1, 0},
    {named_group::secp160r2, "secp160r2", curve::secp160r2, 0},
    {named_group::secp192k1, "secp192k1", curve::secp192k1, 0},
    {named_group::secp192r1, "secp192r1", curve::secp192r1, 0},
    {named_group::secp224k1, "secp224k1", curve::secp224k1, 0},
    {named_group::secp224r1, "secp224r1", curve::secp224r1, 0},
    {named_group::secp256k1, "secp256k1", curve::secp256k1, 0},
    {named_group::secp256r1, "secp256r1", curve::secp256r1, 0},
    {named_group::secp384r1, "secp384r1", curve::secp384r1, 0},
    {named_group::secp521r1, "secp521r1", curve::secp521r1, 0},
    {named_group::brainpoolP256r1, "brainpoolP256r1", curve::brainpoolP256r1, 0},
    {named_group::brainpoolP384r1, "brainpoolP384r1", curve::brainpoolP384r1, 0},
    {named_group::brainpoolP512r1, "brainpoolP512r1", curve::brainpoolP512r1, 0},
    {named_group::mlkem512, "mlkem512", curve::explicit_parameters, 1},
    {named_group::mlkem768, "mlkem768", curve::explicit_parameters, 2},
    {named_group::mlkem1024, "mlkem1024", curve::explicit_parameters, 3},
    {named_group::brainpoolP256r1tls13, "brainpoolP256r1", curve::brainpoolP256r1, 0},
    {named_group::brainpoolP384r1tls13, "brainpoolP384r1", curve::brainpoolP384r1, 0},
    {named_group::brainpoolP512r1tls13, "brainpoolP512r1", curve::brainpoolP512r1, 0},
};

// Covers 14 curves and 3 ML-KEM groups, stopping just before the tls13 rows. A new row placed
// ahead of those must raise this number, otherwise mlkem1024 slides out of the searched range.
// curve_to_named_group uses the same limit.
constexpr std::int32_t named_group_name_rows = 17; // the rows that names are matched against

// Scans all the rows, including the tls13 ones that name matching leaves out, so both codes of a
// brainpool curve resolve. Groups without a row, such as x25519, give nullptr.
const group_row* group_of(named_group group) noexcept {
    for (const group_row& row : groups)
        if (row.code == group)
            return &row;
    return nullptr;
}

// Letter case is ignored, so a configured "tls_aes_128_gcm_sha256" finds the upper-case row.
bool same_name(const char* name, array_const_ref<char> text) noexcept {
    return equals_nocase(array_const_ref<char>(name), text);
}

// DHE, plain RSA and the kx::none of the TLS 1.3 suites all give false. The two TLS 1.3 cipher
// suite functions use this to pick the suites they derive from.
bool is_ecdhe(key_exchange_algorithm exchange) noexcept {
    return exchange == kx::ecdhe_rsa || exchange == kx::ecdhe_ecdsa;
}

} // namespace

// TLS versions pass through unchanged. A DTLS version must be one of the three handled here,
// otherwise there is no result and the caller has nothing to send.
optional<protocol_version> version_to_wire(protocol_version version, transport_type transport) noexcept {
    if (transport != transport_type::dtls)
        return version;
    if (version == dtls_1_0)
        return dtls_1_0_wire;
    if (version == dtls_1_2)
        return dtls_1_2_wire;
    if (version == dtls_1_3)
        return dtls_1_3_wire;
    return nullptr;
}

// DTLS minor numbers count down on the wire: 1.0 is 254.255 and 1.2 is 254.253. Wire values must
// therefore be mapped here before they are compared with < or >=.
protocol_version version_from_wire(protocol_version wire, transport_type transport) noexcept {
    if (transport != transport_type::dtls)
        return wire;
    if (wire == dtls_1_0_wire)
        return dtls_1_0;
    if (wire == dtls_1_2_wire)
        return dtls_1_2;
    if (wire == dtls_1_3_wire)
        return dtls_1_3;
    // A different major number cannot be DTLS, so it is reported as unknown_version. With the
    // right major but an unlisted minor, such as 254.254, the wire value itself is returned, still
    // in wire form.
    if (wire.major != dtls_1_0_wire.major)
        return unknown_version;
    return wire;
}

// The view includes weak and forbidden rows, so a caller that offers suites from it has to look at
// standing itself.
array_const_ref<cipher_suite_info> cipher_suite_table() noexcept {
    return array_const_ref<cipher_suite_info>(suites, static_cast<std::int32_t>(std::size(suites)));
}

// Forbidden rows are returned too; each caller decides what standing means for it. The pointer
// refers to the static table, so it stays valid and must not be freed.
const cipher_suite_info* cipher_suite_row(cipher_suite suite) noexcept {
    for (const cipher_suite_info& row : suites)
        if (row.code == suite)
            return &row;
    return nullptr;
}

// Unknown and forbidden suites both give the default-constructed result, and the list functions
// below count on that not being an ECDHE exchange. The version only influences the PRF; it is not
// checked whether the suite may be used with that version.
cipher_suite_algorithms find_cipher_suite(cipher_suite suite, protocol_version version) noexcept {
    const cipher_suite_info* row = cipher_suite_row(suite);
    if (row == nullptr || row->standing == standing::forbidden)
        return {};
    cipher_suite_algorithms found{row->key_exchange, row->bulk_cipher, row->mac, row->prf, row->hkdf};
    // TLS 1.2 replaced the old MD5/SHA-1 PRF with one based on SHA-256. Suite 0x002F thus gives
    // prf::legacy for TLS 1.1 and prf::sha256 for TLS 1.2, while rows that name their own PRF hash
    // keep it.
    if (found.prf == prf::legacy && version >= tls_1_2)
        found.prf = prf::sha256;
    return found;
}

bool is_known_cipher_suite(cipher_suite suite) noexcept {
    const cipher_suite_info* row = cipher_suite_row(suite);
    return row != nullptr && row->standing != standing::forbidden;
}

// False for forbidden and unknown suites as well, so false alone does not mean the suite is
// acceptable; is_known_cipher_suite answers that.
bool is_weak_cipher_suite(cipher_suite suite) noexcept {
    const cipher_suite_info* row = cipher_suite_row(suite);
    return row != nullptr && row->standing == standing::weak;
}

// Forbidden suites cannot be chosen by name, although cipher_suite_name still gives their names,
// for example to report what a peer offered. The conversion therefore does not round-trip for the
// RC4 rows.
optional<cipher_suite> cipher_suite_from_name(array_const_ref<char> name) noexcept {
    for (const cipher_suite_info& row : suites)
        if (row.standing != standing::forbidden && same_name(row.name, name))
            return row.code;
    return nullptr;
}

array_const_ref<char> cipher_suite_name(cipher_suite suite) noexcept {
    const cipher_suite_info* row = cipher_suite_row(suite);
    return row ? array_const_ref<char>(row->name) : array_const_ref<char>();
}

// Tells whether add_cipher_suites_1_3 would find something to derive from. 0xC02F counts, being
// ECDHE with an HKDF hash; 0x009E fails because it is DHE, and 0xC013 because its CBC row has no
// HKDF hash. A 0x13 suite has kx::none and does not count either, so call this before the list is
// extended.
bool has_cipher_suites_for_1_3(array_const_ref<cipher_suite> list, protocol_version min_version,
                               protocol_version max_version) noexcept {
    // TLS 1.3 is not enabled, so nothing is needed from the list.
    if (max_version <= tls_1_2)
        return true;
    for (std::int32_t i = list.size(); i-- > 0;) {
        const cipher_suite_algorithms found = find_cipher_suite(list[i], min_version);
        if (found.hkdf != hkdf::none && is_ecdhe(found.key_exchange))
            return true;
    }
    return false;
}

// Derives TLS 1.3 suites from the ECDHE GCM suites in the list, keeping their order of preference.
// With 0xC030, 0xC02F, 0xC02B and a minimum of TLS 1.2, the result is 0x1302, 0x1301 and then the
// three original suites; with a minimum of TLS 1.3 only the first two remain. Suites already in
// 0x13 form are not looked for, so a second call with the lower minimum would insert the derived
// ones again.
void add_cipher_suites_1_3(array<cipher_suite>& list, protocol_version min_version,
                           protocol_version max_version) {
    if (max_version <= tls_1_2)
        return;
    constexpr cipher_suite aes_128 = cipher_suite::from_code(0x1301);
    constexpr cipher_suite aes_256 = cipher_suite::from_code(0x1302);
    // Results are collected apart from the list, so it is not changed while being iterated. Two
    // slots are enough because there are only two candidates and repeats are skipped.
    cipher_suite derived[2];
    std::int32_t count = 0;
    for (const cipher_suite suite : list) {
        const cipher_suite_algorithms found = find_cipher_suite(suite, min_version);
        if (!is_ecdhe(found.key_exchange))
            continue;
        cipher_suite candidate;
        if (found.bulk_cipher == bulk::aes_128_gcm && found.hkdf == hkdf::sha256)
            candidate = aes_128;
        else if (found.bulk_cipher == bulk::aes_256_gcm && found.hkdf == hkdf::sha384)
            candidate = aes_256;
        else
            continue;
        // The RSA and ECDSA forms of one cipher, such as 0xC02F and 0xC02B, lead to the same 1.3
        // suite, which must be listed once.
        if (count == 1 && derived[0] == candidate)
            continue;
        derived[count++] = candidate;
        if (count == 2)
            break;
    }
    if (min_version < tls_1_3) {
        // Each insert goes to the front, so walking backwards leaves derived[0] first.
        for (std::int32_t i = count; i-- > 0;)
            list.insert(0, derived[i]);
    } else {
        // Older suites are useless when TLS 1.3 is the minimum. If nothing was derived the list
        // ends up empty, which has_cipher_suites_for_1_3 can detect beforehand.
        list.clear();
        for (std::int32_t i = 0; i < count; ++i)
            list.push_back(derived[i]);
    }
}

optional<signature_scheme> signature_scheme_from_name(array_const_ref<char> name) noexcept {
    for (const scheme_row& row : schemes)
        if (same_name(row.name, name))
            return row.code;
    return nullptr;
}

// A scheme without a row gives the literal text "bug", not an empty string.
array_const_ref<char> signature_scheme_name(signature_scheme scheme) noexcept {
    for (const scheme_row& row : schemes)
        if (row.code == scheme)
            return row.name;
    return "bug";
}

// Builds the display text followed by the decimal code, so ecdsa_secp256r1_sha256 (0x0403) becomes
// "ECDSA-secp256r1+SHA256 (1027)". A scheme without a row yields just the number in brackets.
signature_scheme_display signature_scheme_text(signature_scheme scheme) {
    signature_scheme_display out;
    for (const scheme_row& row : schemes)
        if (row.code == scheme)
            out.append(row.display);
    // Five digits hold the largest 16-bit value, 65535. They are produced lowest first and written
    // out in reverse; the do loop makes sure that 0 still yields one digit.
    char digits[5];
    int count = 0;
    unsigned value = static_cast<std::uint16_t>(scheme);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.push_back('(');
    while (count > 0)
        out.push_back(digits[--count]);
    out.push_back(')');
    return out;
}

// Works on the code ranges, not the table: 15 to 28 run from secp160k1 to brainpoolP512r1, and 31
// to 33 are the TLS 1.3 brainpool codes. The gap leaves out x25519 (29) and x448 (30).
bool is_elliptic_curve_group(named_group group) noexcept {
    const auto code = static_cast<std::uint16_t>(group);
    return (code >= 15 && code <= 28) || (code >= 31 && code <= 33);
}

// Only the three pure ML-KEM codes lie in this range; hybrid groups that combine ML-KEM with a
// curve do not.
bool is_mlkem_group(named_group group) noexcept {
    const auto code = static_cast<std::uint16_t>(group);
    return code >= 0x0200 && code <= 0x0202;
}

optional<named_group> named_group_from_name(array_const_ref<char> name) noexcept {
    for (std::int32_t i = 0; i < named_group_name_rows; ++i)
        if (same_name(groups[i].name, name))
            return groups[i].code;
    return nullptr;
}

array_const_ref<char> named_group_name(named_group group) noexcept {
    const group_row* row = group_of(group);
    return row ? array_const_ref<char>(row->name) : array_const_ref<char>("bug");
}

// explicit_parameters is the answer both for ML-KEM groups and for groups without a row, so it
// means no usable curve.
public_key_cryptography::ecc::named_curve named_group_to_curve(named_group group) noexcept {
    const group_row* row = group_of(group);
    return row ? row->ec : curve::explicit_parameters;
}

// The brainpool curves have two codes each, so the version picks one; TLS 1.3 does not accept the
// older codes. Other curves have a single code and come from the table whatever the version.
optional<named_group> curve_to_named_group(public_key_cryptography::ecc::named_curve ec,
                                           protocol_version version) noexcept {
    switch (ec) {
    case curve::brainpoolP256r1:
        return version >= tls_1_3 ? named_group::brainpoolP256r1tls13 : named_group::brainpoolP256r1;
    case curve::brainpoolP384r1:
        return version >= tls_1_3 ? named_group::brainpoolP384r1tls13 : named_group::brainpoolP384r1;
    case curve::brainpoolP512r1:
        return version >= tls_1_3 ? named_group::brainpoolP512r1tls13 : named_group::brainpoolP512r1;
    default:
        break;
    }
    // The ML-KEM rows hold explicit_parameters as a placeholder. Without the second condition,
    // asking for explicit_parameters would return mlkem512.
    for (std::int32_t i = 0; i < named_group_name_rows; ++i)
        if (groups[i].ec == ec && ec != curve::explicit_parameters)
            return groups[i].code;
    return nullptr;
}

std::int32_t named_group_to_mlkem(named_group group) noexcept {
    const group_row* row = group_of(group);
    return row ? row->mlkem : 0;
}

// The older brainpool codes count because adapt_groups_to_versions derives the TLS 1.3 codes from
// them. The tls13 codes themselves are not in the switch, so a list already reduced to those would
// give false; check before adapting.
bool has_groups_for_1_3(array_const_ref<named_group> list, protocol_version max_version) noexcept {
    if (max_version <= tls_1_2)
        return true;
    for (const named_group group : list) {
        switch (group) {
        case named_group::secp256r1:
        case named_group::secp384r1:
        case named_group::secp521r1:
        case named_group::brainpoolP256r1:
        case named_group::brainpoolP384r1:
        case named_group::brainpoolP512r1:
        case named_group::mlkem512:
        case named_group::mlkem768:
        case named_group::mlkem1024:
            return true;
        default:
            break;
        }
    }
    return false;
}

// With a maximum below TLS 1.3, ML-KEM groups are removed and the rest stays. Otherwise each older
// brainpool code gains its TLS 1.3 counterpart, or is replaced by it when TLS 1.3 is the minimum.
// Codes 23, 26 become 23, 31, 26 with a minimum of TLS 1.2, and 23, 31 with TLS 1.3. Existing
// tls13 entries are not looked for, so in the first case a second call would add 31 again.
void adapt_groups_to_versions(array<named_group>& list, protocol_version min_version,
                              protocol_version max_version) {
    // Walking backwards keeps the indices still to be visited valid: an erase or insert at i only
    // moves entries that have already been handled.
    for (std::int32_t i = list.size(); i-- > 0;) {
        const named_group group = list[i];
        if (max_version < tls_1_3) {
            if (is_mlkem_group(group))
                list.erase(i, 1);
            continue;
        }
        const auto code = static_cast<std::uint16_t>(group);
        if (code < 26 || code > 28)
            continue;
        // Brainpool codes 26, 27 and 28 map to 31, 32 and 33 in the same order, so the fixed
        // offset holds only for the range checked above.
        const auto tls13 = static_cast<named_group>(code + 5);
        if (min_version >= tls_1_3)
            list[i] = tls13;
        else
            list.insert(i, tls13);
    }
}

} // namespace krel::protocol::tls
