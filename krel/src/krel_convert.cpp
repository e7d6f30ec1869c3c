#include "krel_convert.h"

#include "krel_code_pages.h"
#include "krel_gsm0338.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace krel::convert {

namespace {

using utf::decoder;

// Every pair of encodings has its own loop, built from one source and one target policy below, so
// that the per-character work calls the decoder and the encoder directly.

// ---- sources --------------------------------------------------------------------------------------

template <class Form> struct utf_source {
    using cursor = decoder;
    static cursor start(array_const_ref<char> in, char32_t replacement) noexcept {
        return decoder::over<Form>(in, replacement);
    }
    static bool at_end(const cursor& c) noexcept { return c.at_end(); }
    static char32_t code_point(const cursor& c) noexcept { return c.code_point; }
    static bool invalid(const cursor& c) noexcept { return c.invalid(); }
    [[gnu::always_inline]] static void advance(cursor& c) noexcept { c.template advance<Form>(); }
};

struct utf8_source : utf_source<utf::utf8_form> {
    static std::int64_t estimate(std::int64_t n) noexcept { return n - n / 4; }
};
template <class Form> struct utf16_source : utf_source<Form> {
    static std::int64_t estimate(std::int64_t n) noexcept { return n / 2; }
};
template <class Form> struct utf32_source : utf_source<Form> {
    static std::int64_t estimate(std::int64_t n) noexcept { return n / 4; }
};

template <int Index> struct code_page_source {
    using cursor = hidden::code_page_decoder;
    static const convert::hidden::code_page_table& table() noexcept {
        return hidden::code_page_tables[Index];
    }
    static std::int64_t estimate(std::int64_t n) noexcept { return n; }
    static void decode(cursor& c) noexcept {
        const std::int32_t cp = hidden::decode_code_page(table(), *c.position);
        c.invalid = cp == hidden::undefined_code_point;
        c.code_point = c.invalid ? c.replacement : static_cast<char32_t>(cp);
    }
    static cursor start(array_const_ref<char> in, char32_t replacement) noexcept {
        cursor c{0, reinterpret_cast<const unsigned char*>(in.data()), in.size(), replacement, false};
        if (c.remaining > 0)
            decode(c);
        return c;
    }
    static bool at_end(const cursor& c) noexcept { return c.remaining <= 0; }
    static char32_t code_point(const cursor& c) noexcept { return c.code_point; }
    static bool invalid(const cursor& c) noexcept { return c.invalid; }
    [[gnu::always_inline]] static void advance(cursor& c) noexcept {
        ++c.position;
        --c.remaining;
        if (c.remaining > 0)
            decode(c);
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
    [[gnu::always_inline]] static void advance(cursor& c) noexcept {
        // decode_step gives length 2 only when both bytes are there, so this never passes `end`.
        c.position += c.length == 2 ? 2 : 1;
        if (c.position < c.end)
            gsm0338::decode_step(c);
    }
};

// ---- targets --------------------------------------------------------------------------------------
// put() writes one character and returns 1 when it had to write the target's substitute instead.

// Characters are written into a small buffer on the stack and appended to the output a block at a
// time: one append per character would cost a call, a capacity check and a terminator write each.
// If growing the output fails, the block not yet appended is lost with the conversion.
template <class Element> class staged_output {
public:
    static constexpr int block = 512;

    explicit staged_output(array<Element>& out) noexcept : _out(out) {}

    // Room for at least `n` (at most 4) more elements.
    Element* room(int n) {
        if (_used > block - n)
            flush();
        return _buffer + _used;
    }
    void commit(int n) noexcept { _used += n; }
    void put(Element e) {
        *room(1) = e;
        ++_used;
    }
    void flush() {
        if (_used > 0)
            _out.append(array_const_ref<Element>(_buffer, _used));
        _used = 0;
    }

private:
    array<Element>& _out;
    int _used = 0;
    Element _buffer[block];
};

using byte_output = staged_output<char>;

struct utf8_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return c + c / 2; }
    static std::int32_t put(byte_output& out, char32_t cp) {
        std::int32_t replaced = 0;
        utf::utf8_sequence s = utf::encode_utf8(cp);
        if (s.count == 0) {
            s = utf::encode_utf8(utf::replacement_character);
            replaced = 1;
        }
        char* p = out.room(4);
        std::memcpy(p, s.bytes, 4);
        out.commit(s.count);
        return replaced;
    }
};

