/*
 * Turns each table row into a render call and compares text with text. A row's template and JSON
 * root go through the renderer, and outcome() flattens the result, success or error, into one
 * string that can be compared with the row's expectation. Failures are recorded as gtest
 * expectations, so one bad row does not stop the rows after it.
 */
#pragma once

// Runs the template tables of actl_test_cases.h and small helpers shared by the actl tests.

#include "actl_test_cases.h"
#include "krel_actl.h"
#include "krel_formatter.h"
#include "krel_json2.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace actl_test {

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), text.size());
}

inline krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// A parse failure is recorded with the offending text, but the function still returns, so the
// caller carries on with whatever value holds.
inline krel::json2::object parse_json(const char* text) {
    krel::json2::object value;
    krel::array_const_ref<char> rest;
    EXPECT_TRUE(krel::json2::object::parse(value, krel::array_const_ref<char>(text), &rest)) << text;
    return value;
}

// The output of a successful rendering, or the error as rendered for people.
inline std::string outcome(const krel::result<krel::string, krel::actl::error>& rendered) {
    if (rendered)
        return str(rendered.value());
    krel::string text;
    krel::format(text, "%{}", rendered.error());
    return str(text);
}

inline std::string render_text(const std::string& text, const char* root,
                               const krel::actl::filter_table& filters) {
    return outcome(krel::actl::render(view(text), parse_json(root), filters));
}

inline void expect_case(const render_case& c, const krel::actl::filter_table& filters) {
    SCOPED_TRACE(testing::Message() << "template: " << c.text << "\nroot: " << c.root);
    const auto rendered =
        krel::actl::render(krel::array_const_ref<char>(c.text), parse_json(c.root), filters);
    // A non-null output selects the success branch, so "" expects a successful rendering of
    // nothing, while a null output expects c.error.
    if (c.output) {
        // Checked apart from the text, because outcome() would give the same string for an output
        // that happens to spell an error message.
        EXPECT_TRUE(rendered) << outcome(rendered);
        EXPECT_EQ(outcome(rendered), c.output);
    } else {
        EXPECT_FALSE(rendered) << outcome(rendered);
        EXPECT_EQ(outcome(rendered), c.error);
    }
}

template <std::size_t N>
void expect_cases(const render_case (&cases)[N], const krel::actl::filter_table& filters = {}) {
    for (const render_case& c : cases)
        expect_case(c, filters);
}

// Runs the body on a thread whose stack is as small as the pool threads' stacks.
inline void on_small_stack(void (*body)()) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    // ASSERT_EQ returns on failure, so pthread_join never sees an unset thread handle.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* run) -> void* {
                      reinterpret_cast<void (*)()>(run)();
                      return nullptr;
                  },
                  reinterpret_cast<void*>(body)),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

} // namespace actl_test
