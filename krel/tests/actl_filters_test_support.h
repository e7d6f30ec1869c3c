#pragma once

// Shared by the built-in filter tests: one case is a template rendered over a JSON root with the built-in
// table, and the outcome it must have: the rendered text, a run-time error (message and position), or a
// krel::json::parse_exception from a typed reader, which leaves the rendering.

#include "krel_actl.h"
#include "krel_exception.h"
#include "krel_json2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace actl_test {

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), text.size());
}

inline krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

inline krel::json2::object json(const std::string& text) {
    krel::json2::object value;
    krel::array_const_ref<char> rest;
    EXPECT_TRUE(krel::json2::object::parse(value, view(text), &rest)) << text;
    return value;
}

inline const krel::actl::filter_table& builtin_table() {
    static const krel::actl::filter_table table = [] {
        krel::actl::filter_table t;
        krel::actl::add_builtin_filters(t);
        return t;
    }();
    return table;
}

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

// What a rendering produced, in the form the cases describe.
struct rendered {
    outcome kind = outcome::text;
    std::string text;
    std::int64_t line = 0;
    std::int64_t column = 0;
};

inline rendered render(const std::string& templ, const krel::json2::object& root) {
    rendered r;
    try {
        auto result = krel::actl::render(view(templ), root, builtin_table());
        if (result.has_value()) {
            r.text = str(result.value());
            return r;
        }
        const krel::actl::error& e = result.error();
        if (e.index() == 0) {
            const auto& syntax = e.get<0>();
            r.kind = outcome::runtime_error;
            r.text = "SYNTAX: " + str(syntax.message);
            r.line = syntax.where.line;
            r.column = syntax.where.column;
        } else {
            const auto& runtime = e.get<1>();
            r.kind = outcome::runtime_error;
            r.text = str(runtime.message);
            r.line = runtime.where.line;
            r.column = runtime.where.column;
        }
    } catch (const krel::json::parse_exception& e) {
        krel::string message;
        e.message(message);
        r.kind = outcome::parse_exception;
        r.text = str(message);
    }
    return r;
}

// Checks one case over a root built by the caller (its `root` text is then only a label).
inline void check(const filter_case& c, const krel::json2::object& root) {
    SCOPED_TRACE(c.templ + "  over  " + c.root);
    const rendered r = render(c.templ, root);
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.expect));
    EXPECT_EQ(r.text, c.text);
    if (c.expect == outcome::runtime_error) {
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.column, c.column);
    }
}

inline void run_cases(const std::vector<filter_case>& cases) {
    for (const filter_case& c : cases)
        check(c, json(c.root));
}

// A root dict {"v": text} whose string holds exactly these bytes (any byte, not only UTF-8).
inline krel::json2::object bytes_root(const std::string& bytes) {
    krel::json2::object root;
    root["v"] = krel::json2::object(view(bytes));
    return root;
}

} // namespace actl_test
