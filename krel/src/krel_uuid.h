// 128-bit universally unique identifiers (RFC 4122 layout) and their 36-character text
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace krel {

struct uuid {
    std::uint32_t time_low = 0;
    std::uint16_t time_mid = 0;
    std::uint16_t time_hi_and_version = 0;
    // clock_seq_hi_and_reserved, clock_seq_low, then the six node bytes.
    std::uint8_t clock_seq_and_node[8] = {};

    // A random version-4 identifier (RFC 4122, section 4.4). Thread-safe.
    static uuid random();

    // Append the lower-case text form; return out.
    static string& to_string(string& out, const uuid& id);
    static array<char16_t>& to_wstring(array<char16_t>& out, const uuid& id);
    // The formatter's hook: the lower-case text form, whatever the modifier.
    static string& format(string& out, const uuid& id, array_const_ref<char> modifier);

    // Reads the text form, digits in either case, optionally enclosed in "{}" or "[]". Only when the
    // whole text fits is id written and the result true; otherwise id is left as it was.
    [[nodiscard]] static bool parse(array_const_ref<char> text, uuid& id) noexcept;

    friend bool operator==(const uuid&, const uuid&) = default;
};

} // namespace krel
