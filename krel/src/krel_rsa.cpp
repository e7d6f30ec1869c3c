#include "krel_rsa.h"

#include "detail/krel_der_strict.h"
#include "detail/krel_rsa_blinding.h"
#include "krel_bignum.h"
#include "krel_constant_time.h"
#include "krel_random_fortuna.h"

#include <algorithm>
#include <memory>

namespace krel::public_key_cryptography::rsa {

namespace {

using bignum::integer;

using result_code = verification_result;

struct digest_entry {
    hash::algorithm kind;
    std::uint32_t digest_arcs[9];
    std::int32_t digest_arc_count;
    std::uint32_t signature_arcs[7];
    unsigned char prefix[19];
    std::int32_t prefix_size;

    array_const_ref<std::uint32_t> digest_oid() const noexcept {
        return array_const_ref<std::uint32_t>(digest_arcs, digest_arc_count);
    }
    array_const_ref<std::uint32_t> signature_oid() const noexcept {
        return array_const_ref<std::uint32_t>(signature_arcs, 7);
    }
    array_const_ref<unsigned char> prefix_bytes() const noexcept {
        return array_const_ref<unsigned char>(prefix, prefix_size);
    }
};

// In the order a DigestInfo's algorithm is looked up.
constexpr digest_entry digest_table[] = {
    {hash::algorithm::sha512,
     {2, 16, 840, 1, 101, 3, 4, 2, 3},
     9,
     {1, 2, 840, 113549, 1, 1, 13},
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40},
     19},
    {hash::algorithm::sha384,
     {2, 16, 840, 1, 101, 3, 4, 2, 2},
     9,
     {1, 2, 840, 113549, 1, 1, 12},
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30},
     19},
    {hash::algorithm::sha256,
     {2, 16, 840, 1, 101, 3, 4, 2, 1},
     9,
     {1, 2, 840, 113549, 1, 1, 11},
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20},
     19},
    {hash::algorithm::sha224,
     {2, 16, 840, 1, 101, 3, 4, 2, 4},
     9,
     {1, 2, 840, 113549, 1, 1, 14},
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00,
      0x04, 0x1c},
     19},
    {hash::algorithm::sha1,
     {1, 3, 14, 3, 2, 26},
     6,
     {1, 2, 840, 113549, 1, 1, 5},
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
     15},
    {hash::algorithm::md5,
     {1, 2, 840, 113549, 2, 5},
     6,
     {1, 2, 840, 113549, 1, 1, 4},
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04,
      0x10},
     18},
};

const digest_entry* entry_of(hash::algorithm kind) noexcept {
    for (const digest_entry& e : digest_table)
        if (e.kind == kind)
            return &e;
    return nullptr;
}

const digest_entry* entry_of(array_const_ref<std::uint32_t> digest_oid) noexcept {
    for (const digest_entry& e : digest_table)
        if (e.digest_oid() == digest_oid)
            return &e;
    return nullptr;
}

array_ref<unsigned char> slice(array_ref<unsigned char> bytes, std::int32_t offset,
                               std::int32_t count) noexcept {
    return array_ref<unsigned char>(bytes.data() + offset, count);
}

array_const_ref<unsigned char> without_leading_zeros(array_const_ref<unsigned char> bytes) noexcept {
    std::int32_t i = 0;
    while (i < bytes.size() && bytes[i] == 0)
        ++i;
    return bytes.sub(i);
}

// The value of big-endian bytes, as wide as its significant words.
integer to_integer(array_const_ref<unsigned char> bytes) {
    const array_const_ref<unsigned char> digits = without_leading_zeros(bytes);
    integer value(std::max<std::int32_t>(1, (digits.size() + 3) / 4));
    (void)bignum::from_bytes(value.words(), digits);
    return value;
}

// A secret exponent or coefficient as an integer of exactly `words` words (the width of its modulus,
// so that the exponentiation's work does not show its length): its last 4 x words bytes, read without
// a branch on their values (bytes in front of them are zero in a consistent key; in an
// inconsistent one the result check fails).
integer secret_integer(array_const_ref<unsigned char> bytes, std::int32_t words) {
    integer value(words);
    const bignum::word_range w = value.words();
    const std::int32_t n = std::min(bytes.size(), 4 * words);
    for (std::int32_t i = 0; i < n; ++i)
        w[words - 1 - i / 4] |= static_cast<bignum::word>(bytes[bytes.size() - 1 - i]) << (8 * (i % 4));
    return value;
}

