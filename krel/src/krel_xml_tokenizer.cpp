#include "krel_xml_tokenizer.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string_view>
#include <utility>

#include "krel_integer_text.h"
#include "krel_utf.h"
#include "krel_xml_tree.h"

namespace krel::xml::tokenizer {

namespace {

inline bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

inline bool is_hex_digit(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool is_name_byte(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// Names end only at white space, "/", ">" or "=", so a control byte would otherwise become part of
// one; XML allows none in a name (XML 1.0 §2.3), and a writer could not give such a name back.
inline bool has_control_byte(array_const_ref<char> name) noexcept {
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return true;
    }
    return false;
}

// The first byte in [p, end) for which stop() holds, or end.
template <class Stop> inline const char* scan(const char* p, const char* end, Stop stop) noexcept {
    while (p != end && !stop(*p))
        ++p;
    return p;
}

// The first byte in [p, end) equal to one of `stops`, or end: sixteen bytes at a time while that many are
// left, then byte by byte. Names, values and character data are scanned this way, so their length costs
// little next to the tokens around them.
template <class... Bytes> inline const char* find_any(const char* p, const char* end, Bytes... stops) noexcept {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hits = _mm_setzero_si128();
        ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(stops)))), ...);
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p != end && ((*p != stops) && ...))
        ++p;
    return p;
}

// The end of a name that white space or one of `stops` ends.
template <class... Bytes> inline const char* find_name_end(const char* p, const char* end, Bytes... stops) noexcept {
    return find_any(p, end, ' ', '\t', '\n', '\r', stops...);
}

inline array_const_ref<char> range(const char* from, const char* to) noexcept {
    return array_const_ref<char>(from, static_cast<std::int32_t>(to - from));
}

// The reason given whenever the observer refuses text.
constexpr const char refused_text[] = "the reader's observer refused the character data";
constexpr const char control_in_name[] = "a control character in a name";

