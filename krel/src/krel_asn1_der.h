#pragma once

// ASN.1 DER (ITU-T X.690) writing and reading: tags, definite lengths, integers, booleans, bit strings,
// object identifiers and the text types found in certificate names.
//
// A tag is one 32-bit code: the top three bits of the identifier octet (class in bits 31-30, constructed
// flag in bit 29) and the tag number in the low 29 bits. SEQUENCE is 0x20000010, INTEGER 2, [0] primitive
// 0x80000000, [1] constructed 0xA0000001.
//
// Writers append to a byte array. A constructed element is written as: `begin_element` (the tag and a
// two-byte length placeholder; it returns where the content starts), the content, then `finish_length`
// with that position. Each nesting level keeps its own content start.
//
// Readers take a cursor (a view of the input not yet read) and report the input after what they consumed
// through `rest`, which may be the same variable as the input. On malformed input they return false and
// leave every output, `rest` included, unchanged; nothing is thrown. They never read outside the cursor:
// every length is checked against what remains before it is used, and nothing they allocate is larger
// than the input. They do not recurse: a caller descends into a constructed element by reading its
// content as a new cursor, so nesting costs the reader nothing.
//
// Stateless; any thread.

#include "krel_byte_buffer.h"
#include "krel_protected_buffer.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::xml {
class tree;
}

