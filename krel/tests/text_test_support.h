#pragma once

// Small helpers shared by the text-conversion tests: byte strings written as lists of numbers,
// views over std::string, and readable hex dumps for failure messages.

#include "krel_array.h"
#include "krel_string.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace krel::test {

inline std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

inline array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

inline std::string std_string(const string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

inline std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// Code points as UTF-32LE bytes, the easiest form to compare decoded text in.
inline std::string utf32le(std::initializer_list<std::uint32_t> code_points) {
    std::string s;
    for (std::uint32_t cp : code_points)
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>((cp >> (8 * i)) & 0xFF));
    return s;
}

} // namespace krel::test
