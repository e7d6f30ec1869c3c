// The vocabulary of the TLS and DTLS stack: protocol versions and their DTLS wire forms, the cipher
// suites the stack knows with their algorithms, signature schemes and named groups with their
// configuration names, and the rules that join them (which suites and groups serve TLS 1.3, how a
// group list follows a version range, how groups map to curves and ML-KEM parameter sets).
//
// Every function is pure and thread-safe; none allocates except where it edits a caller's list.
//
// Suites that must never be negotiated (RC4, RFC 7465) stay in the table so that their codes can be
// named in logs, but they are marked forbidden: find_cipher_suite and is_known_cipher_suite treat
// them as unknown and cipher_suite_from_name does not turn their names into codes, so no offer or
// acceptance can reach them. Weak suites (3DES, NULL) are marked so that defaults can leave them off.
#pragma once

#include <compare>
#include <cstdint>

#include "krel_array.h"
#include "krel_ecc_domain_parameters.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel::protocol::tls {

// {major, minor} in wire order. Inside the stack DTLS 1.0, 1.2 and 1.3 are held as {3,2}, {3,3} and
// {3,4}; only the codecs see the DTLS wire forms.
struct protocol_version {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;

    friend constexpr bool operator==(const protocol_version&, const protocol_version&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const protocol_version& a,
                                                      const protocol_version& b) noexcept {
        if (a.major != b.major)
            return a.major <=> b.major;
        return a.minor <=> b.minor;
    }
};

inline constexpr protocol_version tls_1_0{3, 1};
inline constexpr protocol_version tls_1_1{3, 2};
inline constexpr protocol_version tls_1_2{3, 3};
inline constexpr protocol_version tls_1_3{3, 4};
inline constexpr protocol_version dtls_1_0 = tls_1_1;
inline constexpr protocol_version dtls_1_2 = tls_1_2;
inline constexpr protocol_version dtls_1_3 = tls_1_3;

// No version: not yet known, or a wire value that names none.
inline constexpr protocol_version unknown_version{0, 0};

// The DTLS wire forms of RFC 4347, 6347 and 9147.
inline constexpr protocol_version dtls_1_0_wire{254, 255};
inline constexpr protocol_version dtls_1_2_wire{254, 253};
inline constexpr protocol_version dtls_1_3_wire{254, 252};

enum class transport_type : std::int32_t {
    tls = 0,  // over a byte stream
    dtls = 1, // over datagrams
};

// The version as the transport sends it; empty over DTLS for a version without a DTLS form.
optional<protocol_version> version_to_wire(protocol_version version, transport_type transport) noexcept;
// The version as the stack holds it: DTLS forms converted, {254, x} with an unknown x kept as received
// (it then compares above every TLS version), TLS values kept over TLS. Over DTLS a value without the
// DTLS major byte 254 (a TLS code such as {3, 3}) is no version at all and becomes unknown_version,
// which is below every version and never negotiated: held as received it would be taken for the DTLS
// version of the same TLS form.
protocol_version version_from_wire(protocol_version wire, transport_type transport) noexcept;

// The two bytes of a suite code in wire order.
struct cipher_suite {
    std::uint8_t first = 0;
    std::uint8_t second = 0;

