#include "krel_json_parser.h"

#include "detail/krel_json_dict_order.h"
#include "detail/krel_json_number.h"
#include "detail/krel_json_read_in_place.h"
#include "detail/krel_json_work_stack.h"
#include "detail/krel_text_codec_support.h"
#include "krel_json2.h"
#include "krel_utf.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace krel::json {

namespace {

// The input as code points. A NUL character is reported as 0, which no rule of the grammar matches, so a
// NUL fails the read wherever it stands.
class cursor {
public:
    cursor(const char* p, const char* end) : _p(p), _end(end) { decode(); }

    bool at_end() const noexcept { return _p == _end; }
    char32_t peek() const noexcept { return _cp; }
    std::int64_t consumed() const noexcept { return _consumed; }
    const char* position() const noexcept { return _p; }

    void take() noexcept {
        _p += _length > 0 ? _length : 1;
        ++_consumed;
        decode();
    }

    // Takes the code point and, when it was a valid sequence, reports its bytes (else none: it was U+FFFD).
    bool take_bytes(const char*& from, std::int32_t& n) noexcept {
        from = _p;
        n = _length;
        take();
        return n > 0;
    }

    void skip_blanks() noexcept {
        while (_cp == ' ' || _cp == '\t' || _cp == '\n' || _cp == '\r')
            take();
    }

    const char* end() const noexcept { return _end; }

    // Moves to `to`, a position after the current one, which the caller has read itself as `code_points`
    // code points.
    void jump(const char* to, std::int64_t code_points) noexcept {
        _p = to;
        _consumed += code_points;
        decode();
    }

private:
    // Structure, numbers and keywords are ASCII: that case stays inline, the rest is out of line.
    void decode() noexcept {
        if (_p != _end && static_cast<unsigned char>(*_p) < 0x80) {
            _cp = static_cast<unsigned char>(*_p);
            _length = 1;
            return;
        }
        decode_other();
    }

    [[gnu::noinline]] void decode_other() noexcept {
        if (_p == _end) {
            _cp = 0;
            _length = 0;
            return;
        }
        char32_t cp = 0;
        _length =
            krel::utf::decode_utf8(cp, krel::array_const_ref<char>(_p, static_cast<std::int32_t>(_end - _p)));
        // The decoder also takes lead bytes F4 to F7 past U+10FFFF; no character is there, and a key
        // holding one could not be written back, so such a sequence is invalid here like any other.
        if (cp > 0x10FFFF)
            _length = 0;
        _cp = _length > 0 ? cp : krel::utf::replacement_character;
    }

    const char* _p;
    const char* _end;
    char32_t _cp = 0;
    std::int32_t _length = 0;
    std::int64_t _consumed = 0;
};

// The first quotation mark, backslash, NUL or byte of 0x80 and above at or after `q`, or `end`. Eight
// bytes are tested at a time: string bodies are most of a document, and they are mostly plain ASCII.
inline const char* find_string_stop(const char* q, const char* end) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        const std::uint64_t a = w ^ (ones * '"');
        const std::uint64_t b = w ^ (ones * '\\');
        // A zero byte of w, a or b sets its high bit here, as does a high byte of w itself; borrows can mark
        // bytes above the first match only, so the lowest mark is exact.
        const std::uint64_t m = (((w - ones) & ~w) | ((a - ones) & ~a) | ((b - ones) & ~b) | w) & highs;
        if (m)
            return q + (std::countr_zero(m) >> 3);
        q += 8;
    }
    while (q < end && *q != '"' && *q != '\\' && *q != 0 && static_cast<unsigned char>(*q) < 0x80)
        ++q;
    return q;
}

