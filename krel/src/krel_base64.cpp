/*
 * Turns bytes into Base32 or Base64 text, and Base64 text back into bytes, with look-up tables
 * built at compile time. The public functions mostly forward to templates: an appending encoder
 * has appended_tail lengthen the output by the final text length, then fills the new tail from
 * tail.input, because the input may lie in the array being grown. Decoding lengthens the output by
 * an upper bound and afterwards cuts it to the bytes written. The encode_into functions write to
 * the caller's memory instead, and is_valid checks the form of a text without decoding it.
 */
#include "krel_base64.h"

#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#include "detail/krel_text_codec_support.h"
#include "krel_exception.h"

namespace krel {
namespace {

using hidden::appended_tail;
using hidden::byte_count64;
using hidden::is_c_space;
using hidden::source_of;

// The order of the two rows is fixed by alphabet_of, which picks row 1 for extended_hex. The 33rd
// character is the string's terminator and is not part of the alphabet.
constexpr char base32_alphabets[2][33] = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
                                          "0123456789ABCDEFGHIJKLMNOPQRSTUV"};
// index_of picks the row, and the decode, group and pair tables below keep the same order, so one
// index serves them all.
constexpr char base64_alphabets[2][65] = {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"};

// Outside the range 0..63 of real values, so it cannot be mistaken for one.
constexpr unsigned char not_in_alphabet = 0xFF;

struct decode_table {
    unsigned char value[128];
};

// Inverts an alphabet: every entry starts as not_in_alphabet, then the 64 characters get their
// positions. The loop stops at 64 to leave out the terminator.
constexpr decode_table make_decode_table(const char (&alphabet)[65]) {
    decode_table table{};
    for (auto& v : table.value)
        v = not_in_alphabet;
    for (int i = 0; i < 64; ++i)
        table.value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}

constexpr decode_table base64_decode_tables[2] = {make_decode_table(base64_alphabets[0]),
                                                  make_decode_table(base64_alphabets[1])};

// The same tables for whole groups: the value of a character already shifted into its place in the
// 24-bit group, per place, indexed by all 256 byte values; characters outside the alphabet set bit 31,
// so that one OR of four look-ups tells whether the group is plain.
constexpr std::uint32_t group_invalid = 0x80000000u;

struct group_decode_table {
    std::uint32_t shifted[4][256];
};

// Shifts each value into its place in the group: 'B' has the value 1 and gives 1 << 18 in place 0
// but 1 in place 3. Values fill bits 0 to 23 only, so bit 31 stays free for the mark.
constexpr group_decode_table make_group_table(const decode_table& table) {
    group_decode_table group{};
    for (int place = 0; place < 4; ++place)
        for (int c = 0; c < 256; ++c) {
            // The decode table has 128 entries, so the upper half of the byte values must not
            // reach it.
            const unsigned v = c < 128 ? table.value[c] : not_in_alphabet;
            group.shifted[place][c] =
                v == not_in_alphabet ? group_invalid : std::uint32_t{v} << (18 - 6 * place);
        }
    return group;
}

constexpr group_decode_table base64_group_tables[2] = {make_group_table(base64_decode_tables[0]),
                                                       make_group_table(base64_decode_tables[1])};

// Two characters per 12 bits, so that a group of 3 bytes is written with two look-ups.
struct pair_table {
    char pairs[4096][2];
};

// The upper six bits of the index choose the first character and the lower six the second: index
// 65 is 1 * 64 + 1 and gives "BB".
constexpr pair_table make_pair_table(const char (&alphabet)[65]) {
    pair_table table{};
    for (int v = 0; v < 4096; ++v) {
        table.pairs[v][0] = alphabet[v >> 6];
        table.pairs[v][1] = alphabet[v & 63];
    }
    return table;
}

constexpr pair_table base64_pair_tables[2] = {make_pair_table(base64_alphabets[0]),
                                              make_pair_table(base64_alphabets[1])};

const char* alphabet_of(base32::alphabet which) noexcept {
    return base32_alphabets[which == base32::alphabet::extended_hex ? 1 : 0];
}
int index_of(base64::alphabet which) noexcept {
    return which == base64::alphabet::url ? 1 : 0;
}

// Writes 4 units for every 3 bytes begun and no terminator; the caller provides the room. src(i)
// yields byte i of the input. An input of 0 bytes writes nothing.
template <class Out, class Src>
void base64_encode(Out* out, Src src, std::int32_t n, int alphabet_index) noexcept {
    const char* alphabet = base64_alphabets[alphabet_index];
    std::int32_t i = 0;
    // Copying two characters at once needs one-byte char output; the other unit types use the loop
    // below. For char, that loop then finds fewer than 3 bytes left and does nothing. Comparing n
    // - i rather than i + 3 avoids overflow near the largest size.
    if constexpr (std::is_same_v<Out, char>) {
        const pair_table& table = base64_pair_tables[alphabet_index];
        for (; n - i >= 3; i += 3) {
            const std::uint32_t v =
                (std::uint32_t{src(i)} << 16) | (std::uint32_t{src(i + 1)} << 8) | src(i + 2);
            std::memcpy(out, table.pairs[v >> 12], 2);
            std::memcpy(out + 2, table.pairs[v & 0xFFF], 2);
            out += 4;
        }
    }
    for (; n - i >= 3; i += 3) {
        const std::uint32_t v = (std::uint32_t{src(i)} << 16) | (std::uint32_t{src(i + 1)} << 8) | src(i + 2);
        out[0] = static_cast<Out>(alphabet[v >> 18]);
        out[1] = static_cast<Out>(alphabet[(v >> 12) & 63]);
        out[2] = static_cast<Out>(alphabet[(v >> 6) & 63]);
        out[3] = static_cast<Out>(alphabet[v & 63]);
        out += 4;
    }
    // A short last group is filled up with zero bits and padded to 4 units. The single byte 0x41
    // gives v = 0x410000, whose top two sextets are both 16, hence "QQ==".
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t{src(i)} << 16;
        out[0] = static_cast<Out>(alphabet[v >> 18]);
        out[1] = static_cast<Out>(alphabet[(v >> 12) & 63]);
        out[2] = static_cast<Out>('=');
        out[3] = static_cast<Out>('=');
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t{src(i)} << 16) | (std::uint32_t{src(i + 1)} << 8);
        out[0] = static_cast<Out>(alphabet[v >> 18]);
        out[1] = static_cast<Out>(alphabet[(v >> 12) & 63]);
        out[2] = static_cast<Out>(alphabet[(v >> 6) & 63]);
        out[3] = static_cast<Out>('=');
    }
}