    static constexpr cipher_suite from_code(std::uint16_t code) noexcept {
        return cipher_suite{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    }
    constexpr std::uint16_t code() const noexcept { return static_cast<std::uint16_t>(first << 8 | second); }

    friend constexpr bool operator==(const cipher_suite&, const cipher_suite&) noexcept = default;
};

enum class key_exchange_algorithm : std::int32_t {
    none = 0, // TLS 1.3 suites
    null = 1,
    rsa = 2,
    dhe_rsa = 3,
    ecdhe_rsa = 4,
    ecdhe_ecdsa = 5,
};

enum class bulk_cipher_algorithm : std::int32_t {
    none = 0, // only in the look-up result of an unknown suite
    null = 1,
    rc4_128 = 2,
    des3_ede_cbc = 3,
    aes_128_cbc = 4,
    aes_128_gcm = 5,
    aes_256_cbc = 6,
    aes_256_gcm = 7,
};

enum class mac_algorithm : std::int32_t {
    none = 0, // only in the look-up result of an unknown suite
    null = 1, // also the AEAD suites
    hmac_md5 = 2,
    hmac_sha1 = 3,
    hmac_sha256 = 4,
    hmac_sha384 = 5,
};

enum class prf_algorithm : std::int32_t {
    none = 0,
    legacy = 1, // the MD5 and SHA-1 PRF of TLS 1.0 and 1.1
    sha256 = 2,
    sha384 = 3,
};

// The hash of the TLS 1.3 key schedule and transcript; non-zero exactly for the AES-GCM suites.
enum class hkdf_algorithm : std::int32_t {
    none = 0,
    sha256 = 1,
    sha384 = 2,
};

// Whether a suite may be offered or accepted at all.
enum class cipher_suite_standing : std::int32_t {
    usable = 0,
    weak = 1,      // 3DES and NULL: usable, but not for defaults
    forbidden = 2, // RC4 (RFC 7465): never offered, never accepted
};

struct cipher_suite_info {
    cipher_suite code;
    const char* name; // the configuration text, the IANA name
    key_exchange_algorithm key_exchange;
    bulk_cipher_algorithm bulk_cipher;
    mac_algorithm mac;
    prf_algorithm prf;
    hkdf_algorithm hkdf;
    cipher_suite_standing standing;
};

struct cipher_suite_algorithms {
    key_exchange_algorithm key_exchange = key_exchange_algorithm::none;
    bulk_cipher_algorithm bulk_cipher = bulk_cipher_algorithm::none;
    mac_algorithm mac = mac_algorithm::none;
    prf_algorithm prf = prf_algorithm::none;
    hkdf_algorithm hkdf = hkdf_algorithm::none;

