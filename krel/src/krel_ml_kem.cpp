#include "krel_ml_kem.h"

#include "krel_constant_time.h"
#include "krel_cpu_features.h"
#include "krel_crypto_bytes.h"
#include "krel_declassify.h"
#include "krel_hash_sha3.h"
#include "krel_hash_shake.h"
#include "krel_random_fortuna.h"

#include <cstring>
#include <utility>

#include <immintrin.h>

namespace krel::public_key_cryptography::ml_kem {
namespace {

constexpr std::uint32_t q = 3329;
constexpr int n = 256;
constexpr int max_k = 4;
constexpr std::uint32_t inverse_128 = 3303; // 128^-1 mod q
constexpr int polynomial_bytes = 384;       // ByteEncode12 of one polynomial

using shake128 = hash::sha3_shake128::computer;
using shake256 = hash::sha3_shake256::computer;
using sha3_256 = hash::sha3_256::computer;
using sha3_512 = hash::sha3_512::computer;

constexpr std::uint32_t power_mod(std::uint32_t base, int exponent) {
    std::uint32_t r = 1;
    for (int i = 0; i < exponent; ++i)
        r = r * base % q;
    return r;
}

constexpr int bit_reverse7(int x) {
    int r = 0;
    for (int i = 0; i < 7; ++i)
        r |= ((x >> i) & 1) << (6 - i);
    return r;
}

// zeta[i] = 17^BitRev7(i) for the transforms, gamma[i] = 17^(2 BitRev7(i) + 1) for the base-case products.
struct twiddle_tables {
    std::uint32_t zeta[128];
    std::uint32_t gamma[128];
    constexpr twiddle_tables() : zeta{}, gamma{} {
        for (int i = 0; i < 128; ++i) {
            zeta[i] = power_mod(17, bit_reverse7(i));
            gamma[i] = power_mod(17, 2 * bit_reverse7(i) + 1);
        }
    }
};
constexpr twiddle_tables twiddles;
static_assert(twiddles.zeta[1] == 1729 && twiddles.gamma[0] == 17 && twiddles.gamma[127] == 1175);

// Every stored coefficient lies in 0 to q - 1. Wiped when it goes out of scope, so no path leaves a
// secret polynomial on the stack.
struct polynomial {
    std::uint32_t c[n];
    ~polynomial() { hidden::bytes::wipe_object(c); }
};

struct poly_vector {
    polynomial p[max_k];
};

// Fixed-size secret bytes (seeds, messages, keys), wiped on release.
template <int N> struct secret_bytes {
    unsigned char b[N];
    ~secret_bytes() { hidden::bytes::wipe_object(b); }
};

std::uint32_t add_q(std::uint32_t a, std::uint32_t b) {
    return (a + b) % q;
}
std::uint32_t sub_q(std::uint32_t a, std::uint32_t b) {
    return (a + q - b) % q;
}
std::uint32_t mul_q(std::uint32_t a, std::uint32_t b) {
    return a * b % q;
}

// FIPS 203 Algorithm 9.
void ntt(polynomial& f) {
    int i = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < n; start += 2 * len) {
            const std::uint32_t z = twiddles.zeta[i++];
            for (int j = start; j < start + len; ++j) {
                const std::uint32_t t = mul_q(z, f.c[j + len]);
                f.c[j + len] = sub_q(f.c[j], t);
                f.c[j] = add_q(f.c[j], t);
            }
        }
    }
}

// FIPS 203 Algorithm 10.
void inverse_ntt(polynomial& f) {
    int i = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < n; start += 2 * len) {
            const std::uint32_t z = twiddles.zeta[i--];
            for (int j = start; j < start + len; ++j) {
                const std::uint32_t t = f.c[j];
                f.c[j] = add_q(t, f.c[j + len]);
                f.c[j + len] = mul_q(z, sub_q(f.c[j + len], t));
            }
        }
    }
    for (auto& x : f.c)
        x = mul_q(x, inverse_128);
}

// acc += a o b in the NTT domain (MultiplyNTTs, Algorithms 11 and 12).
void multiply_add(polynomial& acc, const polynomial& a, const polynomial& b) {
    for (int i = 0; i < 128; ++i) {
        const std::uint32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1];
        const std::uint32_t b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
        const std::uint32_t c0 = add_q(mul_q(a0, b0), mul_q(mul_q(a1, b1), twiddles.gamma[i]));
        const std::uint32_t c1 = add_q(mul_q(a0, b1), mul_q(a1, b0));
        acc.c[2 * i] = add_q(acc.c[2 * i], c0);
        acc.c[2 * i + 1] = add_q(acc.c[2 * i + 1], c1);
    }
}