// Reads each block of 5 bytes as one 40-bit number, with zeros for missing bytes, and cuts it into
// 8 characters of 5 bits. The single byte 0xFF gives the values 31 and 28, so the standard
// alphabet writes "74======".
template <class Src> void base32_encode(char* out, Src src, std::int32_t n, const char* alphabet) noexcept {
    // Characters carried by a last block of 0..4 bytes; the rest of its 8 are padding.
    constexpr int significant[5] = {8, 2, 4, 5, 7};
    for (std::int32_t i = 0; i < n; i += 5) {
        const std::int32_t take = n - i < 5 ? n - i : 5;
        std::uint64_t v = 0;
        for (std::int32_t b = 0; b < 5; ++b)
            v = (v << 8) | (b < take ? src(i + b) : 0u);
        // A full block has take % 5 == 0, which is why entry 0 of the table is 8 and not 0.
        const int chars = significant[take % 5];
        for (int c = 0; c < 8; ++c)
            out[c] = c < chars ? alphabet[(v >> (35 - 5 * c)) & 31] : '=';
        out += 8;
    }
}

// Appends encoded_length characters for the input to an array of Out units; the input may lie in
// the array itself.
template <class Out, class In>
void append_base64(array<Out>& out, array_const_ref<In> input, base64::alphabet which) {
    // Counted in bytes, not units, because the input may be made of char16_t. The count stays in
    // 64 bits until the tail exists; the text is longer than the bytes it encodes, so a text that
    // fits an array implies a count that fits the cast below.
    const std::int64_t bytes = byte_count64(input);
    auto tail = appended_tail(out, input, base64::encoded_length(bytes));
    base64_encode(tail.output, source_of(tail.input), static_cast<std::int32_t>(bytes), index_of(which));
}

template <class In> void append_base32(string& out, array_const_ref<In> input, base32::alphabet which) {
    auto tail = appended_tail(out, input, base32::encoded_length(input.size()));
    base32_encode(tail.output, source_of(tail.input), tail.input.size(), alphabet_of(which));
}