// The length of the valid UTF-8 sequence at `p` (a byte of 0x80 and above), or 0 when it is invalid or
// stands for a code point past U+10FFFF, as the cursor decides.
inline std::int32_t valid_sequence_length(const char* p, const char* end) noexcept {
    char32_t cp = 0;
    const std::int32_t n =
        krel::utf::decode_utf8(cp, krel::array_const_ref<char>(p, static_cast<std::int32_t>(end - p)));
    return n > 0 && cp <= 0x10FFFF ? n : 0;
}

// The end of the string body bytes from `q` that reading copies unchanged: plain ASCII and valid UTF-8
// sequences. `extra` grows by the continuation bytes passed, so the code points passed are the bytes
// less `extra`.
inline const char* scan_unchanged(const char* q, const char* end, std::int64_t& extra) noexcept {
    for (;;) {
        q = find_string_stop(q, end);
        if (q == end || static_cast<unsigned char>(*q) < 0x80)
            return q;
        const std::int32_t n = valid_sequence_length(q, end);
        if (n == 0)
            return q;
        q += n;
        extra += n - 1;
    }
}

inline int hex_value(char32_t c) noexcept {
    return c < 0x80 ? krel::hidden::hex_digit_value(static_cast<char>(c)) : -1;
}

class parser {
public:
    parser(const char* p, const char* end) : _in(p, end) {}

    cursor& input() noexcept { return _in; }

    // A value of any kind; the caller has skipped white space. An array or dictionary target of the same
    // kind is kept and filled.
    bool read_value(object& target) {
        if (_in.at_end())
            return false;
        if (_in.peek() == '[') {
            _in.take();
            return read_containers(&target.as_array(), nullptr);
        }
        if (_in.peek() == '{') {
            _in.take();
            return read_containers(nullptr, &target.as_dict());
        }
        object v;
        if (!read_scalar(v))
            return false;
        target = std::move(v);
        return true;
    }

    // The contents of an array or a dictionary whose opening bracket has been consumed; exactly one root is
    // given. Nested containers are built in the frames of an explicit stack and moved into their parent when
    // they close.
    bool read_containers(array* root_array, dict* root_dict) {
        _root_array = root_array;
        _root_dict = root_dict;
        _depth = 1;
        if (read_contents())
            return true;
        // What was read of the root dictionary stays in it.
        if (_root_dict)
            _orderer.put_in_order(*_root_dict, _pending.data(), _stack.empty() ? _pending.size() : _root_end);
        return false;
    }

private:
    bool read_contents() {
        enum class state { element, member, value, after };
        state s = _root_dict ? state::member : state::element;
        for (;;) {
            switch (s) {
            case state::element: // the start of the element loop of an array
                _in.skip_blanks();
                if (_in.at_end())
                    return false;
                if (_in.peek() == ']') {
                    if (element_count() > 0)
                        return false; // a comma before the closing bracket
                    _in.take();
                    if (close())
                        return true;
                    s = state::after;
                    break;
                }
                s = state::value;
                break;
            case state::member: // the start of the member loop of a dictionary
                _in.skip_blanks();
                if (_in.peek() == '}') {
                    _in.take();
                    if (close())
                        return true;
                    s = state::after;
                    break;
                }
                if (_in.peek() != '"' || !read_string(_key, _key_text))
                    return false;
                _in.skip_blanks();
                if (_in.peek() != ':')
                    return false;
                _in.take();
                _in.skip_blanks();
                s = state::value;
                break;
            case state::value:
                if (_in.peek() == '[' || _in.peek() == '{') {
                    if (_depth >= krel::json2::max_nesting_depth)
                        return false;
                    const bool is_dict = _in.peek() == '{';
                    const bool member = in_dict();
                    _in.take();
                    frame& f = _stack.push();
                    f.is_dict = is_dict;
                    f.key = member ? krel::string(_key_text) : krel::string();
                    f.pending_begin = is_dict ? _pending.size() : _items.size();
                    if (_stack.size() == 1)
                        _root_end = _pending.size();
                    if (is_dict)
                        f.value.as_dict();
                    else
                        f.value.as_array();
                    ++_depth;
                    s = is_dict ? state::member : state::element;
                } else {
                    if (!read_scalar_in_place())
                        return false;
                    s = state::after;
                }
                break;
            case state::after:
                _in.skip_blanks();
                if (_in.at_end())
                    return false;
                if (in_dict()) {
                    if (_in.peek() == ',') {
                        _in.take();
                        s = state::member;
                    } else if (_in.peek() == '}') {
                        _in.take();
                        if (close())
                            return true;
                    } else {
                        return false;
                    }
                } else {
                    if (_in.peek() == ',') {
                        _in.take();
                    } else if (_in.peek() == ']') {
                        _in.take();
                        if (close())
                            return true;
                        break;
                    }
                    // Anything else starts the next element without a separator.
                    s = state::element;
                }
                break;
            }
        }
    }

