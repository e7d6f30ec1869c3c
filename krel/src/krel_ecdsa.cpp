#include "krel_ecdsa.h"

#include "krel_asn1_der.h"
#include "krel_declassify.h"
#include "krel_random_fortuna.h"

namespace krel::public_key_cryptography::ecc {

using bignum::integer;

namespace {

integer from_big_endian(array_const_ref<unsigned char> bytes) {
    integer value((bytes.size() + 3) / 4 > 0 ? (bytes.size() + 3) / 4 : 1);
    (void)bignum::from_bytes(value.words(), bytes);
    return value;
}

// For public values only: the length follows the value's leading zeros.
void write_shortest(sensitive_pod_buffer<unsigned char>& out, const integer& value) {
    out.resize(static_cast<std::int32_t>((bignum::bit_length(value.words()) + 7) / 8));
    (void)bignum::to_fixed_bytes(out.mutable_view(), value.words());
}

void write_integer_element(array<unsigned char>& out, array_const_ref<unsigned char> magnitude) {
    const std::int32_t start = der::begin_element(out, der::tag::integer);
    der::write_integer(out, magnitude);
    der::finish_length(out, start);
}

// One element in DER as X.690 10.1 has it: a single identifier octet equal to the expected one and the
// definite length in the fewest octets (short form below 128, long form without leading zero octets).
bool read_minimal_element(unsigned char expected_tag, array_const_ref<unsigned char> in,
                          array_const_ref<unsigned char>& content, array_const_ref<unsigned char>& rest) {
    if (in.size() < 2 || in[0] != expected_tag)
        return false;
    std::int32_t position = 1;
    const unsigned char first = in[position++];
    std::uint32_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        const std::int32_t octets = first & 0x7F;
        // 80 is the indefinite form of BER; more than four octets cannot describe a length we hold.
        if (octets == 0 || octets > 4 || in.size() - position < octets || in[position] == 0)
            return false;
        for (std::int32_t i = 0; i < octets; ++i)
            length = (length << 8) | in[position++];
        if (length < 0x80)
            return false;
    }
    if (length > static_cast<std::uint32_t>(in.size() - position))
        return false;
    content = in.sub(position, static_cast<std::int32_t>(length));
    rest = in.sub(position + static_cast<std::int32_t>(length));
    return true;
}

// A non-negative INTEGER in minimal two's complement; the magnitude without the sign octet.
bool read_unsigned_integer(array_const_ref<unsigned char> in, array_const_ref<unsigned char>& magnitude,
                           array_const_ref<unsigned char>& rest) {
    array_const_ref<unsigned char> content;
    if (!read_minimal_element(0x02, in, content, rest) || content.empty())
        return false;
    if (content[0] >= 0x80)
        return false;
    if (content.size() > 1 && content[0] == 0) {
        if (content[1] < 0x80)
            return false;
        content = content.sub(1);
    }
    magnitude = content;
    return true;
}

} // namespace

array<unsigned char>& signature::write_der(array<unsigned char>& out) const {
    write_integer_element(out, r.view());
    write_integer_element(out, s.view());
    return out;
}

array<unsigned char>& signature::write_der_sequence(array<unsigned char>& out) const {
    const std::int32_t start = der::begin_element(out, der::tag::sequence);
    write_der(out);
    der::finish_length(out, start);
    return out;
}

bool signature::read_der(array_const_ref<unsigned char>& in) {
    array_const_ref<unsigned char> r_bytes;
    array_const_ref<unsigned char> s_bytes;
    array_const_ref<unsigned char> after_r;
    array_const_ref<unsigned char> after_s;
    if (!read_unsigned_integer(in, r_bytes, after_r) || !read_unsigned_integer(after_r, s_bytes, after_s))
        return false;
    sensitive_pod_buffer<unsigned char> new_r(r_bytes);
    sensitive_pod_buffer<unsigned char> new_s(s_bytes);
    r = std::move(new_r);
    s = std::move(new_s);
    in = after_s;
    return true;
}

bool signature::read_der_sequence(array_const_ref<unsigned char> encoded) {
    array_const_ref<unsigned char> content;
    array_const_ref<unsigned char> rest;
    if (!read_minimal_element(0x30, encoded, content, rest) || !rest.empty())
        return false;
    signature parsed;
    if (!parsed.read_der(content) || !content.empty())
        return false;
    r = std::move(parsed.r);
    s = std::move(parsed.s);
    return true;
}

integer& digest_to_integer(integer& out, std::int64_t bits, array_const_ref<unsigned char> digest) {
    integer e = from_big_endian(digest);
    const std::int64_t digest_bits = 8 * static_cast<std::int64_t>(digest.size());
    if (digest_bits > bits && bits >= 0)
        bignum::shift_right(e.words(), static_cast<std::uint64_t>(digest_bits - bits));
    out.swap(e);
    return out;
}

