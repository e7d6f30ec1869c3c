#include "krel_convert.h"

#include "krel_code_pages.h"
#include "krel_gsm0338.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace krel::convert {

namespace {

using utf::decoder;

// Every pair of encodings has its own loop, built from one source and one target policy below, so
// that the per-character work calls the decoder and the encoder directly.

// ---- sources --------------------------------------------------------------------------------------

template <class Form>
struct utf_source {
    using cursor = decoder;
    static cursor start(array_const_ref<char> in, char32_t replacement) noexcept {
        return decoder::over<Form>(in, replacement);
    }
    static bool at_end(const cursor& c) noexcept { return c.at_end(); }
    static char32_t code_point(const cursor& c) noexcept { return c.code_point; }
    static bool invalid(const cursor& c) noexcept { return c.invalid(); }
    static void advance(cursor& c) noexcept { c.template advance<Form>(); }
};

struct utf8_source : utf_source<utf::utf8_form> {
    static std::int64_t estimate(std::int64_t n) noexcept { return n - n / 4; }
};
template <class Form>
struct utf16_source : utf_source<Form> {
    static std::int64_t estimate(std::int64_t n) noexcept { return n / 2; }
};
template <class Form>
struct utf32_source : utf_source<Form> {
    static std::int64_t estimate(std::int64_t n) noexcept { return n / 4; }
};

template <int Index>
struct code_page_source {
    using cursor = hidden::code_page_decoder;
    static const convert::hidden::code_page_table& table() noexcept { return hidden::code_page_tables[Index]; }
    static std::int64_t estimate(std::int64_t n) noexcept { return n; }
    static cursor start(array_const_ref<char> in, char32_t) noexcept {
        cursor c{0, reinterpret_cast<const unsigned char*>(in.data()), in.size()};
        if (c.remaining > 0)
            c.code_point = hidden::decode_code_page(table(), *c.position);
        return c;
    }
    static bool at_end(const cursor& c) noexcept { return c.remaining <= 0; }
    static char32_t code_point(const cursor& c) noexcept { return c.code_point; }
    static bool invalid(const cursor&) noexcept { return false; }
    static void advance(cursor& c) noexcept {
        ++c.position;
        --c.remaining;
        if (c.remaining > 0)
            c.code_point = hidden::decode_code_page(table(), *c.position);
    }
};

struct gsm0338_source {
    using cursor = hidden::gsm0338_decoder;
    static std::int64_t estimate(std::int64_t n) noexcept { return n; }
    static cursor start(array_const_ref<char> in, char32_t replacement) noexcept {
        const auto* begin = reinterpret_cast<const unsigned char*>(in.data());
        cursor c{replacement, replacement, 0, begin, begin + in.size()};
        if (c.position < c.end)
            gsm0338::decode_step(c);
        return c;
    }
    static bool at_end(const cursor& c) noexcept { return c.position >= c.end; }
    static char32_t code_point(const cursor& c) noexcept { return c.code_point; }
    static bool invalid(const cursor& c) noexcept { return c.length == 0; }
    static void advance(cursor& c) noexcept {
        // decode_step gives length 2 only when both bytes are there, so this never passes `end`.
        c.position += c.length == 2 ? 2 : 1;
        if (c.position < c.end)
            gsm0338::decode_step(c);
    }
};

// ---- targets --------------------------------------------------------------------------------------
// put() writes one character and returns 1 when it had to write the target's substitute instead.

inline void put_bytes(string& out, const void* bytes, std::int32_t n) {
    out.append(array_const_ref<char>(static_cast<const char*>(bytes), n));
}

struct utf8_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return c + c / 2; }
    static std::int32_t put(string& out, char32_t cp) {
        std::int32_t replaced = 0;
        utf::utf8_sequence s = utf::encode_utf8(cp);
        if (s.count == 0) {
            s = utf::encode_utf8(utf::replacement_character);
            replaced = 1;
        }
        put_bytes(out, s.bytes, s.count);
        return replaced;
    }
};

