#pragma once

// A curve ready for use: its group, base point, the field of integers modulo the base point's order,
// and the cofactor. Every EC algorithm (key agreement, signatures, key encodings) receives one.
//
// A domain is immutable once filled and may be read by several threads at once; set_parameters is
// for its one owning thread.

#include "krel_ecc_domain_parameters.h"
#include "krel_ecc_group.h"
#include "krel_random_fortuna.h"

#include <cstdint>
#include <memory>

namespace krel::public_key_cryptography::ecc {

class domain {
public:
    // Empty: no group, generator at infinity, no order field, cofactor 0.
    domain() = default;
    domain(const domain&) = delete;
    domain& operator=(const domain&) = delete;
    // Deletes both objects; the generator's integers wipe themselves.
    ~domain() = default;

    // Builds all four members from the record; on success they replace this domain's, on failure the
    // domain is unchanged. A named record takes the curve's constants. An explicit record needs an
    // odd p above 2, a < p, b < p, a generator that decodes and a non-zero order; nothing more is
    // checked (primality, non-singularity, generator on the curve or of order n, the cofactor). False
    // for a malformed record or an unknown curve.
    [[nodiscard]] bool set_parameters(const domain_parameters& parameters);

    // Fills the domain with the named curve's group, base point, order field and cofactor. False (and
    // nothing changed) for a value outside 1 to 22.
    [[nodiscard]] bool assign_named(named_curve curve);

    void swap(domain& other) noexcept;

    // Members in this order: the group is needed to read the generator.
    std::unique_ptr<hidden::group::implementation> group;
    affine_point generator;
    std::unique_ptr<hidden::field::implementation> order;
    std::int32_t cofactor = 0;
    // The named curve whose constants filled the domain; explicit_parameters for a domain built from
    // explicit numbers, whose cofactor nobody has checked.
    named_curve curve = named_curve::explicit_parameters;
};

// A new filled domain, or null when the record is malformed or set_parameters fails.
std::unique_ptr<domain> make_domain(const domain_parameters& parameters);

// The named curve's domain, built on first use and kept for the process, so that callers doing one
// key agreement or signature at a time do not rebuild the group and order field each time; null for a
// value outside 1 to 22. Any thread may read it.
const domain* shared_named_domain(named_curve curve);

// Decodes a SEC 1 (2.3.4) point with m = ceil(bit length of p / 8): 00 is infinity; 02/03 and m bytes
// of x are decompressed; 04 with m bytes each of x and y. Coordinates must be below p; an uncompressed
// point is not tested against the curve (call is_on_curve). On success the point replaces out; on
// failure out is unchanged. False also for a domain without a group.
[[nodiscard]] bool decode_point(affine_point& out, array_const_ref<unsigned char> encoded, const domain& d);

// The SEC 1 uncompressed form (04, x, y, each m bytes), or the single byte 00 for infinity, replacing
// out's content.
void encode_point(sensitive_pod_buffer<unsigned char>& out, const affine_point& point, const domain& d);

// A private scalar from its big-endian bytes (leading zero bytes allowed) into out, at the width of
// the domain's order n, when 1 <= value <= n - 1; false (out unchanged) otherwise or without an order.
// Neither the reading nor the range check branches on the bytes or indexes memory by them: the verdict
// alone is made public, since every valid key passes it.
[[nodiscard]] bool read_private_scalar(bignum::integer& out, array_const_ref<unsigned char> big_endian,
                                       const domain& d);

// The byte length m of a field element of the domain's curve.
std::int32_t field_element_bytes(const domain& d) noexcept;

// out := uniformly random in [0, bound] with bytes drawn from the generator (each draw a value up to
// 255, the first the least significant byte), by rejection with the quotient method of
// krel::bignum::integer::random_up_to. Bound 0 gives 0 without a draw. The bound is wiped on return.
bignum::integer& draw_uniform_from_generator(random::uniform::generator& generator, bignum::integer& out,
                                             bignum::integer bound);

} // namespace krel::public_key_cryptography::ecc
