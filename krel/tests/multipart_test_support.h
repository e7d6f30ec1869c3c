/*
 * Converts between std::string and the library's own string types, so tests can feed in literals
 * and compare results directly. Text enters through view and add_memory_part and comes back
 * through text_of, formatted, printed and describe, which return copies of their own.
 */
#pragma once

// Helpers shared by the multipart tests: building parts from plain strings and describing a
// multipart as plain values that gtest compares and prints.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"
#include "krel_mime.h"
#include "krel_multipart.h"

namespace krel::multipart_test {

// Built from pointer and size, so NULs inside the text count. The string must outlive the view,
// and its size must fit in 32 signed bits.
inline array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}
inline std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

using fields = std::vector<std::pair<std::string, std::string>>;
using parts_description = std::vector<std::pair<fields, std::string>>;

inline mime::multipart::part& add_memory_part(mime::multipart& m, const fields& headers,
                                              const std::string& body) {
    mime::multipart::part& p = m.add_part();
    for (const auto& [name, value] : headers)
        p.headers.append(view(name), view(value));
    p.body.assign(view(body));
    return p;
}

inline std::string formatted(mime::multipart& m, const std::string& boundary) {
    string out;
    m.format(out, view(boundary));
    return text_of(out);
}

// Keeps the order of parts and headers and any duplicates. Preamble and epilogue are left out, so
// tests compare those separately.
inline parts_description describe(const mime::multipart& m) {
    parts_description out;
    for (const mime::multipart::part* p : m.parts) {
        fields f;
        for (const auto& h : p->headers)
            f.emplace_back(text_of(h.name), text_of(h.value));
        out.emplace_back(std::move(f), text_of(p->body));
    }
    return out;
}

inline std::string printed(const mime::content_disposition& cd) {
    string out;
    cd.append_to(out);
    return text_of(out);
}

// Runs `action` and expects a krel::exception whose message is `message`.
template <class Exception = krel::exception>
void expect_exception(const std::function<void()>& action, const std::string& message) {
    // A missing exception or a wrong message is recorded and the test goes on. An exception of
    // another type is not caught here and passes on to the caller.
    try {
        action();
        ADD_FAILURE() << "no exception; expected \"" << message << "\"";
    } catch (const Exception& e) {
        string text;
        e.message(text);
        EXPECT_EQ(text_of(text), message);
    }
}

inline void expect_general_exception(const std::function<void()>& action, const std::string& message) {
    expect_exception<krel::general_exception>(action, message);
}

} // namespace krel::multipart_test