template <bool BigEndian>
struct utf16_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return 2 * c; }
    static std::int32_t put(string& out, char32_t cp) {
        std::int32_t replaced = 0;
        utf::utf16_sequence s = BigEndian ? utf::encode_utf16be(cp) : utf::encode_utf16(cp);
        if (s.count == 0) {
            s = BigEndian ? utf::encode_utf16be(utf::replacement_character)
                          : utf::encode_utf16(utf::replacement_character);
            replaced = 1;
        }
        // The units are in memory in the target's byte order (little-endian host).
        put_bytes(out, s.units, 2 * s.count);
        return replaced;
    }
};

template <bool BigEndian>
struct utf32_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return 4 * c; }
    static std::int32_t put(string& out, char32_t cp) {
        const std::uint32_t value = cp;
        utf::append_utf32_bytes(out, BigEndian ? __builtin_bswap32(value) : value);
        return 0;
    }
};

template <int Index>
struct code_page_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return c; }
    static std::int32_t put(string& out, char32_t cp) {
        const int byte = hidden::encode_code_page(hidden::code_page_tables[Index], cp);
        if (byte < 0) {
            out.push_back('?');
            return 1;
        }
        out.push_back(static_cast<char>(byte));
        return 0;
    }
};

struct gsm0338_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return c; }
    static std::int32_t put(string& out, char32_t cp) { return gsm0338::append_encoded(out, cp) ? 0 : 1; }
};

// ---- the loop -------------------------------------------------------------------------------------

// Reserves room for `extra` more bytes. An estimate the string can never hold raises the string's
// capacity error before anything is appended; it is computed in 64 bits, since for inputs near the
// limit the product overflows 32 bits and would otherwise reserve a wrong amount.
template <class Array>
void reserve_more(Array& out, std::int64_t extra) {
    const std::int64_t wanted = std::min<std::int64_t>(std::int64_t(out.size()) + extra, INT32_MAX);
    out.reserve(static_cast<std::int32_t>(wanted));
}

// Two counts per input byte at most: INT_MAX - 1 is where the count stops, below `not_convertible`.
std::int32_t saturate(std::int64_t count) noexcept {
    return static_cast<std::int32_t>(std::min<std::int64_t>(count, not_convertible - 1));
}

template <class Source, class Target>
std::int32_t run(string& out, typename Source::cursor& cur) {
    std::int64_t count = 0;
    while (!Source::at_end(cur)) {
        count += Target::put(out, Source::code_point(cur));
        if (Source::invalid(cur))
            ++count;
        Source::advance(cur);
    }
    return saturate(count);
}

template <class Source, class Target>
std::int32_t convert_pair(string& out, array_const_ref<char> in, char32_t replacement) {
    reserve_more(out, Target::reserve_for(Source::estimate(in.size())));
    if (in.size() <= 0)
        return 0;
    auto cur = Source::start(in, replacement);
    return run<Source, Target>(out, cur);
}

template <int Id>
struct source_of;
template <> struct source_of<1> { using type = utf8_source; };
template <> struct source_of<2> { using type = utf16_source<utf::utf16be_form>; };
template <> struct source_of<3> { using type = utf16_source<utf::utf16le_form>; };
template <> struct source_of<4> { using type = utf32_source<utf::utf32be_form>; };
template <> struct source_of<5> { using type = utf32_source<utf::utf32le_form>; };
template <int Id> requires(Id >= 6 && Id <= 11) struct source_of<Id> { using type = code_page_source<Id - 6>; };
template <> struct source_of<12> { using type = gsm0338_source; };

template <int Id>
struct target_of;
template <> struct target_of<1> { using type = utf8_target; };
template <> struct target_of<2> { using type = utf16_target<true>; };
template <> struct target_of<3> { using type = utf16_target<false>; };
template <> struct target_of<4> { using type = utf32_target<true>; };
template <> struct target_of<5> { using type = utf32_target<false>; };
template <int Id> requires(Id >= 6 && Id <= 11) struct target_of<Id> { using type = code_page_target<Id - 6>; };
template <> struct target_of<12> { using type = gsm0338_target; };

