#include "krel_ecdh.h"

#include "krel_declassify.h"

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
    if (d == nullptr || !d->group || !d->order) {
        result = ecdh_result::no_domain;
        return;
    }
    integer scalar;
    d->order->random_nonzero(scalar);
    affine_point q;
    d->group->multiply_secret(q, d->generator, scalar.words(), order_bits(*d));
    sensitive_pod_buffer<unsigned char> encoded;
    encode_point(encoded, q, *d);
    sensitive_pod_buffer<unsigned char> bytes;
    bytes.resize(static_cast<std::int32_t>((bignum::bit_length(scalar.words()) + 7) / 8));
    (void)bignum::to_fixed_bytes(bytes.mutable_view(), scalar.words());
    private_key.assign(bytes.view());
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