    struct frame {
        object value;
        krel::string key;
        bool is_dict = false;
        // Where this container's members start in the pending entries, or its elements in the pending items.
        std::int32_t pending_begin = 0;
    };

    bool in_dict() const noexcept { return _stack.empty() ? _root_dict != nullptr : _stack.top().is_dict; }

    std::int32_t element_count() const noexcept {
        if (_stack.empty())
            return _root_array ? _root_array->size() - _root_start : 0;
        const frame& top = _stack.top();
        return top.is_dict ? 0 : _items.size() - top.pending_begin;
    }

    // Members wait in document order until their dictionary closes and are then put in key order at once
    // (inserting each at its sorted place moves the members after it every time); elements of nested
    // arrays wait likewise, so that each array is allocated once at its final size.
    void deliver(object&& v, krel::string&& key) {
        if (_stack.empty() ? _root_dict != nullptr : _stack.top().is_dict)
            _pending.push_back(dict::entry{std::move(key), std::move(v)});
        else if (_stack.empty())
            _root_array->push_back(std::move(v));
        else
            _items.push_back(std::move(v));
    }

    // A scalar member or element, read straight into its place at the end of the pending members or
    // elements (no temporary value to move); the place is taken back when the read fails.
    bool read_scalar_in_place() {
        if (in_dict())
            return krel::hidden::read_in_place(_pending, dict::entry{krel::string(_key_text), object()},
                                               [this](dict::entry& e) { return read_scalar(e.second); });
        return krel::hidden::read_in_place(_stack.empty() ? *_root_array : _items, object(),
                                           [this](object& v) { return read_scalar(v); });
    }

    // Closes the innermost container; true when it was the root.
    bool close() {
        if (--_depth == 0) {
            if (_root_dict) {
                _orderer.put_in_order(*_root_dict, _pending.data(), _pending.size());
                _pending.clear();
            }
            return true;
        }
        frame& f = _stack.top();
        if (f.is_dict) {
            const std::int32_t n = _pending.size() - f.pending_begin;
            _orderer.put_in_order(*f.value.dict_if(), _pending.data() + f.pending_begin, n);
            _pending.erase_back(n);
        } else {
            array& a = *f.value.array_if();
            const std::int32_t n = _items.size() - f.pending_begin;
            a.reserve(n);
            object* const items = _items.data() + f.pending_begin;
            for (std::int32_t i = 0; i < n; ++i)
                a.push_back(std::move(items[i]));
            _items.erase_back(n);
        }
        object v(std::move(f.value));
        krel::string k(std::move(f.key));
        _stack.pop();
        deliver(std::move(v), std::move(k));
        return false;
    }

    // A string, a keyword or a number, tried in the order string, true, false, number, null; a keyword that
    // stops matching leaves the code points it matched consumed.
    bool read_scalar(object& v) {
        if (_in.at_end())
            return false;
        if (_in.peek() == '"') {
            krel::array_const_ref<char> text;
            if (!read_string(_text, text))
                return false;
            v = text; // one allocation of the exact size
            return true;
        }
        if (read_keyword("true")) {
            v.as_bool() = true;
            return true;
        }
        if (read_keyword("false")) {
            v.as_bool() = false;
            return true;
        }
        if (read_number(v))
            return true;
        if (read_keyword("null")) {
            v.reset();
            return true;
        }
        return false;
    }