// Sizes the operations accept: a non-zero modulus up to max_modulus_bits and an exponent no longer
// than the modulus.
bool usable(array_const_ref<unsigned char> modulus, array_const_ref<unsigned char> exponent) noexcept {
    const std::int64_t bits = bignum::bit_length(modulus);
    return bits > 0 && bits <= max_modulus_bits && bignum::bit_length(exponent) <= bits;
}

// k: the modulus length in bytes without leading zeros.
std::int32_t modulus_length(array_const_ref<unsigned char> modulus) noexcept {
    return without_leading_zeros(modulus).size();
}

// True when the signature, leading zero bytes ignored, is below the modulus.
bool below_modulus(array_const_ref<unsigned char> signature,
                   array_const_ref<unsigned char> modulus) noexcept {
    const array_const_ref<unsigned char> s = without_leading_zeros(signature);
    const array_const_ref<unsigned char> n = without_leading_zeros(modulus);
    if (s.size() != n.size())
        return s.size() < n.size();
    return std::lexicographical_compare(s.begin(), s.end(), n.begin(), n.end());
}

// EM = the public operation of the signature: invalid for an unusable key or a signature not below
// the modulus (leading zero bytes not counted), malformed for one that is not k bytes long (EM keeps
// the signature's length, and must be k bytes).
result_code recover_block(const public_key& key, array_const_ref<unsigned char> signature,
                          sensitive_pod_buffer<unsigned char>& em) {
    if (!usable(key.modulus.view(), key.public_exponent.view()) ||
        !below_modulus(signature, key.modulus.view()))
        return verification_result::invalid;
    if (signature.size() != modulus_length(key.modulus.view()) || signature.size() < 11)
        return verification_result::malformed;
    em.assign(signature);
    if (!public_operation(em.mutable_view(), key))
        return verification_result::invalid;
    return verification_result::valid;
}

// Reads 00 01 FF.. 00 DigestInfo, the DigestInfo filling the rest of the block. Only to name the
// digest and choose a failure code: validity is decided by matches_encoding.
bool read_block(array_const_ref<unsigned char> em, algorithm_identifier& algorithm, der::cursor& digest) {
    if (em.size() < 11 || em[0] != 0x00 || em[1] != 0x01)
        return false;
    std::int32_t i = 2;
    while (i < em.size() && em[i] == 0xFF)
        ++i;
    if (i == em.size() || em[i] != 0x00)
        return false;
    der::cursor content, rest, octets;
    algorithm_identifier parsed;
    if (!detail::read_element(der::tag::sequence, em.sub(i + 1), content, rest) || !rest.empty() ||
        !parsed.parse(content, content) ||
        !detail::read_element(der::tag::octet_string, content, octets, rest) || !rest.empty())
        return false;
    algorithm.swap(parsed);
    digest = octets;
    return true;
}

// EMSA-PKCS1-v1_5 of T = prefix ‖ digest into em (k bytes); false when k < |T| + 11.
bool encode_block(array_ref<unsigned char> em, array_const_ref<unsigned char> prefix,
                  array_const_ref<unsigned char> digest) noexcept {
    const std::int32_t k = em.size();
    const std::int32_t t = prefix.size() + digest.size();
    if (k < t + 11)
        return false;
    em[0] = 0x00;
    em[1] = 0x01;
    std::fill(em.begin() + 2, em.begin() + (k - t - 1), 0xFF);
    em[k - t - 1] = 0x00;
    std::copy(prefix.begin(), prefix.end(), em.begin() + (k - t));
    std::copy(digest.begin(), digest.end(), em.begin() + (k - digest.size()));
    return true;
}

