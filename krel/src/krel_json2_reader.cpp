#include "krel_json2_reader.h"

#include "detail/krel_json_dict_order.h"
#include "detail/krel_json_number.h"
#include "detail/krel_json_read_in_place.h"
#include "detail/krel_json_work_stack.h"
#include "detail/krel_text_codec_support.h"
#include "krel_utf.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace krel::json2 {

namespace hidden {

namespace {

inline void append_range(krel::string& out, const char* from, const char* to) {
    out.append(krel::array_const_ref<char>(from, static_cast<std::int32_t>(to - from)));
}

inline void append_char(krel::string& out, char c) {
    out.append(krel::array_const_ref<char>(&c, 1));
}

// The byte a single-character escape stands for, or 0 when the character is not one of them.
inline char simple_escape(char c) noexcept {
    switch (c) {
    case '"':
    case '/':
    case '\\':
        return c;
    case 'b':
        return '\x08';
    case 'f':
        return '\x0C';
    case 'n':
        return '\x0A';
    case 'r':
        return '\x0D';
    case 't':
        return '\x09';
    default:
        return 0;
    }
}

// Reads up to four hexadecimal digits; returns how many were read (4 on success) and their value.
inline int read_hex4(const char*& p, const char* end, std::uint32_t& value) {
    value = 0;
    int k = 0;
    while (k < 4 && p < end) {
        const int h = krel::hidden::hex_digit_value(*p);
        if (h < 0)
            break;
        value = value * 16 + static_cast<std::uint32_t>(h);
        ++k;
        ++p;
    }
    return k;
}

inline bool is_surrogate(std::uint32_t v) noexcept {
    return v >= 0xD800 && v <= 0xDFFF;
}

// The first quotation mark or backslash at or after `q`, or `end`. Eight bytes are tested at a time: most
// of a document's bytes are string bodies, and a byte-by-byte loop pays two branches for each of them.
inline const char* find_quote_or_backslash(const char* q, const char* end) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        const std::uint64_t a = w ^ (ones * '"');
        const std::uint64_t b = w ^ (ones * '\\');
        // A zero byte of a or b sets its high bit here; borrows can mark bytes above the first match only,
        // so the lowest mark is exact.
        const std::uint64_t m = (((a - ones) & ~a) | ((b - ones) & ~b)) & highs;
        if (m)
            return q + (std::countr_zero(m) >> 3);
        q += 8;
    }
    while (q < end && *q != '"' && *q != '\\')
        ++q;
    return q;
}

} // namespace

bool decode_string(const char*& p, const char* end, krel::string& scratch,
                   krel::array_const_ref<char>& result) {
    const char* q = find_quote_or_backslash(p, end);
    if (q == end)
        return false;
    if (*q == '"') {
        result = krel::array_const_ref<char>(p, static_cast<std::int32_t>(q - p));
        p = q + 1;
        return true;
    }

    // An escape: decode into the scratch text. Malformed escapes are kept as written ("pending" text is
    // always a range of the input starting at the escape's backslash).
    scratch.resize(0);
    append_range(scratch, p, q);
    p = q;
    for (;;) {
        if (p == end)
            return false;
        if (*p == '"') {
            ++p;
            break;
        }
        if (*p != '\\') {
            const char* run = p;
            p = find_quote_or_backslash(p, end);
            append_range(scratch, run, p);
            continue;
        }
        const char* esc = p++;
        if (p == end)
            return false;
        const char c = *p++;
        if (const char decoded = simple_escape(c)) {
            append_char(scratch, decoded);
            continue;
        }
        if (c != 'u') {
            append_char(scratch, '\\');
            append_char(scratch, c);
            continue;
        }

        std::uint32_t v = 0;
        if (read_hex4(p, end, v) < 4) {
            if (p == end)
                return false;
            // Not four digits: the escape stays literal; a quotation mark still ends the string.
            append_range(scratch, esc, p);
            if (*p == '"') {
                ++p;
                break;
            }
            append_char(scratch, *p++);
            continue;
        }
        bool closed = false;
        for (;;) { // holds the unit v of the escape starting at esc (six characters)
            if (!is_surrogate(v)) {
                krel::utf::append_utf8(scratch, v);
                break;
            }
            if (p == end)
                return false;
            if (*p != '\\') {
                append_range(scratch, esc, esc + 6);
                if (*p == '"')
                    closed = true;
                else
                    append_char(scratch, *p);
                ++p;
                break;
            }
            ++p;
            if (p == end)
                return false;
            const char c2 = *p;
            if (c2 != 'u') {
                const char decoded = c2 == '/' ? 0 : simple_escape(c2);
                if (decoded) {
                    append_range(scratch, esc, esc + 6);
                    append_char(scratch, decoded);
                } else {
                    append_range(scratch, esc, p + 1);
                }
                ++p;
                break;
            }
            ++p;
            std::uint32_t w = 0;
            if (read_hex4(p, end, w) < 4) {
                if (p == end)
                    return false;
                append_range(scratch, esc, p);
                if (*p == '"')
                    closed = true;
                else
                    append_char(scratch, *p);
                ++p;
                break;
            }
            if (v <= 0xDBFF && w >= 0xDC00 && w <= 0xDFFF) {
                krel::utf::append_utf8(scratch, 0x10000 + (v - 0xD800) * 0x400 + (w - 0xDC00));
                break;
            }
            append_range(scratch, esc, esc + 6);
            esc += 6;
            v = w; // a surrogate is held again; anything else is written by the loop's first step
        }
        if (closed)
            break;
    }
    result = krel::array_const_ref<char>(scratch.data(), scratch.size());
    return true;
}

} // namespace hidden

