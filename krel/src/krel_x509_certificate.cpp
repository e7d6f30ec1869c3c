#include "krel_x509_certificate.h"

#include "detail/krel_der_strict.h"
#include "krel_formatter.h"

#include <utility>

namespace krel {

bool parse_two_digits(std::uint16_t& out, array_const_ref<char> text, std::int32_t& position) noexcept {
    if (position < 0 || position > text.size() - 2)
        return false;
    const char a = text[position];
    const char b = text[position + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9')
        return false;
    out = static_cast<std::uint16_t>((a - '0') * 10 + (b - '0'));
    position += 2;
    return true;
}

bool parse_four_digits(std::uint16_t& out, array_const_ref<char> text, std::int32_t& position) noexcept {
    std::uint16_t high = 0;
    std::uint16_t low = 0;
    std::int32_t at = position;
    if (!parse_two_digits(high, text, at) || !parse_two_digits(low, text, at))
        return false;
    out = static_cast<std::uint16_t>(high * 100 + low);
    position = at;
    return true;
}

} // namespace krel

namespace krel::public_key_cryptography::x509 {

namespace {

using cursor = der::cursor;
namespace strict = public_key_cryptography::detail;

void swap_bits(bit_string& a, bit_string& b) noexcept {
    std::swap(a.padding_bits, b.padding_bits);
    std::swap(a.bytes, b.bytes);
}

bool next_tag_is(cursor in, std::uint32_t tag) noexcept {
    std::uint32_t next = 0;
    return !in.empty() && strict::peek_tag(in, next) && next == tag;
}

// A Name SEQUENCE element.
bool decode_name_element(name& out, cursor& in) {
    cursor content;
    return strict::read_element(der::tag::sequence, in, content, in) && out.decode_content(content);
}

// X.690 11.2.1: the unused bits of the last byte are zero, so one bit string has one encoding.
bool decode_bit_string_content(bit_string& out, cursor content) {
    return strict::decode_bit_string(content, out);
}

// X.690 8.3.2: the shortest two's complement form. A leading 00 is only there to keep the value
// positive, a leading FF only to keep it negative; either one more is a second encoding of the same
// serial, and a store keyed by the to-be-signed bytes would hold one certificate twice.
bool is_minimal_integer(cursor content) noexcept {
    if (content.empty())
        return false;
    if (content.size() == 1)
        return true;
    return !(content[0] == 0x00 && (content[1] & 0x80) == 0) &&
           !(content[0] == 0xFF && (content[1] & 0x80) != 0);
}

// RFC 5280 4.1.2.5: the fields of a valid time; the encodings carry no fraction and no offset.
bool is_valid(const time::parts& t) noexcept {
    return time::is_valid_date(t) && time::is_valid_time(t);
}

} // namespace

bool decode_bit_string(bit_string& out, der::cursor& in) {
    cursor content, rest;
    if (!strict::read_element(der::tag::bit_string, in, content, rest) ||
        !decode_bit_string_content(out, content))
        return false;
    in = rest;
    return true;
}

bool decode_unique_identifier(bit_string& out, std::uint32_t number, der::cursor& in) {
    if (!next_tag_is(in, der::tag::context(number)))
        return true;
    cursor content, rest;
    if (!strict::read_element(der::tag::context(number), in, content, rest) ||
        !decode_bit_string_content(out, content))
        return false;
    in = rest;
    return true;
}

bool decode_algorithm_identifier(algorithm_identifier& out, der::cursor& in) {
    cursor rest;
    if (!out.parse(in, rest))
        return false;
    in = rest;
    return true;
}

bool decode_subject_public_key_info(x509::subject_public_key_info& out, der::cursor& in) {
    if (!out.parse_content(in))
        return false;
    in = cursor();
    return true;
}

bool decode_time(time::parts& out, der::cursor& in) {
    std::uint32_t tag = 0;
    cursor content, rest;
    if (!strict::read_element(in, tag, content, rest))
        return false;
    const array_const_ref<char> text(reinterpret_cast<const char*>(content.data()), content.size());
    time::parts t;
    std::uint16_t year = 0, month = 0, day = 0;
    std::int32_t at = 0;
    if (tag == der::tag::utc_time) {
        if (text.size() != 13 || !parse_two_digits(year, text, at))
            return false;
        year = static_cast<std::uint16_t>(year < 50 ? 2000 + year : 1900 + year);
    } else if (tag == der::tag::generalized_time) {
        if (text.size() != 15 || !parse_four_digits(year, text, at))
            return false;
    } else {
        return false;
    }
    if (!parse_two_digits(month, text, at) || !parse_two_digits(day, text, at) ||
        !parse_two_digits(t.hour, text, at) || !parse_two_digits(t.minute, text, at) ||
        !parse_two_digits(t.second, text, at) || text[at] != 'Z')
        return false;
    t.year = static_cast<std::int16_t>(year);
    t.month = static_cast<std::int16_t>(month);
    t.day = static_cast<std::int16_t>(day);
    t.millisecond = 0;
    if (!is_valid(t))
        return false;
    out = t;
    in = rest;
    return true;
}

bool decode_tbs_certificate(tbs_certificate& out, der::cursor& in) {
    tbs_certificate decoded;
    cursor at = in;

    if (next_tag_is(at, der::tag::context_constructed(0))) {
        cursor explicit_version, version_content, after_version;
        std::uint32_t version = 0;
        if (!strict::read_element(der::tag::context_constructed(0), at, explicit_version, at) ||
            !strict::read_element(der::tag::integer, explicit_version, version_content, after_version) ||
            !after_version.empty() || !der::decode_uint(version_content, version) || version > 2)
            return false;
        decoded.version = static_cast<std::int32_t>(version);
    }

    cursor serial;
    if (!strict::read_element(der::tag::integer, at, serial, at) || !is_minimal_integer(serial))
        return false;
    decoded.serial_number = sensitive_pod_buffer<unsigned char>(serial);

    cursor validity, subject_public_key;
    if (!decode_algorithm_identifier(decoded.signature_algorithm, at) ||
        !decode_name_element(decoded.issuer, at) ||
        !strict::read_element(der::tag::sequence, at, validity, at))
        return false;
    // Validity: exactly NotBefore and NotAfter.
    if (!decode_time(decoded.validity.not_before, validity) ||
        !decode_time(decoded.validity.not_after, validity) || !validity.empty())
        return false;
    if (!decode_name_element(decoded.subject, at) ||
        !strict::read_element(der::tag::sequence, at, subject_public_key, at) ||
        !decode_subject_public_key_info(decoded.subject_public_key_info, subject_public_key))
        return false;

    if (decoded.version > 0) {
        if (!decode_unique_identifier(decoded.issuer_unique_identifier, 1, at) ||
            !decode_unique_identifier(decoded.subject_unique_identifier, 2, at))
            return false;
        if (decoded.version >= 2 && next_tag_is(at, der::tag::context_constructed(3))) {
            cursor explicit_extensions, list, after_list;
            // [3] holds the Extensions SEQUENCE and nothing else.
            if (!strict::read_element(der::tag::context_constructed(3), at, explicit_extensions, at) ||
                !strict::read_element(der::tag::sequence, explicit_extensions, list, after_list) ||
                !after_list.empty() || !decoded.extensions.decode(list))
                return false;
        }
    }
    // Nothing the reader skipped may ride along: bytes after the last known field (a [4], or
    // extensions in a version 1 certificate) are signed but would be read by nobody.
    if (!at.empty())
        return false;
    out.swap(decoded);
    in = at;
    return true;
}

bool decode_certificate(certificate& out, der::cursor& in) {
    certificate decoded;
    cursor at = in;
    cursor tbs_content, after_tbs;
    if (!strict::read_element(der::tag::sequence, at, tbs_content, after_tbs) ||
        !decode_tbs_certificate(decoded.tbs, tbs_content))
        return false;
    decoded.tbs_blob = sensitive_pod_buffer<unsigned char>(at.sub(0, at.size() - after_tbs.size()));
    at = after_tbs;
    if (!decode_algorithm_identifier(decoded.signature_algorithm, at) ||
        !decode_bit_string(decoded.signature, at) || !at.empty())
        return false;
    out.swap(decoded);
    in = at;
    return true;
}

// ---- certificate

bool certificate::parse_content(std::uint32_t, der::cursor content) {
    return decode_certificate(*this, content);
}

void certificate::encode_content(array<unsigned char>& out) const {
    out.append(tbs_blob.view());
    signature_algorithm.encode(out);
    const std::int32_t start = der::begin_element(out, der::tag::bit_string);
    der::write_bit_string(out, signature);
    der::finish_length(out, start);
}

void certificate::encode(array<unsigned char>& out) const {
    const std::int32_t start = der::begin_element(out, der::tag::sequence);
    encode_content(out);
    der::finish_length(out, start);
}

void certificate::swap(certificate& other) noexcept {
    tbs.swap(other.tbs);
    std::swap(tbs_blob, other.tbs_blob);
    signature_algorithm.swap(other.signature_algorithm);
    swap_bits(signature, other.signature);
}

void tbs_certificate::swap(tbs_certificate& other) noexcept {
    std::swap(version, other.version);
    std::swap(serial_number, other.serial_number);
    signature_algorithm.swap(other.signature_algorithm);
    issuer.swap(other.issuer);
    std::swap(validity, other.validity);
    subject.swap(other.subject);
    subject_public_key_info.swap(other.subject_public_key_info);
    swap_bits(issuer_unique_identifier, other.issuer_unique_identifier);
    swap_bits(subject_unique_identifier, other.subject_unique_identifier);
    extensions.swap(other.extensions);
}

// ---- Writing

void encode_generalized_time(const time::parts& value, array<unsigned char>& out) {
    string text;
    string::append_formatted(text, "%{.4d}%{.2d}%{.2d}%{.2d}%{.2d}%{.2d}Z", value.year, value.month,
                             value.day, value.hour, value.minute, value.second);
    der::write_element(
        out, der::tag::generalized_time,
        array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void validity::encode(std::uint32_t tag, array<unsigned char>& out) const {
    const std::int32_t start = der::begin_element(out, tag);
    encode_generalized_time(not_before, out);
    encode_generalized_time(not_after, out);
    der::finish_length(out, start);
}

void tbs_certificate::encode_content(array<unsigned char>& out) const {
    const std::int32_t version_start = der::begin_element(out, der::tag::context_constructed(0));
    const std::int32_t integer_start = der::begin_element(out, der::tag::integer);
    der::write_integer(out, static_cast<std::uint32_t>(version));
    der::finish_length(out, integer_start);
    der::finish_length(out, version_start);

    const std::int32_t serial_start = der::begin_element(out, der::tag::integer);
    der::write_integer(out, serial_number.view());
    der::finish_length(out, serial_start);

    signature_algorithm.encode(out);
    issuer.encode(out);
    validity.encode(der::tag::sequence, out);
    subject.encode(out);
    subject_public_key_info.encode(out);

    const bit_string* unique_ids[] = {&issuer_unique_identifier, &subject_unique_identifier};
    for (std::uint32_t i = 0; i < 2; ++i) {
        if (unique_ids[i]->bytes.empty())
            continue;
        const std::int32_t start = der::begin_element(out, der::tag::context(i + 1));
        der::write_bit_string(out, *unique_ids[i]);
        der::finish_length(out, start);
    }

    if (!extensions.empty()) {
        const std::int32_t explicit_start = der::begin_element(out, der::tag::context_constructed(3));
        const std::int32_t list_start = der::begin_element(out, der::tag::sequence);
        extensions.encode(out);
        der::finish_length(out, list_start);
        der::finish_length(out, explicit_start);
    }
}

} // namespace krel::public_key_cryptography::x509