// Puts the separator between lines but not after the last one. A line_length below 1 raises an
// exception even for an empty input; otherwise an empty input leaves out unchanged.
template <class In>
void append_base64_wrapped(string& out, array_const_ref<In> input, std::int32_t line_length,
                           array_const_ref<char> separator, base64::alphabet which) {
    KREL_THROW_IF(line_length < 1);
    const std::int64_t length = base64::encoded_length(input.size());
    if (length == 0)
        return;
    // Subtracting 1 keeps a full last line from getting a separator: 8 characters in lines of 4
    // need (8 - 1) / 4 = 1 break.
    const std::int64_t breaks = (length - 1) / line_length;
    // The separator may point into out; keep a copy across the resize.
    const string separator_copy(separator);
    const std::int32_t sep = separator_copy.size();
    auto tail = appended_tail(out, input, length + breaks * sep);
    // Encode into the end of the new tail, then spread the lines towards its start. A line never
    // moves past its source: before line k stand k separators, and all of them fit in front.
    char* const begin = tail.output;
    char* const encoded = begin + breaks * sep;
    base64_encode(encoded, source_of(tail.input), tail.input.size(), index_of(which));
    char* dst = begin;
    for (std::int64_t at = 0; at < length; at += line_length) {
        if (at != 0) {
            std::memcpy(dst, separator_copy.data(), static_cast<std::size_t>(sep));
            dst += sep;
        }
        const std::int64_t count = length - at < line_length ? length - at : line_length;
        // Source and destination can overlap, so memcpy would not do here.
        std::memmove(dst, encoded + at, static_cast<std::size_t>(count));
        dst += count;
    }
}

// accepted counts characters of the text, white space included; written counts the bytes produced.
struct decode_result {
    std::int32_t accepted;
    std::int32_t written;
};

// Returns n when only white space is left, so callers compare the result with n before reading on.
inline std::int32_t skip_space(const char* in, std::int32_t p, std::int32_t n) noexcept {
    while (p < n && is_c_space(in[p]))
        ++p;
    return p;
}

// Characters from 0x80 up are in no alphabet; the range check keeps them out of the table.
inline unsigned sextet(const decode_table& table, char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u < 128 ? table.value[u] : not_in_alphabet;
}