namespace {

inline bool is_blank(char c) noexcept {
    constexpr std::uint64_t blanks = (1ULL << ' ') | (1ULL << '\t') | (1ULL << '\n') | (1ULL << '\r');
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' && ((blanks >> u) & 1) != 0;
}

inline const char* skip_blanks(const char* p, const char* end) noexcept {
    while (p < end && is_blank(*p))
        ++p;
    return p;
}

// The shared texts one document has made so far. A key (or short string) that comes back takes another
// reference to the text made the first time instead of asking the process-wide string cache again: the
// cache is asked once per distinct text, so the tree shares texts with the rest of the program as before,
// without its hashing and locking on every occurrence. The table stops taking new texts at a bound, so a
// document of many distinct texts costs no more memory than the texts themselves.
class text_table {
public:
    krel::stable_array<char> get(krel::array_const_ref<char> text) {
        const std::int32_t i = find_or_add(text);
        return i >= 0 ? _texts[i] : krel::stable_array<char>(text);
    }

    // The same for keys. Records of one document repeat their keys in the same order, so the key that
    // followed this one's predecessor last time is tried first: a byte comparison with a text already in
    // the cache, in place of hashing and probing.
    krel::stable_array<char> get_key(krel::array_const_ref<char> text) {
        if (_last_key >= 0) {
            const std::int32_t guess = _follower[_last_key];
            if (guess >= 0) {
                const krel::stable_array<char>& t = _texts[guess];
                if (t.size() == text.size() && krel::hidden::same_bytes(t.data(), text.data(), text.size())) {
                    _last_key = guess;
                    return t;
                }
            }
        }
        const std::int32_t i = find_or_add(text);
        if (_last_key >= 0 && i >= 0)
            _follower[_last_key] = i;
        _last_key = i;
        return i >= 0 ? _texts[i] : krel::stable_array<char>(text);
    }

private:
    static constexpr std::int32_t max_text_bytes = 64;
    static constexpr std::int32_t max_texts = 4096;
    static constexpr std::int32_t initial_slots = 64;

    // Eight bytes, so that a large table stays small: the text's size is compared only once the hash
    // matches, which for a slot of another text is almost never.
    struct slot {
        std::uint32_t hash = 0;
        std::int32_t index = -1; // into _texts; -1 while empty
    };

