#include "krel_inflate.h"

#include <algorithm>
#include <cstring>

namespace krel::zip {

namespace {

// A lookup table entry, 32 bits:
//  - bits 0-5: the bits the entry consumes: the code's own bits plus, for a length or a distance, its
//    extra bits, so that one shift passes both; a link consumes the first level's bits; a pair of
//    literals, both codes;
//  - bit 6: a pair of literals, the second in bits 24-31 (the bits that index a first-level entry often
//    hold two short literal codes whole; a pair takes one lookup instead of two);
//  - bits 8-11: the code's own bits at this level (the extra bits start above them); a link's
//    second-level index bits; a pair's first code;
//  - bits 12-15: flags;
//  - bits 16-30: the literal byte (or code-length symbol), the base length or distance, or a link's
//    second-level offset.
// At the first level the code's bits are its whole length; in a second-level table, its length beyond the
// first level.
using code_entry = std::uint32_t;

constexpr code_entry flag_pair = 0x40;
constexpr code_entry flag_invalid = 0x1000;
constexpr code_entry flag_end = 0x2000;
constexpr code_entry flag_link = 0x4000;
constexpr code_entry flag_literal = 0x8000;
constexpr code_entry entry_invalid = flag_invalid;

constexpr std::uint32_t entry_consumed(code_entry e) noexcept {
    return e & 0x3F;
}
constexpr std::uint32_t entry_code_bits(code_entry e) noexcept {
    return (e >> 8) & 15;
}
constexpr std::uint32_t entry_value(code_entry e) noexcept {
    return (e >> 16) & 0x7FFF;
}

// The first-level widths of the tables in the fast path. Fixed codes are at most 9 bits (literal/length)
// and 5 bits (distance) long, so their tables need no second level.
constexpr std::int32_t dynamic_literal_root = 10;
constexpr std::int32_t dynamic_distance_root = 8;
constexpr std::int32_t fixed_literal_root = 9;
constexpr std::int32_t fixed_distance_root = 5;
constexpr std::int32_t code_length_root = 7;

// How many bits a symbol needs before it may be decoded near the end of the input: the reads past the end
// the decoder allows are counted as if a lookup of these first-level widths were made, with a second level
// as wide as the longest code sharing the first-level index. The fast tables are wider; their widths must
// not change which short streams are accepted.
constexpr std::int32_t dynamic_literal_reach = 9;
constexpr std::int32_t dynamic_distance_reach = 6;
constexpr std::int32_t fixed_literal_reach = 7;
constexpr std::int32_t fixed_distance_reach = 5;

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                             33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t code_length_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// The longest match, and how far a match's word-sized copy may write past its end.
constexpr std::int32_t max_match = 258;
constexpr std::int32_t copy_overrun = 64;

enum class alphabet { literal_length, distance, code_length };

// The entry of a symbol whose code has `bits` bits at its level.
code_entry symbol_entry(alphabet a, std::uint32_t symbol, std::uint32_t bits) noexcept {
    auto make = [bits](std::uint32_t value, std::uint32_t extra, code_entry flags) {
        return (value << 16) | flags | (bits << 8) | (bits + extra);
    };
    switch (a) {
    case alphabet::code_length:
        return make(symbol, 0, flag_literal);
    case alphabet::literal_length:
        if (symbol < 256)
            return make(symbol, 0, flag_literal);
        if (symbol == 256)
            return make(0, 0, flag_end);
        if (symbol < 286)
            return make(length_base[symbol - 257], length_extra[symbol - 257], 0);
        return entry_invalid;
    case alphabet::distance:
        if (symbol < 30)
            return make(distance_base[symbol], distance_extra[symbol], 0);
        return entry_invalid;
    }
    return entry_invalid;
}

struct reversed_bytes {
    std::uint8_t of[256];
    constexpr reversed_bytes() : of() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = 0;
            for (std::uint32_t b = 0; b < 8; ++b)
                r |= ((i >> b) & 1) << (7 - b);
            of[i] = static_cast<std::uint8_t>(r);
        }
    }
};
constexpr reversed_bytes reversed;

