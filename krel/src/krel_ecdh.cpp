#include "krel_ecdh.h"

#include "krel_declassify.h"
#include "krel_random_fortuna.h"

namespace krel::public_key_cryptography::ecc {

using bignum::integer;

namespace {

std::int32_t order_bits(const domain& d) noexcept {
    return static_cast<std::int32_t>(bignum::bit_length(d.order->modulus().words()));
}

} // namespace

bool is_valid_peer_point(const affine_point& point, const domain& d) {
    if (point.is_infinity || !d.group->is_on_curve(point))
        return false;
    // A named curve of cofactor 1 has a group of prime order n, so every finite point on it has order
    // n and n·P cannot fail. The check stays for the cofactor-4 curves and for explicit parameters,
    // whose cofactor is only what the peer claimed.
    if (d.curve != named_curve::explicit_parameters && d.cofactor == 1)
        return true;
    affine_point check;
    d.group->multiply(check, point, d.order->modulus().words());
    return check.is_infinity;
}

void generate_key_pair(std::int32_t& result, protected_buffer& private_key,
                       sensitive_pod_buffer<unsigned char>& public_key, const domain* d) {
    const bignum::random_bytes_source secure([](array_ref<unsigned char> out) { random::secure_bytes(out); });
    generate_key_pair(result, private_key, public_key, d, secure);
}

void generate_key_pair(std::int32_t& result, protected_buffer& private_key,
                       sensitive_pod_buffer<unsigned char>& public_key, const domain* d,
                       const bignum::random_bytes_source& source) {
    if (d == nullptr || !d->group || !d->order) {
        result = ecdh_result::no_domain;
        return;
    }
    integer scalar;
    scalar.random_nonzero_below_secret(source, d->order->modulus().words());
    affine_point q;
    d->group->multiply_secret(q, d->generator, scalar.words(), order_bits(*d));
    // The public key is given out: its encoding may branch on it.
    declassify(&q.is_infinity, sizeof q.is_infinity);
    declassify(q.x.words().data(), sizeof(bignum::word) * static_cast<std::size_t>(q.x.width()));
    declassify(q.y.words().data(), sizeof(bignum::word) * static_cast<std::size_t>(q.y.width()));
    sensitive_pod_buffer<unsigned char> encoded;
    encode_point(encoded, q, *d);
    // Stored keys are the shortest big-endian form. The leading zero bytes are counted with masks over
    // the order's byte width, and only their count is made public: the stored length shows it anyway.
    sensitive_pod_buffer<unsigned char> bytes;
    bytes.resize((order_bits(*d) + 7) / 8);
    (void)bignum::to_fixed_bytes(bytes.mutable_view(), scalar.words());
    std::uint32_t leading_zeros = 0;
    std::uint32_t all_zero_so_far = 1;
    for (const unsigned char b : bytes.view()) {
        // 1 for a zero byte: only 0 - 1 borrows into bit 8.
        all_zero_so_far &= ((static_cast<std::uint32_t>(b) - 1) >> 8) & 1;
        leading_zeros += all_zero_so_far;
    }
    declassify(&leading_zeros, sizeof leading_zeros);
    // A key in range is not zero, so at least one byte remains.
    private_key.assign(bytes.view().sub(static_cast<std::int32_t>(leading_zeros)));
    public_key = std::move(encoded);
    result = ecdh_result::success;
}

void compute_shared_secret(std::int32_t& result, protected_buffer& secret, protected_buffer& private_key,
                           array_const_ref<unsigned char> peer_public_key, const domain* d) {
    // Read without unlocking: a copy is deciphered and the buffer is not enciphered again.
    sensitive_pod_buffer<unsigned char> key_bytes;
    private_key.read(key_bytes);
    if (key_bytes.empty()) {
        result = ecdh_result::bad_private_key;
        return;
    }
    if (peer_public_key.empty()) {
        result = ecdh_result::bad_public_key;
        return;
    }
    if (d == nullptr || !d->group || !d->order) {
        result = ecdh_result::no_domain;
        return;
    }
    integer scalar;
    if (!read_private_scalar(scalar, key_bytes.view(), *d)) {
        result = ecdh_result::bad_private_key;
        return;
    }
    key_bytes.clear();
    affine_point peer;
    if (!decode_point(peer, peer_public_key, *d) || !is_valid_peer_point(peer, *d)) {
        result = ecdh_result::bad_public_key;
        return;
    }
    affine_point shared;
    d->group->multiply_secret(shared, peer, scalar.words(), order_bits(*d));
    // Never true for a key in range and a valid peer point of prime order; the verdict is public.
    if (declassify(shared.is_infinity)) {
        result = ecdh_result::infinity;
        return;
    }
    sensitive_pod_buffer<unsigned char> bytes;
    bytes.resize(field_element_bytes(*d));
    (void)bignum::to_fixed_bytes(bytes.mutable_view(), shared.x.words());
    // Replacing the content whole spares deciphering the old secret.
    secret.assign(bytes.view());
    result = ecdh_result::success;
}

} // namespace krel::public_key_cryptography::ecc