    friend constexpr bool operator==(const cipher_suite_algorithms&,
                                     const cipher_suite_algorithms&) noexcept = default;
};

// The 35 rows in table order (the search order, not a preference), forbidden rows included.
array_const_ref<cipher_suite_info> cipher_suite_table() noexcept;
// The row of the code, forbidden rows included; null for a code not in the table.
const cipher_suite_info* cipher_suite_row(cipher_suite suite) noexcept;

// The algorithms of a usable or weak suite, all five 0 for a forbidden or unknown one. A legacy PRF
// is given as sha256 from {3,3} on (RFC 5246 section 5).
cipher_suite_algorithms find_cipher_suite(cipher_suite suite, protocol_version version) noexcept;
// In the table and not forbidden.
bool is_known_cipher_suite(cipher_suite suite) noexcept;
// A known suite marked weak (3DES, NULL).
bool is_weak_cipher_suite(cipher_suite suite) noexcept;
// The code of the row whose name equals the text ignoring ASCII case; forbidden rows do not match.
optional<cipher_suite> cipher_suite_from_name(array_const_ref<char> name) noexcept;
// The row's name (forbidden rows too, for logs); empty for an unknown code.
array_const_ref<char> cipher_suite_name(cipher_suite suite) noexcept;

// For a range that reaches TLS 1.3: whether some suite is an ECDHE AES-GCM suite that stands for a
// TLS 1.3 suite. True when max is {3,3} or lower.
bool has_cipher_suites_for_1_3(array_const_ref<cipher_suite> suites, protocol_version min_version,
                               protocol_version max_version) noexcept;
// Adds the TLS 1.3 suites derived from the ECDHE AES-GCM suites of the list: in front of it when the
// range also reaches below TLS 1.3, in its place otherwise. No change when max is {3,3} or lower.
void add_cipher_suites_1_3(array<cipher_suite>& suites, protocol_version min_version,
                           protocol_version max_version);

// RFC 8446 section 4.2.3 code points, and the ML-DSA ones.
enum class signature_scheme : std::uint16_t {
    rsa_pkcs1_sha1 = 0x0201,
    ecdsa_sha1 = 0x0203,
    rsa_pkcs1_sha256 = 0x0401,
    ecdsa_secp256r1_sha256 = 0x0403,
    rsa_pkcs1_sha384 = 0x0501,
    ecdsa_secp384r1_sha384 = 0x0503,
    rsa_pkcs1_sha512 = 0x0601,
    ecdsa_secp521r1_sha512 = 0x0603,
    rsa_pss_rsae_sha256 = 0x0804,
    rsa_pss_rsae_sha384 = 0x0805,
    rsa_pss_rsae_sha512 = 0x0806,
    ed25519 = 0x0807,
    ed448 = 0x0808,
    rsa_pss_pss_sha256 = 0x0809,
    rsa_pss_pss_sha384 = 0x080A,
    rsa_pss_pss_sha512 = 0x080B,
    ecdsa_brainpoolp256r1_sha256 = 0x081A, // RFC 8734 ecdsa_brainpoolP256r1tls13_sha256
    ecdsa_brainpoolp384r1_sha384 = 0x081B,
    ecdsa_brainpoolp512r1_sha512 = 0x081C,
    mldsa44 = 0x0904,
    mldsa65 = 0x0905,
    mldsa87 = 0x0906,
    none = 0xFFFF, // the signature of TLS 1.1 and below names no scheme
};

optional<signature_scheme> signature_scheme_from_name(array_const_ref<char> name) noexcept;
// The configuration name; "bug" for a code not in the table.
array_const_ref<char> signature_scheme_name(signature_scheme scheme) noexcept;
using signature_scheme_display = array<char, 48>;
// The display text followed by the decimal code in parentheses: "ML-DSA-44(2308)", "(4660)".
signature_scheme_display signature_scheme_text(signature_scheme scheme);

// RFC 8446 section 4.2.7 code points, RFC 8734 brainpool codes for TLS 1.3, and ML-KEM.
enum class named_group : std::uint16_t {
    secp160k1 = 15,
    secp160r1 = 16,
    secp160r2 = 17,
    secp192k1 = 18,
    secp192r1 = 19,
    secp224k1 = 20,
    secp224r1 = 21,
    secp256k1 = 22,
    secp256r1 = 23,
    secp384r1 = 24,
    secp521r1 = 25,
    brainpoolP256r1 = 26, // TLS 1.2 and below
    brainpoolP384r1 = 27,
    brainpoolP512r1 = 28,
    brainpoolP256r1tls13 = 31, // the same curves under their TLS 1.3 codes
    brainpoolP384r1tls13 = 32,
    brainpoolP512r1tls13 = 33,
    mlkem512 = 0x0200,
    mlkem768 = 0x0201,
    mlkem1024 = 0x0202,
};

// 15 to 28 and 31 to 33.
bool is_elliptic_curve_group(named_group group) noexcept;
// 512 to 514.
bool is_mlkem_group(named_group group) noexcept;

// A brainpool name always gives the TLS 1.2 code.
optional<named_group> named_group_from_name(array_const_ref<char> name) noexcept;
// The configuration name; "bug" for a code not in the table.
array_const_ref<char> named_group_name(named_group group) noexcept;
// The curve of an elliptic-curve group; explicit_parameters (0, no curve) for every other code.
public_key_cryptography::ecc::named_curve named_group_to_curve(named_group group) noexcept;
// The group of a curve for that version (brainpool: 31 to 33 from {3,4} on, 26 to 28 below); empty for
// curves without a TLS code.
optional<named_group> curve_to_named_group(public_key_cryptography::ecc::named_curve curve,
                                           protocol_version version) noexcept;
// ML-KEM parameter set 1, 2 or 3 of groups 512 to 514; 0 for every other code.
std::int32_t named_group_to_mlkem(named_group group) noexcept;

// For a range that reaches TLS 1.3: whether a group usable there is listed. True when max <= {3,3}.
bool has_groups_for_1_3(array_const_ref<named_group> groups, protocol_version max_version) noexcept;
// Below TLS 1.3 drops the ML-KEM groups; reaching TLS 1.3 puts the TLS 1.3 code of each brainpool
// group before it, and drops the TLS 1.2 code when min is {3,4} or higher.
void adapt_groups_to_versions(array<named_group>& groups, protocol_version min_version,
                              protocol_version max_version);

} // namespace krel::protocol::tls