// Huffman codes are packed most significant bit first; the tables are indexed by the bits as they arrive.
std::uint32_t reverse_bits(std::uint32_t code, std::int32_t length) noexcept {
    const std::uint32_t r16 =
        (static_cast<std::uint32_t>(reversed.of[code & 0xFF]) << 8) | reversed.of[(code >> 8) & 0xFF];
    return r16 >> (16 - length);
}

// A canonical lookup table with its first-level width, and for each index of `reach` bits the number of
// bits a decoding near the end of the input must have (see dynamic_literal_reach).
struct code_table {
    array<code_entry> entries;
    std::int32_t root = 0;
    std::int32_t reach = 0;
    std::uint8_t need[1u << 9] = {};
};

// Builds the table of the lengths with a first level of `root` bits and second-level tables for longer
// codes. False for an over-subscribed set or one whose lengths are all zero. Codes the set leaves unused
// are invalid entries.
bool build_table(const std::uint8_t* lengths, std::int32_t count, std::int32_t root, std::int32_t reach,
                 alphabet a, code_table& table) {
    std::int32_t per_length[16] = {};
    for (std::int32_t i = 0; i < count; ++i)
        ++per_length[lengths[i]];
    per_length[0] = 0;
    std::int32_t left = 1;
    bool any = false;
    for (std::int32_t len = 1; len <= 15; ++len) {
        left = (left << 1) - per_length[len];
        if (left < 0)
            return false;
        any = any || per_length[len] != 0;
    }
    if (!any)
        return false;
    std::uint32_t first_code[16] = {}; // then the next code of each length
    std::uint32_t code = 0;
    for (std::int32_t len = 1; len <= 15; ++len) {
        code = (code + static_cast<std::uint32_t>(per_length[len - 1])) << 1;
        first_code[len] = code;
    }

    table.root = root;
    table.reach = reach;
    const std::uint32_t root_size = 1u << root;
    const std::uint32_t root_mask = root_size - 1;
    const std::uint32_t reach_mask = (1u << reach) - 1;
    std::fill(table.need, table.need + (1u << reach), static_cast<std::uint8_t>(reach));
    // The longest code behind each first-level index sizes that index's second-level table; the indexes
    // with longer codes are listed, so that the first level is not scanned for them.
    std::uint8_t longest[1u << dynamic_literal_root] = {};
    std::uint16_t linked[316];
    std::int32_t linked_count = 0;
    std::uint16_t codes[316];
    for (std::int32_t s = 0; s < count; ++s) {
        const std::int32_t len = lengths[s];
        if (len == 0)
            continue;
        const std::uint32_t rev = reverse_bits(first_code[len]++, len);
        codes[s] = static_cast<std::uint16_t>(rev);
        if (len > reach) {
            std::uint8_t& n = table.need[rev & reach_mask];
            n = std::max<std::uint8_t>(n, static_cast<std::uint8_t>(len));
        }
        if (len > root) {
            std::uint8_t& l = longest[rev & root_mask];
            if (l == 0)
                linked[linked_count++] = static_cast<std::uint16_t>(rev & root_mask);
            l = std::max<std::uint8_t>(l, static_cast<std::uint8_t>(len));
        }
    }
    std::uint32_t size = root_size;
    for (std::int32_t k = 0; k < linked_count; ++k)
        size += 1u << (longest[linked[k]] - root);
    if (table.entries.size() != static_cast<std::int32_t>(size))
        table.entries.resize(static_cast<std::int32_t>(size));
    code_entry* const t = table.entries.data();
    // A complete set writes every entry; only an incomplete one leaves codes that must read as invalid.
    if (left != 0)
        std::fill(t, t + size, entry_invalid);
    std::uint32_t offset = root_size;
    for (std::int32_t k = 0; k < linked_count; ++k) {
        const std::uint32_t i = linked[k];
        const std::uint32_t sub_bits = static_cast<std::uint32_t>(longest[i] - root);
        t[i] = (offset << 16) | flag_link | (sub_bits << 8) | static_cast<std::uint32_t>(root);
        offset += 1u << sub_bits;
    }

    for (std::int32_t s = 0; s < count; ++s) {
        const std::int32_t len = lengths[s];
        if (len == 0)
            continue;
        const std::uint32_t rev = codes[s];
        if (len <= root) {
            const code_entry e =
                symbol_entry(a, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(len));
            for (std::uint32_t i = rev; i < root_size; i += 1u << len)
                t[i] = e;
        } else {
            const code_entry link = t[rev & root_mask];
            const std::uint32_t sub_size = 1u << entry_code_bits(link);
            const code_entry e =
                symbol_entry(a, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(len - root));
            for (std::uint32_t i = rev >> root; i < sub_size; i += 1u << (len - root))
                t[entry_value(link) + i] = e;
        }
    }

    if (a == alphabet::literal_length) {
        // Pairs: the bits past a literal's code index the entry of the code that follows it, which is whole
        // when it is no longer than those bits. From the top down, so that every entry read is still single.
        for (std::uint32_t i = root_size; i-- > 0;) {
            const code_entry first = t[i];
            if ((first & flag_literal) == 0)
                continue;
            const std::uint32_t first_bits = entry_code_bits(first);
            const code_entry second = t[i >> first_bits];
            if ((second & flag_literal) == 0 ||
                first_bits + entry_consumed(second) > static_cast<std::uint32_t>(root))
                continue;
            t[i] = (first & 0x00FF0000) | ((second & 0x00FF0000) << 8) | flag_literal | flag_pair |
                   (first_bits << 8) | (first_bits + entry_consumed(second));
        }
    }
    return true;
}

