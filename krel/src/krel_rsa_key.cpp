#include "krel_rsa_key.h"

#include "detail/krel_der_strict.h"
#include "detail/krel_rsa_blinding.h"

#include <utility>

namespace krel::public_key_cryptography::rsa {

namespace {

constexpr std::uint32_t rsa_encryption_arcs[] = {1, 2, 840, 113549, 1, 1, 1};

// A required INTEGER with content, copied as it stands (private key records from files: the lenient
// reader, as stored keys may have been written by anything).
bool read_integer(der::cursor& in, sensitive_pod_buffer<unsigned char>& value) {
    der::cursor content, rest;
    if (!der::read_element(der::tag::integer, in, content, rest) || content.empty())
        return false;
    value.assign(content);
    in = rest;
    return true;
}

bool read_integer(der::cursor& in, protected_buffer& value) {
    der::cursor content, rest;
    if (!der::read_element(der::tag::integer, in, content, rest) || content.empty())
        return false;
    value.assign(content);
    in = rest;
    return true;
}

// A required INTEGER in strict DER: non-empty, minimal, not negative.
bool read_strict_unsigned(der::cursor& in, sensitive_pod_buffer<unsigned char>& value) {
    der::cursor content, rest;
    if (!detail::read_element(der::tag::integer, in, content, rest) || content.empty())
        return false;
    if (content[0] >= 0x80)
        return false;
    if (content.size() > 1 && content[0] == 0 && content[1] < 0x80)
        return false;
    value.assign(content);
    in = rest;
    return true;
}

bool decode_other_primes(der::cursor content, array<other_prime_info>& out) {
    if (content.empty())
        return false;
    array<other_prime_info> entries;
    while (!content.empty()) {
        der::cursor entry, rest;
        if (!der::read_element(der::tag::sequence, content, entry, rest))
            return false;
        other_prime_info info;
        if (!read_integer(entry, info.prime) || !read_integer(entry, info.exponent) ||
            !read_integer(entry, info.coefficient) || !entry.empty())
            return false;
        entries.push_back(std::move(info));
        content = rest;
    }
    out.swap(entries);
    return true;
}

void write_integer_element(array<unsigned char>& out, array_const_ref<unsigned char> magnitude) {
    const std::int32_t start = der::begin_element(out, der::tag::integer);
    der::write_integer(out, magnitude);
    der::finish_length(out, start);
}

void write_integer_element(array<unsigned char>& out, protected_buffer& value) {
    protected_buffer::scoped_unlock plain(value);
    write_integer_element(out, plain.bytes().view());
}

void write_public_key(array<unsigned char>& out, array_const_ref<unsigned char> modulus,
                      array_const_ref<unsigned char> exponent) {
    const std::int32_t start = der::begin_element(out, der::tag::sequence);
    write_integer_element(out, modulus);
    write_integer_element(out, exponent);
    der::finish_length(out, start);
}

void fill_spki(array_const_ref<unsigned char> modulus, array_const_ref<unsigned char> exponent,
               subject_public_key_info& out) {
    subject_public_key_info made;
    made.algorithm.algorithm.assign(rsa_encryption_oid());
    static constexpr unsigned char null_parameters[] = {0x05, 0x00};
    made.algorithm.parameters.assign(array_const_ref<unsigned char>(null_parameters, 2));
    array<unsigned char> bytes;
    write_public_key(bytes, modulus, exponent);
    made.public_key.padding_bits = 0;
    made.public_key.bytes.assign(bytes.view());
    out.swap(made);
}

} // namespace

array_const_ref<std::uint32_t> rsa_encryption_oid() noexcept {
    return array_const_ref<std::uint32_t>(rsa_encryption_arcs, 7);
}

void public_key::swap(public_key& other) noexcept {
    std::swap(modulus, other.modulus);
    std::swap(public_exponent, other.public_exponent);
    montgomery.swap(other.montgomery);
}

private_key::private_key() : blinding(std::make_unique<blinding_state>()) {}

private_key::~private_key() = default;

private_key::private_key(private_key&& other) noexcept = default;

private_key& private_key::operator=(private_key&& other) noexcept = default;

public_key private_key::public_half() const {
    public_key out;
    out.modulus = modulus;
    out.public_exponent = public_exponent;
    return out;
}

void private_key::swap(private_key& other) noexcept {
    std::swap(modulus, other.modulus);
    std::swap(public_exponent, other.public_exponent);
    std::swap(private_exponent, other.private_exponent);
    std::swap(prime1, other.prime1);
    std::swap(prime2, other.prime2);
    std::swap(exponent1, other.exponent1);
    std::swap(exponent2, other.exponent2);
    std::swap(coefficient, other.coefficient);
    further_primes.swap(other.further_primes);
    blinding.swap(other.blinding);
}

bool decode_private_key(private_key& key, der::cursor content) {
    private_key decoded;
    std::uint32_t version = 0;
    if (!der::read_uint(der::tag::integer, content, version, content))
        return false;
    if (!read_integer(content, decoded.modulus) || !read_integer(content, decoded.public_exponent) ||
        !read_integer(content, decoded.private_exponent) || !read_integer(content, decoded.prime1) ||
        !read_integer(content, decoded.prime2) || !read_integer(content, decoded.exponent1) ||
        !read_integer(content, decoded.exponent2) || !read_integer(content, decoded.coefficient))
        return false;
    if (!content.empty()) {
        if (version == 0)
            return false;
        der::cursor others, rest;
        if (!der::read_element(der::tag::sequence, content, others, rest) || !rest.empty() ||
            !decode_other_primes(others, decoded.further_primes))
            return false;
    }
    key.swap(decoded);
    return true;
}

bool private_key_from_pkcs8(private_key& key, const private_key_info& info) {
    if (!(info.algorithm.algorithm == rsa_encryption_oid()))
        return false;
    protected_buffer::scoped_unlock plain(info.private_key);
    der::cursor content, rest;
    return der::read_element(der::tag::sequence, plain.bytes().view(), content, rest) &&
           decode_private_key(key, content);
}

bool decode_public_key(public_key& key, der::cursor in) {
    der::cursor content, rest;
    if (!detail::read_element(der::tag::sequence, in, content, rest) || !rest.empty())
        return false;
    public_key decoded;
    if (!read_strict_unsigned(content, decoded.modulus) ||
        !read_strict_unsigned(content, decoded.public_exponent) || !content.empty())
        return false;
    key.swap(decoded);
    return true;
}

bool public_key_from_spki(public_key& key, const subject_public_key_info& spki) {
    if (!(spki.algorithm.algorithm == rsa_encryption_oid()) || spki.public_key.padding_bits != 0)
        return false;
    return decode_public_key(key, spki.public_key.bytes.view());
}

void encode_private_key(array<unsigned char>& out, const private_key& key) {
    static constexpr unsigned char zero[] = {0};
    write_integer_element(out, array_const_ref<unsigned char>(zero, 1));
    write_integer_element(out, key.modulus.view());
    write_integer_element(out, key.public_exponent.view());
    write_integer_element(out, key.private_exponent);
    write_integer_element(out, key.prime1);
    write_integer_element(out, key.prime2);
    write_integer_element(out, key.exponent1);
    write_integer_element(out, key.exponent2);
    write_integer_element(out, key.coefficient);
}

void encode_public_key(array<unsigned char>& out, const public_key& key) {
    write_public_key(out, key.modulus.view(), key.public_exponent.view());
}

void to_subject_public_key_info(const private_key& key, subject_public_key_info& out) {
    fill_spki(key.modulus.view(), key.public_exponent.view(), out);
}

void to_subject_public_key_info(const public_key& key, subject_public_key_info& out) {
    fill_spki(key.modulus.view(), key.public_exponent.view(), out);
}

} // namespace krel::public_key_cryptography::rsa