using pair_function = std::int32_t (*)(string&, array_const_ref<char>, char32_t);

template <std::size_t... I>
constexpr auto make_pair_table(std::index_sequence<I...>) {
    // Entry (source - 1) * 12 + (target - 1).
    return std::array<pair_function, sizeof...(I)>{
        &convert_pair<typename source_of<int(I / 12) + 1>::type, typename target_of<int(I % 12) + 1>::type>...};
}

constexpr auto pair_table = make_pair_table(std::make_index_sequence<144>{});

bool is_convertible(encoding id) noexcept {
    const auto v = static_cast<std::uint32_t>(id);
    return v >= 1 && v <= 12;
}

bool lies_inside(const string& out, array_const_ref<char> in) noexcept {
    if (in.size() <= 0 || out.capacity() <= 0)
        return false;
    const auto first = reinterpret_cast<std::uintptr_t>(out.data());
    const auto last = first + static_cast<std::uintptr_t>(out.capacity()) + 1;
    const auto p = reinterpret_cast<std::uintptr_t>(in.data());
    return p >= first && p < last;
}

// The fixed UTF-8 to UTF-16 converters: U+FFFD for invalid input (the caller's cursor carries it) and
// for code points from 0x110000 up; each unit handed on as two bytes, low byte first.
template <class PutByte>
void utf8_to_utf16_loop(decoder& cur, PutByte&& put_byte) {
    while (!cur.at_end()) {
        utf::utf16_sequence s = utf::encode_utf16(cur.code_point);
        if (s.count == 0)
            s = utf::encode_utf16(utf::replacement_character);
        for (int i = 0; i < s.count; ++i) {
            put_byte(static_cast<unsigned char>(s.units[i] & 0xFF));
            put_byte(static_cast<unsigned char>(s.units[i] >> 8));
        }
        cur.advance<utf::utf8_form>();
    }
}

template <class Unit>
void utf8_to_units(utf::basic_utf16_pair_writer<Unit>& out, decoder& cur) {
    reserve_more(out.text, utf8_source::estimate(cur.rest.size()));
    utf8_to_utf16_loop(cur, [&out](unsigned char b) { out.put(b); });
}

} // namespace

std::int32_t append_converted(string& out, encoding target, array_const_ref<char> input, encoding source,
                              char32_t replacement) {
    if (!is_convertible(source) || !is_convertible(target))
        return not_convertible;
    // The output may move while it grows; text taken from it is converted from a copy.
    if (lies_inside(out, input)) {
        const string copy(input);
        return append_converted(out, target, copy, source, replacement);
    }
    const auto s = static_cast<std::size_t>(source) - 1;
    const auto t = static_cast<std::size_t>(target) - 1;
    return pair_table[s * 12 + t](out, input, replacement);
}

namespace hidden {

void utf8_to_utf16_bytes(array<unsigned char>& out, utf::decoder& cursor) {
    reserve_more(out, 2 * utf8_source::estimate(cursor.rest.size()));
    utf8_to_utf16_loop(cursor, [&out](unsigned char b) { utf::push_byte(out, b); });
}

void utf8_to_utf16_units(utf::basic_utf16_pair_writer<std::uint16_t>& out, utf::decoder& cursor) {
    utf8_to_units(out, cursor);
}

void utf8_to_wide(utf::utf16_pair_writer& out, utf::decoder& cursor) {
    utf8_to_units(out, cursor);
}

std::int32_t utf16le_to_utf8(string& out, utf::decoder& cursor) {
    reserve_more(out, utf8_target::reserve_for(utf16_source<utf::utf16le_form>::estimate(cursor.rest.size())));
    return run<utf16_source<utf::utf16le_form>, utf8_target>(out, cursor);
}

} // namespace hidden

} // namespace krel::convert