inline std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store64(unsigned char* p, std::uint64_t v) noexcept {
    std::memcpy(p, &v, 8);
}

inline void store16(unsigned char* p, std::uint32_t v) noexcept {
    const std::uint16_t w = static_cast<std::uint16_t>(v);
    std::memcpy(p, &w, 2);
}

// Copies `length` bytes from `distance` bytes back, forwards, so that a match overlapping its own output
// repeats its pattern. Writes up to copy_overrun bytes past the end, which must be free space.
inline void copy_match_fast(unsigned char* out, std::uint32_t distance, std::uint32_t length) noexcept {
    unsigned char* const end = out + length;
    if (distance >= 16) {
        // Most matches are short: their first 32 bytes are copied without a loop, whose exit would often
        // be mispredicted.
        const unsigned char* src = out - distance;
        std::memcpy(out, src, 16);
        std::memcpy(out + 16, src + 16, 16);
        std::memcpy(out + 32, src + 32, 16);
        std::memcpy(out + 48, src + 48, 16);
        for (out += 64, src += 64; out < end; out += 16, src += 16)
            std::memcpy(out, src, 16);
        return;
    }
    if (distance == 1) {
        const std::uint64_t v = out[-1] * 0x0101010101010101ull;
        do {
            store64(out, v);
            store64(out + 8, v);
            out += 16;
        } while (out < end);
        return;
    }
    // Each step stores 16 bytes whose first `distance` are final (the rest is overwritten by the next
    // step). Once 16 bytes of the pattern exist, they are stored again at every whole number of periods
    // that fits in 16 bytes: stores alone, since a load of bytes that several recent overlapping stores
    // wrote would wait for them to drain.
    unsigned char* const start = out;
    do {
        unsigned char chunk[16];
        std::memcpy(chunk, out - distance, 16);
        std::memcpy(out, chunk, 16);
        out += distance;
    } while (out < start + 16 && out < end);
    if (out >= end)
        return;
    unsigned char pattern[16];
    std::memcpy(pattern, start, 16);
    const std::uint32_t step = distance * (16 / distance);
    for (out = start + step; out < end; out += step)
        std::memcpy(out, pattern, 16);
}

class decoder {
public:
    decoder(array_const_ref<unsigned char> input, std::int64_t limit, const inflate_sink& sink)
        : _pos(input.data()), _end(input.data() + input.size()), _remaining(limit), _sink(sink) {
        // The window is preceded by the previous window's bytes, so that a match never wraps, and followed
        // by room for a match that starts before its end and for the copies' overrun.
        _buffer.resize(2 * inflate_window_size + max_match + copy_overrun);
    }

