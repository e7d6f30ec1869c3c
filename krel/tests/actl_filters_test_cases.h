#pragma once

// One case of the built-in filter tables: a template rendered over a JSON root with the built-in table, and
// the outcome it must have: the rendered text, a run-time error (message and position), or a
// krel::json::parse_exception from a typed reader, which leaves the rendering. Free of the test framework,
// so the fuzz target's seed writer can read the same tables.

#include <cstdint>
#include <string>
#include <utility>

namespace actl_test {

enum class outcome { text, runtime_error, parse_exception };

struct filter_case {
    std::string templ;
    std::string root; // JSON text of the root value
    outcome expect = outcome::text;
    std::string text; // the output, or the error message
    std::int64_t line = 0;
    std::int64_t column = 0;
};

// Renders `templ` over `root`: the text.
inline filter_case out(std::string templ, std::string root, std::string text) {
    return {std::move(templ), std::move(root), outcome::text, std::move(text)};
}

// A run-time error with the message, at line 1 and the column.
inline filter_case error(std::string templ, std::string root, std::string message, std::int64_t column) {
    return {std::move(templ), std::move(root), outcome::runtime_error, std::move(message), 1, column};
}

// The run-time error that reports a filter's own failure (thrown without a location, so its report ends
// in the empty location " [:0]").
inline filter_case filter_error(std::string templ, std::string root, const std::string& filter,
                                const std::string& message, std::int64_t column) {
    return error(std::move(templ), std::move(root),
                 "Evaluation failed for filter: '" + filter + "', because: '" + message + " [:0]'", column);
}

// A reader's krel::json::parse_exception with the message, which leaves the rendering.
inline filter_case reader_error(std::string templ, std::string root, std::string message) {
    return {std::move(templ), std::move(root), outcome::parse_exception, std::move(message)};
}

} // namespace actl_test