// Decodes per the contract of append_decoded. Writes at most n * 3 / 4 bytes: a group of 4
// characters gives 3 bytes, a final group of 2 or 3 gives 1 or 2, white space gives none.
decode_result base64_decode(unsigned char* out, const char* in, std::int32_t n, int alphabet_index) noexcept {
    const decode_table& table = base64_decode_tables[alphabet_index];
    const group_decode_table& groups = base64_group_tables[alphabet_index];
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    unsigned char* const start = out;
    // A text of white space alone is accepted in full and gives no bytes.
    std::int32_t p = skip_space(in, 0, n);
    if (p == n)
        return {n, 0};
    // Moves forward only after complete groups, while p runs ahead inside a group. A bad character
    // therefore reports the position where its group began: "QUJD*" returns 4 with 3 bytes
    // written.
    std::int32_t accepted = 0;
    const auto done = [&](std::int32_t result) {
        return decode_result{result, static_cast<std::int32_t>(out - start)};
    };
    for (;;) {
        // Groups of four alphabet characters take the short way; anything else (white space inside a
        // group, padding, a stray character, a short last group) is read character by character.
        const std::int32_t plain_start = p;
        while (n - p >= 4) {
            const std::uint32_t v = groups.shifted[0][bytes[p]] | groups.shifted[1][bytes[p + 1]] |
                                    groups.shifted[2][bytes[p + 2]] | groups.shifted[3][bytes[p + 3]];
            if (v & group_invalid)
                break;
            out[0] = static_cast<unsigned char>(v >> 16);
            out[1] = static_cast<unsigned char>(v >> 8);
            out[2] = static_cast<unsigned char>(v);
            out += 3;
            p += 4;
            // Skipping white space between groups keeps wrapped text on the short way as long as
            // lines hold whole groups. A group split by a line break is read below, and the outer
            // loop then returns here.
            if (p < n && is_c_space(in[p]))
                p = skip_space(in, p, n);
        }
        // Must come before the slow part, whose failures return accepted.
        if (p != plain_start)
            accepted = p;
        if (p == n)
            return done(n);

        // A first character needs a second one after it.
        const unsigned v0 = sextet(table, in[p]);
        // A single character left at the end carries only 6 bits, less than a byte, so it is not
        // accepted: "QUJDR" returns 4.
        p = skip_space(in, p + 1, n);
        if (p == n || v0 == not_in_alphabet)
            return done(accepted);
        const unsigned v1 = sextet(table, in[p]);
        p = skip_space(in, p + 1, n);
        if (v1 == not_in_alphabet)
            return done(accepted);
        // Held back until the group is known to be good, so a failing group leaves no bytes
        // behind. For "QQ" both values are 16 and the byte is 64 | 1 = 65. The low 4 bits of v1
        // are dropped without a check.
        const auto b0 = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
        if (p == n) { // two characters without padding
            *out++ = b0;
            return done(n);
        }
        const char c2 = in[p];
        p = skip_space(in, p + 1, n);
        if (c2 == '=') {
            *out++ = b0;
            // The second '=' is optional, so "QQ=" and "QQ==" both give one byte. Padding ends the
            // decoding: for "QQ==QUJD" the result is 4 and the rest is not read.
            if (p < n && in[p] == '=')
                p = skip_space(in, p + 1, n);
            return done(p);
        }
        const unsigned v2 = sextet(table, c2);
        if (v2 == not_in_alphabet)
            return done(accepted);
        // The cast drops the bits of v1 that already went into b0. "QUI=" has the values 16, 20
        // and 8, giving 65 and then (320 | 2) cut to 66.
        const auto b1 = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
        if (p == n) { // three characters without padding
            out[0] = b0;
            out[1] = b1;
            out += 2;
            return done(n);
        }
        const char c3 = in[p];
        p = skip_space(in, p + 1, n);
        if (c3 == '=') {
            out[0] = b0;
            out[1] = b1;
            out += 2;
            return done(p);
        }
        const unsigned v3 = sextet(table, c3);
        if (v3 == not_in_alphabet)
            return done(accepted);
        // Reached by a group with white space inside it, such as "QU JD", which the short way
        // refuses.
        out[0] = b0;
        out[1] = b1;
        out[2] = static_cast<unsigned char>((v2 << 6) | v3);
        out += 3;
        accepted = p;
        if (p == n)
            return done(n);
    }
}

// Returns how many characters were accepted; a result below the text's size means that decoding
// stopped early. Bytes from the groups before that point stay in out.
template <class Byte>
std::int32_t append_base64_decoded(array<Byte>& out, array_const_ref<char> text, base64::alphabet which) {
    const std::int32_t n = text.size();
    if (n == 0)
        return 0;
    // n * 3 / 4 overflows 32 bits for inputs from 716 MB up; the bound is exact in 64 bits.
    const std::int64_t bound = std::int64_t{n} * 3 / 4;
    // Has to be read before the tail is added, since the final size is counted from it.
    const std::int32_t old_size = out.size();
    // The text may lie in out: decode from a copy of its position after the resize.
    auto tail = appended_tail(out, text, bound);
    const decode_result result =
        base64_decode(reinterpret_cast<unsigned char*>(tail.output), tail.input.data(), n, index_of(which));
    // written is at most bound, so this only cuts off the unused end of the tail.
    out.resize(old_size + result.written);
    return result.accepted;
}

} // namespace

namespace base32 {

// A buffer that is too small is left untouched and gives an empty result. An empty input gives an
// empty result too, so a caller has to look at the input to tell the two apart.
array_ref<char> encode_into(array_ref<char> buffer, array_const_ref<unsigned char> input,
                            alphabet which) noexcept {
    const std::int64_t length = encoded_length(input.size());
    if (std::int64_t{buffer.size()} < length)
        return array_ref<char>(buffer.data(), 0);
    base32_encode(buffer.data(), source_of(input), input.size(), alphabet_of(which));
    return array_ref<char>(buffer.data(), static_cast<std::int32_t>(length));
}

array_ref<char> encode_into(array_ref<char> buffer, array_const_ref<char> input, alphabet which) noexcept {
    return encode_into(
        buffer,
        array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(input.data()), input.size()),
        which);
}