void add_into(polynomial& acc, const polynomial& b) {
    for (int i = 0; i < n; ++i)
        acc.c[i] = add_q(acc.c[i], b.c[i]);
}

void clear(polynomial& f) {
    std::memset(f.c, 0, sizeof f.c);
}

// ---- Encodings (Algorithms 3 to 6)

// round(2^d x / q) mod 2^d; the division by the constant q compiles to a multiplication.
std::uint32_t compress(std::uint32_t x, int d) {
    return (((x << d) + q / 2) / q) & ((1u << d) - 1);
}
std::uint32_t decompress(std::uint32_t y, int d) {
    return (q * y + (1u << (d - 1))) >> d;
}

// d bits per coefficient, least significant first: 32 d bytes.
void byte_encode(unsigned char* out, const polynomial& f, int d) {
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < n; ++i) {
        acc |= static_cast<std::uint64_t>(f.c[i]) << bits;
        bits += d;
        while (bits >= 8) {
            *out++ = static_cast<unsigned char>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    hidden::bytes::wipe_object(acc);
}

// Width 12 reduces modulo q, the others modulo 2^d.
void byte_decode(polynomial& f, const unsigned char* in, int d) {
    const std::uint32_t mask = (1u << d) - 1;
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < n; ++i) {
        while (bits < d) {
            acc |= static_cast<std::uint64_t>(*in++) << bits;
            bits += 8;
        }
        const std::uint32_t v = static_cast<std::uint32_t>(acc) & mask;
        f.c[i] = d == 12 ? v % q : v;
        acc >>= d;
        bits -= d;
    }
    hidden::bytes::wipe_object(acc);
}

void compress_encode(unsigned char* out, const polynomial& f, int d) {
    polynomial t;
    for (int i = 0; i < n; ++i)
        t.c[i] = compress(f.c[i], d);
    byte_encode(out, t, d);
}

// Decompress_d on eight coefficients per step; the same values as `decompress`.
__attribute__((target("avx2"))) void decompress_avx2(polynomial& f, int d) {
    const __m256i factor = _mm256_set1_epi32(static_cast<int>(q));
    const __m256i half = _mm256_set1_epi32(1 << (d - 1));
    const __m128i shift = _mm_cvtsi32_si128(d);
    for (int i = 0; i < n; i += 8) {
        auto* p = reinterpret_cast<__m256i*>(f.c + i);
        const __m256i y = _mm256_loadu_si256(p);
        _mm256_storeu_si256(p,
                            _mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(y, factor), half), shift));
    }
}

void decompress_all(polynomial& f, int d, bool vector) {
    if (vector) {
        decompress_avx2(f, d);
        return;
    }
    for (auto& x : f.c)
        x = decompress(x, d);
}

void decode_decompress(polynomial& f, const unsigned char* in, int d, bool vector) {
    byte_decode(f, in, d);
    decompress_all(f, d, vector);
}

// The modulus check of FIPS 203 section 7.2 on k encoded polynomials: each must decode to coefficients
// below q, which is the same as encoding back to the same bytes. Compared in constant time, since dk_PKE
// goes through here too.
bool modulus_check(const unsigned char* encoded, int k) {
    bool ok = true;
    secret_bytes<polynomial_bytes> again;
    for (int i = 0; i < k; ++i) {
        polynomial f;
        const unsigned char* slice = encoded + i * polynomial_bytes;
        byte_decode(f, slice, 12);
        byte_encode(again.b, f, 12);
        ok &= constant_time_equal(array_const_ref<unsigned char>(again.b, polynomial_bytes),
                                  array_const_ref<unsigned char>(slice, polynomial_bytes));
    }
    return ok;
}

// ---- Sampling (Algorithms 7 and 8)