// XML's Char production: references to anything else (NUL, other C0 controls, surrogates, U+FFFE,
// U+FFFF, values past U+10FFFF) would put into the text what no document may hold.
constexpr bool is_xml_char(std::uint64_t cp) noexcept {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

class machine {
public:
    explicit machine(context& c) noexcept : _c(c) {}

    std::int32_t run(const char* begin, const char* end) {
        const std::int32_t taken = run_bytes(begin, end);
        keep_tokens(begin + taken);
        return taken;
    }

private:
    std::int32_t run_bytes(const char* begin, const char* end);

    string& target() noexcept { return _c.target == reference_target::value ? _c.value : _c.name; }

    void fail(const char* why) noexcept {
        _c.state = error;
        _c.reason = why;
    }

    // Takes the top of the return stack as the new state; an empty stack is an error.
    void pop() noexcept {
        if (_c.returns.empty()) {
            fail("an end tag with no element open");
            return;
        }
        _c.state = _c.returns[_c.returns.size() - 1];
        _c.returns.pop_back();
    }

    void push(std::int32_t s) { _c.returns.push_back(s); }

    void start_reference(reference_target where, std::int32_t return_state) {
        _c.reference.clear();
        _c.reference.push_back('&');
        _c.target = where;
        push(return_state);
        _c.state = reference_start;
    }

    // The reference text so far goes to the target unchanged; the byte is handled again by the caller in
    // the state popped.
    void abandon_reference() {
        target().append(_c.reference.view());
        finish_reference();
    }

    void finish_reference() noexcept {
        _c.reference.clear();
        _c.target = reference_target::none;
        pop();
    }

    void complete_named_reference() {
        _c.reference.push_back(';');
        _scratch.clear();
        if (_c.sink->entity_reference(_c.reference.view(), _scratch) ||
            builtin_entity(_c.reference.view(), _scratch))
            target().append(_scratch.view());
        else
            target().append(_c.reference.view());
        finish_reference();
    }

    void complete_numeric_reference(bool hexadecimal) {
        _c.reference.push_back(';');
        const std::int32_t skip = hexadecimal ? 3 : 2; // "&#x" or "&#"
        const char* first = _c.reference.data() + skip;
        const char* last = _c.reference.data() + _c.reference.size() - 1;
        const array_const_ref<char> digits = range(first, last);
        if (digits.empty()) {
            // "&#;" and "&#x;" are no references at all: left in the text like other malformed ones.
            target().append(_c.reference.view());
            finish_reference();
            return;
        }
        // The handlers let only digits into the reference, so reading fails only past the limit, and any
        // number that large is no character either.
        std::uint64_t number = 0;
        const bool read = hexadecimal ? parse_hex_unsigned(number, 0, 0x10FFFF, digits)
                                      : parse_decimal_unsigned(number, 0, 0x10FFFF, digits);
        if (!read || !is_xml_char(number)) {
            fail("a character reference to a value that is no XML character");
            return;
        }
        const char32_t cp = static_cast<char32_t>(number);
        _scratch.clear();
        if (_c.sink->character_reference(cp, _scratch))
            target().append(_scratch.view());
        else
            utf::append_utf8(target(), cp);
        finish_reference();
    }

    // Names and values are handed to the observer as slices of the input whenever they lie whole in the
    // bytes of one call; only a token cut by the end of the input is gathered in the context's buffers.
    // _mark: where the name being read began in this input (null: its start is in _c.name already);
    // _value_mark: the same for the attribute value; _attribute_name: a finished attribute name still in
    // the input, waiting for its value.
    array_const_ref<char> name_token(const char* p, const char* stop) {
        if (_mark)
            return range(std::exchange(_mark, nullptr), stop);
        _c.name.append(range(p, stop));
        return _c.name.view();
    }

    // The input ends: what the slices still point at moves into the buffers.
    void keep_tokens(const char* end) {
        if (_mark)
            _c.name.append(range(std::exchange(_mark, nullptr), end));
        if (_attribute_name)
            _c.name.assign(range(std::exchange(_attribute_name, nullptr), _attribute_name_end));
        if (_value_mark)
            _c.value.append(range(std::exchange(_value_mark, nullptr), end));
    }

    // An attribute of the plain form name="value" (no white space around "=", no reference in the value)
    // lying whole in [p, end), p at its first byte: reported at once, and the closing quote returned; null
    // (nothing done) for any other form, which the states read byte by byte.
    const char* whole_attribute(const char* p, const char* end) {
        const char* name_end = find_name_end(p + 1, end, '=');
        if (end - name_end < 3 || *name_end != '=' || (name_end[1] != '"' && name_end[1] != '\''))
            return nullptr;
        const char quote = name_end[1];
        const char* value = name_end + 2;
        const char* value_end = find_any(value, end, quote, '&');
        if (value_end == end || *value_end != quote)
            return nullptr;
        if (has_control_byte(range(p, name_end)))
            fail(control_in_name);
        else if (!_c.sink->attribute(range(p, name_end), range(value, value_end)))
            fail("the reader's observer refused the attribute");
        return value_end;
    }

    // A start tag's name or a whole end tag lying in [p, end), p at its "<": handled as the states between
    // would handle it and the byte ending it returned; null (nothing done) for anything else.
    const char* whole_tag(const char* p, const char* end) {
        if (end - p < 4)
            return nullptr;
        const char c = p[1];
        if (c == '/') {
            if (is_space(p[2]))
                return nullptr;
            const char* name_end = find_name_end(p + 3, end, '>');
            if (name_end == end || *name_end != '>')
                return nullptr;
            end_element_named(range(p + 2, name_end));
            return name_end;
        }
        if (c == '!' || c == '?' || is_space(c))
            return nullptr;
        const char* name_end = find_name_end(p + 2, end, '/', '>');
        if (name_end == end)
            return nullptr;
        push(content);
        const char x = *name_end;
        begin_element(range(p + 1, name_end), is_space(x) ? start_tag : x == '/' ? empty_element_slash : content);
        return name_end;
    }

    void begin_element(array_const_ref<char> name, std::int32_t next) {
        if (_c.depth >= max_nesting_depth) {
            fail("elements nested deeper than the reader accepts");
            return;
        }
        if (has_control_byte(name)) {
            fail(control_in_name);
            return;
        }
        const bool accepted = _c.sink->element_begin(name);
        _c.name.clear();
        if (!accepted) {
            fail("the reader's observer refused the element");
            return;
        }
        ++_c.depth;
        _c.state = next;
    }

    void end_element_named(array_const_ref<char> name) {
        pop();
        if (_c.state == error)
            return;
        const bool accepted = _c.sink->element_end_named(name);
        _c.name.clear();
        if (!accepted)
            fail("the end tag does not match the open element");
        else
            --_c.depth;
    }

    void character(char b) {
        if (!_c.sink->character(b))
            fail(refused_text);
    }

    // A well-formed reference in character data at p (its "&"), lying whole in the input with at least one
    // byte after its ";": decoded and delivered as the states would, and where they go on returned (the
    // byte after the ";", or past it when the delivery was refused); null, nothing done, for any other.
    const char* whole_reference(const char* p, const char* end) {
        const char* q = p + 1;
        if (q == end)
            return nullptr;
        string& out = _scratch;
        out.clear();
        if (*q == '#') {
            const bool hexadecimal = q + 1 != end && q[1] == 'x';
            const char* first = q + 1 + (hexadecimal ? 1 : 0);
            const char* last = first;
            while (last != end && (hexadecimal ? is_hex_digit(*last) : is_digit(*last)))
                ++last;
            if (last == first || end - last < 2 || *last != ';')
                return nullptr;
            std::uint64_t number = 0;
            const bool read = hexadecimal ? parse_hex_unsigned(number, 0, 0x10FFFF, range(first, last))
                                          : parse_decimal_unsigned(number, 0, 0x10FFFF, range(first, last));
            if (!read || !is_xml_char(number)) {
                fail("a character reference to a value that is no XML character");
                return last + 1;
            }
            const char32_t cp = static_cast<char32_t>(number);
            if (!_c.sink->character_reference(cp, out)) {
                out.clear();
                utf::append_utf8(out, cp);
            }
            return deliver_reference(out.view(), last + 1);
        }
        const char* last = q;
        while (last != end && is_name_byte(*last))
            ++last;
        if (last == q || end - last < 2 || *last != ';')
            return nullptr;
        const array_const_ref<char> reference = range(p, last + 1);
        if (_c.sink->entity_reference(reference, out) || builtin_entity(reference, out))
            return deliver_reference(out.view(), last + 1);
        return deliver_reference(reference, last + 1);
    }

    // The decoded text of a reference in character data, handed over as the state after it hands it over
    // at the byte `next`.
    const char* deliver_reference(array_const_ref<char> text, const char* next) {
        if (!text.empty() && !_c.sink->characters(text)) {
            fail(refused_text);
            return next + 1;
        }
        return next;
    }

    // The byte after "/" in a start tag.
    void end_empty_element(char b) {
        if (b != '>') {
            fail("\"/\" not followed by \">\" in a start tag");
            return;
        }
        pop();
        if (_c.state == error)
            return;
        if (!_c.sink->element_end())
            fail("the reader's observer refused the end of the element");
        else
            --_c.depth;
    }

    // Character data from p in state content, and the tags and plain attributes that follow it for as
    // long as they lie whole in the input: one straight run instead of a trip through the states for
    // every token. It stops where the states have to take over, leaving the state they would have
    // reached there, and returns where they go on (every byte before it taken, as the states take them).
    const char* content_run(const char* p, const char* end) {
        std::int32_t& s = _c.state;
        for (;;) {
            // s == content
            const char* stop = find_any(p, end, '<', '&');
            if (stop != p && !_c.sink->characters(range(p, stop))) {
                // The observer refused a byte of the run; which one is not known, so the whole run counts
                // as taken.
                fail(refused_text);
                return stop;
            }
            p = stop;
            if (p == end)
                return p;
            if (*p == '&') {
                const char* next = whole_reference(p, end);
                if (!next) {
                    start_reference(reference_target::name, after_content_reference);
                    return p + 1;
                }
                if (s != content)
                    return next;
                p = next;
                continue;
            }
            const char* last = whole_tag(p, end);
            if (!last) {
                s = content_open;
                return p + 1;
            }
            p = last + 1;
            if (s == start_tag) {
                // Attributes, until the tag ends or takes a form the states read byte by byte.
                for (;;) {
                    while (p != end && is_space(*p))
                        ++p;
                    if (p == end)
                        return p;
                    if (*p == '>') {
                        s = content;
                        ++p;
                        break;
                    }
                    if (*p == '/') {
                        s = empty_element_slash;
                        ++p;
                        break;
                    }
                    const char* quote = whole_attribute(p, end);
                    if (!quote)
                        return p;
                    p = quote + 1;
                    if (s == error)
                        return p;
                }
            }
            if (s == empty_element_slash) {
                if (p == end)
                    return p;
                end_empty_element(*p++);
            }
            if (s != content)
                return p;
        }
    }

    context& _c;
    string _scratch;
    const char* _mark = nullptr;
    const char* _value_mark = nullptr;
    const char* _attribute_name = nullptr;
    const char* _attribute_name_end = nullptr;
};

std::int32_t machine::run_bytes(const char* const begin, const char* const end) {
    const char* p = begin;
    std::int32_t& s = _c.state;
    while (p != end && s != error && s != after_root) {
        const char b = *p;
        switch (s) {
        case before_root: {
            const void* open = std::memchr(p, '<', static_cast<std::size_t>(end - p));
            if (!open) {
                p = end;
                continue;
            }
            p = static_cast<const char*>(open);
            s = prolog_open;
            break;
        }
        case prolog_open:
            if (b == '?') {
                s = prolog_instruction;
            } else if (b == '!') {
                s = prolog_bang;
            } else if (is_space(b)) {
                fail("white space after \"<\"");
            } else {
                _c.name.clear();
                _mark = p;
                // No push: the top-level element returns to after_root, which is on the stack already.
                s = element_name;
            }
            break;
        case prolog_bang:
            s = b == '-' ? prolog_bang_dash : prolog_declaration;
            break;
        case prolog_bang_dash:
            s = b == '-' ? prolog_comment : prolog_declaration;
            break;
        case prolog_instruction:
            if (b == '?') {
                push(prolog_instruction);
                s = prolog_closing;
            }
            break;
        case prolog_declaration:
            if (b == '>')
                s = before_root;
            break;
        case prolog_closing:
            pop();
            if (b == '>' && s != error)
                s = before_root;
            break;
        case prolog_comment:
            if (b == '-')
                s = prolog_comment_dash;
            break;
        case prolog_comment_dash:
            if (b == '-') {
                push(prolog_comment_dash);
                s = prolog_closing;
            } else {
                s = prolog_comment;
            }
            break;
        case element_name: {
            const char* stop = find_name_end(p, end, '/', '>');
            if (stop == end) {
                if (!_mark)
                    _c.name.append(range(p, stop));
                p = stop;
                continue;
            }
            const array_const_ref<char> name = name_token(p, stop);
            p = stop;
            const char c = *p;
            begin_element(name, is_space(c) ? start_tag : c == '/' ? empty_element_slash : content);
            break;
        }
        case empty_element_slash:
            end_empty_element(b);
            break;
        case end_tag_open:
            if (is_space(b)) {
                fail("white space after \"</\"");
            } else {
                _mark = p;
                s = end_tag_name;
            }
            break;
        case end_tag_name: {
            const char* stop = find_name_end(p, end, '>');
            if (stop == end) {
                if (!_mark)
                    _c.name.append(range(p, stop));
                p = stop;
                continue;
            }
            const array_const_ref<char> name = name_token(p, stop);
            p = stop;
            if (*p == '>') {
                end_element_named(name);
            } else {
                // The name waits for the ">" in the buffer, where no end of the input can cut it off.
                if (name.data() != _c.name.data())
                    _c.name.assign(name);
                s = end_tag_after_name;
            }
            break;
        }
        case end_tag_after_name:
            if (b == '>')
                end_element_named(_c.name.view());
            else if (!is_space(b))
                fail("text after the name of an end tag");
            break;
        case start_tag:
            if (b == '/') {
                s = empty_element_slash;
            } else if (b == '>') {
                s = content;
            } else if (!is_space(b)) {
                if (const char* quote = whole_attribute(p, end)) {
                    // The states between would report exactly this, byte for byte.
                    p = quote;
                    break;
                }
                _c.name.clear();
                _mark = p;
                s = attribute_name;
            }
            break;
        case attribute_name: {
            const char* stop = find_name_end(p, end, '=');
            if (stop == end) {
                if (!_mark)
                    _c.name.append(range(p, stop));
                p = stop;
                continue;
            }
            if (_mark) {
                _attribute_name = std::exchange(_mark, nullptr);
                _attribute_name_end = stop;
            } else {
                _c.name.append(range(p, stop));
            }
            p = stop;
            s = *p == '=' ? after_equals : after_attribute_name;
            break;
        }
        case after_attribute_name:
            if (b == '=')
                s = after_equals;
            else if (!is_space(b))
                fail("an attribute name not followed by \"=\"");
            break;
        case after_equals:
            if (b == '\'' || b == '"') {
                s = b == '"' ? value_double_quoted : value_single_quoted;
                _value_mark = p + 1;
            } else if (!is_space(b)) {
                fail("an attribute value without quotes");
            }
            break;
        case value_single_quoted:
        case value_double_quoted: {
            const char quote = s == value_single_quoted ? '\'' : '"';
            const char* stop = find_any(p, end, quote, '&');
            if (stop == end) {
                if (!_value_mark)
                    _c.value.append(range(p, stop));
                p = stop;
                continue;
            }
            if (*stop == '&') {
                // A reference: the value is decoded into the buffer from here on.
                if (_value_mark)
                    _c.value.append(range(std::exchange(_value_mark, nullptr), stop));
                else
                    _c.value.append(range(p, stop));
                p = stop;
                start_reference(reference_target::value, s);
            } else {
                array_const_ref<char> value;
                if (_value_mark) {
                    value = range(std::exchange(_value_mark, nullptr), stop);
                } else {
                    _c.value.append(range(p, stop));
                    value = _c.value.view();
                }
                p = stop;
                const array_const_ref<char> name =
                    _attribute_name ? range(std::exchange(_attribute_name, nullptr), _attribute_name_end)
                                    : _c.name.view();
                s = start_tag;
                const bool control = has_control_byte(name);
                const bool accepted = !control && _c.sink->attribute(name, value);
                _c.name.clear();
                _c.value.clear();
                if (control)
                    fail(control_in_name);
                else if (!accepted)
                    fail("the reader's observer refused the attribute");
            }
            break;
        }
        case content:
            p = content_run(p, end);
            continue;
        case after_content_reference: {
            s = content;
            const bool accepted = _c.name.empty() || _c.sink->characters(_c.name.view());
            _c.name.clear();
            if (!accepted) {
                fail(refused_text);
                break;
            }
            // The current byte is handled again in content.
            continue;
        }
        case content_open:
            if (b == '!') {
                s = content_bang;
            } else if (b == '/') {
                s = end_tag_open;
            } else if (b == '?') {
                s = content_instruction;
            } else if (is_space(b)) {
                fail("white space after \"<\"");
            } else {
                push(content);
                _c.name.clear();
                _mark = p;
                s = element_name;
            }
            break;
        case content_bang:
            s = b == '[' ? cdata_open_c : b == '-' ? content_bang_dash : content_declaration;
            break;
        case content_instruction:
            if (b == '?') {
                push(content_instruction);
                s = content_closing;
            }
            break;
        case content_declaration:
            if (b == '>')
                s = content;
            break;
        case content_closing:
            pop();
            if (b == '>' && s != error)
                s = content;
            break;
        case content_bang_dash:
            s = b == '-' ? content_comment : content_declaration;
            break;
        case content_comment: {
            const void* dash = std::memchr(p, '-', static_cast<std::size_t>(end - p));
            if (!dash) {
                p = end;
                continue;
            }
            p = static_cast<const char*>(dash);
            s = content_comment_dash;
            break;
        }
        case content_comment_dash:
            if (b == '-') {
                push(content_comment_dash);
                s = content_closing;
            } else {
                s = content_comment;
            }
            break;
        case cdata_open_c:
        case cdata_open_d:
        case cdata_open_a:
        case cdata_open_t:
        case cdata_open_a2:
        case cdata_open_bracket: {
            static constexpr char expected[] = "CDATA[";
            s = b == expected[s - cdata_open_c] ? s + 1 : content_declaration;
            break;
        }
        case cdata: {
            const char* stop = find_any(p, end, ']');
            if (stop != p && !_c.sink->characters(range(p, stop))) {
                fail(refused_text);
                p = stop == end ? end : stop;
                continue;
            }
            p = stop;
            if (p == end)
                continue;
            s = cdata_bracket;
            break;
        }
        case cdata_bracket:
            if (b == ']') {
                s = cdata_brackets;
            } else {
                s = cdata;
                const char pending[2] = {']', b};
                if (!_c.sink->characters(array_const_ref<char>(pending, 2)))
                    fail(refused_text);
            }
            break;
        case cdata_brackets:
            if (b == '>') {
                s = content;
            } else if (b == ']') {
                character(']');
            } else {
                s = cdata;
                const char pending[3] = {']', ']', b};
                if (!_c.sink->characters(array_const_ref<char>(pending, 3)))
                    fail(refused_text);
            }
            break;
        case reference_start:
            if (b == '#') {
                _c.reference.push_back('#');
                s = numeric_reference;
                break;
            }
            s = named_reference;
            continue; // the byte is handled in named_reference
        case named_reference:
            if (b == ';') {
                complete_named_reference();
            } else if (is_name_byte(b)) {
                const char* stop = scan(p, end, [](char c) { return !is_name_byte(c); });
                _c.reference.append(range(p, stop));
                p = stop;
                continue;
            } else {
                abandon_reference();
                continue; // handled again in the state popped
            }
            break;
        case numeric_reference:
            if (b == 'x') {
                _c.reference.push_back('x');
                s = hexadecimal_reference;
            } else if (is_digit(b)) {
                _c.reference.push_back(b);
                s = decimal_reference;
            } else {
                abandon_reference();
                continue;
            }
            break;
        case decimal_reference:
        case hexadecimal_reference:
            if (b == ';') {
                complete_numeric_reference(s == hexadecimal_reference);
            } else if (s == decimal_reference ? is_digit(b) : is_hex_digit(b)) {
                _c.reference.push_back(b);
            } else {
                abandon_reference();
                continue;
            }
            break;
        default:
            // Not a state of the machine: the context was damaged from outside.
            fail("the reader's state was damaged from outside");
            break;
        }
        ++p;
    }
    return static_cast<std::int32_t>(p - begin);
}

} // namespace

