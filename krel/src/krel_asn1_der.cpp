/*
 * Encodes and decodes DER elements on byte arrays and turns certificate string contents into
 * UTF-8. Writing patches lengths afterwards: begin_element leaves room, the caller appends
 * content, and finish_length measures to the end of the array, so nested elements must be finished
 * innermost first. Reading is layered: read_tag and read_length feed read_element, on which the
 * typed and optional readers rest, with the decode functions interpreting bare content. Readers
 * work in locals and assign outputs once the checks have passed, which is what lets a caller pass
 * one variable as both input and rest. The text functions pick a byte order or a character set
 * rule and count what they had to replace.
 */
#include "krel_asn1_der.h"

#include "krel_hex.h"
#include "krel_number_text.h"
#include "krel_utf.h"
#include "krel_xml_tree.h"

#include <cstring>

namespace krel::der {

namespace {

// Base 128, most significant group first, bit 7 set on every group but the last.
void append_base128(array<unsigned char>& out, std::uint64_t value) {
    // Ten groups of seven bits hold any 64-bit value. The loop tests at its end so that 0 still
    // yields one group.
    unsigned char groups[10];
    std::int32_t n = 0;
    do {
        groups[n++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    unsigned char bytes[10];
    // The groups were collected lowest first and are reversed here: 840 gives 48 then 06, written
    // as 86 48.
    for (std::int32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(groups[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    out.append(array_const_ref<unsigned char>(bytes, n));
}

// Expects consumed to lie between 0 and the size of the input; the readers have checked that
// before they call.
cursor after(cursor in, std::int32_t consumed) noexcept {
    return cursor(in.data() + consumed, in.size() - consumed);
}

} // namespace

// ---- Writing

void write_tag(array<unsigned char>& out, std::uint32_t tag) {
    // Moves the three class and constructed bits from the top of the code to the top of the octet:
    // 0x20000010 gives 0x20, which joined with number 0x10 makes 30.
    const unsigned char top = static_cast<unsigned char>((tag >> 29) << 5);
    const std::uint32_t number = tag & 0x1FFFFFFF;
    if (number <= 30) {
        out.push_back(static_cast<unsigned char>(top | number));
        return;
    }
    // Number 31 already needs this form, because five set low bits are the marker itself:
    // 0x8000001F becomes 9F 1F.
    out.push_back(static_cast<unsigned char>(top | 0x1F));
    append_base128(out, number);
}

// The result is an index rather than a pointer, so it survives the array growing while the content
// is written.
std::int32_t begin_element(array<unsigned char>& out, std::uint32_t tag) {
    write_tag(out, tag);
    const unsigned char placeholder[2] = {0, 0};
    out.append(array_const_ref<unsigned char>(placeholder, 2));
    return out.size();
}

// Needs content_start as begin_element returned it, with the two placeholder bytes just before it
// and nothing after the content. Bytes before the placeholders do not move, so the starts held for
// enclosing elements stay valid.
void finish_length(array<unsigned char>& out, std::int32_t content_start) {
    const std::int32_t a = content_start;
    const std::uint32_t length = static_cast<std::uint32_t>(out.size() - a);
    if (length < 128) {
        // The short form needs one length byte, so the content slides down over the second
        // placeholder. With content_start 3 and 5 content bytes, they move to index 2, the size
        // drops from 8 to 7 and index 1 receives 05.
        if (length > 0)
            std::memmove(out.data() + a - 1, out.data() + a, length);
        out.erase_back(1);
        out[a - 2] = static_cast<unsigned char>(length);
        return;
    }
    // Counts the length octets. The k < 4 test comes first because shifting a 32-bit value by 32
    // is undefined. Length 200 needs one octet and fills the placeholders exactly as 81 C8; length
    // 300 needs two and becomes 82 01 2C.
    std::int32_t k = 1;
    while (k < 4 && (length >> (8 * k)) != 0)
        ++k;
    // The array grows before the move so that the destination exists, and the data pointer is
    // taken afresh afterwards. The ranges overlap, hence memmove. The length was measured before
    // this growth and must not be recomputed after it.
    out.resize(out.size() + k - 1);
    std::memmove(out.data() + a + k - 1, out.data() + a, length);
    out[a - 2] = static_cast<unsigned char>(0x80 | k);
    hidden::put_big_endian(out.mutable_view(), a - 1, length, k);
}

// The content must not be a view into the output array, since writing the tag may move that
// array's storage before the content is copied.
void write_element(array<unsigned char>& out, std::uint32_t tag, array_const_ref<unsigned char> content) {
    const std::int32_t start = begin_element(out, tag);
    out.append(content);
    finish_length(out, start);
}

void write_boolean(array<unsigned char>& out, std::uint32_t tag, bool value) {
    const unsigned char content = value ? 0xFF : 0x00;
    write_element(out, tag, array_const_ref<unsigned char>(&content, 1));
}

void write_integer(array<unsigned char>& out, std::uint32_t value) {
    // The extra leading zero keeps values from 0x80000000 up non-negative.
    const unsigned char bytes[5] = {
        0, static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    std::int32_t first = 0;
    // A zero is dropped while the next byte has bit 7 clear, so the sign stays positive. For 0x80
    // the loop stops at the last zero and leaves 00 80; for 0 it stops at index 4 and leaves a
    // single 00.
    while (first < 4 && bytes[first] == 0 && bytes[first + 1] < 0x80)
        ++first;
    out.append(array_const_ref<unsigned char>(bytes + first, 5 - first));
}

void write_integer(array<unsigned char>& out, array_const_ref<unsigned char> magnitude) {
    std::int32_t first = 0;
    while (first < magnitude.size() && magnitude[first] == 0)
        ++first;
    // INTEGER content needs at least one byte, so a magnitude with nothing left is written as
    // zero.
    if (first == magnitude.size()) {
        out.push_back(0);
        return;
    }
    if (magnitude[first] >= 0x80)
        out.push_back(0);
    out.append(magnitude.sub(first));
}

void write_bit_string(array<unsigned char>& out, std::int32_t padding_bits,
                      array_const_ref<unsigned char> bytes) {
    if (padding_bits < 0 || padding_bits > 7)
        return;
    out.push_back(static_cast<unsigned char>(padding_bits));
    out.append(bytes);
}

void write_bit_string(array<unsigned char>& out, const bit_string& value) {
    write_bit_string(out, value.padding_bits, value.bytes.view());
}

void write_oid(array<unsigned char>& out, array_const_ref<std::uint32_t> arcs) {
    if (arcs.size() < 2)
        return;
    // Widened to 64 bits before the multiplication so that large arcs do not wrap. Arcs 1.2 give
    // 42, the byte 2A.
    append_base128(out, std::uint64_t{arcs[0]} * 40 + arcs[1]);
    for (std::int32_t i = 2; i < arcs.size(); ++i)
        append_base128(out, arcs[i]);
}

// ---- Reading

bool read_tag(cursor in, std::uint32_t& tag, cursor& rest) noexcept {
    if (in.size() <= 0)
        return false;
    const unsigned char first = in[0];
    std::uint32_t number = first & 0x1F;
    std::int32_t i = 1;
    if (number == 0x1F) {
        // The five marker bits are not part of the number, which is rebuilt from the groups that
        // follow. The octets BF 1F give code 0xA000001F.
        number = 0;
        for (;;) {
            if (i >= in.size())
                return false;
            // Refusing before the shift keeps every number inside the 29 bits of the code.
            if (number > 0x3FFFFF)
                return false;
            const unsigned char b = in[i++];
            number = (number << 7) | (b & 0x7F);
            if ((b & 0x80) == 0)
                break;
        }
    }
    tag = (std::uint32_t{first} >> 5) << 29 | number;
    rest = after(in, i);
    return true;
}

bool read_length(cursor in, std::uint32_t& length, cursor& rest) noexcept {
    if (in.size() <= 0)
        return false;
    const unsigned char first = in[0];
    std::uint32_t value = first;
    std::int32_t used = 1;
    if (first >= 0x80) {
        const std::int32_t n = first & 0x7F;
        // A count of 0 is the indefinite form, and more than 4 octets would not fit the 32-bit
        // result. The last test makes sure the octets are present before read_be touches them.
        if (n < 1 || n > 4 || n > in.size() - 1)
            return false;
        value = read_be(in, 1, n);
        used += n;
    }
    // Compared in unsigned arithmetic: a length near 2^32 must not wrap into something that fits.
    if (value > static_cast<std::uint32_t>(in.size() - used))
        return false;
    // The accepted length is at most the size of the remaining input, so callers can cast it to a
    // signed 32-bit number without loss.
    length = value;
    rest = after(in, used);
    return true;
}

bool read_element(cursor in, std::uint32_t& tag, cursor& content, cursor& rest) noexcept {
    std::uint32_t t = 0, length = 0;
    // One local cursor serves as input and rest for both steps, so a valid tag followed by a bad
    // length leaves the caller's variables alone.
    cursor p;
    if (!read_tag(in, t, p) || !read_length(p, length, p))
        return false;
    tag = t;
    content = p.sub(0, static_cast<std::int32_t>(length));
    rest = after(p, static_cast<std::int32_t>(length));
    return true;
}

bool read_element(std::uint32_t expected_tag, cursor in, cursor& content, cursor& rest) noexcept {
    std::uint32_t t = 0;
    // The general reader succeeds on any tag and fills its outputs, so they are taken into locals
    // until the tag has been compared.
    cursor c, r;
    if (!read_element(in, t, c, r) || t != expected_tag)
        return false;
    content = c;
    rest = r;
    return true;
}

bool read_uint(std::uint32_t expected_tag, cursor in, std::uint32_t& value, cursor& rest) noexcept {
    cursor content, r;
    std::uint32_t v = 0;
    // An element with the right tag but content of 0 or more than 4 bytes fails here, before value
    // or rest is touched.
    if (!read_element(expected_tag, in, content, r) || !decode_uint(content, v))
        return false;
    value = v;
    rest = r;
    return true;
}

bool read_bytes(std::uint32_t expected_tag, cursor in, sensitive_pod_buffer<unsigned char>& value,
                cursor& rest) {
    cursor content, r;
    if (!read_element(expected_tag, in, content, r))
        return false;
    value.assign(content);
    rest = r;
    return true;
}

bool read_protected_bytes(std::uint32_t expected_tag, cursor in, protected_buffer& value, cursor& rest) {
    cursor content, r;
    if (!read_element(expected_tag, in, content, r))
        return false;
    value.assign(content);
    rest = r;
    return true;
}

namespace {

// True when the next element carries the expected tag. An empty input or another tag is "absent"; a
// malformed identifier is reported through `malformed`.
bool next_tag_is(std::uint32_t expected_tag, cursor in, bool& malformed) noexcept {
    // Reset on every call, so a caller can tell an absent element from a broken identifier when
    // the result is false.
    malformed = false;
    if (in.size() <= 0)
        return false;
    std::uint32_t t = 0;
    cursor unused;
    if (!read_tag(in, t, unused)) {
        malformed = true;
        return false;
    }
    return t == expected_tag;
}

} // namespace

// Since absence leaves value alone, a caller can preset it to the default and read a run of
// optional fields by passing the same cursor as input and rest.
bool read_optional_uint(std::uint32_t expected_tag, cursor in, std::uint32_t& value, cursor& rest) noexcept {
    bool malformed = false;
    if (!next_tag_is(expected_tag, in, malformed))
        return !malformed;
    return read_uint(expected_tag, in, value, rest);
}

bool read_optional_bytes(std::uint32_t expected_tag, cursor in, sensitive_pod_buffer<unsigned char>& value,
                         cursor& rest) {
    bool malformed = false;
    if (!next_tag_is(expected_tag, in, malformed))
        return !malformed;
    return read_bytes(expected_tag, in, value, rest);
}

bool read_optional_boolean(std::uint32_t expected_tag, cursor in, bool& value, cursor& rest) noexcept {
    bool malformed = false;
    if (!next_tag_is(expected_tag, in, malformed))
        return !malformed;
    cursor content, r;
    // The size test also guards the read of content[0] below.
    if (!read_element(expected_tag, in, content, r) || content.size() != 1)
        return false;
    value = content[0] != 0;
    rest = r;
    return true;
}

bool skip_optional(std::uint32_t expected_tag, cursor in, cursor& rest) noexcept {
    bool malformed = false;
    if (!next_tag_is(expected_tag, in, malformed))
        return !malformed;
    cursor content, r;
    if (!read_element(expected_tag, in, content, r))
        return false;
    rest = r;
    return true;
}

bool decode_uint(cursor content, std::uint32_t& value) noexcept {
    // Four bytes fill the 32-bit result, so an INTEGER carrying 00 in front of four value bytes is
    // refused.
    if (content.size() < 1 || content.size() > 4)
        return false;
    value = read_be(content, 0, content.size());
    return true;
}

bool decode_bit_string(cursor content, bit_string& value) {
    // Content holding just the padding count is refused too, so an empty bit string does not
    // decode.
    if (content.size() < 2 || content[0] >= 8)
        return false;
    value.bytes.assign(content.sub(1));
    value.padding_bits = content[0];
    return true;
}

bool decode_oid(cursor content, array<std::uint32_t>& arcs) {
    // A clear bit 7 in the last byte means the loop ends on a completed subidentifier, with no
    // partial one left over.
    if (content.size() <= 0 || (content.back() & 0x80) != 0)
        return false;
    // Arcs are collected apart and swapped in at the end, so a refusal midway leaves the caller's
    // array as it was.
    array<std::uint32_t> result;
    std::uint32_t sub = 0;
    bool first = true;
    for (const unsigned char b : content) {
        // At most 25 bits may be present before the shift by 7, which keeps the result within 32
        // bits.
        if (sub > 0x1FFFFFF)
            return false;
        sub = (sub << 7) | (b & 0x7F);
        if ((b & 0x80) != 0)
            continue;
        if (first) {
            // X.690 8.19.4: the first subidentifier carries the first two arcs.
            if (sub < 40) {
                result.push_back(0);
                result.push_back(sub);
            } else if (sub < 80) {
                result.push_back(1);
                result.push_back(sub - 40);
            } else {
                // Arc 2 has no upper bound on its second arc, so it takes everything from 80 up:
                // 88 37 is 1079 and gives 2.999, while 2A is 42 and gives 1.2.
                result.push_back(2);
                result.push_back(sub - 80);
            }
            first = false;
        } else {
            result.push_back(sub);
        }
        sub = 0;
    }
    arcs.swap(result);
    return true;
}

void oid_to_text(array_const_ref<std::uint32_t> arcs, string& out) {
    for (std::int32_t i = 0; i < arcs.size(); ++i) {
        if (i > 0)
            out.push_back('.');
        decimal_text digits;
        append_uint(digits, arcs[i]);
        out.append(digits.view());
    }
}

void dump_bit_string(const bit_string& value, xml::tree& node) {
    decimal_text count;
    append_int(count, value.padding_bits);
    node.attributes.set("PaddingBitCount", stable_array<char>(count.view()));
    string digits;
    hex::append_encoded(digits, value.bytes.view(), false);
    node.data = stable_array<char>(std::move(digits));
}

// ---- Text contents

namespace {

// One replacement for each unit the decoder refuses and each code point UTF-8 cannot carry (the latter
// becomes U+FFFD whatever the caller's replacement).
template <class Form> std::int32_t convert(string& out, cursor bytes, char32_t replacement) {
    std::int32_t replaced = 0;
    const array_const_ref<char> text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (auto d = utf::decoder::over<Form>(text, replacement); !d.at_end(); d.template advance<Form>()) {
        if (d.invalid())
            ++replaced;
        // A code point can decode properly and still have no UTF-8 form, so this test is separate
        // from the decoder's own verdict.
        if (!utf::append_utf8(out, d.code_point)) {
            ++replaced;
            utf::append_utf8(out, utf::replacement_character);
        }
    }
    return replaced;
}

void append_replacement(string& out, char32_t replacement) {
    if (!utf::append_utf8(out, replacement))
        utf::append_utf8(out, utf::replacement_character);
}

} // namespace

std::int32_t append_utf16_text(string& out, cursor bytes, char32_t replacement) {
    if (bytes.size() == 0)
        return 0;
    if (bytes.size() == 1)
        return refused;
    // An estimate, not a bound: 100 bytes reserve 75, enough for 50 ASCII units, while units that
    // need three bytes each make the string grow further. Dividing first keeps the product from
    // overflowing.
    out.reserve(out.size() + bytes.size() / 4 * 3);
    if (bytes[0] == 0xFF && bytes[1] == 0xFE)
        return convert<utf::utf16le_form>(out, bytes.sub(2), replacement);
    if (bytes[0] == 0xFE && bytes[1] == 0xFF)
        return convert<utf::utf16be_form>(out, bytes.sub(2), replacement);
    return convert<utf::utf16be_form>(out, bytes, replacement);
}

std::int32_t append_utf32_text(string& out, cursor bytes, char32_t replacement) {
    if (bytes.size() == 0)
        return 0;
    // The mark tests below read four bytes, so shorter input has to be turned away first.
    if (bytes.size() < 4)
        return refused;
    if (bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[2] == 0 && bytes[3] == 0)
        return convert<utf::utf32le_form>(out, bytes.sub(4), replacement);
    if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0xFE && bytes[3] == 0xFF)
        return convert<utf::utf32be_form>(out, bytes.sub(4), replacement);
    return convert<utf::utf32be_form>(out, bytes, replacement);
}

std::int32_t append_printable_text(string& out, cursor bytes, char32_t replacement) {
    std::int32_t replaced = 0;
    for (const unsigned char b : bytes) {
        // The explicit count of 12 leaves out the literal's terminating zero, so a zero byte in
        // the input is replaced rather than matched.
        const bool allowed = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                             std::memchr(" '()+,-./:=?", b, 12) != nullptr;
        if (allowed) {
            out.push_back(static_cast<char>(b));
        } else {
            append_replacement(out, replacement);
            ++replaced;
        }
    }
    return replaced;
}

std::int32_t append_ia5_text(string& out, cursor bytes, char32_t replacement) {
    std::int32_t replaced = 0;
    for (const unsigned char b : bytes) {
        // The refusal can come after some bytes were appended, so a caller that wants all or
        // nothing must cut the string back to its former size.
        if (b == 0x0E || b == 0x0F || b == 0x1B)
            return refused;
        // The ranges leave gaps on purpose of the test: 5F and 7F fall outside them and are
        // copied, while 40 is replaced, so a@b with replacement ? becomes a?b and counts one.
        const bool replace = b >= 0x80 || (b >= 0x1C && b <= 0x1F) || b == 0x40 || (b >= 0x5B && b <= 0x5E) ||
                             b == 0x60 || (b >= 0x7B && b <= 0x7E);
        if (replace) {
            append_replacement(out, replacement);
            ++replaced;
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return replaced;
}

} // namespace krel::der
