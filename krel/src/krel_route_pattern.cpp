#include "krel_route_pattern.h"

namespace krel {

namespace {

bool name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
           c == '-' || c == '_';
}

bool all_name_chars(array_const_ref<char> text) noexcept {
    for (char c : text)
        if (!name_char(c))
            return false;
    return true;
}

// The segments after the leading "/": "/" gives none, "/a/" gives "a" and "".
array<array_const_ref<char>> split_path(array_const_ref<char> text) {
    array<array_const_ref<char>> segments;
    if (text.size() <= 1)
        return segments;
    std::int32_t start = 1;
    for (std::int32_t i = 1; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/') {
            segments.push_back(text.sub(start, i - start));
            start = i + 1;
        }
    }
    return segments;
}

std::strong_ordering compare_text(const string& a, const string& b) noexcept {
    return a.view() <=> b.view();
}

} // namespace

optional<route_pattern> route_pattern::parse(array_const_ref<char> text) {
    if (text.empty() || text[0] != '/')
        return {};
    route_pattern route;
    const array<array_const_ref<char>> segments = split_path(text);
    for (std::int32_t i = 0; i < segments.size(); ++i) {
        const array_const_ref<char> segment = segments[i];
        if (segment == array_const_ref<char>("**")) {
            if (i + 1 != segments.size())
                return {};
            route._sections.push_back(section{section_kind::wildcard, string()});
            route._greedy = true;
        } else if (segment.size() >= 2 && segment[0] == '{' && segment[segment.size() - 1] == '}') {
            const array_const_ref<char> name = segment.sub(1, segment.size() - 2);
            if (!all_name_chars(name))
                return {};
            for (const section& earlier : route._sections)
                if (!name.empty() && earlier.kind == section_kind::parameter && earlier.text.view() == name)
                    return {};
            route._sections.push_back(section{section_kind::parameter, string(name)});
            route._unresolved = true;
        } else {
            if (!all_name_chars(segment))
                return {};
            route._sections.push_back(section{section_kind::literal, string(segment)});
        }
    }
    return route;
}

string route_pattern::to_string() const {
    string out;
    format(out, *this, {});
    return out;
}

void route_pattern::format(string& out, const route_pattern& value, array_const_ref<char>) {
    if (value._sections.empty()) {
        out.push_back('/');
        return;
    }
    for (const section& s : value._sections) {
        out.push_back('/');
        switch (s.kind) {
        case section_kind::literal:
            out.append(s.text.view());
            break;
        case section_kind::parameter:
            out.push_back('{');
            out.append(s.text.view());
            out.push_back('}');
            break;
        case section_kind::wildcard:
            out.append(array_const_ref<char>("**"));
            break;
        }
    }
}

optional<array<pair<string, string>>> route_pattern::match(array_const_ref<char> path) const {
    if (path.empty() || path[0] != '/')
        return {};
    const array<array_const_ref<char>> segments = split_path(path);
    array<pair<string, string>> values;
    std::int32_t i = 0;
    for (const section& s : _sections) {
        if (s.kind == section_kind::wildcard)
            return values;
        if (i >= segments.size())
            return {};
        if (s.kind == section_kind::literal && s.text.view() != segments[i])
            return {};
        if (s.kind == section_kind::parameter)
            values.push_back(pair<string, string>{s.text, string(segments[i])});
        ++i;
    }
    if (i != segments.size())
        return {};
    return values;
}

void route_pattern::bind(array_const_ref<char> name, array_const_ref<char> value) {
    bool left = false;
    bool bound = false;
    for (section& s : _sections) {
        if (s.kind != section_kind::parameter)
            continue;
        if (!bound && s.text.view() == name) {
            s.kind = section_kind::literal;
            s.text = string(value);
            bound = true;
        } else {
            left = true;
        }
    }
    _unresolved = left;
}

std::strong_ordering operator<=>(const route_pattern& a, const route_pattern& b) noexcept {
    const std::int32_t common =
        a._sections.size() < b._sections.size() ? a._sections.size() : b._sections.size();
    for (std::int32_t i = 0; i < common; ++i) {
        const route_pattern::section& x = a._sections[i];
        const route_pattern::section& y = b._sections[i];
        if (x.kind != y.kind)
            return x.kind <=> y.kind;
        if (const std::strong_ordering texts = compare_text(x.text, y.text); texts != 0)
            return texts;
    }
    if (a._sections.size() != b._sections.size())
        return a._sections.size() <=> b._sections.size();
    if (a._greedy != b._greedy)
        return a._greedy <=> b._greedy;
    return a._unresolved <=> b._unresolved;
}

} // namespace krel