    bool read_keyword(const char* word) {
        for (const char* c = word; *c; ++c) {
            const char32_t cp = _in.peek();
            if (_in.at_end() ||
                (cp != static_cast<char32_t>(*c) && cp != static_cast<char32_t>(*c - 'a' + 'A')))
                return false;
            _in.take();
        }
        return true;
    }

    // "-", digits, at most one ".", and at most one exponent ("e" or "E" after a digit or the point, with an
    // optional sign); RFC 8259 numbers read exactly, and a few lenient forms keep their old meaning (".5",
    // "-.5" and "1." are doubles, a lone "." is 0.0).
    bool read_number(object& v) {
        // Every byte of a number is ASCII, so the bytes scanned are the code points consumed.
        const char* const start = _in.position();
        const char* const end = _in.end();
        const char* q = start;
        if (q < end && *q == '-')
            ++q;
        bool point = false;
        bool exponent = false;
        bool mantissa = false;
        while (q < end) {
            const char c = *q;
            if (c >= '0' && c <= '9') {
                mantissa = true;
            } else if (c == '.') {
                if (point || exponent) {
                    _in.jump(q, q - start);
                    return false;
                }
                point = true;
                mantissa = true;
            } else if ((c == 'e' || c == 'E') && mantissa && !exponent) {
                exponent = true;
                ++q;
                if (q < end && (*q == '+' || *q == '-'))
                    ++q;
                continue;
            } else {
                break;
            }
            ++q;
        }
        if (q == start)
            return false;
        _in.jump(q, q - start);
        krel::hidden::json_number n;
        const char* const parsed = krel::hidden::parse_json_number(start, q, n);
        if (!point && !exponent) {
            if (parsed != q || !n.is_integer)
                return false;
            v.set_int(n.integer);
            return true;
        }
        // An RFC 8259 number converts as the full conversion would; the lenient forms go to it.
        if (parsed == q && !n.is_integer) {
            v.set_double(n.floating);
            return true;
        }
        std::int32_t used = 0;
        v.set_double(krel::hidden::parse_double_prefix(
            krel::array_const_ref<char>(start, static_cast<std::int32_t>(q - start)), used));
        return true;
    }

    // At the opening quotation mark. The text read is `result`: a range of the input itself when reading
    // changes no byte of the body (no escape, no invalid sequence), else the text of `out`.
    bool read_string(krel::string& out, krel::array_const_ref<char>& result) {
        const char* const body = _in.position() + 1;
        std::int64_t extra = 0;
        const char* q = scan_unchanged(body, _in.end(), extra);
        if (q < _in.end() && *q == '"') {
            _in.jump(q + 1, (q - body) + 2 - extra); // both quotation marks included
            result = krel::array_const_ref<char>(body, static_cast<std::int32_t>(q - body));
            return true;
        }
        _in.jump(q, (q - body) + 1 - extra);
        out.resize(0);
        out.append(krel::array_const_ref<char>(body, static_cast<std::int32_t>(q - body)));
        if (!read_string_rest(out))
            return false;
        result = out.view();
        return true;
    }

