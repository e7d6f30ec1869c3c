/*
 * Turns JSONPath text into segments of selectors, then walks a value tree with them and copies out
 * what they select. Parsing moves a cursor over the text one segment at a time and keeps the
 * position after the last segment that was read whole, which lets a caller see where valid text
 * stops. Evaluation carries a node and a segment index: selectors pick children of the node, and
 * those continue with the next index until no segment is left. The two halves share nothing but
 * the segment list, so a list built by code is evaluated the same way as a parsed one.
 */
#include "krel_json2_path.h"

#include "detail/krel_json2_children.h"
#include "krel_exception.h"
#include "krel_json2_reader.h"
#include "krel_location.h"

#include <cstdint>

namespace krel::json2 {

namespace {

constexpr const char* invalid_syntax = "Invalid JSON path syntax";

// Wider than JSON's own white space, since vertical tab and form feed count too. Listing the
// characters keeps the result independent of the locale and of the sign of char.
inline bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

inline bool is_name_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

inline bool is_name_char(char c) noexcept {
    return is_name_start(c) || is_digit(c);
}

// A cursor over the half-open range from _p to _end. The text need not end in a null character, so
// a read must be preceded by a check against _end.
class path_reader {
public:
    path_reader(const char* p, const char* end) : _p(p), _end(end) {}

    const char* position() const noexcept { return _p; }
    bool at_end() const noexcept { return _p == _end; }

    // One segment (a deep scan together with the child segment it needs) appended to `segments`; on
    // failure nothing is appended and the position is undefined.
    bool read_segment(krel::array<path_segment>& segments) {
        // Three characters are required because ".." selects nothing by itself and needs the start
        // of a child after it.
        if (_end - _p >= 3 && _p[0] == '.' && _p[1] == '.') {
            // Before "[" both dots are skipped. Otherwise the second dot is kept to serve as the
            // dot of the child: "..a" continues at ".a" and "..*" at ".*".
            _p += _p[2] == '[' ? 2 : 1;
            path_segment child;
            // The child is read before anything is appended, so a bad child cannot leave a lone
            // deep scan at the end of the list.
            if (!read_child(child))
                return false;
            path_segment scan;
            scan.push_back(path_selector(deep_scan_selector{}));
            segments.push_back(std::move(scan));
            segments.push_back(std::move(child));
            return true;
        }
        path_segment segment;
        if (!read_child(segment))
            return false;
        segments.push_back(std::move(segment));
        return true;
    }

private:
    // A dotted or bracketed segment.
    bool read_child(path_segment& segment) {
        if (_p == _end)
            return false;
        if (*_p == '[')
            return read_bracketed(segment);
        // The length check guarantees a character after the dot, which the two tests below read
        // without checking again.
        if (*_p != '.' || _end - _p < 2)
            return false;
        ++_p;
        if (*_p == '*') {
            ++_p;
            segment.push_back(path_selector(wildcard_selector{}));
            return true;
        }
        if (!is_name_start(*_p))
            return false;
        const char* name = _p;
        // The name stops at the first other character, and what follows must start a new segment.
        // In "$.a-b" the name is "a", and "-b" is then left over as unreadable.
        while (_p < _end && is_name_char(*_p))
            ++_p;
        segment.push_back(path_selector(krel::stable_array<char>(
            krel::array_const_ref<char>(name, static_cast<std::int32_t>(_p - name)))));
        return true;
    }

    // A selector is demanded after "[" and after each comma, so "[]" and "[1,]" fail. The space
    // after "]" is consumed here, which is why "$[0] .a" parses while "$.a .b" does not.
    bool read_bracketed(path_segment& segment) {
        ++_p; // "["
        skip_space();
        for (;;) {
            if (!read_selector(segment))
                return false;
            skip_space();
            if (_p == _end)
                return false;
            if (*_p == ',') {
                ++_p;
                skip_space();
                continue;
            }
            if (*_p != ']')
                return false;
            ++_p;
            skip_space();
            return true;
        }
    }