namespace krel::der {

using cursor = array_const_ref<unsigned char>;

// A bit string: the number of unused bits in the last byte (0 to 7) and the bytes.
struct bit_string {
    std::int32_t padding_bits = 0;
    sensitive_pod_buffer<unsigned char> bytes;
};

namespace tag {
inline constexpr std::uint32_t boolean = 0x01;
inline constexpr std::uint32_t integer = 0x02;
inline constexpr std::uint32_t bit_string = 0x03;
inline constexpr std::uint32_t octet_string = 0x04;
inline constexpr std::uint32_t null = 0x05;
inline constexpr std::uint32_t object_identifier = 0x06;
inline constexpr std::uint32_t enumerated = 0x0A;
inline constexpr std::uint32_t utf8_string = 0x0C;
inline constexpr std::uint32_t printable_string = 0x13;
inline constexpr std::uint32_t t61_string = 0x14;
inline constexpr std::uint32_t ia5_string = 0x16;
inline constexpr std::uint32_t utc_time = 0x17;
inline constexpr std::uint32_t generalized_time = 0x18;
inline constexpr std::uint32_t universal_string = 0x1C;
inline constexpr std::uint32_t bmp_string = 0x1E;
inline constexpr std::uint32_t sequence = 0x20000010;
inline constexpr std::uint32_t set = 0x20000011;

inline constexpr std::uint32_t constructed_flag = 0x20000000;
inline constexpr std::uint32_t context_class = 0x80000000;

// [n] context-specific, primitive or constructed.
constexpr std::uint32_t context(std::uint32_t number) noexcept {
    return context_class | number;
}
constexpr std::uint32_t context_constructed(std::uint32_t number) noexcept {
    return context_class | constructed_flag | number;
}
} // namespace tag

// ---- Writing

// The identifier octets: numbers up to 30 in one octet, larger ones in the high-tag-number form (first
// octet with the five low bits set, then the number in base 128, most significant group first).
void write_tag(array<unsigned char>& out, std::uint32_t tag);

// Appends the tag and a two-byte length placeholder; returns the position where the content starts, to be
// handed to `finish_length` once the content is written.
std::int32_t begin_element(array<unsigned char>& out, std::uint32_t tag);

// Replaces the two placeholder bytes before `content_start` by the minimal definite length of everything
// from `content_start` to the end of the array, moving the content as needed.
void finish_length(array<unsigned char>& out, std::int32_t content_start);

// A whole element with the given content.
void write_element(array<unsigned char>& out, std::uint32_t tag, array_const_ref<unsigned char> content);

// A whole element: tag, length 1, content FF for true, 00 for false.
void write_boolean(array<unsigned char>& out, std::uint32_t tag, bool value);

// INTEGER content of a non-negative value in minimal two's-complement form (0 gives 00, 0x80 gives 00 80).
void write_integer(array<unsigned char>& out, std::uint32_t value);
// INTEGER content of an unsigned big-endian magnitude: leading zero bytes dropped, 00 put in front of a
// first byte of 0x80 or above, an empty or all-zero magnitude written as 00.
void write_integer(array<unsigned char>& out, array_const_ref<unsigned char> magnitude);

// BIT STRING content: the padding count byte, then the bytes. A padding count outside 0 to 7 writes
// nothing.
void write_bit_string(array<unsigned char>& out, std::int32_t padding_bits,
                      array_const_ref<unsigned char> bytes);
void write_bit_string(array<unsigned char>& out, const bit_string& value);

// OBJECT IDENTIFIER content: arc0 x 40 + arc1, then each further arc, each in base 128. Fewer than two arcs
// write nothing.
void write_oid(array<unsigned char>& out, array_const_ref<std::uint32_t> arcs);

// ---- Reading

// The identifier octets. Refused when the input is empty, ends inside a high tag number, or the number
// exceeds 0x3FFFFF before its last group.
[[nodiscard]] bool read_tag(cursor in, std::uint32_t& tag, cursor& rest) noexcept;

// A definite length, short form or long form with 1 to 4 length octets; the input after it must hold at
// least that many bytes. The indefinite form (80) is refused.
[[nodiscard]] bool read_length(cursor in, std::uint32_t& length, cursor& rest) noexcept;

// A whole element of any tag: its tag and content; `rest` is the input after the element.
[[nodiscard]] bool read_element(cursor in, std::uint32_t& tag, cursor& content, cursor& rest) noexcept;
// A whole element that must carry the expected tag.
[[nodiscard]] bool read_element(std::uint32_t expected_tag, cursor in, cursor& content,
                                cursor& rest) noexcept;

// Required elements with the expected tag (refused on empty input, another tag or a bad length):
// content of 1 to 4 bytes read big-endian (no sign handling; other lengths refused);
[[nodiscard]] bool read_uint(std::uint32_t expected_tag, cursor in, std::uint32_t& value,
                             cursor& rest) noexcept;
// the content copied as it stands;
[[nodiscard]] bool read_bytes(std::uint32_t expected_tag, cursor in,
                              sensitive_pod_buffer<unsigned char>& value, cursor& rest);
// the content copied into a protected buffer, unlocked only for the copy.
[[nodiscard]] bool read_protected_bytes(std::uint32_t expected_tag, cursor in, protected_buffer& value,
                                        cursor& rest);

// Optional elements: an empty input or another tag is success with nothing read (value and rest
// unchanged); a matching tag is read as by the required reader. A BOOLEAN's content must be exactly one
// byte; any byte but 0 is true.
[[nodiscard]] bool read_optional_uint(std::uint32_t expected_tag, cursor in, std::uint32_t& value,
                                      cursor& rest) noexcept;
[[nodiscard]] bool read_optional_bytes(std::uint32_t expected_tag, cursor in,
                                       sensitive_pod_buffer<unsigned char>& value, cursor& rest);
[[nodiscard]] bool read_optional_boolean(std::uint32_t expected_tag, cursor in, bool& value,
                                         cursor& rest) noexcept;

// Skips one element when the next tag is the expected one and its length is valid; an empty input or
// another tag is success with `rest` unchanged.
[[nodiscard]] bool skip_optional(std::uint32_t expected_tag, cursor in, cursor& rest) noexcept;

// Content decoders.
// 1 to 4 bytes, big-endian.
[[nodiscard]] bool decode_uint(cursor content, std::uint32_t& value) noexcept;
// At least 2 bytes whose first, the padding count, is below 8; the rest are the bytes.
[[nodiscard]] bool decode_bit_string(cursor content, bit_string& value);
// Subidentifiers in base 128, each within 32 bits; the first gives two arcs as X.690 8.19.4 has it. Empty
// content or a last byte with bit 7 set is refused. On success the arcs replace the array's content.
[[nodiscard]] bool decode_oid(cursor content, array<std::uint32_t>& arcs);

// Appends the arcs in decimal separated by ".".
void oid_to_text(array_const_ref<std::uint32_t> arcs, string& out);

// The certificate dump's form of a bit string: the node's attribute "PaddingBitCount" is set to the padding
// count in decimal and its data to the bytes as upper-case hexadecimal text.
void dump_bit_string(const bit_string& value, xml::tree& node);

// ---- Text contents. Each appends UTF-8 to `out`, putting the replacement code point in place of what
// cannot be converted, and returns the number of replacements, or `refused` when the input is refused as
// a whole (what was appended before the refusal stays).

inline constexpr std::int32_t refused = 0x7FFFFFFF;

// BMPString and other UTF-16 contents: FF FE selects little-endian units after it, FE FF big-endian
// units after it, no mark big-endian units from the start. Empty gives 0; a single byte is refused.
std::int32_t append_utf16_text(string& out, cursor bytes, char32_t replacement);
// UniversalString: FF FE 00 00 selects little-endian after it, 00 00 FE FF big-endian after it, no mark
// big-endian from the start. Empty gives 0; 1 to 3 bytes are refused.
std::int32_t append_utf32_text(string& out, cursor bytes, char32_t replacement);
// PrintableString: A-Z, a-z, 0-9 and space ' ( ) + , - . / : = ? are copied; every other byte is
// replaced.
std::int32_t append_printable_text(string& out, cursor bytes, char32_t replacement);
// IA5String (certificate name texts, DNS names among them): bytes below 0x80 are copied except 0E, 0F
// and 1B, which refuse the input (they switch character sets), and 1C-1F, 40, 5B-5E, 60 and 7B-7E,
// which are replaced; bytes from 0x80 are replaced.
std::int32_t append_ia5_text(string& out, cursor bytes, char32_t replacement);

} // namespace krel::der