    // The index of the text in the table, added when missing; -1 when it is not kept (empty, long, or
    // the table is full).
    std::int32_t find_or_add(krel::array_const_ref<char> text) {
        if (text.empty() || text.size() > max_text_bytes)
            return -1;
        const std::uint32_t h = hash(text);
        if (_slots.empty())
            _slots.resize(initial_slots);
        const std::uint32_t mask = static_cast<std::uint32_t>(_slots.size()) - 1;
        for (std::uint32_t i = h & mask;; i = (i + 1) & mask) {
            slot& s = _slots[static_cast<std::int32_t>(i)];
            if (s.index < 0) {
                if (_texts.size() >= max_texts)
                    return -1;
                _texts.push_back(krel::stable_array<char>(text));
                _follower.push_back(-1);
                s.hash = h;
                s.index = _texts.size() - 1;
                const std::int32_t made = s.index;
                if (_texts.size() * 2 > _slots.size())
                    grow();
                return made;
            }
            if (s.hash == h) {
                const krel::stable_array<char>& t = _texts[s.index];
                if (t.size() == text.size() && krel::hidden::same_bytes(t.data(), text.data(), text.size()))
                    return s.index;
            }
        }
    }

    // Word at a time: keys and short strings are hashed once per occurrence, so this is on the hot path.
    static std::uint32_t hash(krel::array_const_ref<char> text) noexcept {
        const char* p = text.data();
        std::size_t n = static_cast<std::size_t>(text.size());
        std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
        const auto step = [&h](std::uint64_t w) {
            h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
            h ^= h >> 32;
        };
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            step(w);
        }
        if (n >= 4) {
            std::uint32_t lo;
            std::uint32_t hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            step(lo | (static_cast<std::uint64_t>(hi) << 32));
        } else if (n > 0) {
            const auto b = [p](std::size_t i) {
                return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
            };
            step(b(0) | (b(n / 2) << 8) | (b(n - 1) << 16));
        }
        h *= 0xC4CEB9FE1A85EC53ULL;
        return static_cast<std::uint32_t>(h >> 32);
    }

    void grow() {
        krel::array<slot> old;
        old.swap(_slots);
        _slots.resize(old.size() * 2);
        const std::uint32_t mask = static_cast<std::uint32_t>(_slots.size()) - 1;
        for (const slot& s : old) {
            if (s.index < 0)
                continue;
            std::uint32_t i = s.hash & mask;
            while (_slots[static_cast<std::int32_t>(i)].index >= 0)
                i = (i + 1) & mask;
            _slots[static_cast<std::int32_t>(i)] = s;
        }
    }

    krel::array<slot> _slots;
    krel::array<krel::stable_array<char>> _texts;
    // Per text kept: the key read after it last time, or -1.
    krel::array<std::int32_t> _follower;
    std::int32_t _last_key = -1;
};

// How the reader builds values of the second model.
struct json2_model {
    using value_type = object;
    using array_type = krel::array<object>;
    using dict_type = dictionary;
    using key_type = krel::stable_array<char>;

    static array_type& make_array(value_type& v) {
        if (v.index() != object::array_tag) {
            v.reset();
            v.emplace<object::array_tag>();
        }
        return v.get<object::array_tag>();
    }
    static dict_type& make_dict(value_type& v) {
        if (v.index() != object::dict_tag) {
            v.reset();
            v.emplace<object::dict_tag>();
        }
        return v.get<object::dict_tag>();
    }
    static array_type& array_of(value_type& v) { return v.get<object::array_tag>(); }
    static dict_type& dict_of(value_type& v) { return v.get<object::dict_tag>(); }
    static void append(array_type& a, value_type&& v) { a.push_back(std::move(v)); }
    static key_type make_key(text_table& t, krel::array_const_ref<char> text) { return t.get_key(text); }
    // The setters fill a null value (the reader reads every scalar into a fresh one).
    static void set_string(text_table& t, value_type& v, krel::array_const_ref<char> text) {
        v.emplace<object::string_tag>(t.get(text));
    }
    static void set_int(value_type& v, std::int64_t i) { v.emplace<object::int_tag>(i); }
    static void set_double(value_type& v, double d) { v.emplace<object::double_tag>(d); }
    static void set_bool(value_type& v, bool b) { v.as_bool() = b; }
    static void set_null(value_type& v) { v.reset(); }
};

// How the reader builds values of the first model.
struct json_model {
    using value_type = krel::json::object;
    using array_type = krel::json::array;
    using dict_type = krel::json::dict;
    using key_type = krel::string;