    bool read_selector(path_segment& segment) {
        if (_p == _end)
            return false;
        const char c = *_p;
        if (c == '*') {
            ++_p;
            segment.push_back(path_selector(wildcard_selector{}));
            return true;
        }
        if (c == '"' || c == '\'')
            return read_quoted_name(segment, c);
        // A leading number may be an index or the start of a slice; the character after it
        // decides. With ":" first, the start stays absent.
        if (c == ':' || c == '-' || is_digit(c)) {
            krel::optional<int> start;
            if (c != ':') {
                int value;
                if (!read_integer(value))
                    return false;
                start = value;
                // Needed to find the ":" in "1 : 3". For a plain index it does no harm, as space
                // before a comma or "]" is skipped anyway.
                skip_space();
                if (_p == _end || *_p != ':') {
                    segment.push_back(path_selector(static_cast<std::int32_t>(value)));
                    return true;
                }
            }
            return read_slice(segment, start);
        }
        return false;
    }

    // At the first ":" of a slice.
    bool read_slice(path_segment& segment, krel::optional<int> start) {
        // For "1:3" the step stays absent, and for "::2" just the step is set. A second colon with
        // no number after it is accepted. A step of 0 also passes here and is refused when the
        // slice is applied to an array.
        slice_selector slice;
        slice.start = start;
        ++_p;
        skip_space();
        if (!read_optional_integer(slice.end))
            return false;
        skip_space();
        if (_p < _end && *_p == ':') {
            ++_p;
            skip_space();
            if (!read_optional_integer(slice.step))
                return false;
        }
        segment.push_back(path_selector(slice));
        return true;
    }

    // A missing number is a success that leaves the output absent. Failure means a number was
    // begun but is malformed or out of range, such as "-" alone.
    bool read_optional_integer(krel::optional<int>& out) {
        if (_p < _end && (*_p == '-' || is_digit(*_p))) {
            int value;
            if (!read_integer(value))
                return false;
            out = value;
        }
        return true;
    }

    // An optional "-" and decimal digits within the signed 32-bit range (leading zeros accepted).
    bool read_integer(int& out) {
        bool negative = false;
        if (_p < _end && *_p == '-') {
            negative = true;
            ++_p;
        }
        if (_p == _end || !is_digit(*_p))
            return false;
        // The negative side reaches one further: -2147483648 is accepted and 2147483648 is not.
        const std::int64_t limit = negative ? std::int64_t(1) << 31 : (std::int64_t(1) << 31) - 1;
        std::int64_t magnitude = 0;
        while (_p < _end && is_digit(*_p)) {
            magnitude = magnitude * 10 + (*_p - '0');
            // Testing after each digit stops long digit runs early, so the 64-bit magnitude cannot
            // overflow.
            if (magnitude > limit)
                return false;
            ++_p;
        }
        out = static_cast<int>(negative ? -magnitude : magnitude);
        return true;
    }