template <bool BigEndian> struct utf16_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return 2 * c; }
    static std::int32_t put(byte_output& out, char32_t cp) {
        std::int32_t replaced = 0;
        utf::utf16_sequence s = BigEndian ? utf::encode_utf16be(cp) : utf::encode_utf16(cp);
        if (s.count == 0) {
            s = BigEndian ? utf::encode_utf16be(utf::replacement_character)
                          : utf::encode_utf16(utf::replacement_character);
            replaced = 1;
        }
        // The units are in memory in the target's byte order (little-endian host). Each is stored on
        // its own: reading the two back as one 32-bit word stalls on store forwarding.
        char* p = out.room(4);
        std::memcpy(p, &s.units[0], 2);
        std::memcpy(p + 2, &s.units[1], 2);
        out.commit(2 * s.count);
        return replaced;
    }
};

template <bool BigEndian> struct utf32_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return 4 * c; }
    static std::int32_t put(byte_output& out, char32_t cp) {
        const std::uint32_t value = BigEndian ? __builtin_bswap32(std::uint32_t(cp)) : std::uint32_t(cp);
        std::memcpy(out.room(4), &value, 4);
        out.commit(4);
        return 0;
    }
};

template <int Index> struct code_page_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return c; }
    static std::int32_t put(byte_output& out, char32_t cp) {
        const int byte = hidden::encode_code_page(hidden::code_page_tables[Index], cp);
        if (byte < 0) {
            out.put('?');
            return 1;
        }
        out.put(static_cast<char>(byte));
        return 0;
    }
};

struct gsm0338_target {
    static std::int64_t reserve_for(std::int64_t c) noexcept { return c; }
    static std::int32_t put(byte_output& out, char32_t cp) {
        unsigned char septets[2];
        const int n = gsm0338::encode(septets, cp);
        if (n < 0) {
            out.put('?');
            return 1;
        }
        char* p = out.room(2);
        std::memcpy(p, septets, static_cast<std::size_t>(n));
        out.commit(n);
        return 0;
    }
};

// ---- the loop -------------------------------------------------------------------------------------

// Reserves room for `extra` more bytes. An estimate the string can never hold raises the string's
// capacity error before anything is appended; it is computed in 64 bits, since for inputs near the
// limit the product overflows 32 bits and would otherwise reserve a wrong amount.
template <class Array> void reserve_more(Array& out, std::int64_t extra) {
    const std::int64_t wanted = std::min<std::int64_t>(std::int64_t(out.size()) + extra, INT32_MAX);
    out.reserve(static_cast<std::int32_t>(wanted));
}

// Two counts per input byte at most: INT_MAX - 1 is where the count stops, below `not_convertible`.
std::int32_t saturate(std::int64_t count) noexcept {
    return static_cast<std::int32_t>(std::min<std::int64_t>(count, not_convertible - 1));
}

// ---- bulk UTF-8 <-> UTF-16 -------------------------------------------------------------------------
// The two conversions met most often get loops of their own: runs of ASCII go eight or sixteen
// characters at a time, and every other character is decoded where it stands instead of through
// the cursor. Their output is the cursor loop's, unit for unit and count for count (the tests
// compare them on random text).

// What an invalid position turns into: the caller's replacement in the target form, or U+FFFD
// with one more count when the target cannot hold it.
struct utf16_replacement {
    std::uint16_t units[2];
    std::int32_t count;
    std::int32_t extra;

    explicit utf16_replacement(char32_t replacement) noexcept {
        utf::utf16_sequence s = utf::encode_utf16(replacement);
        extra = 0;
        if (s.count == 0) {
            s = utf::encode_utf16(utf::replacement_character);
            extra = 1;
        }
        units[0] = s.units[0];
        units[1] = s.units[1];
        count = s.count;
    }
};

struct utf8_replacement {
    std::uint8_t bytes[4];
    std::int32_t count;
    std::int32_t extra;

    explicit utf8_replacement(char32_t replacement) noexcept {
        utf::utf8_sequence s = utf::encode_utf8(replacement);
        extra = 0;
        if (s.count == 0) {
            s = utf::encode_utf8(utf::replacement_character);
            extra = 1;
        }
        std::memcpy(bytes, s.bytes, 4);
        count = s.count;
    }
};