    inflate_status run() {
        bool last = false;
        while (!last) {
            if (!ensure(3))
                return inflate_status::bad_data;
            last = take(1) != 0;
            const std::uint32_t type = take(2);
            bool ok = false;
            switch (type) {
            case 0:
                ok = stored_block();
                break;
            case 1:
                ok = fixed_tables() && codes(_fixed_literal, _fixed_distance);
                break;
            case 2:
                ok = dynamic_tables() && codes(_literal, _distance);
                break;
            default:
                ok = false;
                break;
            }
            if (!ok)
                return _status == inflate_status::ok ? inflate_status::bad_data : _status;
        }
        if (_used > 0 && !_sink(array_const_ref<unsigned char>(window(), _used)))
            return inflate_status::sink_failed;
        return inflate_status::ok;
    }

private:
    unsigned char* window() noexcept { return _buffer.data() + inflate_window_size; }

    // At least n bits in the buffer (n <= 56). Near the end bytes are taken one at a time, so that
    // only the two bytes of zeros past the end are ever taken.
    bool ensure(std::int32_t n) {
        if (_count >= n)
            return true;
        if (_end - _pos >= 8) {
            _bits |= load64(_pos) << _count;
            _pos += (63 - _count) >> 3;
            _count |= 56;
            return true;
        }
        while (_count < n) {
            if (_pos < _end) {
                _bits |= static_cast<std::uint64_t>(*_pos++) << _count;
            } else if (_past_end < 2) {
                ++_past_end;
            } else {
                return false;
            }
            _count += 8;
        }
        return true;
    }

    // Takes n bits (ensured), least significant first.
    std::uint32_t take(std::int32_t n) {
        const std::uint32_t v = static_cast<std::uint32_t>(_bits & ((std::uint64_t{1} << n) - 1));
        _bits >>= n;
        _count -= n;
        return v;
    }

    // The next symbol, its code's bits taken (not its extra bits); an invalid entry when the input ends.
    code_entry decode(const code_table& table) {
        if (!ensure(table.reach) || !ensure(table.need[_bits & ((1u << table.reach) - 1)]))
            return entry_invalid;
        // Bits past those ensured may be looked up too: they lie beyond the code, where every entry of the
        // code repeats.
        const code_entry* const t = table.entries.data();
        code_entry e = t[_bits & ((1u << table.root) - 1)];
        if ((e & flag_link) != 0) {
            e = t[entry_value(e) + ((_bits >> table.root) & ((1u << entry_code_bits(e)) - 1))];
            if ((e & flag_invalid) != 0)
                return e;
            (void)take(table.root);
        }
        if ((e & flag_invalid) == 0)
            (void)take(static_cast<std::int32_t>(entry_code_bits(e)));
        return e;
    }

    // The base of a length or distance entry plus its extra bits; false when the input ends.
    bool extra(code_entry e, std::uint32_t& value) {
        const std::int32_t n = static_cast<std::int32_t>(entry_consumed(e) - entry_code_bits(e));
        if (!ensure(n))
            return false;
        value = entry_value(e) + take(n);
        return true;
    }

    // Hands out the full window and starts the next, which begins with whatever ran past the full one.
    // The full window becomes the previous one; a stored block's copy, which never runs past the window,
    // may leave it where it is until a compressed block needs it (see restore_previous).
    bool next_window(bool leave_previous = false) {
        unsigned char* const w = window();
        if (!_sink(array_const_ref<unsigned char>(w, inflate_window_size))) {
            _status = inflate_status::sink_failed;
            return false;
        }
        _used -= inflate_window_size;
        if (leave_previous) {
            _previous_in_window = true;
            return true;
        }
        std::memcpy(_buffer.data(), w, inflate_window_size);
        std::memcpy(w, w + inflate_window_size, static_cast<std::size_t>(_used));
        _previous_in_window = false;
        return true;
    }