// True when em equals the encoding of the digest with the entry's DigestInfo, its parameters NULL or
// absent. Both candidates are built and compared whole, in constant time.
bool matches_encoding(array_const_ref<unsigned char> em, const digest_entry& entry,
                      array_const_ref<unsigned char> digest) {
    const array_const_ref<unsigned char> with_null = entry.prefix_bytes();
    // The same DigestInfo without the NULL: both SEQUENCE lengths two shorter, 05 00 dropped.
    unsigned char absent[19];
    const std::int32_t absent_size = with_null.size() - 2;
    absent[0] = 0x30;
    absent[1] = static_cast<unsigned char>(with_null[1] - 2);
    absent[2] = 0x30;
    absent[3] = static_cast<unsigned char>(with_null[3] - 2);
    std::copy(with_null.begin() + 4, with_null.end() - 4, absent + 4);
    absent[absent_size - 2] = 0x04;
    absent[absent_size - 1] = with_null[with_null.size() - 1];

    sensitive_pod_buffer<unsigned char> expected;
    expected.resize(em.size());
    bool match = false;
    if (encode_block(expected.mutable_view(), with_null, digest))
        match = constant_time_equal(em, expected.view());
    if (encode_block(expected.mutable_view(), array_const_ref<unsigned char>(absent, absent_size), digest))
        match = constant_time_equal(em, expected.view()) | match;
    return match;
}

const bignum::random_bytes_source& secure_source() {
    static const bignum::random_bytes_source source(
        [](array_ref<unsigned char> out) { random::secure_bytes(out); });
    return source;
}

// A uniformly random value from 1 to n - 1 (n above 2).
integer random_unit_candidate(const integer& n) {
    integer bound(n);
    bignum::sub_small(bound.words(), 2);
    integer r;
    r.random_up_to(secure_source(), bound);
    r.add_small(1);
    return r;
}

// A new blinding pair: a = r^e and a_inverse = r^-1 mod n. The inverse is taken of r s (s random
// too), whose value tells nothing of r, since the inversion's running time depends on its operand.
bool fresh_blinding_pair(const integer& n, const integer& e, const bignum::montgomery_constants& constants,
                         integer& a, integer& a_inverse) {
    const integer r = random_unit_candidate(n);
    const integer s = random_unit_candidate(n);
    integer inverse(r);
    inverse.mod_mul(n.words(), s.words());
    inverse.mod_inverse(n.words());
    if (inverse.is_zero())
        return false;
    inverse.mod_mul(n.words(), s.words());
    integer power(r);
    constants.power(power, e.words());
    a.swap(power);
    a_inverse.swap(inverse);
    return true;
}

// Uses of one pair, squared in between, before a new r is drawn.
constexpr std::int32_t blinding_renewal = 32;

// The Montgomery constants of the modulus n, kept with the key (made again when its modulus changed).
std::shared_ptr<const bignum::montgomery_constants> constants_of(const public_key& key, const integer& n) {
    std::shared_ptr<const bignum::montgomery_constants> constants = key.montgomery.get();
    if (!constants || !constants->made_for(n.words())) {
        constants = std::make_shared<const bignum::montgomery_constants>(n.words());
        key.montgomery.set(constants);
    }
    return constants;
}

// The key's pair for this use (see private_key::blinding_state), and the constants of its modulus n
// for the public powers.
bool blinding_pair(const private_key& key, const integer& n, const integer& e, integer& a, integer& a_inverse,
                   std::shared_ptr<const bignum::montgomery_constants>& constants) {
    if (!key.blinding) {
        constants = std::make_shared<const bignum::montgomery_constants>(n.words());
        return fresh_blinding_pair(n, e, *constants, a, a_inverse);
    }
    private_key::blinding_state& state = *key.blinding;
    const std::lock_guard<std::mutex> guard(state.lock);
    if (!state.montgomery || !state.montgomery->made_for(n.words()))
        state.montgomery = std::make_shared<const bignum::montgomery_constants>(n.words());
    constants = state.montgomery;
    if (state.modulus.empty() || state.uses >= blinding_renewal || !(state.modulus == key.modulus)) {
        state.modulus.clear();
        if (!fresh_blinding_pair(n, e, *constants, state.a, state.a_inverse))
            return false;
        state.modulus = key.modulus;
        state.uses = 0;
    } else {
        // (r^e)^2 = (r^2)^e and (r^-1)^2 = (r^2)^-1: the pair of r^2.
        state.a.square();
        state.a.mod(n);
        state.a_inverse.square();
        state.a_inverse.mod(n);
    }
    ++state.uses;
    a = state.a;
    a_inverse = state.a_inverse;
    return true;
}