    bool read_quoted_name(path_segment& segment, char quote) {
        const char* body = ++_p;
        const char* close = nullptr;
        for (const char* q = body; q < _end; ++q) {
            if (*q == quote && (q == body || q[-1] != '\\')) {
                close = q;
                break;
            }
        }
        if (!close)
            return false;
        // The body is decoded as the inside of a JSON string: it must end exactly where the quote closes it.
        krel::string quoted(krel::array_const_ref<char>(body, static_cast<std::int32_t>(close - body)));
        // The string decoder stops at a double quotation mark, so one is added whichever quote the
        // path used. It must be added before the pointers below are taken, since appending may
        // move the text. A bare double quotation mark inside apostrophes ends decoding early and
        // is rejected by the cursor test; it has to be written with a backslash.
        quoted.append(krel::array_const_ref<char>("\""));
        const char* cursor = quoted.data();
        const char* const quoted_end = quoted.data() + quoted.size();
        krel::string scratch;
        krel::array_const_ref<char> decoded;
        if (!hidden::decode_string(cursor, quoted_end, scratch, decoded) || cursor != quoted_end)
            return false;
        krel::string name(decoded);
        if (quote == '\'') {
            // An escaped apostrophe is left as written by the string decoding; here it stands for itself.
            std::int32_t w = 0;
            // Compacts in place: w never passes r, so no unread character is overwritten. The text
            // it\'s becomes it's, one character shorter, and the resize drops the leftover tail.
            for (std::int32_t r = 0; r < name.size(); ++r) {
                if (name[r] == '\\' && r + 1 < name.size() && name[r + 1] == '\'')
                    ++r;
                name[w++] = name[r];
            }
            name.resize(w);
        }
        segment.push_back(path_selector(krel::stable_array<char>(std::move(name))));
        // The decoder's cursor ran over the copy, so the position in the path text comes from the
        // closing quote found earlier.
        _p = close + 1;
        return true;
    }

    void skip_space() noexcept {
        while (_p < _end && is_space(*_p))
            ++_p;
    }