    // While the previous window's bytes still lie in the window past the write position (only stored
    // bytes, which are copied without overrun, were written over its start), a match could not reach
    // them, and an overrun would destroy them: they move to their place before the window, which is all
    // of them that a match from here on can reach. Stored data thus go through one copy, not two.
    void restore_previous() {
        if (!_previous_in_window)
            return;
        std::memcpy(_buffer.data() + _used, window() + _used,
                    static_cast<std::size_t>(inflate_window_size - _used));
        _previous_in_window = false;
    }

    bool put_byte(unsigned char b) {
        if (_remaining <= 0) {
            _status = inflate_status::too_large;
            return false;
        }
        --_remaining;
        window()[_used++] = b;
        return _used < inflate_window_size || next_window();
    }

    bool copy_match(std::uint32_t length, std::uint32_t distance) {
        if (_remaining < length) {
            _status = inflate_status::too_large;
            return false;
        }
        _remaining -= length;
        unsigned char* const to = window() + _used;
        // Byte by byte, so that a match overlapping what it writes repeats the pattern.
        for (std::uint32_t i = 0; i < length; ++i)
            to[i] = to[static_cast<std::ptrdiff_t>(i) - distance];
        _used += static_cast<std::int32_t>(length);
        return _used < inflate_window_size || next_window();
    }

    bool stored_block() {
        // The rest of the current byte is dropped. The bit buffer may still hold whole bytes read ahead
        // of the block: LEN, NLEN and the data come from those first, then straight from the input.
        _bits >>= _count & 7;
        _count &= ~7;
        _bits &= _count == 0 ? 0 : (~std::uint64_t{0} >> (64 - _count));
        const std::int32_t buffered = _count / 8;
        // The lengths and the bytes must be real input, never the zeros read past its end.
        if (_past_end > buffered)
            return false;
        std::int64_t real_left = buffered - _past_end + (_end - _pos);
        if (real_left < 4)
            return false;
        if (!ensure(32))
            return false;
        std::uint32_t length = take(16);
        (void)take(16); // its complement, not compared
        real_left -= 4;
        if (length > real_left)
            return false;
        if (_remaining < length) {
            _status = inflate_status::too_large;
            return false;
        }
        while (length > 0 && _count >= 8) {
            if (!put_byte(static_cast<unsigned char>(take(8))))
                return false;
            --length;
        }
        if (length == 0)
            return true; // whatever whole bytes are left in the buffer follow the block
        // The buffer is empty here; the rest is read directly.
        _bits = 0;
        while (length > 0) {
            const std::uint32_t n = std::min<std::uint32_t>(length, inflate_window_size - _used);
            std::memcpy(window() + _used, _pos, n);
            _pos += n;
            _used += static_cast<std::int32_t>(n);
            _remaining -= n;
            length -= n;
            if (_used == inflate_window_size && !next_window(true))
                return false;
        }
        return true;
    }

    bool fixed_tables() {
        if (_fixed_built)
            return true;
        std::uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        std::uint8_t distances[32];
        std::fill(distances, distances + 32, 5);
        _fixed_built = build_table(lengths, 288, fixed_literal_root, fixed_literal_reach,
                                   alphabet::literal_length, _fixed_literal) &&
                       build_table(distances, 32, fixed_distance_root, fixed_distance_reach,
                                   alphabet::distance, _fixed_distance);
        return _fixed_built;
    }