string& append_encoded(string& out, array_const_ref<unsigned char> input, alphabet which) {
    append_base32(out, input, which);
    return out;
}

string& append_encoded(string& out, array_const_ref<char> input, alphabet which) {
    append_base32(out, input, which);
    return out;
}

stable_array<char> encode_shared(array_const_ref<unsigned char> input, alphabet which) {
    string text;
    append_base32(text, input, which);
    return stable_array<char>(std::move(text));
}

stable_array<char> encode_shared(array_const_ref<char> input, alphabet which) {
    string text;
    append_base32(text, input, which);
    return stable_array<char>(std::move(text));
}

} // namespace base32

namespace base64 {

// There is no size check: output must have room for encoded_length(input.size()) characters. The
// result points just past the last one, and no terminator is written.
char* encode_into(char* output, array_const_ref<unsigned char> input, alphabet which) noexcept {
    base64_encode(output, source_of(input), input.size(), index_of(which));
    return output + encoded_length(input.size());
}

char* encode_into(char* output, array_const_ref<char> input, alphabet which) noexcept {
    base64_encode(output, source_of(input), input.size(), index_of(which));
    return output + encoded_length(input.size());
}

string& append_encoded(string& out, array_const_ref<unsigned char> input, alphabet which) {
    append_base64(out, input, which);
    return out;
}

string& append_encoded(string& out, array_const_ref<char> input, alphabet which) {
    append_base64(out, input, which);
    return out;
}

string& append_encoded(string& out, array_const_ref<char16_t> input, alphabet which) {
    append_base64(out, input, which);
    return out;
}

stable_array<char> encode_shared(array_const_ref<unsigned char> input, alphabet which) {
    string text;
    append_base64(text, input, which);
    return stable_array<char>(std::move(text));
}

stable_array<char> encode_shared(array_const_ref<char> input, alphabet which) {
    string text;
    append_base64(text, input, which);
    return stable_array<char>(std::move(text));
}

array<unsigned char>& append_encoded_bytes(array<unsigned char>& out, array_const_ref<unsigned char> input,
                                           alphabet which) {
    append_base64(out, input, which);
    return out;
}

array<char16_t>& append_encoded_wide(array<char16_t>& out, array_const_ref<unsigned char> input,
                                     alphabet which) {
    append_base64(out, input, which);
    return out;
}

array<char16_t>& append_encoded_wide(array<char16_t>& out, array_const_ref<char16_t> input, alphabet which) {
    append_base64(out, input, which);
    return out;
}

string& append_encoded_wrapped(string& out, array_const_ref<unsigned char> input, std::int32_t line_length,
                               array_const_ref<char> separator, alphabet which) {
    append_base64_wrapped(out, input, line_length, separator, which);
    return out;
}

string& append_encoded_wrapped(string& out, array_const_ref<char> input, std::int32_t line_length,
                               array_const_ref<char> separator, alphabet which) {
    append_base64_wrapped(out, input, line_length, separator, which);
    return out;
}

std::int32_t append_decoded(string& out, array_const_ref<char> text, alphabet which) {
    return append_base64_decoded(out, text, which);
}

std::int32_t append_decoded_bytes(array<unsigned char>& out, array_const_ref<char> text, alphabet which) {
    return append_base64_decoded(out, text, which);
}

// Differs from what decoding accepts: white space is refused, and padding counts only when it
// completes a multiple of 4. "QQ" and "QQ==" are valid, "QQ=" is not.
bool is_valid(array_const_ref<char> text, alphabet which) noexcept {
    std::int32_t n = text.size();
    if (n == 0)
        return true;
    if (n % 4 == 1)
        return false;
    const char* p = text.data();
    // n is at least 4 here, so looking at the character before the last stays inside the text. At
    // most two '=' are taken off; a third one fails in the loop.
    if (n % 4 == 0 && p[n - 1] == '=') {
        --n;
        if (p[n - 1] == '=')
            --n;
    }
    // The two alphabets share their first 62 characters, the letters and digits, and differ only
    // in entries 62 and 63, so no table is needed.
    const char* alphabet = base64_alphabets[index_of(which)];
    for (std::int32_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (!hidden::is_c_alnum(c) && c != alphabet[62] && c != alphabet[63])
            return false;
    }
    return true;
}

} // namespace base64
} // namespace krel