// Input per block and the block's worst output: every byte can give two units (a replacement
// outside the BMP), a sequence begun before the block's end may run three bytes past it, and an
// ASCII run writes sixteen units before it knows how many it keeps.
constexpr std::int32_t utf8_block_bytes = 496;
constexpr std::int32_t utf16_stage_units = 2 * (utf8_block_bytes + 3) + 16;

// One UTF-8 sequence at p (n > 0 bytes left) as units at o, by the decoder's rules: no overlong
// forms, surrogates and values up to 0x1FFFFF accepted, anything else one invalid byte.
template <class Unit>
[[gnu::always_inline]] inline void utf8_step(const unsigned char*& p, std::ptrdiff_t n, Unit*& o,
                                             const utf16_replacement& replacement,
                                             std::int64_t& replaced) noexcept {
    const unsigned char b = p[0];
    if (b < 0x80) {
        *o++ = static_cast<Unit>(b);
        ++p;
        return;
    }
    if ((b & 0xE0) == 0xC0) {
        if (n >= 2 && utf::hidden::is_continuation(p[1]) && b >= 0xC2) {
            *o++ = static_cast<Unit>(((b & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
            return;
        }
    } else if ((b & 0xF0) == 0xE0) {
        if (n >= 3 && utf::hidden::is_continuation(p[1]) && utf::hidden::is_continuation(p[2])) {
            const std::uint32_t cp = ((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            if (cp >= 0x800) {
                *o++ = static_cast<Unit>(cp);
                p += 3;
                return;
            }
        }
    } else if ((b & 0xF8) == 0xF0) {
        if (n >= 4 && utf::hidden::is_continuation(p[1]) && utf::hidden::is_continuation(p[2]) &&
            utf::hidden::is_continuation(p[3])) {
            const std::uint32_t cp =
                ((b & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            if (cp >= 0x10000) {
                p += 4;
                if (cp < 0x110000) {
                    o[0] = static_cast<Unit>(0xD800 | ((cp - 0x10000) >> 10));
                    o[1] = static_cast<Unit>(0xDC00 | (cp & 0x3FF));
                    o += 2;
                } else {
                    *o++ = static_cast<Unit>(utf::replacement_character);
                    ++replaced;
                }
                return;
            }
        }
    }
    o[0] = static_cast<Unit>(replacement.units[0]);
    o[1] = static_cast<Unit>(replacement.units[1]);
    o += replacement.count;
    replaced += 1 + replacement.extra;
    ++p;
}

// UTF-8 from p up to stop (a sequence begun before stop may read on up to end) as units at out.
// Returns the units written; p is left after the last byte read.
template <class Unit>
std::int32_t utf8_block_to_utf16(const unsigned char*& p, const unsigned char* stop, const unsigned char* end,
                                 Unit* out, const utf16_replacement& replacement,
                                 std::int64_t& replaced) noexcept {
    Unit* o = out;
    // While sixteen bytes are left no read needs a bound check; ASCII runs go sixteen at a time.
    const unsigned char* fast_stop = end - p > 16 ? std::min(stop, end - 16) : p;
    while (p < fast_stop) {
        if (p[0] < 0x80) {
#if defined(__SSE2__)
            // Sixteen ASCII bytes in a row go at once. A shorter run
            // goes byte by byte: moving by the run's length would make the next position wait on the vector
            // compare.
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if (_mm_movemask_epi8(bytes) == 0) {
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(bytes, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(bytes, zero));
                p += 16;
                o += 16;
                continue;
            }
#endif
            *o++ = static_cast<Unit>(p[0]);
            ++p;
            continue;
        }
        // Two-byte sequences (Latin text) without the general decoder's chain of tests.
        const unsigned char b = p[0];
        if (b - 0xC2u < 0x1Eu && utf::hidden::is_continuation(p[1])) {
            *o++ = static_cast<Unit>(((b & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
            continue;
        }
        utf8_step(p, 16, o, replacement, replaced);
    }
    while (p < stop) {
        utf8_step(p, end - p, o, replacement, replaced);
    }
    return static_cast<std::int32_t>(o - out);
}

// Runs the block converter over the whole input, handing each block's units to flush(units, n).
template <class Unit, class Flush>
std::int64_t utf8_to_utf16_blocks(const unsigned char* p, const unsigned char* end, char32_t replacement,
                                  Flush&& flush) {
    const utf16_replacement replacement_units(replacement);
    std::int64_t replaced = 0;
    Unit stage[utf16_stage_units];
    while (p < end) {
        const unsigned char* stop = end - p > utf8_block_bytes ? p + utf8_block_bytes : end;
        const std::int32_t n = utf8_block_to_utf16(p, stop, end, stage, replacement_units, replaced);
        flush(stage, n);
    }
    return replaced;
}

constexpr std::int32_t utf16_block_bytes = 1000;
// Four bytes of output per input unit at most (a replacement outside the BMP), a pair begun before
// the block's end, and eight bytes written ahead by an ASCII run.
constexpr std::int32_t utf8_stage_bytes = 2 * utf16_block_bytes + 4 + 8;

// One UTF-16LE unit at p (n > 0 bytes left), or a surrogate pair, as UTF-8 at o, by the decoder's
// rules: a lone low surrogate is itself, a high one without its low half is invalid (one unit), a
// lone last byte is invalid.
[[gnu::always_inline]] inline void utf16le_step(const unsigned char*& p, std::ptrdiff_t n, char*& o,
                                                const utf8_replacement& replacement,
                                                std::int64_t& replaced) noexcept {
    if (n < 2) [[unlikely]] {
        std::memcpy(o, replacement.bytes, 4);
        o += replacement.count;
        replaced += 1 + replacement.extra;
        ++p;
        return;
    }
    std::uint16_t unit;
    std::memcpy(&unit, p, 2);
    const std::uint32_t u = unit;
    p += 2;
    // Each form goes out in one store of four bytes (the output has room past its end); byte
    // stores, up to three per character, would keep the store port busy.
    if (u < 0x80) {
        *o++ = static_cast<char>(u);
    } else if (u < 0x800) {
        const std::uint32_t bytes = (0xC0 | (u >> 6)) | ((0x80 | (u & 0x3F)) << 8);
        std::memcpy(o, &bytes, 4);
        o += 2;
    } else if ((u & 0xFC00) != 0xD800) {
        const std::uint32_t bytes =
            (0xE0 | (u >> 12)) | ((0x80 | ((u >> 6) & 0x3F)) << 8) | ((0x80 | (u & 0x3F)) << 16);
        std::memcpy(o, &bytes, 4);
        o += 3;
    } else {
        std::uint16_t low = 0;
        if (n >= 4) {
            std::memcpy(&low, p, 2);
        }
        if ((low & 0xFC00) == 0xDC00) {
            const std::uint32_t cp = (((u & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
            o[0] = static_cast<char>(0xF0 | (cp >> 18));
            o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            o[3] = static_cast<char>(0x80 | (cp & 0x3F));
            o += 4;
            p += 2;
        } else {
            std::memcpy(o, replacement.bytes, 4);
            o += replacement.count;
            replaced += 1 + replacement.extra;
        }
    }
}

// UTF-16LE bytes from p up to stop (a pair begun before stop may read on up to end) as UTF-8 at out.
std::int32_t utf16le_block_to_utf8(const unsigned char*& p, const unsigned char* stop,
                                   const unsigned char* end, char* out, const utf8_replacement& replacement,
                                   std::int64_t& replaced) noexcept {
    char* o = out;
    // While sixteen bytes are left no read needs a bound check; ASCII runs go eight units at a time
    // (units below 0x80 have their top nine bits clear, and saturating packing keeps them).
    const unsigned char* fast_stop = end - p > 16 ? std::min(stop, end - 16) : p;
    while (p < fast_stop) {
        // The whole unit is tested: its low byte alone says nothing in CJK text.
        std::uint16_t unit;
        std::memcpy(&unit, p, 2);
        if (unit < 0x80) {
#if defined(__SSE2__)
            // Eight ASCII units in a row go at once (their top nine bits are clear, and saturating
            // packing keeps them). A shorter run goes unit by unit: moving by the run's length
            // would make the next position wait on the vector compare.
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i beyond_ascii = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(beyond_ascii, _mm_setzero_si128())) == 0xFFFF) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(units, units));
                p += 16;
                o += 8;
                continue;
            }
#endif
            *o++ = static_cast<char>(unit);
            p += 2;
            continue;
        }
        if (unit < 0x800) {
            const std::uint32_t bytes = (0xC0 | (unit >> 6)) | ((0x80 | (unit & 0x3F)) << 8);
            std::memcpy(o, &bytes, 4);
            o += 2;
            p += 2;
            continue;
        }
        // Two three-byte units (CJK text) in one go: six bytes in one store.
        {
            std::uint16_t next;
            std::memcpy(&next, p + 2, 2);
            if (next >= 0x800 && (unit & 0xF800) != 0xD800 && (next & 0xF800) != 0xD800) {
                const std::uint64_t a = unit;
                const std::uint64_t b = next;
                const std::uint64_t bytes = (0xE0 | (a >> 12)) | ((0x80 | ((a >> 6) & 0x3F)) << 8) |
                                            ((0x80 | (a & 0x3F)) << 16) | ((0xE0 | (b >> 12)) << 24) |
                                            ((0x80 | ((b >> 6) & 0x3F)) << 32) | ((0x80 | (b & 0x3F)) << 40);
                std::memcpy(o, &bytes, 8);
                o += 6;
                p += 4;
                continue;
            }
        }
        utf16le_step(p, 16, o, replacement, replaced);
    }
    while (p < stop) {
        utf16le_step(p, end - p, o, replacement, replaced);
    }
    return static_cast<std::int32_t>(o - out);
}

// The cursor as the per-character loop leaves it: at the end of its input.
void finish_cursor(decoder& cursor) noexcept {
    cursor.rest = array_const_ref<char>(cursor.rest.data() + cursor.rest.size(), 0);
    cursor.code_point = cursor.replacement;
    cursor.length = 0;
}

std::int32_t utf16le_to_utf8_bulk(string& out, decoder& cursor) {
    const auto* p = reinterpret_cast<const unsigned char*>(cursor.rest.data());
    const unsigned char* end = p + cursor.rest.size();
    const utf8_replacement replacement(cursor.replacement);
    std::int64_t replaced = 0;
    char stage[utf8_stage_bytes];
    while (p < end) {
        const unsigned char* stop = end - p > utf16_block_bytes ? p + utf16_block_bytes : end;
        const std::int32_t n = utf16le_block_to_utf8(p, stop, end, stage, replacement, replaced);
        out.append(array_const_ref<char>(stage, n));
    }
    finish_cursor(cursor);
    return saturate(replaced);
}

std::int64_t utf8_to_utf16le_bytes(string& out, decoder& cursor) {
    const auto* p = reinterpret_cast<const unsigned char*>(cursor.rest.data());
    const std::int64_t replaced = utf8_to_utf16_blocks<std::uint16_t>(
        p, p + cursor.rest.size(), cursor.replacement, [&out](const std::uint16_t* units, std::int32_t n) {
            // The units' own memory is their little-endian bytes on this platform.
            out.append(array_const_ref<char>(reinterpret_cast<const char*>(units), 2 * n));
        });
    finish_cursor(cursor);
    return replaced;
}

template <class Source, class Target> std::int32_t run(string& out, typename Source::cursor& cur) {
    std::int64_t count = 0;
    byte_output staged(out);
    // A local copy of the cursor stays in registers; it is handed back when done.
    auto local = cur;
    while (!Source::at_end(local)) {
        count += Target::put(staged, Source::code_point(local));
        if (Source::invalid(local))
            ++count;
        Source::advance(local);
    }
    cur = local;
    staged.flush();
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

// UTF-8 to UTF-16LE and back: the bulk loops.
template <>
std::int32_t convert_pair<utf8_source, utf16_target<false>>(string& out, array_const_ref<char> in,
                                                            char32_t replacement) {
    reserve_more(out, utf16_target<false>::reserve_for(utf8_source::estimate(in.size())));
    if (in.size() <= 0)
        return 0;
    decoder cursor = decoder::over<utf::utf8_form>(in, replacement);
    return saturate(utf8_to_utf16le_bytes(out, cursor));
}

template <>
std::int32_t convert_pair<utf16_source<utf::utf16le_form>, utf8_target>(string& out, array_const_ref<char> in,
                                                                        char32_t replacement) {
    reserve_more(out, utf8_target::reserve_for(utf16_source<utf::utf16le_form>::estimate(in.size())));
    if (in.size() <= 0)
        return 0;
    decoder cursor = decoder::over<utf::utf16le_form>(in, replacement);
    return utf16le_to_utf8_bulk(out, cursor);
}

template <int Id> struct source_of;
template <> struct source_of<1> { using type = utf8_source; };
template <> struct source_of<2> { using type = utf16_source<utf::utf16be_form>; };
template <> struct source_of<3> { using type = utf16_source<utf::utf16le_form>; };
template <> struct source_of<4> { using type = utf32_source<utf::utf32be_form>; };
template <> struct source_of<5> { using type = utf32_source<utf::utf32le_form>; };
template <int Id>
requires(Id >= 6 && Id <= 11) struct source_of<Id> {
    using type = code_page_source<Id - 6>;
};
template <> struct source_of<12> { using type = gsm0338_source; };

template <int Id> struct target_of;
template <> struct target_of<1> { using type = utf8_target; };
template <> struct target_of<2> { using type = utf16_target<true>; };
template <> struct target_of<3> { using type = utf16_target<false>; };
template <> struct target_of<4> { using type = utf32_target<true>; };
template <> struct target_of<5> { using type = utf32_target<false>; };
template <int Id>
requires(Id >= 6 && Id <= 11) struct target_of<Id> {
    using type = code_page_target<Id - 6>;
};
template <> struct target_of<12> { using type = gsm0338_target; };

using pair_function = std::int32_t (*)(string&, array_const_ref<char>, char32_t);

template <std::size_t... I> constexpr auto make_pair_table(std::index_sequence<I...>) {
    // Entry (source - 1) * 12 + (target - 1).
    return std::array<pair_function, sizeof...(I)>{
        &convert_pair<typename source_of<int(I / 12) + 1>::type,
                      typename target_of<int(I % 12) + 1>::type>...};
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
// for code points from 0x110000 up; surrogates pass through.
template <class Unit, class Put> void utf8_to_utf16_loop(decoder& cur, Put&& put_units) {
    while (!cur.at_end()) {
        utf::utf16_sequence s = utf::encode_utf16(cur.code_point);
        if (s.count == 0)
            s = utf::encode_utf16(utf::replacement_character);
        put_units(s);
        cur.advance<utf::utf8_form>();
    }
}

template <class Unit> void utf8_to_units(utf::basic_utf16_pair_writer<Unit>& out, decoder& cur) {
    reserve_more(out.text, utf8_source::estimate(cur.rest.size()));
    // A writer holding half a unit would need it completed byte by byte first.
    if ((out.count & 1) != 0) {
        utf8_to_utf16_loop<Unit>(cur, [&out](const utf::utf16_sequence& s) {
            for (int i = 0; i < s.count; ++i) {
                out.put(static_cast<unsigned char>(s.units[i] & 0xFF));
                out.put(static_cast<unsigned char>(s.units[i] >> 8));
            }
        });
        return;
    }
    // Whole units go straight to the string, as the writer would build them from their two bytes;
    // the writer is left as if it had been given every byte.
    std::uint32_t written = 0;
    Unit last = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(cur.rest.data());
    utf8_to_utf16_blocks<Unit>(p, p + cur.rest.size(), cur.replacement,
                               [&](const Unit* units, std::int32_t n) {
                                   if (n > 0) {
                                       out.text.append(array_const_ref<Unit>(units, n));
                                       written += static_cast<std::uint32_t>(n);
                                       last = units[n - 1];
                                   }
                               });
    finish_cursor(cur);
    if (written > 0) {
        out.count += 2 * written;
        out.slot[0] = static_cast<unsigned char>(last & 0xFF);
        out.slot[1] = static_cast<unsigned char>(last >> 8);
    }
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
    // Each unit low byte first: the units' own memory on this platform.
    const auto* p = reinterpret_cast<const unsigned char*>(cursor.rest.data());
    utf8_to_utf16_blocks<std::uint16_t>(
        p, p + cursor.rest.size(), cursor.replacement, [&out](const std::uint16_t* units, std::int32_t n) {
            out.append(array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(units), 2 * n));
        });
    finish_cursor(cursor);
}

void utf8_to_utf16_units(utf::basic_utf16_pair_writer<std::uint16_t>& out, utf::decoder& cursor) {
    utf8_to_units(out, cursor);
}

void utf8_to_wide(utf::utf16_pair_writer& out, utf::decoder& cursor) {
    utf8_to_units(out, cursor);
}

std::int32_t utf16le_to_utf8(string& out, utf::decoder& cursor) {
    reserve_more(out,
                 utf8_target::reserve_for(utf16_source<utf::utf16le_form>::estimate(cursor.rest.size())));
    return utf16le_to_utf8_bulk(out, cursor);
}

} // namespace hidden

} // namespace krel::convert