    // The rest of a string body after the first byte that reading changes.
    bool read_string_rest(krel::string& out) {
        for (;;) {
            const char* const from = _in.position();
            std::int64_t extra = 0;
            const char* const q = scan_unchanged(from, _in.end(), extra);
            if (q != from) {
                out.append(krel::array_const_ref<char>(from, static_cast<std::int32_t>(q - from)));
                _in.jump(q, (q - from) - extra);
            }
            if (_in.at_end() || _in.peek() == 0)
                return false;
            const char32_t c = _in.peek();
            if (c == '"') {
                _in.take();
                return true;
            }
            if (c != '\\') {
                const char* bytes;
                std::int32_t n;
                if (_in.take_bytes(bytes, n))
                    out.append(krel::array_const_ref<char>(bytes, n));
                else
                    krel::append_code_point(out, krel::utf::replacement_character);
                continue;
            }
            _in.take();
            if (_in.at_end() || _in.peek() == 0)
                return false;
            const char32_t e = _in.peek();
            _in.take();
            switch (e) {
            case '"':
            case '/':
            case '\\':
                out.push_back(static_cast<char>(e));
                break;
            case 'b':
                out.push_back('\x08');
                break;
            case 'f':
                out.push_back('\x0C');
                break;
            case 'n':
                out.push_back('\x0A');
                break;
            case 'r':
                out.push_back('\x0D');
                break;
            case 't':
                out.push_back('\x09');
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!read_hex4(unit))
                    return false;
                if (unit >= 0xD800 && unit <= 0xDFFF) {
                    // Only a high surrogate directly followed by an escaped low one.
                    if (unit > 0xDBFF || _in.peek() != '\\')
                        return false;
                    _in.take();
                    if (_in.peek() != 'u')
                        return false;
                    _in.take();
                    std::uint32_t low = 0;
                    if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                krel::append_code_point(out, unit);
                break;
            }
            default:
                break; // an unknown escape is dropped with its backslash
            }
        }
    }

    bool read_hex4(std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (_in.at_end())
                return false;
            const int h = hex_value(_in.peek());
            if (h < 0)
                return false;
            value = value * 16 + static_cast<std::uint32_t>(h);
            _in.take();
        }
        return true;
    }

    cursor _in;
    array* _root_array = nullptr;
    dict* _root_dict = nullptr;
    std::int32_t _root_start = 0;
    std::int32_t _depth = 0;
    krel::hidden::json_work_stack<frame, 16> _stack;
    krel::array<dict::entry> _pending;
    krel::array<object> _items;
    std::int32_t _root_end = 0;
    krel::hidden::json_dict_orderer _orderer;
    krel::string _key;
    // The last key read: a range of the input or of `_key`.
    krel::array_const_ref<char> _key_text;
    krel::string _text;

public:
    // The number of elements the root array held before the read: the empty-array rule counts only the
    // elements this read appended.
    void set_root_start(std::int32_t n) noexcept { _root_start = n; }
};

void report(std::int32_t* consumed, const cursor& in) {
    if (consumed) {
        const std::int64_t n = in.consumed();
        *consumed = n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n);
    }
}

} // namespace

bool object::parse(object& target, krel::array_const_ref<char> text, std::int32_t* consumed) {
    parser p(text.data(), text.data() + text.size());
    p.input().skip_blanks();
    if (target.array_if())
        p.set_root_start(target.array_if()->size());
    bool ok = p.read_value(target);
    if (ok) {
        p.input().skip_blanks();
        ok = p.input().at_end();
    }
    report(consumed, p.input());
    return ok;
}

bool parse_array(array& target, krel::array_const_ref<char> text, std::int32_t* consumed) {
    parser p(text.data(), text.data() + text.size());
    bool ok = !p.input().at_end() && p.input().peek() == '[';
    if (ok) {
        p.input().take();
        p.set_root_start(target.size());
        ok = p.read_containers(&target, nullptr);
    }
    if (ok) {
        p.input().skip_blanks();
        ok = p.input().at_end();
    }
    report(consumed, p.input());
    return ok;
}

bool parse_dict(dict& target, krel::array_const_ref<char> text, std::int32_t* consumed) {
    parser p(text.data(), text.data() + text.size());
    p.input().skip_blanks();
    bool ok = !p.input().at_end() && p.input().peek() == '{';
    if (ok) {
        p.input().take();
        ok = p.read_containers(nullptr, &target);
    }
    if (ok) {
        p.input().skip_blanks();
        ok = p.input().at_end();
    }
    report(consumed, p.input());
    return ok;
}