    bool dynamic_tables() {
        if (!ensure(14))
            return false;
        const std::int32_t literals = static_cast<std::int32_t>(take(5)) + 257;
        const std::int32_t distances = static_cast<std::int32_t>(take(5)) + 1;
        const std::int32_t code_lengths = static_cast<std::int32_t>(take(4)) + 4;
        const std::int32_t total = literals + distances;
        if (total > 316)
            return false;
        std::uint8_t cl_lengths[19] = {};
        for (std::int32_t i = 0; i < code_lengths; ++i) {
            if (!ensure(3))
                return false;
            cl_lengths[code_length_order[i]] = static_cast<std::uint8_t>(take(3));
        }
        if (!build_table(cl_lengths, 19, code_length_root, code_length_root, alphabet::code_length,
                         _code_length))
            return false;
        std::uint8_t lengths[316] = {};
        std::int32_t n = 0;
        while (n < total) {
            const code_entry e = decode(_code_length);
            if ((e & flag_literal) == 0)
                return false;
            const std::uint32_t symbol = entry_value(e);
            if (symbol < 16) {
                lengths[n++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t value = 0;
            std::int32_t repeat = 0;
            if (symbol == 16) {
                if (!ensure(2))
                    return false;
                value = n > 0 ? lengths[n - 1] : 0;
                repeat = 3 + static_cast<std::int32_t>(take(2));
            } else if (symbol == 17) {
                if (!ensure(3))
                    return false;
                repeat = 3 + static_cast<std::int32_t>(take(3));
            } else {
                if (!ensure(7))
                    return false;
                repeat = 11 + static_cast<std::int32_t>(take(7));
            }
            if (n + repeat > total)
                return false;
            std::fill(lengths + n, lengths + n + repeat, value);
            n += repeat;
        }
        return build_table(lengths, literals, dynamic_literal_root, dynamic_literal_reach,
                           alphabet::literal_length, _literal) &&
               build_table(lengths + literals, distances, dynamic_distance_root, dynamic_distance_reach,
                           alphabet::distance, _distance);
    }

    enum class fast_result { more, end, bad };

    // Decodes symbols while at least 8 input bytes remain, the window is not full and the output limit is
    // more than a match away: each symbol then needs one refill of the bit buffer (56 bits hold a length
    // and a distance with their extra bits) and no checks of the input, the window or the limit.
    // The widths are constants so that the masks take no registers.
    template <std::int32_t literal_root, std::int32_t distance_root>
    fast_result fast_codes(const code_table& literal, const code_table& distance) {
        unsigned char* const w = window();
        unsigned char* out = w + _used;
        unsigned char* const out_start = out;
        unsigned char* stop = w + inflate_window_size;
        const std::int64_t room = _remaining - max_match;
        if (room < stop - out)
            stop = out + std::max<std::int64_t>(room, 0);
        if (out >= stop || _end - _pos < 8)
            return fast_result::more;
        const unsigned char* in = _pos;
        const unsigned char* const in_refill_end = _end - 8; // the last position a refill reads from
        std::uint64_t bits = _bits;
        std::uint32_t count = static_cast<std::uint32_t>(_count);
        const code_entry* const lt = literal.entries.data();
        constexpr std::uint64_t literal_mask = (1u << literal_root) - 1;
        const code_entry* const dt = distance.entries.data();
        constexpr std::uint64_t distance_mask = (1u << distance_root) - 1;
        auto consume = [&bits, &count](std::uint32_t n) {
            bits >>= n;
            count -= n;
        };
        auto refill = [&bits, &count, &in] {
            bits |= load64(in) << count;
            in += (63 - count) >> 3;
            count |= 56;
        };
        // A literal entry writes both of its bytes; a single's second byte is overwritten by what follows.
        auto put_literals = [&out](code_entry e) {
            store16(out, e >> 16);
            out += 1 + ((e & flag_pair) >> 6);
        };
        fast_result result = fast_result::more;
        refill();
        // The next entry is looked up as soon as its bits are there, ahead of the work on the current
        // one (a match's copy), and kept across the refill, which adds bits above those it used.
        code_entry e = lt[bits & literal_mask];
        for (;;) {
            if ((e & flag_literal) != 0) {
                // Three first-level entries fit in one refill (one literal or a pair each, of at most
                // the first level's bits), with the bits of the next lookup left over.
                consume(entry_consumed(e));
                put_literals(e);
                e = lt[bits & literal_mask];
                if ((e & flag_literal) != 0) {
                    consume(entry_consumed(e));
                    put_literals(e);
                    e = lt[bits & literal_mask];
                    if ((e & flag_literal) != 0) {
                        consume(entry_consumed(e));
                        put_literals(e);
                        e = lt[bits & literal_mask];
                    }
                }
                if (out >= stop || in > in_refill_end)
                    break;
                refill();
                continue;
            }
            // One test keeps the rare kinds off a length's path.
            if ((e & (flag_link | flag_end | flag_invalid)) != 0) {
                if ((e & flag_link) != 0) {
                    consume(literal_root);
                    e = lt[entry_value(e) + (bits & ((1u << entry_code_bits(e)) - 1))];
                    if ((e & flag_literal) != 0) {
                        consume(entry_consumed(e));
                        *out++ = static_cast<unsigned char>(e >> 16);
                        if (out >= stop || in > in_refill_end)
                            break;
                        refill();
                        e = lt[bits & literal_mask];
                        continue;
                    }
                }
                if ((e & flag_end) != 0) {
                    consume(entry_code_bits(e));
                    result = fast_result::end;
                    break;
                }
                if ((e & flag_invalid) != 0) {
                    result = fast_result::bad;
                    break;
                }
            }
            std::uint64_t saved = bits;
            consume(entry_consumed(e));
            const std::uint32_t length =
                entry_value(e) +
                static_cast<std::uint32_t>((saved & ~(~std::uint64_t{0} << entry_consumed(e))) >>
                                           entry_code_bits(e));
            e = dt[bits & distance_mask];
            if ((e & (flag_link | flag_invalid)) != 0) {
                if ((e & flag_link) != 0) {
                    consume(distance_root);
                    e = dt[entry_value(e) + (bits & ((1u << entry_code_bits(e)) - 1))];
                }
                if ((e & flag_invalid) != 0) {
                    result = fast_result::bad;
                    break;
                }
            }
            saved = bits;
            consume(entry_consumed(e));
            const std::uint32_t dist =
                entry_value(e) +
                static_cast<std::uint32_t>((saved & ~(~std::uint64_t{0} << entry_consumed(e))) >>
                                           entry_code_bits(e));
            if (in > in_refill_end) {
                copy_match_fast(out, dist, length);
                out += length;
                break;
            }
            refill();
            e = lt[bits & literal_mask];
            copy_match_fast(out, dist, length);
            out += length;
            if (out >= stop)
                break;
        }
        _pos = in;
        _bits = bits;
        _count = static_cast<std::int32_t>(count);
        _used = static_cast<std::int32_t>(out - w);
        _remaining -= out - out_start;
        return result;
    }

    bool codes(const code_table& literal, const code_table& distance) {
        restore_previous();
        for (;;) {
            if (_end - _pos >= 8 && _remaining > max_match) {
                const fast_result r =
                    literal.root == dynamic_literal_root
                        ? fast_codes<dynamic_literal_root, dynamic_distance_root>(literal, distance)
                        : fast_codes<fixed_literal_root, fixed_distance_root>(literal, distance);
                if (r == fast_result::bad)
                    return false;
                if (_used >= inflate_window_size && !next_window())
                    return false;
                if (r == fast_result::end)
                    return true;
                continue;
            }
            const code_entry e = decode(literal);
            if ((e & flag_literal) != 0) {
                if (!put_byte(static_cast<unsigned char>(e >> 16)))
                    return false;
                continue;
            }
            if ((e & flag_end) != 0)
                return true;
            std::uint32_t length = 0;
            if ((e & flag_invalid) != 0 || !extra(e, length))
                return false;
            const code_entry d = decode(distance);
            std::uint32_t dist = 0;
            if ((d & flag_invalid) != 0 || !extra(d, dist))
                return false;
            if (!copy_match(length, dist))
                return false;
        }
    }

    const unsigned char* _pos;
    const unsigned char* _end;
    std::uint64_t _bits = 0;
    std::int32_t _count = 0;
    std::int32_t _past_end = 0; // zero bytes taken after the input
    std::int64_t _remaining;
    const inflate_sink& _sink;
    inflate_status _status = inflate_status::ok;
    // The previous window, the window, and room past it; zeroed at the start, wiped when freed.
    array<unsigned char> _buffer;
    std::int32_t _used = 0; // bytes in the window
    bool _previous_in_window = false;
    code_table _literal;
    code_table _distance;
    code_table _code_length;
    code_table _fixed_literal;
    code_table _fixed_distance;
    bool _fixed_built = false;
};

} // namespace

inflate_status inflate(array_const_ref<unsigned char> input, std::int64_t output_limit,
                       const inflate_sink& sink) {
    decoder d(input, output_limit, sink);
    return d.run();
}

} // namespace krel::zip