    static array_type& make_array(value_type& v) { return v.as_array(); }
    static dict_type& make_dict(value_type& v) { return v.as_dict(); }
    static array_type& array_of(value_type& v) { return *v.array_if(); }
    static dict_type& dict_of(value_type& v) { return *v.dict_if(); }
    static void append(array_type& a, value_type&& v) { a.push_back(std::move(v)); }
    static key_type make_key(text_table&, krel::array_const_ref<char> text) { return key_type(text); }
    static void set_string(text_table&, value_type& v, krel::array_const_ref<char> text) { v = text; }
    static void set_int(value_type& v, std::int64_t i) { v.set_int(i); }
    static void set_double(value_type& v, double d) { v.set_double(d); }
    static void set_bool(value_type& v, bool b) { v.as_bool() = b; }
    static void set_null(value_type& v) { v.reset(); }
};

template <class Model> class reader {
    using value_type = typename Model::value_type;
    using array_type = typename Model::array_type;
    using dict_type = typename Model::dict_type;
    using key_type = typename Model::key_type;
    using entry_type = typename dict_type::entry;

public:
    reader(const char* begin, const char* end) : _p(begin), _end(end) {}

    const char* position() const noexcept { return _p; }

    // A value of any kind into the target. The caller has skipped white space and checked that input is left.
    bool read_value(value_type& target) {
        if (*_p == '[') {
            ++_p;
            return read_containers(&Model::make_array(target), nullptr);
        }
        if (*_p == '{') {
            ++_p;
            return read_containers(nullptr, &Model::make_dict(target));
        }
        // A literal that begins like true or false leaves the target false even when it does not match.
        if (*_p == 't' || *_p == 'f')
            Model::set_bool(target, false);
        value_type v;
        if (!read_scalar(v))
            return false;
        target = std::move(v);
        return true;
    }

    // The contents of an array or a dictionary whose opening bracket has been consumed; exactly one of the
    // two roots is given. Nested containers are built in the frames of an explicit stack and moved into
    // their parent when they close, so the native stack does not grow with the document's depth.
    bool read_containers(array_type* root_array, dict_type* root_dict) {
        _root_array = root_array;
        _root_dict = root_dict;
        _depth = 1;
        if (read_contents())
            return true;
        // What was read of the root dictionary stays in it.
        if (_root_dict)
            _orderer.put_in_order(*_root_dict, _pending.data(), root_pending_end());
        return false;
    }

    // A string, number or literal into the null value `v`, which stays null on failure. The caller has
    // checked that input is left.
    bool read_scalar(value_type& v) {
        const char c = *_p;
        if (c == '"') {
            ++_p;
            krel::array_const_ref<char> text;
            if (!hidden::decode_string(_p, _end, _scratch, text))
                return false;
            Model::set_string(_texts, v, text);
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return read_number(v);
        const std::size_t left = static_cast<std::size_t>(_end - _p);
        if (c == 't' && left >= 4 && std::memcmp(_p, "true", 4) == 0) {
            _p += 4;
            Model::set_bool(v, true);
            return true;
        }
        if (c == 'f' && left >= 5 && std::memcmp(_p, "false", 5) == 0) {
            _p += 5;
            Model::set_bool(v, false);
            return true;
        }
        if (c == 'n' && left >= 4 && std::memcmp(_p, "null", 4) == 0) {
            _p += 4;
            Model::set_null(v);
            return true;
        }
        return false;
    }

private:
    struct frame {
        value_type value;
        key_type key;
        bool dict = false;
        // Where this container's entries start in the pending list, or its elements in the pending items.
        std::int32_t pending_begin = 0;
    };

    bool read_contents() {
        enum class state { open, key, value, after };
        state s = state::open;
        for (;;) {
            switch (s) {
            case state::open:
                _p = skip_blanks(_p, _end);
                if (_p == _end)
                    return false;
                if (*_p == (in_dict() ? '}' : ']')) {
                    ++_p;
                    if (close())
                        return true;
                    s = state::after;
                } else {
                    s = in_dict() ? state::key : state::value;
                }
                break;
            case state::key: {
                if (*_p != '"')
                    return false;
                ++_p;
                krel::array_const_ref<char> text;
                if (!hidden::decode_string(_p, _end, _scratch, text))
                    return false;
                _key = Model::make_key(_texts, text);
                _p = skip_blanks(_p, _end);
                if (_p == _end || *_p != ':')
                    return false;
                _p = skip_blanks(_p + 1, _end);
                if (_p == _end)
                    return false;
                s = state::value;
                break;
            }
            case state::value:
                if (*_p == '[' || *_p == '{') {
                    if (_depth >= max_nesting_depth)
                        return false;
                    const bool dict = *_p == '{';
                    ++_p;
                    frame& f = _stack.push();
                    f.dict = dict;
                    if (dict)
                        Model::make_dict(f.value);
                    else
                        Model::make_array(f.value);
                    f.key = std::move(_key); // used only when the parent is a dictionary
                    f.pending_begin = dict ? _pending.size() : _items.size();
                    if (_stack.size() == 1)
                        _root_end = _pending.size();
                    ++_depth;
                    s = state::open;
                } else {
                    if (!read_scalar_in_place())
                        return false;
                    s = state::after;
                }
                break;
            case state::after:
                _p = skip_blanks(_p, _end);
                if (_p == _end)
                    return false;
                if (*_p == ',') {
                    _p = skip_blanks(_p + 1, _end);
                    if (_p == _end)
                        return false;
                    s = in_dict() ? state::key : state::value;
                } else if (*_p == (in_dict() ? '}' : ']')) {
                    ++_p;
                    if (close())
                        return true;
                } else {
                    return false;
                }
                break;
            }
        }
    }

    // A scalar member or element, read straight into its place at the end of the pending entries or of
    // the open array (no temporary value to move); the place is taken back when the read fails.
    bool read_scalar_in_place() {
        if (in_dict())
            return krel::hidden::read_in_place(_pending, entry_type{std::move(_key), value_type()},
                                               [this](entry_type& e) { return read_scalar(e.second); });
        return krel::hidden::read_in_place(_stack.empty() ? *_root_array : _items, value_type(),
                                           [this](value_type& v) { return read_scalar(v); });
    }

    bool in_dict() const noexcept { return _stack.empty() ? _root_dict != nullptr : _stack.top().dict; }

    void deliver(value_type&& v, key_type&& key) {
        if (_stack.empty()) {
            if (_root_dict)
                _pending.push_back(entry_type{std::move(key), std::move(v)});
            else
                Model::append(*_root_array, std::move(v));
            return;
        }
        frame& top = _stack.top();
        if (top.dict)
            _pending.push_back(entry_type{std::move(key), std::move(v)});
        else
            _items.push_back(std::move(v));
    }

    // The end of the root dictionary's entries in the pending list: those of open nested dictionaries
    // follow them.
    std::int32_t root_pending_end() const noexcept { return _stack.empty() ? _pending.size() : _root_end; }

    // Closes the innermost open container; true when it was the root.
    bool close() {
        if (--_depth == 0) {
            if (_root_dict) {
                _orderer.put_in_order(*_root_dict, _pending.data(), _pending.size());
                _pending.clear();
            }
            return true;
        }
        frame& f = _stack.top();
        if (f.dict) {
            _orderer.put_in_order(Model::dict_of(f.value), _pending.data() + f.pending_begin,
                                  _pending.size() - f.pending_begin);
            _pending.erase_back(_pending.size() - f.pending_begin);
        } else {
            // Allocated once at the final count: a small array grown element by element would keep
            // unused room, and documents hold many small arrays.
            array_type& a = Model::array_of(f.value);
            const std::int32_t n = _items.size() - f.pending_begin;
            a.reserve(n);
            value_type* const items = _items.data() + f.pending_begin;
            for (std::int32_t i = 0; i < n; ++i)
                Model::append(a, std::move(items[i]));
            _items.erase_back(n);
        }
        value_type v(std::move(f.value));
        key_type k(std::move(f.key));
        _stack.pop();
        deliver(std::move(v), std::move(k));
        return false;
    }

    bool read_number(value_type& v) {
        krel::hidden::json_number n;
        const char* next = krel::hidden::parse_json_number(_p, _end, n);
        if (!next)
            return false;
        _p = next;
        if (n.is_integer)
            Model::set_int(v, n.integer);
        else
            Model::set_double(v, n.floating);
        return true;
    }

    const char* _p;
    const char* _end;
    array_type* _root_array = nullptr;
    dict_type* _root_dict = nullptr;
    std::int32_t _depth = 0;
    krel::hidden::json_work_stack<frame, 16> _stack;
    // Entries of the open dictionaries in document order, the innermost one's last.
    krel::array<entry_type> _pending;
    // Elements of the open nested arrays, likewise (the root array takes its elements directly).
    krel::array<value_type> _items;
    krel::hidden::json_dict_orderer _orderer;
    std::int32_t _root_end = 0;
    key_type _key;
    krel::string _scratch;
    text_table _texts;
};

// Skips leading white space (moving the caller's text past it) and reports whether input is left.
bool start(krel::array_const_ref<char>& text, const char*& p, const char*& end) {
    p = text.data();
    end = p + text.size();
    p = skip_blanks(p, end);
    text = krel::array_const_ref<char>(p, static_cast<std::int32_t>(end - p));
    return p < end;
}

void finish(const char* p, const char* end, krel::array_const_ref<char>* rest) {
    if (rest)
        *rest = krel::array_const_ref<char>(p, static_cast<std::int32_t>(end - p));
}

template <class Model>
bool parse_value(typename Model::value_type& target, krel::array_const_ref<char>& text,
                 krel::array_const_ref<char>* rest) {
    const char* p;
    const char* end;
    if (!start(text, p, end))
        return false;
    reader<Model> r(p, end);
    if (!r.read_value(target))
        return false;
    finish(r.position(), end, rest);
    return true;
}

template <class Model>
bool parse_array_into(typename Model::array_type& target, krel::array_const_ref<char>& text,
                      krel::array_const_ref<char>* rest) {
    const char* p;
    const char* end;
    if (!start(text, p, end) || *p != '[')
        return false;
    reader<Model> r(p + 1, end);
    if (!r.read_containers(&target, nullptr))
        return false;
    finish(r.position(), end, rest);
    return true;
}

template <class Model>
bool parse_dict_into(typename Model::dict_type& target, krel::array_const_ref<char>& text,
                     krel::array_const_ref<char>* rest) {
    const char* p;
    const char* end;
    if (!start(text, p, end) || *p != '{')
        return false;
    reader<Model> r(p + 1, end);
    if (!r.read_containers(nullptr, &target))
        return false;
    finish(r.position(), end, rest);
    return true;
}

} // namespace