// SampleNTT(rho ‖ column ‖ row): A_hat[row, column]. The matrix is public; the stream is drawn 513
// bytes (171 candidate pairs) at a time, at most eight times.
bool sample_ntt(polynomial& a, const unsigned char rho[32], int row, int column) {
    constexpr int chunk = 513;
    constexpr int max_chunks = 8;
    shake128 xof;
    xof.update(rho, 32);
    const unsigned char index[2] = {static_cast<unsigned char>(column), static_cast<unsigned char>(row)};
    xof.update(index, 2);
    unsigned char block[chunk];
    int count = 0;
    for (int drawn = 0; drawn < max_chunks && count < n; ++drawn) {
        xof.squeeze(block, chunk);
        for (int i = 0; i + 3 <= chunk && count < n; i += 3) {
            const std::uint32_t d1 = block[i] | ((block[i + 1] & 0x0Fu) << 8);
            const std::uint32_t d2 = (block[i + 1] >> 4) | (static_cast<std::uint32_t>(block[i + 2]) << 4);
            if (d1 < q)
                a.c[count++] = d1;
            if (d2 < q && count < n)
                a.c[count++] = d2;
        }
    }
    return count == n;
}

// SamplePolyCBD_eta(PRF_eta(seed, nonce)). Bit positions are fixed; only the values are secret.
bool sample_cbd(polynomial& f, const unsigned char seed[32], int nonce, int eta) {
    if (eta != 2 && eta != 3)
        return false;
    shake256 prf;
    prf.update(seed, 32);
    const unsigned char nonce_byte = static_cast<unsigned char>(nonce);
    prf.update(&nonce_byte, 1);
    secret_bytes<64 * 3> buffer;
    prf.squeeze(buffer.b, static_cast<std::size_t>(64 * eta));
    auto bit = [&](int position) -> std::uint32_t {
        return (buffer.b[position >> 3] >> (position & 7)) & 1u;
    };
    for (int i = 0; i < n; ++i) {
        std::uint32_t x = 0, y = 0;
        for (int j = 0; j < eta; ++j) {
            x += bit(2 * i * eta + j);
            y += bit(2 * i * eta + eta + j);
        }
        f.c[i] = (x + q - y) % q;
    }
    return true;
}

// ---- Hash functions

void hash_h(unsigned char out[32], const unsigned char* data, std::size_t size) {
    sha3_256 h;
    h.update(data, size);
    h.finish(out);
}

void hash_g(unsigned char out[64], const unsigned char* a, std::size_t a_size, const unsigned char* b,
            std::size_t b_size) {
    sha3_512 g;
    g.update(a, a_size);
    g.update(b, b_size);
    g.finish(out);
}

void hash_j(unsigned char out[32], const unsigned char z[32], const unsigned char* c, std::size_t size) {
    shake256 j;
    j.update(z, 32);
    j.update(c, size);
    j.squeeze(out, 32);
}

// ---- K-PKE (Algorithms 13 to 15)

// ek = ByteEncode12(t_hat) ‖ rho into `ek` (384 k + 32 bytes), dk_PKE = ByteEncode12(s_hat) into
// `dk_pke` (384 k bytes).
bool pke_key_gen(unsigned char* ek, unsigned char* dk_pke, const parameters& p, const unsigned char d[32]) {
    secret_bytes<64> rho_sigma;
    const unsigned char k_byte = static_cast<unsigned char>(p.k);
    hash_g(rho_sigma.b, d, 32, &k_byte, 1);
    const unsigned char* rho = rho_sigma.b;
    const unsigned char* sigma = rho_sigma.b + 32;

    poly_vector s, e;
    int nonce = 0;
    for (int i = 0; i < p.k; ++i)
        if (!sample_cbd(s.p[i], sigma, nonce++, p.eta1))
            return false;
    for (int i = 0; i < p.k; ++i)
        if (!sample_cbd(e.p[i], sigma, nonce++, p.eta1))
            return false;
    for (int i = 0; i < p.k; ++i) {
        ntt(s.p[i]);
        ntt(e.p[i]);
    }
    for (int i = 0; i < p.k; ++i) {
        polynomial t, a;
        clear(t);
        for (int j = 0; j < p.k; ++j) {
            if (!sample_ntt(a, rho, i, j))
                return false;
            multiply_add(t, a, s.p[j]);
        }
        add_into(t, e.p[i]);
        byte_encode(ek + i * polynomial_bytes, t, 12);
        byte_encode(dk_pke + i * polynomial_bytes, s.p[i], 12);
    }
    std::memcpy(ek + p.k * polynomial_bytes, rho, 32);
    return true;
}