void ecdsa_sign(std::int32_t& result, signature& out, array_const_ref<unsigned char> digest,
                protected_buffer& private_key, const domain* d) {
    if (digest.empty()) {
        result = ecdsa_sign_result::empty_digest;
        return;
    }
    // Read without unlocking: a copy is deciphered and the buffer is not enciphered again.
    sensitive_pod_buffer<unsigned char> key_bytes;
    private_key.read(key_bytes);
    if (key_bytes.empty()) {
        result = ecdsa_sign_result::bad_private_key;
        return;
    }
    if (d == nullptr || !d->group || !d->order) {
        result = ecdsa_sign_result::no_domain;
        return;
    }
    const hidden::field::implementation& order = *d->order;
    integer key;
    if (!read_private_scalar(key, key_bytes.view(), *d)) {
        result = ecdsa_sign_result::bad_private_key;
        return;
    }
    key_bytes.clear();
    const auto bits = bignum::bit_length(order.modulus().words());
    integer e;
    digest_to_integer(e, bits, digest);
    order.reduce(e);
    integer r;
    integer s;
    // k and the blinding factor of its inversion come from one draw of the generator (each draw pays
    // for a system sample and two key schedules): each 64 bits wider than n and reduced modulo n, which
    // leaves a bias below 2^-64 (the extra-bits method of FIPS 186-4 B.5.1); a zero is drawn again.
    const auto draw_bytes = static_cast<std::int32_t>((bits + 7) / 8 + 8);
    sensitive_pod_buffer<unsigned char> drawn;
    drawn.resize(2 * draw_bytes);
    do {
        integer k;
        integer blind;
        do {
            do {
                random::secure_bytes(drawn.mutable_view());
                k = from_big_endian(drawn.view().sub(0, draw_bytes));
                blind = from_big_endian(drawn.view().sub(draw_bytes));
                order.reduce(k);
                order.reduce(blind);
            } while (k.is_zero() || blind.is_zero());
            affine_point point;
            d->group->multiply_secret(point, d->generator, k.words(), static_cast<std::int32_t>(bits));
            r = point.x;
            order.reduce(r);
        } while (r.is_zero());
        // s = k^-1·(e + r·d). The fast order fields invert in constant time; an order field without a
        // fast form inverts in time that follows its input, so (k·β)^-1·β stands in for k^-1 with a
        // fresh random β on every field.
        s = r;
        order.multiply(s, key.words());
        order.add(s, e.words());
        integer inverse(k);
        order.multiply(inverse, blind.words());
        order.invert(inverse);
        order.multiply(inverse, blind.words());
        order.multiply(s, inverse.words());
        // r and s are final here and given out as the signature: from now on they are public, and
        // their shortest encoding may follow their leading zeros.
        declassify(r.words().data(), sizeof(bignum::word) * static_cast<std::size_t>(r.width()));
        declassify(s.words().data(), sizeof(bignum::word) * static_cast<std::size_t>(s.width()));
    } while (s.is_zero());
    signature made;
    write_shortest(made.r, r);
    write_shortest(made.s, s);
    out.r = std::move(made.r);
    out.s = std::move(made.s);
    result = ecdsa_sign_result::success;
}

void ecdsa_verify(std::int32_t& result, const signature& sig, array_const_ref<unsigned char> digest,
                  array_const_ref<unsigned char> public_key, const domain* d) {
    if (digest.empty() || public_key.empty() || d == nullptr || !d->group || !d->order) {
        result = ecdsa_verify_result::bad_input;
        return;
    }
    affine_point q;
    if (!decode_point(q, public_key, *d) || q.is_infinity || !d->group->is_on_curve(q)) {
        result = ecdsa_verify_result::bad_input;
        return;
    }
    const hidden::field::implementation& order = *d->order;
    integer e;
    digest_to_integer(e, bignum::bit_length(order.modulus().words()), digest);
    integer r = from_big_endian(sig.r.view());
    integer s = from_big_endian(sig.s.view());
    if (!order.is_nonzero_element(r.words()) || !order.is_nonzero_element(s.words())) {
        result = ecdsa_verify_result::invalid;
        return;
    }
    order.reduce(r);
    order.reduce(s);
    order.reduce(e);
    integer w(s);
    order.invert(w);
    integer u1(e);
    order.multiply(u1, w.words());
    integer u2(r);
    order.multiply(u2, w.words());
    affine_point a;
    d->group->multiply(a, d->generator, u1.words());
    affine_point b;
    d->group->multiply(b, q, u2.words());
    affine_point x;
    d->group->add(x, a, b);
    if (x.is_infinity) {
        result = ecdsa_verify_result::invalid;
        return;
    }
    integer v(x.x);
    order.reduce(v);
    result = bignum::compare(v.words(), r.words()) == 0 ? ecdsa_verify_result::valid
                                                        : ecdsa_verify_result::invalid;
}

} // namespace krel::public_key_cryptography::ecc