// ---- writer ----

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

void append_unit_escape(krel::string& out, std::uint32_t unit) {
    const char text[6] = {'\\',
                          'u',
                          upper_hex[(unit >> 12) & 15],
                          upper_hex[(unit >> 8) & 15],
                          upper_hex[(unit >> 4) & 15],
                          upper_hex[unit & 15]};
    out.append(krel::array_const_ref<char>(text, 6));
}

// Appends the escaped text (see escape()).
void append_escaped_text(krel::string& out, krel::array_const_ref<char> text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                break;
            ++p;
        }
        if (p > run)
            out.append(krel::array_const_ref<char>(run, static_cast<std::int32_t>(p - run)));
        if (p == end)
            break;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            ++p;
            switch (c) {
            case 0x08:
                out.append(krel::array_const_ref<char>("\\b"));
                break;
            case 0x09:
                out.append(krel::array_const_ref<char>("\\t"));
                break;
            case 0x0A:
                out.append(krel::array_const_ref<char>("\\n"));
                break;
            case 0x0C:
                out.append(krel::array_const_ref<char>("\\f"));
                break;
            case 0x0D:
                out.append(krel::array_const_ref<char>("\\r"));
                break;
            case '"':
                out.append(krel::array_const_ref<char>("\\\""));
                break;
            case '\\':
                out.append(krel::array_const_ref<char>("\\\\"));
                break;
            default:
                append_unit_escape(out, c);
                break;
            }
            continue;
        }
        char32_t cp = 0;
        const std::int32_t n =
            krel::utf::decode_utf8(cp, krel::array_const_ref<char>(p, static_cast<std::int32_t>(end - p)));
        if (n == 0) {
            krel::append_code_point(out, krel::utf::replacement_character);
            ++p;
            continue;
        }
        if (cp < 0x10000) {
            out.append(krel::array_const_ref<char>(p, n));
        } else if (cp <= 0x10FFFF) {
            // Outside the Basic Multilingual Plane: the UTF-16 surrogate pair (RFC 8259, section 7).
            const std::uint32_t v = cp - 0x10000;
            append_unit_escape(out, 0xD800 + (v >> 10));
            append_unit_escape(out, 0xDC00 + (v & 0x3FF));
        }
        p += n;
    }
}

// Whether the writer gives back exactly these bytes when the text is read again: every sequence valid
// UTF-8 of a code point up to U+10FFFF.
bool reads_back(krel::array_const_ref<char> text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        char32_t cp = 0;
        const std::int32_t n =
            krel::utf::decode_utf8(cp, krel::array_const_ref<char>(p, static_cast<std::int32_t>(end - p)));
        if (n == 0 || cp > 0x10FFFF)
            return false;
        p += n;
    }
    return true;
}

class text_writer {
public:
    explicit text_writer(krel::array_const_ref<char> indentation) : _indentation(indentation) {}

    krel::string& out() noexcept { return _out; }

    void write(const object& v) {
        if (const array* a = v.array_if())
            write_container(a, nullptr);
        else if (const dict* d = v.dict_if())
            write_container(nullptr, d);
        else
            scalar(v);
        finish();
    }

    void write(const dict& d) {
        write_container(nullptr, &d);
        finish();
    }

private:
    struct frame {
        const array* items;
        const dict* members;
        std::int32_t next;
        std::int32_t depth;
    };

    bool indenting() const noexcept { return _indentation.size() > 0; }

    void finish() {
        if (indenting())
            push('\n');
    }

    void push(char c) { _out.push_back(c); }

    void new_line(std::int64_t depth) {
        push('\n');
        for (std::int64_t i = 0; i < depth; ++i)
            _out.append(_indentation);
    }

