#include "krel_ecc_domain.h"

#include "krel_declassify.h"
#include "krel_ecc_named_curves.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace krel::public_key_cryptography::ecc {

using bignum::const_word_range;
using bignum::integer;

namespace {

// A big-endian integer of any length, at ceil(length / 4) words (at least one).
integer from_big_endian(array_const_ref<unsigned char> bytes) {
    integer value((bytes.size() + 3) / 4 > 0 ? (bytes.size() + 3) / 4 : 1);
    (void)bignum::from_bytes(value.words(), bytes);
    return value;
}

} // namespace

bool domain::assign_named(named_curve curve) {
    const hidden::named_curve_constants* c = hidden::constants_of(curve);
    if (c == nullptr)
        return false;
    domain scratch;
    scratch.group = hidden::make_group(c->p, c->a, c->b);
    scratch.generator.is_infinity = false;
    scratch.generator.x.assign(c->x);
    scratch.generator.y.assign(c->y);
    scratch.order = hidden::make_field(c->n);
    scratch.cofactor = c->cofactor;
    scratch.curve = curve;
    swap(scratch);
    return true;
}

bool domain::set_parameters(const domain_parameters& parameters) {
    if (!parameters.is_valid())
        return false;
    if (parameters.curve != named_curve::explicit_parameters)
        return assign_named(parameters.curve);
    domain scratch;
    scratch.cofactor = parameters.cofactor;
    const integer p = from_big_endian(parameters.p.view());
    const integer a = from_big_endian(parameters.a.view());
    const integer b = from_big_endian(parameters.b.view());
    // A field needs an odd modulus above 2; an even one would break the square roots and inversions.
    const const_word_range pw = p.words();
    if (bignum::bit_length(pw) < 2 || (pw[pw.size() - 1] & 1) == 0)
        return false;
    if (bignum::compare(a.words(), pw) >= 0 || bignum::compare(b.words(), pw) >= 0)
        return false;
    scratch.group = hidden::make_group(p.words(), a.words(), b.words());
    if (!decode_point(scratch.generator, parameters.generator.view(), scratch))
        return false;
    const integer n = from_big_endian(parameters.order.view());
    if (n.is_zero())
        return false;
    scratch.order = hidden::make_field(n.words());
    swap(scratch);
    return true;
}

void domain::swap(domain& other) noexcept {
    group.swap(other.group);
    generator.swap(other.generator);
    order.swap(other.order);
    std::swap(cofactor, other.cofactor);
    std::swap(curve, other.curve);
}

std::unique_ptr<domain> make_domain(const domain_parameters& parameters) {
    auto d = std::make_unique<domain>();
    if (!d->set_parameters(parameters))
        return nullptr;
    return d;
}

const domain* shared_named_domain(named_curve curve) {
    constexpr std::size_t slots = 23;
    struct slot {
        std::once_flag once;
        std::unique_ptr<domain> value;
    };
    static std::array<slot, slots> built;
    const auto index = static_cast<std::size_t>(curve);
    if (index == 0 || index >= slots || hidden::constants_of(curve) == nullptr)
        return nullptr;
    slot& s = built[index];
    std::call_once(s.once, [&] {
        auto d = std::make_unique<domain>();
        if (d->assign_named(curve))
            s.value = std::move(d);
    });
    return s.value.get();
}

bool read_private_scalar(bignum::integer& out, array_const_ref<unsigned char> big_endian, const domain& d) {
    if (!d.order || big_endian.empty())
        return false;
    const bignum::integer& n = d.order->modulus();
    bignum::integer read(std::max<std::int32_t>(1, (big_endian.size() + 3) / 4));
    (void)bignum::from_bytes(read.words(), big_endian);
    const bignum::word outside = bignum::zero_mask(read.words()) |
                                 static_cast<bignum::word>(~bignum::less_than_mask(read.words(), n.words()));
    if (!declassify(outside == 0))
        return false;
    // Below n, so the value fits n's width.
    bignum::integer value(n.width());
    (void)bignum::copy(value.words(), read.words());
    out.swap(value);
    return true;
}

std::int32_t field_element_bytes(const domain& d) noexcept {
    if (!d.group)
        return 0;
    return static_cast<std::int32_t>((bignum::bit_length(d.group->field_modulus().words()) + 7) / 8);
}

bool decode_point(affine_point& out, array_const_ref<unsigned char> encoded, const domain& d) {
    if (!d.group || encoded.empty())
        return false;
    const std::int32_t m = field_element_bytes(d);
    if (encoded.size() == 1) {
        if (encoded[0] != 0)
            return false;
        out.set_infinity();
        return true;
    }
    const std::uint8_t form = encoded[0];
    if (encoded.size() == m + 1 && (form == 0x02 || form == 0x03)) {
        affine_point point;
        point.x = from_big_endian(encoded.sub(1, m));
        point.y.set_small(form & 1);
        if (!d.group->is_element(point.x.words()) || !d.group->decompress(point))
            return false;
        out.swap(point);
        return true;
    }
    if (encoded.size() == 2 * m + 1 && form == 0x04) {
        affine_point point;
        point.is_infinity = false;
        point.x = from_big_endian(encoded.sub(1, m));
        point.y = from_big_endian(encoded.sub(1 + m, m));
        if (!d.group->is_element(point.x.words()) || !d.group->is_element(point.y.words()))
            return false;
        out.swap(point);
        return true;
    }
    return false;
}

void encode_point(sensitive_pod_buffer<unsigned char>& out, const affine_point& point, const domain& d) {
    if (point.is_infinity || !d.group) {
        out.resize(1);
        out[0] = 0;
        return;
    }
    const std::int32_t m = field_element_bytes(d);
    sensitive_pod_buffer<unsigned char> bytes;
    bytes.resize(2 * m + 1);
    bytes[0] = 0x04;
    (void)bignum::to_fixed_bytes(array_ref<unsigned char>(bytes.data() + 1, m), point.x.words());
    (void)bignum::to_fixed_bytes(array_ref<unsigned char>(bytes.data() + 1 + m, m), point.y.words());
    out = std::move(bytes);
}

integer& draw_uniform_from_generator(random::uniform::generator& generator, integer& out, integer bound) {
    const auto byte_count = static_cast<std::int32_t>((bignum::bit_length(bound.words()) + 7) / 8);
    const std::int32_t words = (8 * byte_count + 63) / 32;
    // T = 2^(8b) - 1
    integer top(words);
    for (std::int32_t i = 0; i < byte_count; ++i) {
        bignum::shift_left(top.words(), 8);
        bignum::add_small(top.words(), 0xFF);
    }
    integer result(words);
    auto fill = [&] {
        const bignum::word_range w = result.words();
        for (auto& x : w)
            x = 0;
        for (std::int32_t i = 0; i < byte_count; ++i) {
            const bignum::word byte = generator(255);
            w[w.size() - 1 - i / 4] |= byte << (8 * (i % 4));
        }
    };
    if (bignum::compare(top.words(), bound.words()) == 0) {
        fill();
    } else {
        bound.add_small(1);
        integer k(top);
        {
            integer divisor(bound);
            k.divide(divisor.words());
        }
        do {
            fill();
            integer divisor(k);
            result.divide(divisor.words());
        } while (bignum::compare(result.words(), bound.words()) >= 0);
    }
    out.swap(result);
    // The bound's and T's words are wiped as the integers are released.
    return out;
}

} // namespace krel::public_key_cryptography::ecc