namespace {

// C0 controls other than tab, line feed and carriage return: no XML document may hold them, raw or as
// references.
inline bool is_forbidden_control(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
}

// The high bit of every byte of w that equals `byte`, exactly (no borrow crosses a byte).
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char byte) noexcept {
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t t = w ^ (0x0101010101010101ULL * byte);
    return ~(((t & lows) + lows) | t) & ~lows;
}

// The first forbidden control byte in [p, end), or end. Eight bytes at a time: most documents hold none,
// but nearly all hold line feeds, so the test for a word has to tell them apart exactly.
const char* find_forbidden_control(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    // Sixteen bytes at a time where SSE2 is there: a byte is a control when its unsigned maximum with 0x1F
    // is 0x1F.
    const __m128i controls = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i below = _mm_cmpeq_epi8(_mm_max_epu8(bytes, controls), controls);
        const __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')),
                                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
                                             _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')));
        if (_mm_movemask_epi8(_mm_andnot_si128(allowed, below)) != 0)
            break;
        p += 16;
    }
#endif
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // High bit of each byte below 0x20: its low seven bits plus 0x60 stay below 0x80, and its own high
        // bit is clear.
        const std::uint64_t below = ~(((w & lows) + 0x6060606060606060ULL) | w) & ~lows;
        if (below != 0 && (below & ~(bytes_equal(w, '\t') | bytes_equal(w, '\n') | bytes_equal(w, '\r'))) != 0)
            break;
        p += 8;
    }
    return scan(p, end, is_forbidden_control);
}