    void quoted(krel::array_const_ref<char> text) {
        // Room for the usual escaped length, growing geometrically so that many short strings stay linear.
        const std::int64_t n = text.size();
        const std::int64_t wanted = std::int64_t(_out.size()) + n + n / 8 + 2;
        if (wanted > _out.capacity() && wanted <= 0x7FFFFFF6) {
            const std::int64_t grown = std::int64_t(_out.capacity()) + _out.capacity() / 2;
            _out.reserve(static_cast<std::int32_t>(wanted > grown || grown > 0x7FFFFFF6 ? wanted : grown));
        }
        push('"');
        append_escaped_text(_out, text);
        push('"');
    }

    void scalar(const object& v) {
        switch (v.get_kind()) {
        case string_kind:
            quoted(v.string_if()->view());
            break;
        case bool_kind:
            _out.append(v.to_bool() ? krel::array_const_ref<char>("true")
                                    : krel::array_const_ref<char>("false"));
            break;
        case int_kind: {
            char digits[21];
            const auto r = std::to_chars(digits, digits + sizeof digits, v.to_int());
            _out.append(krel::array_const_ref<char>(digits, static_cast<std::int32_t>(r.ptr - digits)));
            break;
        }
        case double_kind:
            krel::hidden::append_json_double(_out, v.to_double());
            break;
        default:
            _out.append(krel::array_const_ref<char>("null"));
            break;
        }
    }

    void open(const array* a, const dict* d, std::int32_t depth) {
        push(d ? '{' : '[');
        _stack.push(frame{a, d, 0, depth});
    }

    void write_container(const array* a, const dict* d) {
        open(a, d, 0);
        while (!_stack.empty()) {
            frame& f = _stack.top();
            const std::int32_t count = f.members ? f.members->size() : f.items->size();
            if (f.next == count) {
                if (indenting())
                    new_line(f.depth);
                push(f.members ? '}' : ']');
                _stack.pop();
                continue;
            }
            const std::int32_t i = f.next++;
            if (i > 0)
                push(',');
            if (indenting())
                new_line(std::int64_t(f.depth) + 1);
            const object* child;
            if (f.members) {
                const auto& e = f.members->entry_at(i);
                // A key the text cannot carry would come back as another one, and could merge with a
                // member of that name: the document is refused rather than read back short a member.
                if (!reads_back(e.first.view()))
                    krel::raise(format_exception(krel::string("Dictionary key is not valid UTF-8")),
                                KREL_LOCATION);
                quoted(e.first.view());
                _out.append(indenting() ? krel::array_const_ref<char>(" : ")
                                        : krel::array_const_ref<char>(":"));
                child = &e.second;
            } else {
                child = &(*f.items)[i];
            }
            const std::int32_t depth = f.depth + 1;
            if (const array* ca = child->array_if())
                open(ca, nullptr, depth); // `f` is not used after this
            else if (const dict* cd = child->dict_if())
                open(nullptr, cd, depth);
            else
                scalar(*child);
        }
    }

    krel::array_const_ref<char> _indentation;
    krel::string _out;
    krel::hidden::json_work_stack<frame, 32> _stack;
};

} // namespace

krel::string format(const object& value, krel::array_const_ref<char> indentation) {
    text_writer w(indentation);
    w.write(value);
    return std::move(w.out());
}

krel::string format(const dict& value, krel::array_const_ref<char> indentation) {
    text_writer w(indentation);
    w.write(value);
    return std::move(w.out());
}

krel::string escape(krel::array_const_ref<char> text) {
    krel::string out;
    const std::int64_t n = text.size();
    const std::int64_t reserve = (n - n / 4) + (n - n / 4) / 2;
    if (reserve > 0 && reserve <= 0x7FFFFFF6)
        out.reserve(static_cast<std::int32_t>(reserve));
    append_escaped_text(out, text);
    return out;
}

} // namespace krel::json
