#pragma once

// Shared by the built-in filter tests: renders the cases of actl_filters_test_cases.h and checks their
// outcomes.

#include "actl_filters_test_cases.h"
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