// Blocks Hash(seed ‖ counter) XORed over out.
void mgf1_xor(hash::algorithm kind, array_const_ref<unsigned char> seed, array_ref<unsigned char> out) {
    hash::computer h(kind);
    std::uint32_t counter = 0;
    std::int32_t offset = 0;
    while (offset < out.size()) {
        const unsigned char c[4] = {
            static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
            static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
        h.update(seed);
        h.update(c, 4);
        const array_const_ref<unsigned char> block = h.finish();
        if (block.empty())
            return;
        const std::int32_t n = std::min(block.size(), out.size() - offset);
        for (std::int32_t i = 0; i < n; ++i)
            out[offset + i] ^= block[i];
        offset += n;
        ++counter;
    }
}

// Hash(00 x 8 ‖ mHash ‖ salt).
void pss_hash(hash::algorithm kind, array_const_ref<unsigned char> digest,
              array_const_ref<unsigned char> salt, sensitive_pod_buffer<unsigned char>& out) {
    static constexpr unsigned char zeros[8] = {};
    hash::computer h(kind);
    h.update(zeros, 8);
    h.update(digest);
    h.update(salt);
    out.assign(h.finish());
}

} // namespace

array_const_ref<unsigned char> digest_info_prefix(hash::algorithm kind) noexcept {
    const digest_entry* entry = entry_of(kind);
    return entry ? entry->prefix_bytes() : array_const_ref<unsigned char>();
}

bool public_operation(array_ref<unsigned char> x, const public_key& key) {
    if (!usable(key.modulus.view(), key.public_exponent.view()))
        return false;
    integer value = to_integer(x);
    constants_of(key, to_integer(key.modulus.view()))->power(value, to_integer(key.public_exponent.view()));
    sensitive_pod_buffer<unsigned char> out;
    out.resize(x.size());
    if (!bignum::to_fixed_bytes(out.mutable_view(), value.words()))
        return false;
    std::copy(out.begin(), out.end(), x.begin());
    return true;
}

bool private_operation(array_ref<unsigned char> c, const private_key& key) {
    if (!usable(key.modulus.view(), key.public_exponent.view()))
        return false;
    const integer n = to_integer(key.modulus.view());
    const integer e = to_integer(key.public_exponent.view());
    if (bignum::bit_length(n.words()) < 3)
        return false;

    protected_buffer::scoped_unlock p_bytes(key.prime1);
    protected_buffer::scoped_unlock q_bytes(key.prime2);
    protected_buffer::scoped_unlock dp_bytes(key.exponent1);
    protected_buffer::scoped_unlock dq_bytes(key.exponent2);
    protected_buffer::scoped_unlock qinv_bytes(key.coefficient);
    const integer p = to_integer(p_bytes.bytes().view());
    const integer q = to_integer(q_bytes.bytes().view());
    if (p.is_zero() || q.is_zero())
        return false;
    const integer dp = secret_integer(dp_bytes.bytes().view(), p.width());
    const integer dq = secret_integer(dq_bytes.bytes().view(), q.width());
    const integer qinv = secret_integer(qinv_bytes.bytes().view(), p.width());

    integer x = to_integer(c);
    x.mod(n);

    // Blinding: the exponentiations see x r^e for a random r unknown outside, and the result is
    // multiplied by r^-1.
    integer blind, unblind;
    std::shared_ptr<const bignum::montgomery_constants> constants;
    if (!blinding_pair(key, n, e, blind, unblind, constants))
        return false;
    x.mod_mul(n.words(), blind.words());

    // m1 = x^dp mod p, m2 = x^dq mod q, h = qinv (m1 - m2) mod p, m = m2 + q h.
    integer m1(x);
    m1.mod(p);
    integer m2(x);
    m2.mod(q);
    bignum::mod_pow_secret_pair(m1, p.words(), dp.words(), m2, q.words(), dq.words());
    integer m2_mod_p(m2);
    m2_mod_p.mod(p);
    integer h(m1);
    h.add(p.words());
    (void)bignum::sub(h.words(), m2_mod_p.words());
    h.mod(p);
    h.mod_mul(p.words(), qinv.words());
    integer m(h);
    m.mul(q.words());
    m.add(m2.words());

    // A fault in either half would give m^e != x and, released, would reveal a prime.
    integer check(m);
    constants->power(check, e.words());
    if (bignum::compare(check.words(), x.words()) != 0)
        return false;

    m.mod_mul(n.words(), unblind.words());
    sensitive_pod_buffer<unsigned char> out;
    out.resize(c.size());
    if (!bignum::to_fixed_bytes(out.mutable_view(), m.words()))
        return false;
    std::copy(out.begin(), out.end(), c.begin());
    return true;
}