    const char* _p;
    const char* _end;
};

[[noreturn]] void throw_syntax_error(const char* message, const krel::location& where) {
    krel::raise(krel::syntax_error_exception(message), where);
}

using hidden::child_count;

std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) noexcept {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Recursion grows with the number of segments, not with the depth of the tree, because a deep scan
// uses a queue. Nodes are held by reference or pointer into the tree, which must not change during
// the run.
class evaluator {
public:
    evaluator(krel::array<object>& results, const krel::array<path_segment>& segments)
        : _results(results), _segments(segments) {}

    void run(const object& node, std::int32_t segment) {
        if (segment == _segments.size()) {
            _results.push_back(node);
            return;
        }
        const path_segment& s = _segments[segment];
        if (s.size() == 1 && s[0].index() == path_selector::index_of<deep_scan_selector>) {
            // The node first, then its descendants breadth-first.
            krel::array<const object*> queue;
            // The remaining segments run on a node before its children are queued. For "$..a" on
            // {"a":{"a":1}} the root gives {"a":1} first, then that inner dictionary gives 1.
            queue.push_back(&node);
            for (std::int32_t head = 0; head < queue.size(); ++head) {
                // The pointer is taken out of the queue first, because pushing children may move
                // the queue's storage.
                const object* current = queue[head];
                run(*current, segment + 1);
                const std::int32_t n = child_count(*current);
                for (std::int32_t i = 0; i < n; ++i)
                    queue.push_back(&hidden::child(*current, i));
            }
            return;
        }
        // One selector finishes completely before the next starts, so "[1,0]" yields element 1
        // before element 0, and "[0,0]" yields element 0 twice.
        for (const path_selector& selector : s)
            apply(selector, node, segment + 1);
    }

private:
    // A name on anything but a dictionary, or an index or slice on anything but an array, selects
    // nothing and raises no error.
    void apply(const path_selector& selector, const object& node, std::int32_t next) {
        switch (selector.index()) {
        case path_selector::index_of<wildcard_selector>: {
            const std::int32_t n = child_count(node);
            for (std::int32_t i = 0; i < n; ++i)
                run(hidden::child(node, i), next);
            break;
        }
        case path_selector::index_of<krel::stable_array<char>>:
            if (node.index() == object::dict_tag) {
                if (const object* found =
                        node.get<object::dict_tag>().find(selector.get<krel::stable_array<char>>()))
                    run(*found, next);
            }
            break;
        case path_selector::index_of<std::int32_t>:
            if (node.index() == object::array_tag) {
                const auto& a = node.get<object::array_tag>();
                std::int64_t i = selector.get<std::int32_t>();
                // With three elements, -1 becomes 2, while -4 becomes -1 and fails the range test
                // below, so it selects nothing.
                if (i < 0)
                    i += a.size();
                if (i >= 0 && i < a.size())
                    run(a[static_cast<std::int32_t>(i)], next);
            }
            break;
        case path_selector::index_of<slice_selector>:
            if (node.index() == object::array_tag)
                apply_slice(selector.get<slice_selector>(), node.get<object::array_tag>(), next);
            break;
        case path_selector::index_of<deep_scan_selector>:
            // A deep scan alone in its segment is handled in run and does not get here.
            throw_syntax_error("Deep scan selector can only appear alone in a segment", KREL_LOCATION);
        default:
            throw_syntax_error("Unknown selector type in JSON path", KREL_LOCATION);
        }
    }

    void apply_slice(const slice_selector& slice, const krel::array<object>& a, std::int32_t next) {
        // All slice arithmetic is in 64 bits, so adding a step near the 32-bit limits to a
        // position cannot overflow.
        const std::int64_t step = slice.step.has_value() ? *slice.step : 1;
        if (step == 0)
            throw_syntax_error("Slice step cannot be zero", KREL_LOCATION);
        const std::int64_t n = a.size();
        std::int64_t start = slice.start.has_value() ? *slice.start : (step > 0 ? 0 : n - 1);
        // The default end for a negative step is -n - 1 because n is added to negative ends below,
        // giving -1, the place just before the first element. For "[::-1]" on five elements, start
        // is 4 and end goes from -6 to -1, so elements 4 down to 0 are visited.
        std::int64_t end = slice.end.has_value() ? *slice.end : (step > 0 ? n : -n - 1);
        if (start < 0)
            start += n;
        if (end < 0)
            end += n;
        if (step > 0) {
            // Going up, bounds are held to 0 through n. With five elements, "[-3:10:2]" has start
            // 2 and end 5 and visits 2 and 4.
            const std::int64_t upper = clamp(end, 0, n);
            for (std::int64_t i = clamp(start, 0, n); i < upper; i += step)
                run(a[static_cast<std::int32_t>(i)], next);
        } else {
            // Going down, bounds are held to -1 through n - 1, so the start is an existing element
            // or nothing is visited. With five elements, "[10:1:-2]" starts at 4, stops above 1
            // and visits 4 and 2.
            const std::int64_t lower = clamp(end, -1, n - 1);
            for (std::int64_t i = clamp(start, -1, n - 1); i > lower; i += step)
                run(a[static_cast<std::int32_t>(i)], next);
        }
    }

    krel::array<object>& _results;
    const krel::array<path_segment>& _segments;
};

} // namespace

path::path(krel::array_const_ref<char> text) {
    krel::array_const_ref<char> rest;
    // A true result may cover just part of the text: "$.a[" succeeds with "[" left over. The
    // leftover must therefore be tested as well.
    if (!try_parse(*this, text, &rest) || !rest.empty()) {
        segments = krel::array<path_segment>();
        throw_syntax_error(invalid_syntax, KREL_LOCATION);
    }
}

// Segments are added after those the target already holds. On a false result neither the target
// nor rest is touched.
bool path::try_parse(path& target, krel::array_const_ref<char> text, krel::array_const_ref<char>* rest) {
    if (text.empty() || text[0] != '$')
        return false;
    const char* const end = text.data() + text.size();
    const char* p = text.data() + 1;
    while (p < end) {
        // A failed read leaves its reader at an undefined position, so a new reader is made per
        // segment and p moves on only after success. That makes rest begin exactly at the segment
        // that failed. For "$" alone the loop does not run and rest is empty.
        path_reader reader(p, end);
        if (!reader.read_segment(target.segments))
            break;
        p = reader.position();
    }
    if (rest)
        *rest = krel::array_const_ref<char>(p, static_cast<std::int32_t>(end - p));
    return true;
}

void evaluate_path(krel::array<object>& results, const object& root, const path& query) {
    evaluator(results, query.segments).run(root, 0);
}

} // namespace krel::json2