inline bool in_prolog(std::int32_t state) noexcept {
    return state >= before_root && state <= prolog_comment_dash;
}

} // namespace

std::int32_t run(context& c, array_const_ref<char> bytes) {
    machine m(c);
    const char* p = bytes.begin();
    const char* const end = bytes.end();
    std::int32_t taken = 0;
    for (;;) {
        const char* bad = find_forbidden_control(p, end);
        taken += m.run(p, bad);
        if (bad == end || c.state == error || c.state == after_root)
            return taken;
        // What comes before the top-level element is skipped unread, control bytes included.
        if (in_prolog(c.state)) {
            taken += m.run(bad, bad + 1);
        } else {
            c.state = error;
            c.reason = "a control character that no XML document may hold";
            return taken + 1;
        }
        p = bad + 1;
    }
}

void reset(context& c) noexcept {
    c.state = before_root;
    c.returns.clear();
    // The single entry always fits: the stack never gives its block back while the context lives, and a
    // fresh stack was built with room for it.
    try {
        c.returns.push_back(after_root);
    } catch (...) {
        c.state = error;
        c.reason = "no memory for the reader's state";
    }
    c.name.clear();
    c.value.clear();
    c.reference.clear();
    c.target = reference_target::none;
    c.depth = 0;
    c.reason = nullptr;
}

bool builtin_entity(array_const_ref<char> reference, string& out) {
    struct entry {
        std::string_view name;
        std::string_view text;
    };
    static constexpr entry table[] = {
        {"&amp;", "&"},  {"&apos;", "'"}, {"&quot;", "\""},
        {"&lt;", "<"},   {"&gt;", ">"},   {"&euro;", "\xE2\x82\xAC"},
        {"&nbsp;", " "},
    };
    // Every name is at least 4 bytes long and differs from the others of its length in its second byte.
    const std::string_view wanted(reference.data(), static_cast<std::size_t>(reference.size()));
    if (wanted.size() < 4)
        return false;
    for (const entry& e : table) {
        if (e.name.size() == wanted.size() && e.name[1] == wanted[1] && wanted == e.name) {
            out.append(array_const_ref<char>(e.text));
            return true;
        }
    }
    return false;
}

} // namespace krel::xml::tokenizer