array<unsigned char> sign_pkcs1_v15(const private_key& key, array_const_ref<unsigned char> prefix,
                                    array_const_ref<unsigned char> digest) {
    array<unsigned char> signature;
    const std::int32_t k = modulus_length(key.modulus.view());
    sensitive_pod_buffer<unsigned char> em;
    em.resize(k);
    if (!encode_block(em.mutable_view(), prefix, digest) || !private_operation(em.mutable_view(), key))
        return signature;
    signature.assign(em.view());
    return signature;
}

array<unsigned char> sign_digest_pkcs1_v15(const private_key& key, array_const_ref<unsigned char> digest,
                                           hash::algorithm kind) {
    const digest_entry* entry = entry_of(kind);
    if (!entry)
        return array<unsigned char>();
    return sign_pkcs1_v15(key, entry->prefix_bytes(), digest);
}

array<unsigned char> sign_sha1_pkcs1_v15(const private_key& key, array_const_ref<unsigned char> data) {
    hash::computer h(hash::algorithm::sha1);
    h.update(data);
    return sign_digest_pkcs1_v15(key, h.finish(), hash::algorithm::sha1);
}

array<unsigned char> sign_sha256_pkcs1_v15(const private_key& key, array_const_ref<unsigned char> data) {
    hash::computer h(hash::algorithm::sha256);
    h.update(data);
    return sign_digest_pkcs1_v15(key, h.finish(), hash::algorithm::sha256);
}

verification_result verify_pkcs1_v15(const public_key& key,
                                     array_const_ref<std::uint32_t> expected_signature_algorithm,
                                     array_const_ref<unsigned char> signature,
                                     array_const_ref<array_const_ref<unsigned char>> data,
                                     algorithm_identifier& digest_algorithm) {
    sensitive_pod_buffer<unsigned char> em;
    if (const result_code recovered = recover_block(key, signature, em);
        recovered != verification_result::valid)
        return recovered;
    algorithm_identifier named;
    der::cursor digest_in_block;
    if (!read_block(em.view(), named, digest_in_block))
        return verification_result::malformed;
    const digest_entry* entry = entry_of(named.algorithm.view());
    digest_algorithm.swap(named);
    if (!entry)
        return verification_result::unsupported_digest;
    hash::computer h(entry->kind);
    h.update(data);
    if (!matches_encoding(em.view(), *entry, h.finish()))
        return verification_result::invalid;
    if (!expected_signature_algorithm.empty() && !(expected_signature_algorithm == entry->signature_oid()))
        return verification_result::invalid;
    return verification_result::valid;
}

verification_result verify_pkcs1_v15(const public_key& key,
                                     array_const_ref<std::uint32_t> expected_signature_algorithm,
                                     array_const_ref<unsigned char> signature,
                                     array_const_ref<array_const_ref<unsigned char>> data) {
    algorithm_identifier discarded;
    return verify_pkcs1_v15(key, expected_signature_algorithm, signature, data, discarded);
}

verification_result verify_digest_pkcs1_v15(const public_key& key, array_const_ref<unsigned char> signature,
                                            array_const_ref<unsigned char> digest, hash::algorithm kind) {
    sensitive_pod_buffer<unsigned char> em;
    if (const result_code recovered = recover_block(key, signature, em);
        recovered != verification_result::valid)
        return recovered;
    algorithm_identifier named;
    der::cursor digest_in_block;
    if (!read_block(em.view(), named, digest_in_block))
        return verification_result::malformed;
    const digest_entry* entry = entry_of(kind);
    if (!entry)
        return verification_result::unsupported_digest;
    if (matches_encoding(em.view(), *entry, digest))
        return verification_result::valid;
    if (!constant_time_equal(digest_in_block, digest))
        return verification_result::invalid;
    if (!(named.algorithm == entry->digest_oid()))
        return verification_result::unsupported_digest;
    return verification_result::invalid;
}

