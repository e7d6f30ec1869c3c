#pragma once

// Path queries over json2 values: $.a, $..name, $[1:3], $['key', 0, *].
//
// A path is compiled once from text and evaluated many times against root values; the result is the list
// of selected values, copied, in a defined order. The language is the segment and selector model of
// RFC 9535 (JSONPath) without filter selectors and function extensions:
//   - "$" then segments: ".name" (ASCII letters, digits and "_", not starting with a digit), ".*", "..",
//     which scans the node and all its descendants breadth-first and must be followed by a child segment,
//     and "[ selectors ]" with comma-separated selectors: "*", an index (negative counts from the end),
//     a slice "start:end:step" (each part optional) and a quoted name ('...' or "...", with JSON string
//     escapes; \' stands for an apostrophe inside apostrophes).
//   - White space (isspace in the C locale) is allowed inside brackets around selectors and commas, and
//     between segments only after "]".
// Results come in segment order, depth first: everything reached through the first selected child comes
// before what the second one gives. A value selected twice is in the results twice.
//
// Plain values; no state is shared between paths or evaluations.

#include "krel_array.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_variant.h"

#include <cstdint>

namespace krel::json2 {

struct wildcard_selector {
    friend bool operator==(const wildcard_selector&, const wildcard_selector&) = default;
};

struct deep_scan_selector {
    friend bool operator==(const deep_scan_selector&, const deep_scan_selector&) = default;
};

// Each part is absent when it was not written.
struct slice_selector {
    krel::optional<int> start;
    krel::optional<int> end;
    krel::optional<int> step;

    friend bool operator==(const slice_selector&, const slice_selector&) = default;
};

// In tag order: wildcard, name (interned), index, slice, deep scan.
using path_selector = krel::variant<wildcard_selector, krel::stable_array<char>, std::int32_t, slice_selector,
                                    deep_scan_selector>;

using path_segment = krel::array<path_selector>;

class path {
public:
    // The path without segments: it selects the root.
    path() = default;

    // Compiles the text. Raises `krel::syntax_error_exception` "Invalid JSON path syntax" when the text is
    // not one whole valid path.
    explicit path(krel::array_const_ref<char> text);

    // The compiling step underneath: false when the text is empty or does not start with "$"; otherwise true
    // with the segments that could be read and, in `rest`, the text from the first segment that could not
    // be read (empty when the whole text was read).
    [[nodiscard]] static bool try_parse(path& target, krel::array_const_ref<char> text,
                          krel::array_const_ref<char>* rest = nullptr);

    // In the order written. A deep-scan segment holds exactly one deep-scan selector and is followed by
    // another segment.
    krel::array<path_segment> segments;
};

// Appends a copy of every value the path selects in `root` (arrays and dictionaries copied deeply, strings
// sharing their text). Raises `krel::syntax_error_exception` for a slice step of 0 applied to an array
// ("Slice step cannot be zero"), and, for paths built by code, for a deep-scan selector beside others
// ("Deep scan selector can only appear alone in a segment") or a selector of no kind ("Unknown selector
// type in JSON path"); results appended before the error stay. A path that matches nothing gives nothing.
void evaluate_path(krel::array<object>& results, const object& root, const path& query);

} // namespace krel::json2
