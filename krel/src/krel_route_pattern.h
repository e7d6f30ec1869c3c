#pragma once

// krel::route_pattern: an application route such as "/accounts/{AccountId}/rules/**", as data-driven
// screens name their pages, and the paths that open them.
//
// Text form: a bare path that begins with "/" (no scheme, host, query or fragment); "/" alone has no
// sections. Sections are separated by "/": a literal (ASCII letters, digits, "$", "-", "_"; it may be
// empty, which a caller may refuse), a parameter (a name of the same characters between "{" and "}",
// possibly empty, each non-empty name at most once) or the greedy wildcard "**", last only. Anything
// else does not parse. The text form written back is "/" and the sections joined by "/".
//
// Matching a path: segment by segment, a literal equals its segment byte for byte, a parameter takes
// its segment as its value, the wildcard takes the rest (none included); the whole path must be used.
//
// Ordering (for sorted indexes of pages): section by section, literal < parameter < wildcard, two
// literals or two parameters by their texts; a route that is the beginning of another first; then
// without the wildcard before with it, then without unbound parameters before with them.
//
// Plain values; any thread.

#include <algorithm>
#include <compare>
#include <cstdint>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel {

class route_pattern {
public:
    enum class section_kind : std::int32_t { literal = 0, parameter = 1, wildcard = 2 };
    struct section {
        section_kind kind = section_kind::literal;
        string text; // the literal, the parameter's name, or empty for the wildcard
        friend bool operator==(const section& a, const section& b) noexcept {
            return a.kind == b.kind && array_const_ref<char>(a.text) == array_const_ref<char>(b.text);
        }
    };

    route_pattern() = default;
    route_pattern(array<section> sections, bool greedy_wildcard, bool unresolved_parameters)
        : _sections(std::move(sections)), _greedy(greedy_wildcard), _unresolved(unresolved_parameters) {}

    [[nodiscard]] static optional<route_pattern> parse(array_const_ref<char> text);

    const array<section>& sections() const noexcept { return _sections; }
    bool greedy_wildcard() const noexcept { return _greedy; }
    // Whether a parameter is left (none after binding them all).
    bool unresolved_parameters() const noexcept { return _unresolved; }

    string to_string() const;
    static void format(string& out, const route_pattern& value, array_const_ref<char> modifier);

    // The parameters' values, in route order, when the path matches; none otherwise.
    [[nodiscard]] optional<array<pair<string, string>>> match(array_const_ref<char> path) const;

    // The parameter of that name becomes a literal holding the value; no such parameter changes
    // nothing.
    void bind(array_const_ref<char> name, array_const_ref<char> value);

    // Spelled out: a defaulted comparison of the section arrays is ambiguous to clang, which also
    // considers the reversed form of the array's mixed comparison.
    friend bool operator==(const route_pattern& a, const route_pattern& b) noexcept {
        return a._greedy == b._greedy && a._unresolved == b._unresolved &&
               std::equal(a._sections.begin(), a._sections.end(), b._sections.begin(), b._sections.end());
    }
    friend std::strong_ordering operator<=>(const route_pattern& a, const route_pattern& b) noexcept;

private:
    array<section> _sections;
    bool _greedy = false;
    bool _unresolved = false;
};

} // namespace krel