array<unsigned char> sign_pss(const private_key& key, array_const_ref<unsigned char> digest,
                              hash::algorithm kind) {
    array<unsigned char> signature;
    const std::int32_t h_len = hash::digest_size(kind);
    const std::int64_t mod_bits = bignum::bit_length(key.modulus.view());
    if (h_len <= 0 || h_len > 64 || digest.size() != h_len || mod_bits < 2)
        return signature;
    const std::int64_t em_bits = mod_bits - 1;
    const std::int32_t em_len = static_cast<std::int32_t>((mod_bits + 6) / 8);
    const std::int32_t k = modulus_length(key.modulus.view());
    if (em_len < 2 * h_len + 2)
        return signature;

    sensitive_pod_buffer<unsigned char> salt;
    salt.resize(h_len);
    random::secure_bytes(salt.mutable_view());
    sensitive_pod_buffer<unsigned char> hashed;
    pss_hash(kind, digest, salt.view(), hashed);

    // The encoded message sits right-aligned in the k-byte input of the private operation: when
    // modBits - 1 is a multiple of 8, emLen is k - 1 and the first byte stays zero.
    sensitive_pod_buffer<unsigned char> block;
    block.resize(k);
    const array_ref<unsigned char> em = slice(block.mutable_view(), k - em_len, em_len);
    const std::int32_t db_len = em_len - h_len - 1;
    em[db_len - h_len - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), em.begin() + (db_len - h_len));
    std::copy(hashed.begin(), hashed.end(), em.begin() + db_len);
    em[em_len - 1] = 0xBC;
    mgf1_xor(kind, hashed.view(), slice(em, 0, db_len));
    em[0] &= static_cast<unsigned char>(0xFF >> (8 * em_len - em_bits));

    if (!private_operation(block.mutable_view(), key))
        return signature;
    signature.assign(block.view());
    return signature;
}

verification_result verify_pss(const public_key& key, array_const_ref<unsigned char> signature,
                               array_const_ref<unsigned char> digest, hash::algorithm kind) {
    const std::int32_t h_len = hash::digest_size(kind);
    const std::int32_t k = modulus_length(key.modulus.view());
    if (h_len <= 0 || digest.size() != h_len || signature.size() != k)
        return verification_result::invalid;
    sensitive_pod_buffer<unsigned char> block;
    if (recover_block(key, signature, block) != verification_result::valid)
        return verification_result::invalid;
    const std::int64_t em_bits = bignum::bit_length(key.modulus.view()) - 1;
    const std::int32_t em_len = static_cast<std::int32_t>((em_bits + 7) / 8);
    if (em_len < 2 * h_len + 2)
        return verification_result::invalid;
    // Bytes in front of the encoded message (one when emLen is k - 1) must be zero.
    for (std::int32_t i = 0; i < k - em_len; ++i)
        if (block[i] != 0)
            return verification_result::invalid;
    const array_ref<unsigned char> em = slice(block.mutable_view(), k - em_len, em_len);
    const unsigned char top_mask = static_cast<unsigned char>(0xFF >> (8 * em_len - em_bits));
    if (em[em_len - 1] != 0xBC || (em[0] & ~top_mask) != 0)
        return verification_result::invalid;
    const std::int32_t db_len = em_len - h_len - 1;
    const array_const_ref<unsigned char> hashed = slice(em, db_len, h_len);
    mgf1_xor(kind, hashed, slice(em, 0, db_len));
    em[0] &= top_mask;
    const std::int32_t one_at = db_len - h_len - 1;
    for (std::int32_t i = 0; i < one_at; ++i)
        if (em[i] != 0)
            return verification_result::invalid;
    if (em[one_at] != 0x01)
        return verification_result::invalid;
    sensitive_pod_buffer<unsigned char> expected;
    pss_hash(kind, digest, slice(em, db_len - h_len, h_len), expected);
    return constant_time_equal(expected.view(), hashed) ? verification_result::valid
                                                        : verification_result::invalid;
}

} // namespace krel::public_key_cryptography::rsa
