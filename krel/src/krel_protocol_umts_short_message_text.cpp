#include "krel_protocol_umts_short_message_text.h"

#include "krel_utf.h"

#include <initializer_list>

namespace krel::protocol::umts::short_message::codec {

namespace {

constexpr const char* language_names[national_language_count] = {
    "Unspecified", "Turkish", "Spanish", "Portuguese", "Bengali", "Gujarati", "Hindi",
    "Kannada",     "Malayalam", "Oriya", "Punjabi",    "Tamil",   "Telugu",   "Urdu"};

constexpr std::int32_t segment_bits = 1120; // 140 octets of user data
constexpr std::int32_t ucs2_single_units = 70;
constexpr std::int32_t ucs2_part_units = 67; // after the 6-octet concatenation header
constexpr unsigned char escape_septet = 0x1B;
constexpr char32_t unassigned_character = 0x20;

bool is_language(std::int32_t language) noexcept {
    return language >= 0 && language < national_language_count;
}

// The next code point of UTF-8 text, advancing `p`; false at the end. Bytes that do not start a
// well-formed sequence of a Unicode scalar value (surrogates and values past U+10FFFF included) are
// skipped one at a time.
bool next_code_point(const char*& p, const char* end, char32_t& cp) noexcept {
    while (p < end) {
        char32_t value = 0;
        const std::int32_t n = utf::decode_utf8(value, array_const_ref<char>(p, static_cast<std::int32_t>(end - p)));
        if (n > 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
            p += n;
            cp = value;
            return true;
        }
        ++p;
    }
    return false;
}

std::int32_t position_in(const char32_t (&table)[128], char32_t cp) noexcept {
    if (cp == 0)
        return -1; // 0 marks the unassigned positions
    for (std::int32_t i = 0; i < 128; ++i) {
        if (table[i] == cp)
            return i;
    }
    return -1;
}

std::int32_t header_septets(std::int32_t header_length) noexcept {
    return ((header_length + 1) * 8 + 6) / 7;
}

void append_bytes(bytes& out, std::initializer_list<unsigned char> values) {
    for (const unsigned char v : values)
        out.push_back(v);
}

void put_septet(bytes& out, std::int32_t bit, unsigned char septet) noexcept {
    const std::int32_t at = bit / 8;
    const std::int32_t shift = bit % 8;
    out[at] = static_cast<unsigned char>(out[at] | septet << shift);
    if (shift > 1)
        out[at + 1] = static_cast<unsigned char>(out[at + 1] | septet >> (8 - shift));
}

// One 7-bit character: its septet, with `escaped` set when the single shift table holds it.
struct gsm_character {
    unsigned char septet;
    bool escaped;
    std::int32_t bits() const noexcept { return escaped ? 14 : 7; }
};

void encode_gsm(array_const_ref<char> text, std::uint32_t reference, std::int32_t locking, std::int32_t shift,
                array<user_data_segment>& segments) {
    array<gsm_character> characters;
    const char* p = text.data();
    const char* const end = p + text.size();
    char32_t cp = 0;
    while (next_code_point(p, end, cp)) {
        const std::int32_t position = locking_position(locking, cp);
        if (position >= 0)
            characters.push_back(gsm_character{static_cast<unsigned char>(position), false});
        else
            characters.push_back(gsm_character{static_cast<unsigned char>(single_shift_position(shift, cp)), true});
    }

    bytes national;
    if (locking != 0)
        append_bytes(national, {0x25, 0x01, static_cast<unsigned char>(locking)});
    if (shift != 0)
        append_bytes(national, {0x24, 0x01, static_cast<unsigned char>(shift)});

    std::int32_t all_bits = 0;
    for (const gsm_character& c : characters)
        all_bits += c.bits();

    // Segment boundaries: one segment when everything fits beside the national elements, otherwise
    // segments that each carry the concatenation element too and never split a character.
    array<std::int32_t> ends;
    const std::int32_t single_header = national.empty() ? 0 : header_septets(national.size());
    const bool single = single_header * 7 + all_bits <= segment_bits;
    const std::int32_t part_header = header_septets(national.size() + 5);
    if (single) {
        ends.push_back(characters.size());
    } else {
        const std::int32_t room = segment_bits - part_header * 7;
        std::int32_t used = 0;
        for (std::int32_t i = 0; i < characters.size(); ++i) {
            if (used + characters[i].bits() > room) {
                ends.push_back(i);
                used = 0;
            }
            used += characters[i].bits();
        }
        ends.push_back(characters.size());
    }

    const std::int32_t total = ends.size();
    std::int32_t begin = 0;
    for (std::int32_t s = 0; s < total; ++s) {
        bytes header;
        if (!single || !national.empty()) {
            header.push_back(0); // UDHL, set below
            header.append(national.view());
            if (!single)
                append_bytes(header, {0x00, 0x03, static_cast<unsigned char>(reference & 0xFF),
                               static_cast<unsigned char>(total), static_cast<unsigned char>(s + 1)});
            header[0] = static_cast<unsigned char>(header.size() - 1);
        }
        const std::int32_t skip = header.empty() ? 0 : header_septets(header.size() - 1);
        std::int32_t septets = skip;
        for (std::int32_t i = begin; i < ends[s]; ++i)
            septets += characters[i].escaped ? 2 : 1;

        user_data_segment segment;
        segment.reference = reference;
        segment.total = total;
        segment.sequence = s + 1;
        segment.user_data_length = septets;
        segment.data_coding_scheme = 0x00;
        segment.user_data_header_indicator = !header.empty();
        segment.user_data.resize((septets * 7 + 7) / 8);
        for (std::int32_t i = 0; i < header.size(); ++i)
            segment.user_data[i] = header[i];
        std::int32_t bit = skip * 7; // the fill bits after the header stay zero
        for (std::int32_t i = begin; i < ends[s]; ++i) {
            if (characters[i].escaped) {
                put_septet(segment.user_data, bit, escape_septet);
                bit += 7;
            }
            put_septet(segment.user_data, bit, characters[i].septet);
            bit += 7;
        }
        segments.push_back(std::move(segment));
        begin = ends[s];
    }
}

void encode_ucs2(array_const_ref<char> text, std::uint32_t reference, array<user_data_segment>& segments) {
    // UTF-16 units: a character beyond U+FFFF is a surrogate pair rather than being lost.
    array<char16_t> units;
    const char* p = text.data();
    const char* const end = p + text.size();
    char32_t cp = 0;
    while (next_code_point(p, end, cp)) {
        const utf::utf16_sequence s = utf::encode_utf16(cp);
        for (std::int32_t i = 0; i < s.count; ++i)
            units.push_back(static_cast<char16_t>(s.units[i]));
    }

    array<std::int32_t> ends;
    const bool single = units.size() <= ucs2_single_units;
    if (single) {
        ends.push_back(units.size());
    } else {
        std::int32_t at = 0;
        while (at < units.size()) {
            std::int32_t next = at + ucs2_part_units < units.size() ? at + ucs2_part_units : units.size();
            // A pair split between two messages would arrive as two lone surrogates.
            if (next < units.size() && (units[next - 1] & 0xFC00) == 0xD800)
                --next;
            ends.push_back(next);
            at = next;
        }
    }

    const std::int32_t total = ends.size();
    std::int32_t begin = 0;
    for (std::int32_t s = 0; s < total; ++s) {
        user_data_segment segment;
        segment.reference = reference;
        segment.total = total;
        segment.sequence = s + 1;
        segment.data_coding_scheme = 0x08;
        segment.user_data_header_indicator = !single;
        if (!single)
            append_bytes(segment.user_data, {0x05, 0x00, 0x03, static_cast<unsigned char>(reference & 0xFF),
                                      static_cast<unsigned char>(total), static_cast<unsigned char>(s + 1)});
        for (std::int32_t i = begin; i < ends[s]; ++i)
            append_bytes(segment.user_data, {static_cast<unsigned char>(units[i] >> 8), static_cast<unsigned char>(units[i] & 0xFF)});
        segment.user_data_length = segment.user_data.size();
        segments.push_back(std::move(segment));
        begin = ends[s];
    }
}

decode_result decode_gsm(const user_data_segment& segment, string& out) {
    const bytes& data = segment.user_data;
    const std::int32_t n = data.size();
    std::int32_t locking = 0;
    std::int32_t shift = 0;
    std::int32_t skip = 0;
    if (segment.user_data_header_indicator) {
        if (n < 1 || data[0] + 1 > n)
            return decode_result::bad_header;
        const std::int32_t header_end = 1 + data[0];
        std::int32_t i = 1;
        while (header_end - i >= 2) {
            const unsigned char id = data[i];
            const std::int32_t length = data[i + 1];
            if (length > header_end - i - 2)
                break;
            if (length == 1 && data[i + 2] >= 1 && data[i + 2] < national_language_count) {
                if (id == 0x24)
                    shift = data[i + 2];
                else if (id == 0x25)
                    locking = data[i + 2];
            }
            i += 2 + length;
        }
        skip = header_septets(data[0]);
    }
    const std::int32_t septets = segment.user_data_length - skip;
    bool escaped = false;
    for (std::int32_t k = 0; k < septets; ++k) {
        const std::int32_t bit = (skip + k) * 7;
        const std::int32_t at = bit / 8;
        const std::int32_t offset = bit % 8;
        if (at >= n)
            break;
        std::uint32_t value = data[at] >> offset;
        if (offset > 1) {
            if (at + 1 >= n)
                break;
            value |= static_cast<std::uint32_t>(data[at + 1]) << (8 - offset);
        }
        const unsigned char septet = static_cast<unsigned char>(value & 0x7F);
        if (!escaped && septet == escape_septet) {
            escaped = true;
            continue;
        }
        char32_t cp = escaped ? tables::single_shift_tables[shift][septet] : tables::locking_shift_tables[locking][septet];
        escaped = false;
        if (cp == 0)
            cp = unassigned_character;
        utf::append_utf8(out, cp);
    }
    return decode_result::ok;
}

decode_result decode_ucs2(const user_data_segment& segment, string& out) {
    const bytes& data = segment.user_data;
    const std::int32_t n = data.size();
    std::int32_t at = 0;
    if (segment.user_data_header_indicator) {
        if (n < 1 || data[0] + 1 > n)
            return decode_result::bad_header;
        at = data[0] + 1;
    }
    while (at + 1 < n) {
        const char32_t unit = static_cast<char32_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        char32_t cp = unit;
        if ((unit & 0xF800) == 0xD800) {
            cp = utf::replacement_character;
            if ((unit & 0xFC00) == 0xD800 && at + 1 < n) {
                const char32_t low = static_cast<char32_t>(data[at]) << 8 | data[at + 1];
                if ((low & 0xFC00) == 0xDC00) {
                    cp = 0x10000 + ((unit & 0x3FF) << 10 | (low & 0x3FF));
                    at += 2;
                }
            }
        }
        utf::append_utf8(out, cp);
    }
    return decode_result::ok;
}

} // namespace

array_const_ref<char> language_name(std::int32_t language) {
    return is_language(language) ? array_const_ref<char>(language_names[language]) : array_const_ref<char>("!!!");
}

array_const_ref<char> language_text(std::int32_t language) {
    return is_language(language) ? array_const_ref<char>(language_names[language]) : array_const_ref<char>();
}

// Groups 00xx and 01xx (the latter marked for automatic deletion) give bits 5 to 0 one meaning
// (TS 23.038 §4).
bool is_compressed(std::uint8_t dcs) {
    return dcs <= 0x7F && (dcs & 0x20) != 0;
}

bool is_gsm_7bit(std::uint8_t dcs) {
    if (dcs <= 0x7F)
        return (dcs & 0x20) == 0 && (dcs & 0x0C) == 0x00;
    if (dcs >= 0xC0 && dcs <= 0xDF)
        return true;
    return dcs >= 0xF0 && (dcs & 0x04) == 0;
}

bool is_ucs2(std::uint8_t dcs) {
    if (dcs <= 0x7F)
        return (dcs & 0x20) == 0 && (dcs & 0x0C) == 0x08;
    return dcs >= 0xE0 && dcs <= 0xEF;
}

std::int32_t locking_position(std::int32_t language, char32_t cp) {
    return is_language(language) ? position_in(tables::locking_shift_tables[language], cp) : -1;
}

std::int32_t single_shift_position(std::int32_t language, char32_t cp) {
    return is_language(language) ? position_in(tables::single_shift_tables[language], cp) : -1;
}

std::int32_t find_single_shift(array_const_ref<char> text, std::int32_t locking) {
    if (!is_language(locking))
        locking = 0;
    bool candidates[national_language_count];
    for (bool& c : candidates)
        c = true;
    const char* p = text.data();
    const char* const end = p + text.size();
    char32_t cp = 0;
    while (next_code_point(p, end, cp)) {
        if (locking_position(locking, cp) >= 0)
            continue;
        bool any = false;
        for (std::int32_t s = 0; s < national_language_count; ++s) {
            if (candidates[s] && single_shift_position(s, cp) < 0)
                candidates[s] = false;
            any = any || candidates[s];
        }
        if (!any)
            return -1;
    }
    for (std::int32_t s = 0; s < national_language_count; ++s) {
        if (candidates[s])
            return s;
    }
    return -1;
}

bool fits_gsm_alphabet(array_const_ref<char> text, std::int32_t locking) {
    return find_single_shift(text, locking) != -1;
}

void encode_text(array_const_ref<char> text, std::uint32_t reference, std::int32_t locking,
                 array<user_data_segment>& segments) {
    if (!is_language(locking))
        locking = 0;
    const std::int32_t shift = find_single_shift(text, locking);
    if (shift >= 0)
        encode_gsm(text, reference, locking, shift, segments);
    else
        encode_ucs2(text, reference, segments);
}

decode_result decode_text(const user_data_segment& segment, string& out) {
    const std::uint8_t dcs = segment.data_coding_scheme;
    if (is_compressed(dcs))
        return decode_result::compressed;
    if (is_gsm_7bit(dcs))
        return decode_gsm(segment, out);
    if (is_ucs2(dcs))
        return decode_ucs2(segment, out);
    return decode_result::unsupported_coding;
}

decode_result join_segments(array_const_ref<user_data_segment> segments, string& out) {
    static constexpr char marker[] = "(\xE2\x8B\xAF)"; // "(⋯)"
    decode_result result = decode_result::ok;
    bool marker_last = false;
    auto append_marker = [&] {
        if (!marker_last)
            out.append(array_const_ref<char>(marker));
        marker_last = true;
    };
    for (std::int32_t i = 0; i < segments.size(); ++i) {
        const user_data_segment& segment = segments[i];
        const std::int32_t expected = i == 0 ? 1 : segments[i - 1].sequence + 1;
        if (segment.sequence != expected) {
            result = decode_result::incomplete;
            append_marker();
        }
        const std::int32_t before = out.size();
        const decode_result r = decode_text(segment, out);
        if (out.size() > before)
            marker_last = false;
        else if (r != decode_result::ok)
            append_marker();
        if (result == decode_result::ok)
            result = r;
    }
    if (!segments.empty() && segments.back().sequence != segments.back().total) {
        result = decode_result::incomplete;
        append_marker();
    }
    return result;
}

bool read_concatenation(byte_view data, user_data_segment& segment) {
    if (data.empty() || data[0] > data.size() - 1)
        return false;
    const std::int32_t header_end = 1 + data[0];
    std::int32_t i = 1;
    while (header_end - i > 1) {
        const unsigned char id = data[i];
        const std::int32_t length = data[i + 1];
        if (length > header_end - i - 2)
            break;
        const unsigned char* v = data.data() + i + 2;
        std::uint32_t reference = 0;
        std::int32_t total = 0;
        std::int32_t sequence = 0;
        bool found = false;
        if (id == 0x00 && length == 3) {
            reference = v[0];
            total = v[1];
            sequence = v[2];
            found = true;
        } else if (id == 0x08 && length == 4) {
            reference = static_cast<std::uint32_t>(v[0]) << 8 | v[1];
            total = v[2];
            sequence = v[3];
            found = true;
        }
        if (found && total >= 1 && sequence >= 1 && sequence <= total) {
            segment.reference = reference;
            segment.total = total;
            segment.sequence = sequence;
        }
        i += 2 + length;
    }
    return true;
}

user_data_segment segment_from(const tp_deliver& message) {
    user_data_segment segment;
    segment.reference = 0;
    segment.total = 1;
    segment.sequence = 1;
    segment.user_data_length = message.user_data_length;
    segment.user_data = message.user_data;
    segment.data_coding_scheme = message.data_coding_scheme;
    segment.user_data_header_indicator = message.user_data_header_indicator;
    if (segment.user_data_header_indicator)
        (void)read_concatenation(segment.user_data.view(), segment);
    return segment;
}

optional<user_data_segment> segment_from(const tp_status_report& message) {
    if (!(message.parameter_indicator & 0x04))
        return optional<user_data_segment>();
    user_data_segment segment;
    segment.user_data_length = message.user_data_length;
    segment.user_data = message.user_data;
    segment.data_coding_scheme = (message.parameter_indicator & 0x02) ? message.data_coding_scheme : 0;
    segment.user_data_header_indicator = message.user_data_header_indicator;
    if (segment.user_data_header_indicator)
        (void)read_concatenation(segment.user_data.view(), segment);
    return optional<user_data_segment>(std::move(segment));
}

void submit_from_segment(const user_data_segment& segment, tp_submit& message) {
    message.user_data_length = static_cast<std::uint8_t>(segment.user_data_length);
    message.user_data = segment.user_data;
    message.data_coding_scheme = segment.data_coding_scheme;
    message.user_data_header_indicator = segment.user_data_header_indicator;
}

} // namespace krel::protocol::umts::short_message::codec