// c = K-PKE.Encrypt(ek, m, r) into `c` (ciphertext_size bytes). ek must have passed the modulus check.
bool pke_encrypt(unsigned char* c, const parameters& p, const unsigned char* ek, const unsigned char m[32],
                 const unsigned char r[32]) {
    const unsigned char* rho = ek + p.k * polynomial_bytes;
    poly_vector y, e1;
    polynomial e2;
    int nonce = 0;
    for (int i = 0; i < p.k; ++i)
        if (!sample_cbd(y.p[i], r, nonce++, p.eta1))
            return false;
    for (int i = 0; i < p.k; ++i)
        if (!sample_cbd(e1.p[i], r, nonce++, p.eta2))
            return false;
    if (!sample_cbd(e2, r, nonce, p.eta2))
        return false;
    for (int i = 0; i < p.k; ++i)
        ntt(y.p[i]);

    // u = NTT^-1(A_hat^T o y_hat) + e1
    for (int i = 0; i < p.k; ++i) {
        polynomial u, a;
        clear(u);
        for (int j = 0; j < p.k; ++j) {
            if (!sample_ntt(a, rho, j, i))
                return false;
            multiply_add(u, a, y.p[j]);
        }
        inverse_ntt(u);
        add_into(u, e1.p[i]);
        compress_encode(c + i * 32 * p.du, u, p.du);
    }

    // v = NTT^-1(t_hat^T o y_hat) + e2 + Decompress1(m)
    polynomial v, t;
    clear(v);
    for (int j = 0; j < p.k; ++j) {
        byte_decode(t, ek + j * polynomial_bytes, 12);
        multiply_add(v, t, y.p[j]);
    }
    inverse_ntt(v);
    add_into(v, e2);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t bit = (m[i >> 3] >> (i & 7)) & 1u;
        v.c[i] = add_q(v.c[i], bit * ((q + 1) / 2));
    }
    compress_encode(c + p.k * 32 * p.du, v, p.dv);
    return true;
}

// m = K-PKE.Decrypt(dk_PKE, c).
void pke_decrypt(unsigned char m[32], const parameters& p, const unsigned char* dk_pke,
                 const unsigned char* c) {
    const bool vector = cpu::supports(cpu::avx2_requirement);
    polynomial w, u, s;
    clear(w);
    for (int i = 0; i < p.k; ++i) {
        decode_decompress(u, c + i * 32 * p.du, p.du, vector);
        ntt(u);
        byte_decode(s, dk_pke + i * polynomial_bytes, 12);
        multiply_add(w, s, u);
    }
    inverse_ntt(w);
    polynomial v;
    decode_decompress(v, c + p.k * 32 * p.du, p.dv, vector);
    for (int i = 0; i < n; ++i)
        w.c[i] = sub_q(v.c[i], w.c[i]);
    for (int i = 0; i < n; ++i)
        w.c[i] = compress(w.c[i], 1);
    byte_encode(m, w, 1);
}

// ---- ML-KEM internals (Algorithms 16 to 18)

// ek (encapsulation_key_size bytes) and dk = dk_PKE ‖ ek ‖ H(ek) ‖ z (decapsulation_key_size bytes).
bool key_gen_internal(unsigned char* ek, unsigned char* dk, const parameters& p, const unsigned char d[32],
                      const unsigned char z[32]) {
    const std::size_t pke_size = static_cast<std::size_t>(p.k) * polynomial_bytes;
    const std::size_t ek_size = static_cast<std::size_t>(p.encapsulation_key_size);
    if (!pke_key_gen(ek, dk, p, d))
        return false;
    std::memcpy(dk + pke_size, ek, ek_size);
    hash_h(dk + pke_size + ek_size, ek, ek_size);
    std::memcpy(dk + pke_size + ek_size + 32, z, 32);
    return true;
}

// (K, c) = Encaps_internal(ek, m); K into `key` (32 bytes), c into `c`.
bool encaps_internal(unsigned char key[32], unsigned char* c, const parameters& p, const unsigned char* ek,
                     const unsigned char m[32]) {
    unsigned char h[32];
    hash_h(h, ek, static_cast<std::size_t>(p.encapsulation_key_size));
    secret_bytes<64> k_r;
    hash_g(k_r.b, m, 32, h, 32);
    if (!pke_encrypt(c, p, ek, m, k_r.b + 32))
        return false;
    std::memcpy(key, k_r.b, 32);
    return true;
}

// Encaps on a key that passed the checks; the outputs change only on success.
result encapsulate_checked(const parameters& p, const unsigned char* ek, const unsigned char m[32],
                           sensitive_pod_buffer<unsigned char>& ciphertext, protected_buffer& shared_secret) {
    sensitive_pod_buffer<unsigned char> c;
    c.resize(p.ciphertext_size);
    secret_bytes<shared_secret_size> k;
    if (!encaps_internal(k.b, c.data(), p, ek, m))
        return results::internal_failure;
    shared_secret.assign(array_const_ref<unsigned char>(k.b, shared_secret_size));
    ciphertext = std::move(c);
    return results::success;
}

