/*
 * Makes and checks the signatures of a TLS handshake, from the older MD5 plus SHA-1 form through
 * TLS 1.2 to TLS 1.3, with RSA, ECDSA and ML-DSA keys. For signing, a private_certificate is
 * filled from PEM blocks, its key narrows the default scheme list, choose_signature_scheme weighs
 * that against the peer's list, and the bytes come from sign_digest or directly from the ML-DSA
 * key. For checking, a peer_public_key must first be filled by from_certificate; its verify
 * methods then rebuild the signed input and test it. A failed signing shows as empty signature
 * bytes, a failed check as false. The signing functions can also run as background work through
 * launch_signature_work.
 */
#include "krel_protocol_tls_public_key_cryptography.h"

#include "krel_asn1_der.h"
#include "krel_constant_time.h"
#include "krel_ecc_domain.h"
#include "krel_ecc_named_curves.h"
#include "krel_ecdsa.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "krel_public_key_info.h"
#include "krel_rsa.h"

#include <cstring>
#include <utility>

namespace krel::protocol::tls {

namespace ecc = public_key_cryptography::ecc;
namespace rsa = public_key_cryptography::rsa;
namespace ml_dsa = public_key_cryptography::ml_dsa;

namespace {

// The order is our preference: signing_schemes keeps it, and choose_signature_scheme adds up
// positions in it, so moving an entry can change what is negotiated. The list is also the gate for
// received schemes through is_default_scheme. The rsa_pss_pss schemes are absent, so the handshake
// checks refuse them although the helper switches below recognise them.
constexpr signature_scheme default_schemes[] = {
    signature_scheme::ecdsa_brainpoolp384r1_sha384,
    signature_scheme::ecdsa_secp384r1_sha384,
    signature_scheme::rsa_pss_rsae_sha384,
    signature_scheme::mldsa65,
    signature_scheme::ecdsa_brainpoolp512r1_sha512,
    signature_scheme::ecdsa_secp521r1_sha512,
    signature_scheme::rsa_pss_rsae_sha512,
    signature_scheme::mldsa87,
    signature_scheme::ecdsa_brainpoolp256r1_sha256,
    signature_scheme::ecdsa_secp256r1_sha256,
    signature_scheme::rsa_pss_rsae_sha256,
    signature_scheme::mldsa44,
    signature_scheme::rsa_pkcs1_sha384,
    signature_scheme::rsa_pkcs1_sha512,
    signature_scheme::rsa_pkcs1_sha256,
    signature_scheme::ecdsa_sha1,
    signature_scheme::rsa_pkcs1_sha1,
};

constexpr std::uint8_t certificate_types[] = {64, 1};

// MD5 and SHA-1 side by side, without a DigestInfo.
constexpr std::int32_t legacy_digest_bytes = 16 + 20;

array_const_ref<unsigned char> byte_view_of(string_ref text) noexcept {
    return array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

string_ref char_view_of(array_const_ref<unsigned char> bytes) noexcept {
    return string_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_default_scheme(signature_scheme scheme) noexcept {
    for (signature_scheme s : default_schemes)
        if (s == scheme)
            return true;
    return false;
}

// ecdsa_sha1 counts as ECDSA here although it names no curve; signature_scheme_curve answers
// explicit_parameters for it, and callers that match curves have to allow for that.
bool is_ecdsa_scheme(signature_scheme scheme) noexcept {
    switch (scheme) {
    case signature_scheme::ecdsa_sha1:
    case signature_scheme::ecdsa_secp256r1_sha256:
    case signature_scheme::ecdsa_secp384r1_sha384:
    case signature_scheme::ecdsa_secp521r1_sha512:
    case signature_scheme::ecdsa_brainpoolp256r1_sha256:
    case signature_scheme::ecdsa_brainpoolp384r1_sha384:
    case signature_scheme::ecdsa_brainpoolp512r1_sha512:
        return true;
    default:
        return false;
    }
}

bool is_rsa_pss_scheme(signature_scheme scheme) noexcept {
    switch (scheme) {
    case signature_scheme::rsa_pss_rsae_sha256:
    case signature_scheme::rsa_pss_rsae_sha384:
    case signature_scheme::rsa_pss_rsae_sha512:
    case signature_scheme::rsa_pss_pss_sha256:
    case signature_scheme::rsa_pss_pss_sha384:
    case signature_scheme::rsa_pss_pss_sha512:
        return true;
    default:
        return false;
    }
}

bool is_rsa_pkcs1_scheme(signature_scheme scheme) noexcept {
    switch (scheme) {
    case signature_scheme::rsa_pkcs1_sha1:
    case signature_scheme::rsa_pkcs1_sha256:
    case signature_scheme::rsa_pkcs1_sha384:
    case signature_scheme::rsa_pkcs1_sha512:
        return true;
    default:
        return false;
    }
}

// The unknown answer doubles as the test for "not an ML-DSA scheme", which is how callers in this
// code tell ML-DSA from the schemes that sign a digest.
ml_dsa::parameter_set mldsa_set_of(signature_scheme scheme) noexcept {
    switch (scheme) {
    case signature_scheme::mldsa44:
        return ml_dsa::parameter_sets::ml_dsa_44;
    case signature_scheme::mldsa65:
        return ml_dsa::parameter_sets::ml_dsa_65;
    case signature_scheme::mldsa87:
        return ml_dsa::parameter_sets::ml_dsa_87;
    default:
        return ml_dsa::parameter_sets::unknown;
    }
}

// Significant bytes of a big-endian number.
std::int32_t significant_bytes(array_const_ref<unsigned char> number) noexcept {
    // The bound is tested before the byte is read, so an empty or all-zero number gives 0 and
    // never reads past the end. The bytes 00 01 00 give 2: only leading zeros are dropped.
    std::int32_t i = 0;
    while (i < number.size() && number[i] == 0)
        ++i;
    return number.size() - i;
}

std::int64_t bit_length(array_const_ref<unsigned char> number) noexcept {
    std::int32_t i = 0;
    while (i < number.size() && number[i] == 0)
        ++i;
    if (i == number.size())
        return 0;
    // Whole bytes below the top one count 8 bits each, then the loop adds the bits of the top
    // byte. For 00 01 FF, i is 1, so (3 - 1 - 1) * 8 = 8, and the top byte 01 adds one: 9 bits.
    std::int64_t bits = std::int64_t(number.size() - i - 1) * 8;
    for (unsigned top = number[i]; top != 0; top >>= 1)
        ++bits;
    return bits;
}

// Whether a modulus of that size can carry the scheme's encoding: EMSA-PSS with a salt as long as the
// digest needs ceil((bits - 1) / 8) >= 2 hLen + 2, EMSA-PKCS1-v1_5 needs k >= |DigestInfo| + 11. A
// 1024-bit key cannot make a PSS signature over SHA-512; offering that scheme would let the choice
// land on a signature that can never be made while another common scheme would do.
bool rsa_key_fits(signature_scheme scheme, array_const_ref<unsigned char> modulus) noexcept {
    const std::int64_t bits = bit_length(modulus);
    const hash::algorithm kind = signature_scheme_hash(scheme);
    const std::int64_t h = hash::digest_size(kind);
    // For a 1024-bit modulus the left side is (1023 + 7) / 8 = 128. SHA-512 needs 2 * 64 + 2 = 130
    // and is refused, while SHA-384 needs 98 and fits. An empty modulus gives 6 / 8 = 0 and fits
    // nothing.
    if (is_rsa_pss_scheme(scheme))
        return (bits - 1 + 7) / 8 >= 2 * h + 2;
    // The encoding holds the DigestInfo prefix and the digest. With the 19-byte prefix of SHA-512
    // that is 19 + 64 = 83, plus 11 for the padding makes 94 bytes, so a 1024-bit key with its 128
    // bytes can still use the scheme that PSS refuses.
    const std::int64_t t = rsa::digest_info_prefix(kind).size() + h;
    return (bits + 7) / 8 >= t + 11;
}

// One whole DER SEQUENCE filling the input; its content in `content`.
bool read_whole_sequence(array_const_ref<unsigned char> in, der::cursor& content) noexcept {
    // Bytes left over after the SEQUENCE make the read fail, so a block with trailing data is
    // rejected rather than partly used.
    der::cursor rest;
    return der::read_element(der::tag::sequence, in, content, rest) && rest.empty();
}

// Only `label` is folded to upper case, so `expected` must be given in capitals; a lower-case
// letter in it could never match. The folding covers ASCII letters alone and does not depend on
// the locale.
bool label_is(string_ref label, string_ref expected) noexcept {
    if (label.size() != expected.size())
        return false;
    for (std::int32_t i = 0; i < label.size(); ++i) {
        char c = label[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != expected[i])
            return false;
    }
    return true;
}

// The curve's field prime as big-endian bytes, for the log.
array<unsigned char> field_prime_bytes(ecc::named_curve curve) {
    array<unsigned char> out;
    // A curve without constants gives an empty array. Words go out in stored order, each with its
    // high byte first, so the result is big-endian as long as p holds its most significant word
    // first.
    if (const auto* constants = ecc::hidden::constants_of(curve)) {
        for (bignum::word w : constants->p) {
            out.push_back(static_cast<unsigned char>(w >> 24));
            out.push_back(static_cast<unsigned char>(w >> 16));
            out.push_back(static_cast<unsigned char>(w >> 8));
            out.push_back(static_cast<unsigned char>(w));
        }
    }
    return out;
}

// With a named curve, its field prime follows as "ECC Prime" (built only when the log takes it).
void log_signature(string_ref algorithm, array_const_ref<array_const_ref<char>> names,
                   array_const_ref<array_const_ref<unsigned char>> values,
                   ecc::named_curve curve = ecc::named_curve::explicit_parameters) {
    // The fields are built only when the log hands back an entry, which spares the encoding work
    // otherwise. `names` and `values` run in parallel and the loop is bounded by `names`, so
    // `values` must be at least as long. Callers pass digests, signatures and the public modulus,
    // no private key parts.
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::private_certificate::sign_digest");
        s.add_field("Algorithm", algorithm);
        for (std::int32_t i = 0; i < names.size(); ++i)
            s.add_formatted_field(names[i], "%{encode:HEX}", char_view_of(values[i]));
        // explicit_parameters stands for "no named curve" and is the default argument, so the RSA
        // callers leave it out and get no prime field.
        if (curve != ecc::named_curve::explicit_parameters) {
            const array<unsigned char> prime = field_prime_bytes(curve);
            s.add_formatted_field("ECC Prime", "%{encode:HEX}", char_view_of(prime.view()));
        }
    }
}

} // namespace

// The view points at a constant array with static lifetime, so callers may keep it.
array_const_ref<signature_scheme> default_signature_schemes() noexcept {
    return array_const_ref<signature_scheme>(default_schemes, std::int32_t(std::size(default_schemes)));
}

array_const_ref<std::uint8_t> certificate_types_1_2() noexcept {
    return array_const_ref<std::uint8_t>(certificate_types, std::int32_t(std::size(certificate_types)));
}

// The unspecified answer covers ML-DSA, which signs the message itself, as well as none and
// unknown values. sign_digest and verify_digest refuse on it, so a scheme newly added to the
// enumeration stays unusable with a digest until it gets a case here.
hash::algorithm signature_scheme_hash(signature_scheme scheme) noexcept {
    switch (scheme) {
    case signature_scheme::rsa_pkcs1_sha1:
    case signature_scheme::ecdsa_sha1:
        return hash::algorithm::sha1;
    case signature_scheme::rsa_pkcs1_sha256:
    case signature_scheme::ecdsa_secp256r1_sha256:
    case signature_scheme::rsa_pss_rsae_sha256:
    case signature_scheme::rsa_pss_pss_sha256:
    case signature_scheme::ecdsa_brainpoolp256r1_sha256:
        return hash::algorithm::sha256;
    case signature_scheme::rsa_pkcs1_sha384:
    case signature_scheme::ecdsa_secp384r1_sha384:
    case signature_scheme::rsa_pss_rsae_sha384:
    case signature_scheme::rsa_pss_pss_sha384:
    case signature_scheme::ecdsa_brainpoolp384r1_sha384:
        return hash::algorithm::sha384;
    case signature_scheme::rsa_pkcs1_sha512:
    case signature_scheme::ecdsa_secp521r1_sha512:
    case signature_scheme::rsa_pss_rsae_sha512:
    case signature_scheme::rsa_pss_pss_sha512:
    case signature_scheme::ecdsa_brainpoolp512r1_sha512:
        return hash::algorithm::sha512;
    default:
        return hash::algorithm::unspecified;
    }
}

// explicit_parameters means that the scheme fixes no curve, as with ecdsa_sha1 and the RSA
// schemes. A key on an explicit curve carries the same value, so a bare equality test would pair
// the two; signing_schemes rules the value out before it compares.
ecc::named_curve signature_scheme_curve(signature_scheme scheme) noexcept {
    switch (scheme) {
    case signature_scheme::ecdsa_secp256r1_sha256:
        return ecc::named_curve::secp256r1;
    case signature_scheme::ecdsa_secp384r1_sha384:
        return ecc::named_curve::secp384r1;
    case signature_scheme::ecdsa_secp521r1_sha512:
        return ecc::named_curve::secp521r1;
    case signature_scheme::ecdsa_brainpoolp256r1_sha256:
        return ecc::named_curve::brainpoolP256r1;
    case signature_scheme::ecdsa_brainpoolp384r1_sha384:
        return ecc::named_curve::brainpoolP384r1;
    case signature_scheme::ecdsa_brainpoolp512r1_sha512:
        return ecc::named_curve::brainpoolP512r1;
    default:
        return ecc::named_curve::explicit_parameters;
    }
}

// Feeds 64 spaces, the context, one zero byte and the transcript hash, in that order. With a
// 33-byte context and a 32-byte transcript hash that makes 64 + 33 + 1 + 32 = 130 bytes.
// signed_content_1_3 builds the same bytes in memory, so a change to one must be made in both.
void feed_signed_content_1_3(hash::computer& hash, array_const_ref<unsigned char> transcript_hash,
                             string_ref context) {
    unsigned char spaces[64];
    std::memset(spaces, 0x20, sizeof spaces);
    const unsigned char zero = 0;
    hash.update(spaces, sizeof spaces);
    hash.update(byte_view_of(context));
    hash.update(&zero, 1);
    hash.update(transcript_hash);
}

namespace {

// ML-DSA is given the whole message and not a digest, so the content has to exist as one array
// instead of being streamed into a hash. The layout must stay byte for byte that of
// feed_signed_content_1_3.
array<unsigned char> signed_content_1_3(array_const_ref<unsigned char> transcript_hash, string_ref context) {
    array<unsigned char> content;
    content.reserve(64 + context.size() + 1 + transcript_hash.size());
    for (int i = 0; i < 64; ++i)
        content.push_back(0x20);
    content.append(byte_view_of(context));
    content.push_back(0);
    content.append(transcript_hash);
    return content;
}

} // namespace

// ---- private_certificate

void private_certificate::load(const shared_ptr<const public_key_cryptography::pem::binary_data>& pem) {
    // A null pem leaves the list empty, and assign_pem then empties this object. The blocks are
    // zeroed only after assign_pem has finished reading them; doing it earlier would hand the
    // parser zeros.
    array<pem_block> blocks;
    if (pem) {
        for (const auto& entry : pem->entries)
            blocks.push_back(pem_block{entry.label, entry.data});
    }
    assign_pem(blocks.view());
    for (pem_block& block : blocks)
        if (!block.bytes.empty())
            std::memset(block.bytes.data(), 0, static_cast<std::size_t>(block.bytes.size()));
}

// Everything is gathered in a separate object and swapped in at the end, so half-parsed input
// never shows in this one. Rejected input leaves the object empty; it does not bring back the
// earlier contents.
void private_certificate::assign_pem(array_const_ref<pem_block> blocks) {
    private_certificate built;
    bool key_taken = false;
    for (const pem_block& block : blocks) {
        const string_ref label = block.label.view();
        const array_const_ref<unsigned char> bytes = byte_view_of(block.bytes.view());
        // Certificates are handled before the key_taken test, so they are still collected when
        // they follow the key. Their order is kept, and the first one is later taken as the leaf.
        if (label_is(label, "CERTIFICATE")) {
            built.chain.push_back(block.bytes);
            continue;
        }
        // The first key that decodes wins. A key block that fails to decode leaves key_taken
        // false, so a later one still gets its chance.
        if (key_taken)
            continue;
        der::cursor content;
        if (label_is(label, "PRIVATE KEY")) {
            public_key_cryptography::private_key_info info;
            if (!read_whole_sequence(bytes, content) || !info.parse_content(der::tag::sequence, content))
                continue;
            // The label does not say which algorithm a PKCS#8 key has, so the three decoders are
            // tried in turn. The else-if chain sets at most one flag, and the signing code relies
            // on a certificate having one kind of key.
            if (rsa::private_key_from_pkcs8(built.rsa_key, info))
                built.has_rsa_key = true;
            else if (built.ec_key.import_pkcs8(info))
                built.has_ec_key = true;
            else if (built.mldsa_key.load_private_key_info(info))
                built.has_mldsa_key = true;
        } else if (label_is(label, "RSA PRIVATE KEY")) {
            if (read_whole_sequence(bytes, content) && rsa::decode_private_key(built.rsa_key, content))
                built.has_rsa_key = true;
        } else if (label_is(label, "EC PRIVATE KEY")) {
            if (read_whole_sequence(bytes, content) && built.ec_key.read_sec1(content))
                built.has_ec_key = true;
        }
        // Recomputed from the flags after each block that may hold a key, so an unknown label or a
        // failed decode simply counts as no key.
        key_taken = built.has_rsa_key || built.has_ec_key || built.has_mldsa_key;
    }
    if (!built.chain.empty()) {
        der::cursor content;
        // Only the first certificate is parsed. The others stay as raw DER and go out through
        // certificate_entries without having been looked at.
        if (read_whole_sequence(byte_view_of(built.chain[0].view()), content) &&
            built.leaf.parse_content(der::tag::sequence, content))
            built.has_certificate = true;
    }
    // Both a parsed leaf and a key are required. The 47 is the smallest block the MD5 plus SHA-1
    // signature can use, 36 digest bytes and 11 of padding, the same bound that sign_digest
    // applies.
    bool accepted = built.has_certificate && key_taken;
    if (accepted && built.has_rsa_key && significant_bytes(built.rsa_key.modulus.view()) < 47)
        accepted = false;
    // Swapping with an empty object comes first and happens in either case, so the old contents
    // are dropped even when the new ones are refused. The old data then goes away with `empty` at
    // the end of the function.
    private_certificate empty;
    swap(empty);
    if (accepted)
        swap(built);
}

// Filters the default list by what the key can do and keeps its order. A secp384r1 key leaves just
// ecdsa_secp384r1_sha384, and a 1024-bit RSA key loses rsa_pss_rsae_sha512. An EC key with
// explicit parameters gets an empty list, as does an object without a key. ecdsa_sha1 is never
// listed, because it names no curve.
signing_scheme_list private_certificate::signing_schemes() const {
    signing_scheme_list out;
    for (signature_scheme s : default_schemes) {
        bool keep = false;
        if (has_rsa_key)
            keep =
                (is_rsa_pkcs1_scheme(s) || is_rsa_pss_scheme(s)) && rsa_key_fits(s, rsa_key.modulus.view());
        else if (has_ec_key)
            keep = is_ecdsa_scheme(s) && signature_scheme_curve(s) != ecc::named_curve::explicit_parameters &&
                   signature_scheme_curve(s) == ec_key.parameters.curve;
        else if (has_mldsa_key)
            keep = mldsa_set_of(s) != ml_dsa::parameter_sets::unknown && mldsa_set_of(s) == mldsa_key.set;
        if (keep)
            out.push_back(s);
    }
    return out;
}

// Replaces what `out` held. The entries follow the chain, so the leaf comes first.
void private_certificate::certificate_entries(array<handshake::certificate_entry>& out) const {
    out.clear();
    for (const string& der_bytes : chain) {
        handshake::certificate_entry entry;
        entry.cert_data = der_bytes;
        entry.extensions.set_kind(handshake::extensions_kind::other);
        out.push_back(std::move(entry));
    }
}

// assign_pem commits its result through this function, so a field added to the class must be added
// here too, or its new value would be lost with the temporary object. The EC key is exchanged part
// by part.
void private_certificate::swap(private_certificate& other) noexcept {
    chain.swap(other.chain);
    leaf.swap(other.leaf);
    rsa_key.swap(other.rsa_key);
    ec_key.parameters.swap(other.ec_key.parameters);
    std::swap(ec_key.public_key, other.ec_key.public_key);
    std::swap(ec_key.private_key, other.ec_key.private_key);
    mldsa_key.swap(other.mldsa_key);
    std::swap(has_certificate, other.has_certificate);
    std::swap(has_rsa_key, other.has_rsa_key);
    std::swap(has_ec_key, other.has_ec_key);
    std::swap(has_mldsa_key, other.has_mldsa_key);
}

// Makes the RSA signature used before TLS 1.2: both digests, padded as a PKCS#1 type 1 block but
// without a DigestInfo. Empty bytes in `out` tell the caller that no signature was made.
void private_certificate::sign_digest(signature& out, array_const_ref<unsigned char> md5,
                                      array_const_ref<unsigned char> sha1) const {
    out.bytes.clear();
    if (!has_rsa_key || md5.size() != 16 || sha1.size() != 20)
        return;
    // Leading zero bytes of the stored modulus are not counted, so the block is as long as the
    // modulus value itself.
    const std::int32_t k = significant_bytes(rsa_key.modulus.view());
    if (k < legacy_digest_bytes + 11)
        return;
    sensitive_pod_buffer<unsigned char> block;
    block.resize(k);
    block[0] = 0x00;
    block[1] = 0x01;
    // With k = 128 the FF bytes fill 2 to 90, the zero separator stands at 91, MD5 at 92 to 107
    // and SHA-1 at 108 to 127. At the smallest k, 47, the separator is at 10, which leaves the 8
    // FF bytes that PKCS#1 asks for.
    for (std::int32_t i = 2; i < k - legacy_digest_bytes - 1; ++i)
        block[i] = 0xFF;
    block[k - legacy_digest_bytes - 1] = 0x00;
    std::memcpy(block.data() + k - legacy_digest_bytes, md5.data(), 16);
    std::memcpy(block.data() + k - 20, sha1.data(), 20);
    // Works in place: the padded block goes in and the signature comes out in the same buffer. On
    // failure nothing has been appended, so `out` stays empty.
    if (!rsa::private_operation(block.mutable_view(), rsa_key))
        return;
    out.bytes.append(block.view());
    const array_const_ref<char> names[] = {"MD5", "SHA1", "Signature", "RSA Modulus"};
    const array_const_ref<unsigned char> values[] = {md5, sha1, out.bytes.view(), rsa_key.modulus.view()};
    log_signature("RSA MD5+SHA1", names, values);
}

// Reads the scheme from out.scheme, so the caller must set it first. The digest has to have the
// length of that scheme's hash. ML-DSA schemes end at the first check, since they have no hash
// here. The scheme's curve is not compared with the key's: signing_schemes has matched them
// already, and ecdsa_sha1 names none.
void private_certificate::sign_digest(signature& out, array_const_ref<unsigned char> digest) const {
    out.bytes.clear();
    const signature_scheme scheme = out.scheme;
    const hash::algorithm kind = signature_scheme_hash(scheme);
    if (kind == hash::algorithm::unspecified || digest.size() != hash::digest_size(kind))
        return;
    const auto text = signature_scheme_text(scheme);
    if (is_ecdsa_scheme(scheme)) {
        if (!has_ec_key)
            return;
        const ecc::named_curve curve = ec_key.parameters.curve;
        // Owns a domain built for explicit parameters. It is declared outside the branch because
        // `d` points into it until the signing is done; for a named curve `d` points to a shared
        // domain and this stays null.
        std::unique_ptr<ecc::domain> explicit_domain;
        const ecc::domain* d = nullptr;
        if (curve == ecc::named_curve::explicit_parameters) {
            explicit_domain = ecc::make_domain(ec_key.parameters);
            d = explicit_domain.get();
        } else if (ec_key.parameters.is_valid()) {
            d = ecc::shared_named_domain(curve);
        }
        if (!d)
            return;
        std::int32_t result = -1;
        ecc::signature sig;
        ecc::ecdsa_sign(result, sig, digest, ec_key.private_key, d);
        if (result != ecc::ecdsa_sign_result::success)
            return;
        // TLS carries an ECDSA signature as a DER SEQUENCE of its two numbers, and verify_digest
        // reads the same form back.
        sig.write_der_sequence(out.bytes);
        const array_const_ref<char> names[] = {"Digest", "Signature"};
        const array_const_ref<unsigned char> values[] = {digest, out.bytes.view()};
        log_signature(text.view(), names, values, curve);
        return;
    }
    if (!has_rsa_key)
        return;
    if (is_rsa_pkcs1_scheme(scheme))
        out.bytes = rsa::sign_digest_pkcs1_v15(rsa_key, digest, kind);
    else if (is_rsa_pss_scheme(scheme))
        out.bytes = rsa::sign_pss(rsa_key, digest, kind);
    else
        return;
    // Empty bytes mean that the RSA operation failed, so there is nothing to log and the caller
    // sees the usual sign of failure.
    if (out.bytes.empty())
        return;
    const array_const_ref<char> names[] = {"Digest", "Signature", "RSA Modulus"};
    const array_const_ref<unsigned char> values[] = {digest, out.bytes.view(), rsa_key.modulus.view()};
    log_signature(text.view(), names, values);
}

// ---- choosing and signing

signature_scheme choose_signature_scheme(array_const_ref<signature_scheme> own,
                                         array_const_ref<signature_scheme> peer) noexcept {
    // Gives the position of a scheme in a list, or -1. Positions serve as ranks below: the lower,
    // the more that side prefers the scheme.
    auto index_of = [](array_const_ref<signature_scheme> list, signature_scheme s) -> std::int32_t {
        for (std::int32_t i = 0; i < list.size(); ++i)
            if (list[i] == s)
                return i;
        return -1;
    };
    std::int32_t a1 = -1, a2 = -1;
    for (std::int32_t i = 0; i < own.size() && a1 < 0; ++i) {
        const std::int32_t j = index_of(peer, own[i]);
        if (j >= 0) {
            a1 = i;
            a2 = j;
        }
    }
    // No common scheme at all, which also covers an empty list on either side.
    if (a1 < 0)
        return signature_scheme::none;
    // The same search from the peer's side. It always finds something, because the first search
    // has shown that a common scheme exists, so b1 is a valid index afterwards.
    std::int32_t b1 = -1, b2 = -1;
    for (std::int32_t i = 0; i < peer.size() && b1 < 0; ++i) {
        const std::int32_t j = index_of(own, peer[i]);
        if (j >= 0) {
            b1 = i;
            b2 = j;
        }
    }
    // Two candidates compete, our favourite common scheme and the peer's, and the lower sum of
    // positions wins; a tie goes to ours. With own A, B, C and peer B, C, D, A, our candidate A
    // scores 0 + 3 and the peer's candidate B scores 0 + 1, so B is chosen. Common schemes that
    // are neither side's first are not weighed.
    return b1 + b2 < a1 + a2 ? peer[b1] : own[a1];
}

namespace {

// The two signatures up to TLS 1.2; `feed` puts the signed input into a hash computer.
template <class Feed>
signature sign_up_to_1_2(const private_certificate& certificate, protocol_version version,
                         array_const_ref<signature_scheme> peer_schemes, Feed&& feed) {
    signature out;
    out.version = version;
    // Before TLS 1.2 no scheme is negotiated, so the peer's list is ignored and the kind of key
    // decides. An RSA key signs both digests, which calls `feed` twice; it must therefore supply
    // the same input each time.
    if (version < tls_1_2) {
        if (certificate.has_rsa_key) {
            hash::computer md5(hash::algorithm::md5);
            hash::computer sha1(hash::algorithm::sha1);
            feed(md5);
            feed(sha1);
            certificate.sign_digest(out, md5.finish(), sha1.finish());
        } else if (certificate.has_ec_key) {
            // sign_digest takes the hash and the algorithm from out.scheme, so it is set even
            // though this version does not negotiate it.
            out.scheme = signature_scheme::ecdsa_sha1;
            hash::computer sha1(hash::algorithm::sha1);
            feed(sha1);
            certificate.sign_digest(out, sha1.finish());
        }
        // A certificate with neither an RSA nor an EC key, such as one with an ML-DSA key, arrives
        // here with an empty signature.
        return out;
    }
    const signing_scheme_list own = certificate.signing_schemes();
    signature_scheme scheme = choose_signature_scheme(own.view(), peer_schemes);
    // ML-DSA signs only in TLS 1.3.
    if (mldsa_set_of(scheme) != ml_dsa::parameter_sets::unknown)
        scheme = signature_scheme::none;
    if (scheme == signature_scheme::none)
        return out;
    // Has to precede sign_digest, which reads it. If the signing then fails, the scheme is set
    // while the bytes are empty, so the bytes are what a caller should test.
    out.scheme = scheme;
    hash::computer h(signature_scheme_hash(scheme));
    feed(h);
    certificate.sign_digest(out, h.finish());
    return out;
}

} // namespace

signature sign_certificate_verify(const private_certificate& certificate, protocol_version version,
                                  array_const_ref<signature_scheme> peer_schemes,
                                  const transcript& handshake_messages) {
    return sign_up_to_1_2(certificate, version, peer_schemes,
                          [&](hash::computer& h) { feed_transcript(handshake_messages, h, version); });
}

// The caller supplies the complete input in signed_bytes; nothing is added to it before hashing.
signature sign_server_key_exchange(const private_certificate& certificate, protocol_version version,
                                   array_const_ref<signature_scheme> peer_schemes,
                                   array_const_ref<unsigned char> signed_bytes) {
    return sign_up_to_1_2(certificate, version, peer_schemes,
                          [&](hash::computer& h) { h.update(signed_bytes); });
}

signature sign_certificate_verify_1_3(const private_certificate& certificate,
                                      array_const_ref<signature_scheme> peer_schemes,
                                      array_const_ref<unsigned char> transcript_hash, string_ref context) {
    signature out;
    out.version = tls_1_3;
    const signing_scheme_list own = certificate.signing_schemes();
    const signature_scheme scheme = choose_signature_scheme(own.view(), peer_schemes);
    if (scheme == signature_scheme::none)
        return out;
    // ML-DSA signs the full content, so this path skips sign_digest. A result other than 0 is a
    // failure, and the scheme is recorded only after success. The empty last argument must match
    // the one verify_certificate_verify_1_3 passes.
    if (certificate.has_mldsa_key) {
        const array<unsigned char> content = signed_content_1_3(transcript_hash, context);
        sensitive_pod_buffer<unsigned char> sig;
        if (certificate.mldsa_key.sign(sig, content.view(), {}) != 0)
            return out;
        out.scheme = scheme;
        out.bytes.append(sig.view());
        return out;
    }
    out.scheme = scheme;
    hash::computer h(signature_scheme_hash(scheme));
    feed_signed_content_1_3(h, transcript_hash, context);
    certificate.sign_digest(out, h.finish());
    return out;
}

// ---- peer_public_key

bool peer_public_key::from_certificate(const public_key_cryptography::x509::certificate& certificate) {
    // Tries RSA, then EC, then ML-DSA, and a success clears the other two, so at most one key is
    // set afterwards. When none fits, the function returns false and leaves the members as they
    // were, so the result has to be checked before the object is used.
    const auto& spki = certificate.tbs.subject_public_key_info;
    rsa::public_key rsa_key;
    if (rsa::public_key_from_spki(rsa_key, spki)) {
        ec.reset();
        mldsa.reset();
        rsa.emplace(std::move(rsa_key));
        return true;
    }
    ecc::public_key ec_key;
    // Only named curves: explicit parameters from a peer would make us compute on a curve nobody vetted.
    if (ec_key.import_spki(spki) && ec_key.parameters.is_valid() &&
        ec_key.parameters.curve != ecc::named_curve::explicit_parameters && !ec_key.public_key.empty()) {
        // Only the curve's name and the point are kept; verify_digest looks up the shared domain
        // by that name.
        peer_ec_key key;
        key.curve = ec_key.parameters.curve;
        key.point = std::move(ec_key.public_key);
        rsa.reset();
        mldsa.reset();
        ec.emplace(std::move(key));
        return true;
    }
    ml_dsa::key mldsa_key;
    if (mldsa_key.load_subject_public_key_info(spki)) {
        rsa.reset();
        ec.reset();
        mldsa.emplace(std::move(mldsa_key));
        return true;
    }
    return false;
}

// Checks a signature over a digest that is already computed. A wrong digest length, a scheme
// without a hash or a key of another kind gives false. ML-DSA schemes therefore fail here and have
// their own path in verify_certificate_verify_1_3.
bool peer_public_key::verify_digest(protocol_version version, signature_scheme scheme,
                                    array_const_ref<unsigned char> digest,
                                    array_const_ref<unsigned char> signature) const {
    const hash::algorithm kind = signature_scheme_hash(scheme);
    if (kind == hash::algorithm::unspecified || digest.size() != hash::digest_size(kind))
        return false;
    if (is_ecdsa_scheme(scheme)) {
        if (!ec)
            return false;
        // In TLS 1.3 the scheme fixes the curve, while in TLS 1.2 it fixes only the hash. A
        // secp384r1 key with ecdsa_secp256r1_sha256 is therefore refused under 1.3 but goes on to
        // the check under 1.2.
        if (version >= tls_1_3 && signature_scheme_curve(scheme) != ec->curve)
            return false;
        ecc::signature sig;
        if (!sig.read_der_sequence(signature))
            return false;
        const ecc::domain* d = ecc::shared_named_domain(ec->curve);
        if (d == nullptr)
            return false;
        std::int32_t result = -1;
        ecc::ecdsa_verify(result, sig, digest, ec->point.view(), d);
        return result == ecc::ecdsa_verify_result::valid;
    }
    if (!rsa)
        return false;
    if (is_rsa_pss_scheme(scheme))
        return rsa::verify_pss(*rsa, signature, digest, kind) == rsa::verification_result::valid;
    if (is_rsa_pkcs1_scheme(scheme))
        return rsa::verify_digest_pkcs1_v15(*rsa, signature, digest, kind) == rsa::verification_result::valid;
    return false;
}

// The counterpart of the two-digest sign_digest: it undoes the signature with the public key and
// compares the result with the expected block. The minimum length guarantees at least 8 bytes of
// FF padding and keeps the indices below within the block.
bool peer_public_key::verify_legacy_rsa(array_const_ref<unsigned char> md5,
                                        array_const_ref<unsigned char> sha1,
                                        array_const_ref<unsigned char> signature) const {
    if (!rsa || md5.size() != 16 || sha1.size() != 20)
        return false;
    const std::int32_t k = signature.size();
    if (k < legacy_digest_bytes + 11)
        return false;
    sensitive_pod_buffer<unsigned char> block(signature);
    if (!rsa::public_operation(block.mutable_view(), *rsa))
        return false;
    // Every byte is looked at whatever an earlier one held: the answer is the only thing that leaks.
    unsigned char bad = static_cast<unsigned char>(block[0] | (block[1] ^ 0x01));
    // Mirrors the layout of the signer. For a 128-byte signature the separator is at 91, MD5
    // starts at 92 and SHA-1 at 91 + 17 = 108. Each difference turns into nonzero bits by XOR, and
    // OR keeps them, so `bad` is 0 only if the whole block matches.
    const std::int32_t separator = k - legacy_digest_bytes - 1;
    for (std::int32_t i = 2; i < separator; ++i)
        bad |= static_cast<unsigned char>(block[i] ^ 0xFF);
    bad |= block[separator];
    for (std::int32_t i = 0; i < 16; ++i)
        bad |= static_cast<unsigned char>(block[separator + 1 + i] ^ md5[i]);
    for (std::int32_t i = 0; i < 20; ++i)
        bad |= static_cast<unsigned char>(block[separator + 17 + i] ^ sha1[i]);
    return bad == 0;
}

// The shared check for versions up to TLS 1.2. The signed input is the transcript when `messages`
// is set, and `parts` is then ignored; otherwise it is `parts`. `feed` may run twice, once for
// each digest.
bool peer_public_key::verify_input(const handshake::digitally_signed& received,
                                   array_const_ref<array_const_ref<unsigned char>> parts,
                                   const transcript* messages) const {
    auto feed = [&](hash::computer& h) {
        if (messages)
            feed_transcript(*messages, h, received.version);
        else
            h.update(parts);
    };
    const array_const_ref<unsigned char> sig = byte_view_of(received.signature.view());
    // These versions carry no scheme, so received.scheme is not consulted; the kind of key held
    // selects the check, matching the choice made in sign_up_to_1_2.
    if (received.version < tls_1_2) {
        if (rsa) {
            hash::computer md5(hash::algorithm::md5);
            hash::computer sha1(hash::algorithm::sha1);
            feed(md5);
            feed(sha1);
            return verify_legacy_rsa(md5.finish(), sha1.finish(), sig);
        }
        if (ec) {
            hash::computer sha1(hash::algorithm::sha1);
            feed(sha1);
            return verify_digest(received.version, signature_scheme::ecdsa_sha1, sha1.finish(), sig);
        }
        return false;
    }
    // The scheme was named by the peer, so it must be one from our default list. This precedes the
    // hashing, so the hash computer is not set up for a scheme without a hash. ML-DSA is turned
    // away because it belongs to TLS 1.3 alone.
    if (!is_default_scheme(received.scheme) ||
        mldsa_set_of(received.scheme) != ml_dsa::parameter_sets::unknown)
        return false;
    hash::computer h(signature_scheme_hash(received.scheme));
    feed(h);
    return verify_digest(received.version, received.scheme, h.finish(), sig);
}

bool peer_public_key::verify_certificate_verify(const handshake::digitally_signed& received,
                                                const transcript& handshake_messages) const {
    return verify_input(received, {}, &handshake_messages);
}

bool peer_public_key::verify_server_key_exchange(const handshake::digitally_signed& received,
                                                 array_const_ref<unsigned char> signed_bytes) const {
    const array_const_ref<unsigned char> parts[] = {signed_bytes};
    return verify_input(received, parts, nullptr);
}

bool peer_public_key::verify_certificate_verify_1_3(const handshake::certificate_verify_1_3& received,
                                                    array_const_ref<unsigned char> transcript_hash,
                                                    string_ref context) const {
    const array_const_ref<unsigned char> sig = byte_view_of(received.signature.view());
    const ml_dsa::parameter_set set = mldsa_set_of(received.scheme);
    // The scheme must name exactly the parameter set of the key: an mldsa65 signature is not tried
    // with an mldsa87 key. The rebuilt content is verified whole, and 0 means that the signature
    // is valid.
    if (set != ml_dsa::parameter_sets::unknown) {
        if (!mldsa || mldsa->set != set)
            return false;
        const array<unsigned char> content = signed_content_1_3(transcript_hash, context);
        return mldsa->verify(content.view(), sig, {}) == 0;
    }
    const hash::algorithm kind = signature_scheme_hash(received.scheme);
    // The default list still holds two SHA-1 schemes for older versions, so membership alone would
    // let them through; TLS 1.3 does not allow them for this message.
    if (kind == hash::algorithm::sha1 || !is_default_scheme(received.scheme))
        return false;
    hash::computer h(kind);
    feed_signed_content_1_3(h, transcript_hash, context);
    // Passing tls_1_3 is what switches on the curve comparison in verify_digest.
    return verify_digest(tls_1_3, received.scheme, h.finish(), sig);
}

// Replaces `out` with a single DER element. The text "ab" becomes 0C 02 61 62, and an empty text
// becomes 0C 00. The text is not checked for being valid UTF-8.
void encode_der_utf8_string(string_ref text, array<unsigned char>& out) {
    out.clear();
    der::write_element(out, der::tag::utf8_string, byte_view_of(text));
}

// ---- background signing

namespace {

// Carries what one signing needs. Its shared_ptr keeps the certificate alive while the work is
// pending, even if the owner has let go of it by then.
struct signature_work {
    shared_ptr<const private_certificate> certificate;
    signature_work_input input;

