#pragma once

// The X.509 certificate record (RFC 5280 4.1), its decoding from DER and its writing back.
//
// Every certificate the system looks at is decoded into this record first. The record keeps the exact
// DER of the to-be-signed part (TbsCertificateBlob): signatures are checked over those bytes and SHA-256
// of them identifies the certificate in trusted sets.
//
// Decoding takes DER from outside and never throws on content. Identifiers and lengths must be in their
// shortest DER form throughout the Certificate and TBSCertificate structure, so that one certificate has
// one accepted encoding. Beyond the structural rules, a field that DER allows to be written but that
// cannot hold a valid value is refused: an empty serial number, a version other than v1, v2 or v3, and a
// time whose month, day, hour, minute or second is out of range. decode_certificate and
// decode_tbs_certificate leave their output unchanged on false; the element decoders may leave partial
// results, which their callers discard.
//
// Plain values; one thread at a time per record. Destruction wipes every byte field.

#include <cstdint>

#include "krel_array.h"
#include "krel_asn1_der.h"
#include "krel_byte_buffer.h"
#include "krel_public_key_info.h"
#include "krel_time_common.h"
#include "krel_x509_extensions.h"
#include "krel_x509_name.h"

namespace krel {

// Two (four) ASCII decimal digits at `position`, which advances past them; false at the first
// non-digit or at the end of the text, with `out` and `position` unchanged.
[[nodiscard]] bool parse_two_digits(std::uint16_t& out, array_const_ref<char> text,
                                    std::int32_t& position) noexcept;
[[nodiscard]] bool parse_four_digits(std::uint16_t& out, array_const_ref<char> text,
                                     std::int32_t& position) noexcept;

} // namespace krel

namespace krel::public_key_cryptography::x509 {

using algorithm_identifier = public_key_cryptography::algorithm_identifier;
using subject_public_key_info = public_key_cryptography::subject_public_key_info;
using bit_string = der::bit_string;

struct validity {
    time::parts not_before;
    time::parts not_after;

    // Appends the element under `tag` (SEQUENCE): both times as GeneralizedTime, milliseconds dropped.
    void encode(std::uint32_t tag, array<unsigned char>& out) const;
};

struct tbs_certificate {
    std::int32_t version = 0;                          // 0 = v1, 1 = v2, 2 = v3
    sensitive_pod_buffer<unsigned char> serial_number; // the INTEGER content as encoded
    algorithm_identifier signature_algorithm;
    name issuer;
    x509::validity validity;
    name subject;
    x509::subject_public_key_info subject_public_key_info;
    bit_string issuer_unique_identifier;  // empty when absent
    bit_string subject_unique_identifier; // empty when absent
    x509::extensions extensions;

    // Appends the TBSCertificate content (the caller writes the enclosing SEQUENCE): the version under
    // [0] for every version, the serial in minimal form, times as GeneralizedTime, the unique identifiers
    // when not empty, and the extensions under [3] unless there are none.
    void encode_content(array<unsigned char>& out) const;

    // Fills a "TbsCertificate" element (krel_x509_dump.h).
    xml::tree& dump(xml::tree& node) const;

    void swap(tbs_certificate& other) noexcept;
};

class certificate {
public:
    certificate() = default;
    certificate(certificate&& other) noexcept { swap(other); }
    certificate& operator=(certificate&& other) noexcept {
        if (this != &other) {
            certificate emptied;
            swap(emptied);
            swap(other);
        }
        return *this;
    }
    certificate(const certificate&) = delete;
    certificate& operator=(const certificate&) = delete;

    // The content of the outer Certificate SEQUENCE (the tag is the caller's and is not examined):
    // tbsCertificate, signatureAlgorithm, signature and nothing after. On false the record is unchanged.
    [[nodiscard]] bool parse_content(std::uint32_t tag, der::cursor content);

    // Appends the stored to-be-signed bytes, the signature AlgorithmIdentifier SEQUENCE and the signature
    // BIT STRING (the caller writes the enclosing SEQUENCE). The to-be-signed part is never re-encoded.
    void encode_content(array<unsigned char>& out) const;
    // Appends the whole Certificate SEQUENCE.
    void encode(array<unsigned char>& out) const;

    // Fills the element with the certificate dump (krel_x509_dump.h); returns it.
    xml::tree& dump(xml::tree& node) const;

    void swap(certificate& other) noexcept;

    tbs_certificate tbs;
    sensitive_pod_buffer<unsigned char> tbs_blob; // the TBSCertificate element as received
    algorithm_identifier signature_algorithm;
    bit_string signature;
};

// Element decoders. Each returns false on malformed input; on true `in` is advanced past what was read.
// The content of the outer Certificate SEQUENCE; nothing may follow the signature.
[[nodiscard]] bool decode_certificate(certificate& out, der::cursor& in);
// The content of the TBSCertificate SEQUENCE, all of it: bytes after the last field it reads are refused.
// The serial number must be a minimal INTEGER and every BIT STRING have zero unused bits.
[[nodiscard]] bool decode_tbs_certificate(tbs_certificate& out, der::cursor& in);
// An AlgorithmIdentifier SEQUENCE element.
[[nodiscard]] bool decode_algorithm_identifier(algorithm_identifier& out, der::cursor& in);
// The content of a SubjectPublicKeyInfo SEQUENCE; nothing may follow the key.
[[nodiscard]] bool decode_subject_public_key_info(x509::subject_public_key_info& out, der::cursor& in);
// A BIT STRING element (primitive, at least the padding byte and one byte, padding below 8, the unused
// bits zero).
[[nodiscard]] bool decode_bit_string(bit_string& out, der::cursor& in);
// An optional [number] IMPLICIT BIT STRING: the end of the input or another tag leaves `out` empty.
[[nodiscard]] bool decode_unique_identifier(bit_string& out, std::uint32_t number, der::cursor& in);
// A UTCTime (YYMMDDHHMMSSZ, years 1950 to 2049) or GeneralizedTime (YYYYMMDDHHMMSSZ) element.
[[nodiscard]] bool decode_time(time::parts& out, der::cursor& in);

// Appends a GeneralizedTime element YYYYMMDDHHMMSSZ.
void encode_generalized_time(const time::parts& value, array<unsigned char>& out);

} // namespace krel::public_key_cryptography::x509