bool object::parse(object& target, krel::array_const_ref<char>& text, krel::array_const_ref<char>* rest) {
    return parse_value<json2_model>(target, text, rest);
}

bool object::parse(object& target, const krel::array_const_ref<char>& text,
                   krel::array_const_ref<char>* rest) {
    krel::array_const_ref<char> copy = text;
    return parse_value<json2_model>(target, copy, rest);
}

bool parse_array(krel::array<object>& target, krel::array_const_ref<char>& text,
                 krel::array_const_ref<char>* rest) {
    return parse_array_into<json2_model>(target, text, rest);
}

bool parse_array(krel::array<object>& target, const krel::array_const_ref<char>& text,
                 krel::array_const_ref<char>* rest) {
    krel::array_const_ref<char> copy = text;
    return parse_array_into<json2_model>(target, copy, rest);
}

bool parse_dictionary(dictionary& target, krel::array_const_ref<char>& text,
                      krel::array_const_ref<char>* rest) {
    return parse_dict_into<json2_model>(target, text, rest);
}

bool parse_dictionary(dictionary& target, const krel::array_const_ref<char>& text,
                      krel::array_const_ref<char>* rest) {
    krel::array_const_ref<char> copy = text;
    return parse_dict_into<json2_model>(target, copy, rest);
}

bool parse_json_object(krel::json::object& target, krel::array_const_ref<char>& text,
                       krel::array_const_ref<char>* rest) {
    return parse_value<json_model>(target, text, rest);
}

bool parse_json_object(krel::json::object& target, const krel::array_const_ref<char>& text,
                       krel::array_const_ref<char>* rest) {
    krel::array_const_ref<char> copy = text;
    return parse_value<json_model>(target, copy, rest);
}

bool parse_json_dict(krel::json::dict& target, krel::array_const_ref<char>& text,
                     krel::array_const_ref<char>* rest) {
    return parse_dict_into<json_model>(target, text, rest);
}

bool parse_json_dict(krel::json::dict& target, const krel::array_const_ref<char>& text,
                     krel::array_const_ref<char>* rest) {
    krel::array_const_ref<char> copy = text;
    return parse_dict_into<json_model>(target, copy, rest);
}

} // namespace krel::json2