    void operator()(background_work_context<signature>& context) {
        // Without a certificate the work still delivers a result, a default-constructed signature,
        // instead of dereferencing a null pointer.
        if (!certificate) {
            context.result.emplace();
            return;
        }
        switch (input.kind) {
        case signature_work_kind::certificate_verify:
            context.result.emplace(sign_certificate_verify(
                *certificate, input.version, input.peer_schemes.view(), input.handshake_messages));
            break;
        case signature_work_kind::server_key_exchange:
            context.result.emplace(sign_server_key_exchange(
                *certificate, input.version, input.peer_schemes.view(), input.signed_bytes.view()));
            break;
        case signature_work_kind::certificate_verify_1_3:
            // For this kind signed_bytes holds the transcript hash, not a message to be hashed,
            // and input.version plays no part because the function sets TLS 1.3 itself.
            context.result.emplace(sign_certificate_verify_1_3(
                *certificate, input.peer_schemes.view(), input.signed_bytes.view(), input.context.view()));
            break;
        }
    }
};

} // namespace

// Takes both arguments by value and moves them into the work object, so the caller can release its
// own pointer to the certificate straight after the call.
auto_ptr<background_work_handle<signature>>
launch_signature_work(shared_ptr<const private_certificate> certificate, signature_work_input input,
                      const shared_ptr<message::dispatcher>& dispatcher) {
    return krel::hidden::background_work_launcher<signature>::launch(
        KREL_LOCATION, dispatcher, signature_work{std::move(certificate), std::move(input)});
}

} // namespace krel::protocol::tls
