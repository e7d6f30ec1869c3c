#include "krel_filesystem_path.h"

#include "krel_utf.h"

#include <algorithm>
#include <iterator>

namespace krel::filesystem2 {

namespace {

// White space as file names see it: the Unicode White_Space characters with U+180E, which older
// tables still list. Half-open ranges, sorted, searched by halving.
struct code_point_range {
    char32_t first;
    char32_t end;
};
constexpr code_point_range white_space_ranges[] = {
    {0x0009, 0x000E}, {0x0020, 0x0021}, {0x0085, 0x0086}, {0x00A0, 0x00A1},
    {0x1680, 0x1681}, {0x180E, 0x180F}, {0x2000, 0x200B}, {0x2028, 0x202A},
    {0x202F, 0x2030}, {0x205F, 0x2060}, {0x3000, 0x3001},
};

bool is_white_space(char32_t c) noexcept {
    const auto* it = std::upper_bound(std::begin(white_space_ranges), std::end(white_space_ranges), c,
                                      [](char32_t v, const code_point_range& r) { return v < r.end; });
    return it != std::end(white_space_ranges) && c >= it->first;
}

// Characters no segment may hold: the controls, DEL and the marks other systems reserve.
bool is_forbidden(char32_t c) noexcept {
    if (c < 0x20 || c == 0x7F)
        return true;
    switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_scalar_value(std::uint32_t c) noexcept {
    return (c >= 1 && c < 0xD800) || (c >= 0xE000 && c <= 0x10FFFF);
}

// The next code point of UTF-8 text; a sequence that is invalid, a surrogate or beyond U+10FFFF
// reads as 0 bytes consumed.
std::int32_t next_code_point(char32_t& cp, string_ref rest) noexcept {
    const std::int32_t n = utf::decode_utf8(cp, rest);
    if (n == 0 || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF)
        return 0;
    return n;
}

// UTF-8 text as code points; each invalid byte becomes U+FFFD.
array<char32_t> to_code_points(string_ref text) {
    array<char32_t> out;
    out.reserve(text.size());
    std::int32_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::int32_t n = next_code_point(cp, text.sub(i));
        if (n == 0) {
            out.push_back(utf::replacement_character);
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

std::int32_t utf8_length(char32_t cp) noexcept {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

std::int32_t utf8_length(array_const_ref<char32_t> text) noexcept {
    std::int32_t n = 0;
    for (char32_t c : text)
        n += utf8_length(c);
    return n;
}

bool equal_ascii_upper(char32_t c, char upper) noexcept {
    return c == static_cast<char32_t>(upper) ||
           (upper >= 'A' && upper <= 'Z' && c == static_cast<char32_t>(upper + 32));
}

// One pass of make_valid_file_name over the code points. Returns false when the options leave no
// room for a name (the result is then the empty text).
bool make_valid_pass(array<char32_t>& name, const file_name_options& options) {
    // White space: trimmed at both ends, each inner run made one space.
    array<char32_t> next;
    next.reserve(name.size() + 2);
    bool pending_space = false;
    for (char32_t c : name) {
        if (is_white_space(c)) {
            pending_space = !next.empty();
            continue;
        }
        if (pending_space)
            next.push_back(U' ');
        pending_space = false;
        next.push_back(c);
    }
    // Trailing dots.
    while (!next.empty() && next.back() == U'.')
        next.pop_back();
    // Forbidden characters become U+FFFD; a device name is quoted.
    for (char32_t& c : next)
        if (is_forbidden(c))
            c = utf::replacement_character;
    if (is_reserved_device_name(next)) {
        next.insert(0, U'\'');
        next.push_back(U'\'');
    }
    // Replacement, or deletion when the replacement is no character.
    if (is_scalar_value(options.replacement)) {
        for (char32_t& c : next)
            if (c == utf::replacement_character)
                c = static_cast<char32_t>(options.replacement);
    } else {
        std::int32_t kept = 0;
        for (std::int32_t i = 0; i < next.size(); ++i)
            if (next[i] != utf::replacement_character)
                next[kept++] = next[i];
        next.resize(kept);
    }
    if (next.empty())
        next.assign(array_const_ref<char32_t>(U"FileName"));
    // Length: the stem is cut, the extension kept.
    const std::int32_t budget = options.max_length - options.reserved_length;
    if (utf8_length(next) > budget) {
        std::int32_t dot = -1;
        for (std::int32_t i = next.size() - 1; i > 0; --i) {
            if (next[i] == U'.') {
                dot = i;
                break;
            }
        }
        const std::int32_t stem_end = dot > 0 ? dot : next.size();
        const std::int32_t extension_bytes = utf8_length(next.view().sub(stem_end));
        if (extension_bytes >= budget || stem_end == 0)
            return false;
        std::int32_t used = extension_bytes;
        std::int32_t keep = 0;
        while (keep < stem_end && used + utf8_length(next[keep]) <= budget)
            used += utf8_length(next[keep++]);
        if (keep == 0)
            return false;
        next.erase(keep, stem_end - keep);
    }
    name = std::move(next);
    return true;
}

} // namespace

bool path::assign(string_ref text) {
    string root;
    array<string> segments;
    std::int32_t i = 0;
    if (!text.empty() && is_separator(text[0])) {
        root.push_back('/');
        i = 1;
    }
    std::int32_t start = i;
    for (; i < text.size(); ++i) {
        if (is_separator(text[i])) {
            segments.emplace_back(text.sub(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size())
        segments.emplace_back(text.sub(start));
    _root = std::move(root);
    _segments = std::move(segments);
    return true;
}

string& path::append_to(string& out, std::int32_t n) const {
    n = std::clamp(n, 0, _segments.size());
    out.append(_root);
    for (std::int32_t i = 0; i < n; ++i) {
        if (i > 0)
            out.push_back('/');
        out.append(_segments[i]);
    }
    return out;
}

string path::to_string() const {
    string out;
    append_to(out);
    return out;
}

bool path::is_valid() const {
    if (_root.empty() ? _segments.empty() : _root != string_ref("/"))
        return false;
    for (const string& s : _segments) {
        if (s == string_ref(".") || s == string_ref(".."))
            continue;
        if (!is_valid_name(s))
            return false;
    }
    if (_root.empty())
        return true;
    // From the last segment back: each ".." must be matched by a name before it.
    std::int32_t depth = 0;
    for (std::int32_t i = _segments.size() - 1; i >= 0; --i) {
        const string& s = _segments[i];
        if (s == string_ref(".."))
            --depth;
        else if (s == string_ref("."))
            continue;
        else if (depth < 0)
            ++depth;
    }
    return depth >= 0;
}

bool path::same_root(const path& other) const noexcept {
    return _root == other._root.view();
}

bool path::starts_with_segments(const path& other) const noexcept {
    if (_segments.size() < other._segments.size())
        return false;
    for (std::int32_t i = other._segments.size() - 1; i >= 0; --i)
        if (!(_segments[i] == other._segments[i].view()))
            return false;
    return true;
}

void format_value(string& out, const path& value, array_const_ref<char> modifier) {
    value.append_to(out);
}

bool is_valid_name(string_ref name) {
    if (name.empty() || name.size() > max_file_name_length())
        return false;
    char32_t first = 0;
    char32_t last = 0;
    std::int32_t i = 0;
    while (i < name.size()) {
        char32_t cp = 0;
        const std::int32_t n = next_code_point(cp, name.sub(i));
        if (n == 0 || is_forbidden(cp))
            return false;
        if (i == 0)
            first = cp;
        last = cp;
        i += n;
    }
    return !is_white_space(first) && !is_white_space(last);
}

std::int32_t extension_position(string_ref name) {
    if (name == string_ref(".."))
        return name.size();
    for (std::int32_t i = name.size() - 1; i > 0; --i)
        if (name[i] == '.')
            return i;
    return name.size();
}

string& replace_extension(string& name, string_ref extension) {
    std::int32_t p = extension_position(name);
    if (extension.empty() || extension[0] != '.') {
        if (p == name.size())
            name.push_back('.');
        ++p;
    }
    name.resize(p);
    name.append(extension);
    return name;
}

string& make_valid_file_name(string& name, const file_name_options& options) {
    if (options.max_length < 1 || options.reserved_length < 0 ||
        options.reserved_length >= options.max_length) {
        name.clear();
        return name;
    }
    array<char32_t> cps = to_code_points(name);
    // Each pass can only shorten the name or leave it as it is, except for the quotes of a device
    // name, which are put in once: the loop ends.
    for (;;) {
        array<char32_t> before = cps;
        if (!make_valid_pass(cps, options)) {
            name.clear();
            return name;
        }
        if (cps == before.view())
            break;
    }
    string out;
    for (char32_t c : cps)
        append_code_point(out, c);
    name = std::move(out);
    return name;
}

bool is_reserved_device_name(array_const_ref<char32_t> name) noexcept {
    // The first three letters; a fourth character, when there is one, is checked by the caller.
    auto matches = [&](const char* upper) {
        for (std::int32_t i = 0; i < 3; ++i)
            if (!equal_ascii_upper(name[i], upper[i]))
                return false;
        return true;
    };
    if (name.size() == 3)
        return matches("CON") || matches("PRN") || matches("AUX") || matches("NUL");
    if (name.size() == 4 && name[3] >= U'1' && name[3] <= U'9')
        return matches("COM") || matches("LPT");
    return false;
}

} // namespace krel::filesystem2
