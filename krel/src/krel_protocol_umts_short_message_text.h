// The user data of short messages as text (3GPP TS 23.038 and TS 23.040): UTF-8 text split into the
// segments of one or more SMS-SUBMIT messages, in the GSM 7-bit alphabet with national language shift
// tables when the text fits it and in UCS2 otherwise, and received user data turned back into UTF-8.
//
// UCS2 user data carries UTF-16: a character above U+FFFF travels as a surrogate pair, two units that
// count in the length and are never split between segments; received pairs become one UTF-8 character
// and a lone surrogate becomes U+FFFD, so every decoded text is valid UTF-8.
//
// Received user data is taken as hostile: decoding reads nothing outside the segment's bytes, whatever
// its lengths claim. Nothing here raises except the capacity error of an output array, keeps state or
// locks.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_protocol_umts_short_message_codec.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::protocol::umts::short_message::codec {

// National language identifiers, numbered as TS 23.038 numbers them.
enum national_language_identifier : std::int32_t {
    unspecified = 0,
    turkish = 1,
    spanish = 2,
    portuguese = 3,
    bengali = 4,
    gujarati = 5,
    hindi = 6,
    kannada = 7,
    malayalam = 8,
    oriya = 9,
    punjabi = 10,
    tamil = 11,
    telugu = 12,
    urdu = 13,
};
inline constexpr std::int32_t national_language_count = 14;

// The language's English name ("Unspecified", "Turkish", ...); "!!!" for any other value (for logs).
[[nodiscard]] array_const_ref<char> language_name(std::int32_t language);
// The same names, but the empty text for any other value (for settings).
[[nodiscard]] array_const_ref<char> language_text(std::int32_t language);

// One short message's share of a text.
struct user_data_segment {
    std::uint32_t reference = 0; // concatenation reference; only the low 8 bits are written
    std::int32_t total = 1;      // segments of the message
    std::int32_t sequence = 1;   // 1-based position of this segment
    std::int32_t user_data_length = 0; // TP-UDL: septets (7-bit) or octets (UCS2), header included
    bytes user_data;                   // TP-UD, user data header included
    std::uint8_t data_coding_scheme = 0;
    bool user_data_header_indicator = false;
};

enum class decode_result : std::int32_t {
    ok = 1,
    bad_header = 2,         // the header length exceeds the user data
    incomplete = 3,         // a segment is missing or out of order
    unsupported_coding = 4, // 8-bit data, reserved or unknown coding groups
    compressed = 5,
};

// Classes of a data coding scheme octet (TS 23.038 section 4).
[[nodiscard]] bool is_compressed(std::uint8_t data_coding_scheme);
[[nodiscard]] bool is_gsm_7bit(std::uint8_t data_coding_scheme);
[[nodiscard]] bool is_ucs2(std::uint8_t data_coding_scheme);

// The single shift language that, with the locking shift language `locking`, encodes every character of
// the UTF-8 text in 7 bits: the lowest identifier that works, 0 when no character needs a single shift
// table; -1 when none works. A locking language outside 0 to 13 counts as 0. Bytes that do not form a
// code point are skipped.
[[nodiscard]] std::int32_t find_single_shift(array_const_ref<char> text, std::int32_t locking);
[[nodiscard]] bool fits_gsm_alphabet(array_const_ref<char> text, std::int32_t locking);

// Appends the segments of the UTF-8 text to `segments`: GSM 7-bit (DCS 0x00) with the national language
// elements `locking` and the single shift language it needs, or UCS2 (DCS 0x08) when the text does not
// fit the alphabet. A text of several segments carries the 8-bit concatenation element with
// `reference` modulo 256 in each. The empty text gives one empty segment.
void encode_text(array_const_ref<char> text, std::uint32_t reference, std::int32_t locking,
                 array<user_data_segment>& segments);

// Appends the segment's text to `out` as UTF-8. Compressed and unsupported codings append nothing.
[[nodiscard]] decode_result decode_text(const user_data_segment& segment, string& out);

// Appends the text of the segments, in the order given, to `out`; a gap, a segment out of order or a
// missing end shows as the marker "(⋯)". The result is `incomplete` for any gap, otherwise the first
// segment's failure, otherwise `ok`.
[[nodiscard]] decode_result join_segments(array_const_ref<user_data_segment> segments, string& out);

// The segment an SMS-DELIVER carries, its concatenation element read from its user data header.
[[nodiscard]] user_data_segment segment_from(const tp_deliver& message);
// The segment a status report carries; empty when its parameter indicator announces no user data.
[[nodiscard]] optional<user_data_segment> segment_from(const tp_status_report& message);

// Copies the segment's UDL, user data, DCS and UDHI into the SMS-SUBMIT.
void submit_from_segment(const user_data_segment& segment, tp_submit& message);

// Reads the concatenation element (8-bit or 16-bit reference) of a user data header into the segment's
// reference, total and sequence; an element whose sequence is not within 1 to total is not taken. False
// when the data is empty or its header length exceeds it.
[[nodiscard]] bool read_concatenation(byte_view user_data, user_data_segment& segment);

namespace tables {
// Code points of the 128 positions of each language's tables; 0 where the standard assigns no
// character and at the escape position 0x1B.
extern const char32_t locking_shift_tables[national_language_count][128];
extern const char32_t single_shift_tables[national_language_count][128];
} // namespace tables

// The position of `cp` in a table, -1 when the table holds it nowhere (the escape position never
// matches).
[[nodiscard]] std::int32_t locking_position(std::int32_t language, char32_t cp);
[[nodiscard]] std::int32_t single_shift_position(std::int32_t language, char32_t cp);

} // namespace krel::protocol::umts::short_message::codec
