// The source position of a raise, a check or an error-stack entry.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "krel_array_fwd.h"

namespace krel {

// Plain value: the file text is the compiler's path literal and is never owned.
struct location {
    const char* file = nullptr; // null or "" is the empty file text
    std::int32_t line = 0;
    std::int32_t extra = 0; // always 0; kept for the layout that error stacks store

    // The caller's position, for functions that take a defaulted location parameter.
    static constexpr location current(std::source_location where = std::source_location::current()) noexcept {
        return location{where.file_name(), static_cast<std::int32_t>(where.line()), 0};
    }

    // The file text after its last '/' or '\\': the whole text when it has none, empty when it ends
    // in a separator or when the file text is empty.
    std::string_view file_name() const noexcept;

    // Appends "name:line" (see file_name); an empty file text writes ":0"-style output with its line.
    void append_to(string& out) const;

    // The text append_to writes, as a new string.
    string to_string() const;
};

// Formatting hook of a location for "%{}": writes file name, ':', line as a signed decimal number.
// The modifier is ignored.
void format_location(string& out, const location& where, array_const_ref<char> modifier);

} // namespace krel

// The position of the code that expands it.
#define KREL_LOCATION (::krel::location{__FILE__, static_cast<std::int32_t>(__LINE__), 0})