bool parameters_checked(parameter_set set, parameters& p) {
    return parameters_of(set, p) && p.is_valid();
}

bool decapsulation_key_valid(const parameters& p, const unsigned char* dk) {
    const std::size_t pke_size = static_cast<std::size_t>(p.k) * polynomial_bytes;
    const std::size_t ek_size = static_cast<std::size_t>(p.encapsulation_key_size);
    unsigned char h[32];
    hash_h(h, dk + pke_size, ek_size);
    bool ok = modulus_check(dk, p.k);
    ok &= modulus_check(dk + pke_size, p.k);
    ok &= constant_time_equal(array_const_ref<unsigned char>(h, 32),
                              array_const_ref<unsigned char>(dk + pke_size + ek_size, 32));
    return ok;
}

} // namespace

bool parameters::is_valid() const noexcept {
    if (k < 1 || k > max_k)
        return false;
    if ((eta1 != 2 && eta1 != 3) || (eta2 != 2 && eta2 != 3))
        return false;
    if (du < 1 || du > 12 || dv < 1 || dv > 12)
        return false;
    return encapsulation_key_size == 384 * k + 32 && ciphertext_size == 32 * (du * k + dv) &&
           decapsulation_key_size == 768 * k + 96;
}

bool parameters_of(parameter_set set, parameters& out) noexcept {
    switch (set) {
    case parameter_sets::ml_kem_512:
        out = {2, 3, 2, 10, 4, 800, 1632, 768};
        return true;
    case parameter_sets::ml_kem_768:
        out = {3, 2, 2, 10, 4, 1184, 2400, 1088};
        return true;
    case parameter_sets::ml_kem_1024:
        out = {4, 2, 2, 11, 5, 1568, 3168, 1568};
        return true;
    default:
        return false;
    }
}

private_key::private_key(const private_key& other)
    : set(other.set), encapsulation_key(other.encapsulation_key) {
    {
        protected_buffer::scoped_unlock from(other.decapsulation_key);
        decapsulation_key.assign(from.bytes().view());
    }
    protected_buffer::scoped_unlock from(other.seed);
    seed.assign(from.bytes().view());
}

private_key& private_key::operator=(const private_key& other) {
    if (this != &other) {
        private_key copy(other);
        swap(copy);
    }
    return *this;
}

void private_key::swap(private_key& other) noexcept {
    std::swap(set, other.set);
    std::swap(encapsulation_key, other.encapsulation_key);
    std::swap(decapsulation_key, other.decapsulation_key);
    std::swap(seed, other.seed);
}

result generate_key(private_key& key, parameter_set set) {
    parameters p;
    if (!parameters_checked(set, p))
        return results::unknown_parameter_set;
    secret_bytes<seed_size> seed;
    random::secure_bytes(seed.b, sizeof seed.b);
    return generate_key_from_seed(key, set, array_const_ref<unsigned char>(seed.b, seed_size));
}

result generate_key_from_seed(private_key& key, parameter_set set, array_const_ref<unsigned char> seed) {
    parameters p;
    if (!parameters_checked(set, p))
        return results::unknown_parameter_set;
    if (seed.size() != seed_size)
        return results::unusable_private_key;
    private_key made;
    made.set = set;
    made.encapsulation_key.resize(p.encapsulation_key_size);
    sensitive_pod_buffer<unsigned char> dk;
    dk.resize(p.decapsulation_key_size);
    if (!key_gen_internal(made.encapsulation_key.data(), dk.data(), p, seed.data(), seed.data() + 32))
        return results::internal_failure;
    made.decapsulation_key.assign(dk.view());
    made.seed.assign(seed);
    key.swap(made);
    return results::success;
}

result encapsulate(const public_key& key, sensitive_pod_buffer<unsigned char>& ciphertext,
                   protected_buffer& shared_secret) {
    parameters p;
    if (!parameters_checked(key.set, p))
        return results::unknown_parameter_set;
    if (check_encapsulation_key(key.set, key.encapsulation_key.view()) != results::success)
        return results::invalid_input;
    secret_bytes<message_size> m;
    random::secure_bytes(m.b, sizeof m.b);
    return encapsulate_checked(p, key.encapsulation_key.data(), m.b, ciphertext, shared_secret);
}

