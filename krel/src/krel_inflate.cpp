#include "krel_inflate.h"

#include <algorithm>
#include <cstring>

namespace krel::zip {

namespace {

// One entry of a lookup table. At the first level `bits` is the whole code length; in a second-level
// table it is the length beyond the first level. A link's `value` is the offset of its second-level
// table and the low four bits of its op the number of bits that index it.
struct code_entry {
    std::uint16_t value = 0;
    std::uint8_t bits = 0;
    std::uint8_t op = 0;
};

constexpr std::uint8_t op_literal = 0x00;  // value: the byte (or a code-length symbol)
constexpr std::uint8_t op_length = 0x10;   // | extra bits; value: base length
constexpr std::uint8_t op_distance = 0x20; // | extra bits; value: base distance
constexpr std::uint8_t op_end = 0x40;
constexpr std::uint8_t op_invalid = 0x60;
constexpr std::uint8_t op_link = 0x80; // | second-level bits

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

enum class alphabet { literal_length, distance, code_length };

code_entry symbol_entry(alphabet a, std::uint32_t symbol) noexcept {
    code_entry e;
    switch (a) {
    case alphabet::code_length:
        e.op = op_literal;
        e.value = static_cast<std::uint16_t>(symbol);
        break;
    case alphabet::literal_length:
        if (symbol < 256) {
            e.op = op_literal;
            e.value = static_cast<std::uint16_t>(symbol);
        } else if (symbol == 256) {
            e.op = op_end;
        } else if (symbol < 286) {
            e.op = static_cast<std::uint8_t>(op_length | length_extra[symbol - 257]);
            e.value = length_base[symbol - 257];
        } else {
            e.op = op_invalid;
        }
        break;
    case alphabet::distance:
        if (symbol < 30) {
            e.op = static_cast<std::uint8_t>(op_distance | distance_extra[symbol]);
            e.value = distance_base[symbol];
        } else {
            e.op = op_invalid;
        }
        break;
    }
    return e;
}

std::uint32_t reverse_bits(std::uint32_t code, std::int32_t length) noexcept {
    std::uint32_t r = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Builds the canonical lookup table of the lengths with a first level of `root` bits and second-level
// tables for longer codes. False for an over-subscribed set or one whose lengths are all zero. Codes the
// set leaves unused are invalid entries.
bool build_table(const std::uint8_t* lengths, std::int32_t count, std::int32_t root, alphabet a,
                 array<code_entry>& table) {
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
    std::uint32_t first_code[16] = {};
    std::uint32_t code = 0;
    for (std::int32_t len = 1; len <= 15; ++len) {
        code = (code + static_cast<std::uint32_t>(per_length[len - 1])) << 1;
        first_code[len] = code;
    }

    const std::uint32_t root_size = 1u << root;
    const std::uint32_t root_mask = root_size - 1;
    // The longest code behind each first-level index sizes that index's second-level table.
    std::uint8_t longest[1u << 10] = {};
    std::uint32_t next_code[16];
    std::memcpy(next_code, first_code, sizeof next_code);
    for (std::int32_t s = 0; s < count; ++s) {
        const std::int32_t len = lengths[s];
        if (len <= root)
            continue;
        const std::uint32_t rev = reverse_bits(next_code[len]++, len);
        std::uint8_t& l = longest[rev & root_mask];
        l = std::max<std::uint8_t>(l, static_cast<std::uint8_t>(len));
    }
    std::uint32_t size = root_size;
    for (std::uint32_t i = 0; i < root_size; ++i)
        if (longest[i] != 0)
            size += 1u << (longest[i] - root);
    table.clear();
    code_entry invalid;
    invalid.op = op_invalid;
    table.resize(static_cast<std::int32_t>(size));
    std::fill(table.begin(), table.end(), invalid);
    std::uint32_t offset = root_size;
    for (std::uint32_t i = 0; i < root_size; ++i) {
        if (longest[i] == 0)
            continue;
        const std::uint32_t sub_bits = static_cast<std::uint32_t>(longest[i] - root);
        table[static_cast<std::int32_t>(i)] =
            code_entry{static_cast<std::uint16_t>(offset), 0, static_cast<std::uint8_t>(op_link | sub_bits)};
        offset += 1u << sub_bits;
    }

    std::memcpy(next_code, first_code, sizeof next_code);
    for (std::int32_t s = 0; s < count; ++s) {
        const std::int32_t len = lengths[s];
        if (len == 0)
            continue;
        const std::uint32_t rev = reverse_bits(next_code[len]++, len);
        code_entry e = symbol_entry(a, static_cast<std::uint32_t>(s));
        if (len <= root) {
            e.bits = static_cast<std::uint8_t>(len);
            for (std::uint32_t i = rev; i < root_size; i += 1u << len)
                table[static_cast<std::int32_t>(i)] = e;
        } else {
            const code_entry link = table[static_cast<std::int32_t>(rev & root_mask)];
            const std::uint32_t sub_size = 1u << (link.op & 15);
            e.bits = static_cast<std::uint8_t>(len - root);
            for (std::uint32_t i = rev >> root; i < sub_size; i += 1u << (len - root))
                table[static_cast<std::int32_t>(link.value + i)] = e;
        }
    }
    return true;
}

class decoder {
public:
    decoder(array_const_ref<unsigned char> input, std::int64_t limit, const inflate_sink& sink)
        : _pos(input.data()), _end(input.data() + input.size()), _remaining(limit), _sink(sink) {
        _window.resize(inflate_window_size);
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
                ok = fixed_tables() && codes(_fixed_literal, 7, _fixed_distance, 5);
                break;
            case 2:
                ok = dynamic_tables() && codes(_literal, 9, _distance, 6);
                break;
            default:
                ok = false;
                break;
            }
            if (!ok)
                return _status == inflate_status::ok ? inflate_status::bad_data : _status;
        }
        if (_used > 0 && !flush())
            return _status;
        return inflate_status::ok;
    }

private:
    // At least n bits in the buffer (n <= 56). Near the end bytes are taken one at a time, so that
    // only the two bytes of zeros past the end are ever taken.
    bool ensure(std::int32_t n) {
        if (_count >= n)
            return true;
        if (_end - _pos >= 8) {
            std::uint64_t v;
            std::memcpy(&v, _pos, 8);
            _bits |= v << _count;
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

    // The next symbol through a table whose first level has `root` bits; an invalid entry when the
    // input ends.
    code_entry decode(const array<code_entry>& table, std::int32_t root) {
        code_entry e;
        e.op = op_invalid;
        if (!ensure(root))
            return e;
        e = table[static_cast<std::int32_t>(_bits & ((1u << root) - 1))];
        if ((e.op & op_link) != 0) {
            const std::int32_t sub_bits = e.op & 15;
            if (!ensure(root + sub_bits)) {
                e.op = op_invalid;
                return e;
            }
            e = table[e.value + static_cast<std::int32_t>((_bits >> root) & ((1u << sub_bits) - 1))];
            if (e.op == op_invalid)
                return e;
            _bits >>= root;
            _count -= root;
        }
        if (e.op != op_invalid) {
            _bits >>= e.bits;
            _count -= e.bits;
        }
        return e;
    }

    bool flush() {
        if (!_sink(array_const_ref<unsigned char>(_window.data(), _used))) {
            _status = inflate_status::sink_failed;
            return false;
        }
        _used = 0;
        return true;
    }

    bool put_byte(unsigned char b) {
        if (_remaining <= 0) {
            _status = inflate_status::too_large;
            return false;
        }
        --_remaining;
        _window[_used++] = b;
        return _used < inflate_window_size || flush();
    }

    bool copy_match(std::uint32_t length, std::uint32_t distance) {
        if (_remaining < length) {
            _status = inflate_status::too_large;
            return false;
        }
        _remaining -= length;
        constexpr std::uint32_t mask = inflate_window_size - 1;
        std::uint32_t from = (static_cast<std::uint32_t>(_used) - distance) & mask;
        unsigned char* w = _window.data();
        while (length > 0) {
            const std::uint32_t to = static_cast<std::uint32_t>(_used);
            const std::uint32_t n = std::min(
                {length, static_cast<std::uint32_t>(inflate_window_size) - to, inflate_window_size - from});
            if (from < to && to - from < n) {
                // The match overlaps what it writes: byte by byte repeats the pattern.
                for (std::uint32_t i = 0; i < n; ++i)
                    w[to + i] = w[from + i];
            } else {
                std::memmove(w + to, w + from, n);
            }
            _used += static_cast<std::int32_t>(n);
            from = (from + n) & mask;
            length -= n;
            if (_used == inflate_window_size && !flush())
                return false;
        }
        return true;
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
            std::memcpy(_window.data() + _used, _pos, n);
            _pos += n;
            _used += static_cast<std::int32_t>(n);
            _remaining -= n;
            length -= n;
            if (_used == inflate_window_size && !flush())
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
        _fixed_built = build_table(lengths, 288, 7, alphabet::literal_length, _fixed_literal) &&
                       build_table(distances, 32, 5, alphabet::distance, _fixed_distance);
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
        if (!build_table(cl_lengths, 19, 7, alphabet::code_length, _code_length))
            return false;
        std::uint8_t lengths[316] = {};
        std::int32_t n = 0;
        while (n < total) {
            const code_entry e = decode(_code_length, 7);
            if (e.op != op_literal)
                return false;
            const std::uint32_t symbol = e.value;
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
        return build_table(lengths, literals, 9, alphabet::literal_length, _literal) &&
               build_table(lengths + literals, distances, 6, alphabet::distance, _distance);
    }

    bool codes(const array<code_entry>& literal, std::int32_t literal_root, const array<code_entry>& distance,
               std::int32_t distance_root) {
        for (;;) {
            const code_entry e = decode(literal, literal_root);
            if (e.op == op_literal) {
                if (!put_byte(static_cast<unsigned char>(e.value)))
                    return false;
                continue;
            }
            if (e.op == op_end)
                return true;
            if ((e.op & 0xF0) != op_length)
                return false;
            const std::int32_t length_bits = e.op & 15;
            if (!ensure(length_bits))
                return false;
            const std::uint32_t length = e.value + take(length_bits);
            const code_entry d = decode(distance, distance_root);
            if ((d.op & 0xF0) != op_distance)
                return false;
            const std::int32_t distance_bits = d.op & 15;
            if (!ensure(distance_bits))
                return false;
            const std::uint32_t dist = d.value + take(distance_bits);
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
    array<unsigned char> _window; // zeroed at the start, wiped when freed
    std::int32_t _used = 0;
    array<code_entry> _literal;
    array<code_entry> _distance;
    array<code_entry> _code_length;
    array<code_entry> _fixed_literal;
    array<code_entry> _fixed_distance;
    bool _fixed_built = false;
};

} // namespace

inflate_status inflate(array_const_ref<unsigned char> input, std::int64_t output_limit,
                       const inflate_sink& sink) {
    decoder d(input, output_limit, sink);
    return d.run();
}

} // namespace krel::zip