result encapsulate_with_message(const public_key& key, array_const_ref<unsigned char> message,
                                sensitive_pod_buffer<unsigned char>& ciphertext,
                                protected_buffer& shared_secret) {
    parameters p;
    if (!parameters_checked(key.set, p))
        return results::unknown_parameter_set;
    if (check_encapsulation_key(key.set, key.encapsulation_key.view()) != results::success)
        return results::invalid_input;
    if (message.size() != message_size)
        return results::invalid_input;
    return encapsulate_checked(p, key.encapsulation_key.data(), message.data(), ciphertext, shared_secret);
}

result decapsulate(const private_key& key, array_const_ref<unsigned char> ciphertext,
                   protected_buffer& shared_secret) {
    parameters p;
    if (!parameters_checked(key.set, p))
        return results::unknown_parameter_set;
    if (ciphertext.size() != p.ciphertext_size)
        return results::invalid_input;

    sensitive_pod_buffer<unsigned char> dk;
    {
        protected_buffer::scoped_unlock stored(key.decapsulation_key);
        if (!stored.bytes().empty()) {
            if (stored.bytes().size() != p.decapsulation_key_size)
                return results::unusable_private_key;
            dk.assign(stored.bytes().view());
        }
    }
    if (dk.empty()) {
        protected_buffer::scoped_unlock seed(key.seed);
        if (seed.bytes().size() != seed_size)
            return results::unusable_private_key;
        sensitive_pod_buffer<unsigned char> ek;
        ek.resize(p.encapsulation_key_size);
        dk.resize(p.decapsulation_key_size);
        if (!key_gen_internal(ek.data(), dk.data(), p, seed.bytes().data(), seed.bytes().data() + 32))
            return results::internal_failure;
    }
    // Whether the key is well formed is no secret: every key this library makes passes.
    if (!declassify(decapsulation_key_valid(p, dk.data())))
        return results::unusable_private_key;

    const std::size_t pke_size = static_cast<std::size_t>(p.k) * polynomial_bytes;
    const std::size_t ek_size = static_cast<std::size_t>(p.encapsulation_key_size);
    const unsigned char* dk_pke = dk.data();
    const unsigned char* ek = dk_pke + pke_size;
    const unsigned char* h = ek + ek_size;
    const unsigned char* z = h + 32;

    secret_bytes<message_size> m;
    pke_decrypt(m.b, p, dk_pke, ciphertext.data());
    secret_bytes<64> k_r;
    hash_g(k_r.b, m.b, 32, h, 32);
    secret_bytes<shared_secret_size> k_bar;
    hash_j(k_bar.b, z, ciphertext.data(), static_cast<std::size_t>(ciphertext.size()));
    sensitive_pod_buffer<unsigned char> again;
    again.resize(p.ciphertext_size);
    if (!pke_encrypt(again.data(), p, ek, m.b, k_r.b + 32))
        return results::internal_failure;

    const std::uint32_t rejected =
        1u ^ static_cast<std::uint32_t>(constant_time_equal(again.view(), ciphertext));
    select_constant_time(array_ref<unsigned char>(k_r.b, shared_secret_size),
                         array_const_ref<unsigned char>(k_bar.b, shared_secret_size), rejected);
    shared_secret.assign(array_const_ref<unsigned char>(k_r.b, shared_secret_size));
    return results::success;
}

result check_encapsulation_key(parameter_set set, array_const_ref<unsigned char> encapsulation_key) {
    parameters p;
    if (!parameters_checked(set, p))
        return results::unknown_parameter_set;
    if (encapsulation_key.size() != p.encapsulation_key_size)
        return results::invalid_input;
    return modulus_check(encapsulation_key.data(), p.k) ? results::success : results::invalid_input;
}

result check_decapsulation_key(parameter_set set, array_const_ref<unsigned char> decapsulation_key) {
    parameters p;
    if (!parameters_checked(set, p))
        return results::unknown_parameter_set;
    if (decapsulation_key.size() != p.decapsulation_key_size)
        return results::unusable_private_key;
    return decapsulation_key_valid(p, decapsulation_key.data()) ? results::success
                                                                : results::unusable_private_key;
}

void detail::decompress(std::uint32_t values[256], int d, bool vector) noexcept {
    polynomial f;
    std::memcpy(f.c, values, sizeof f.c);
    decompress_all(f, d, vector);
    std::memcpy(values, f.c, sizeof f.c);
}

} // namespace krel::public_key_cryptography::ml_kem
