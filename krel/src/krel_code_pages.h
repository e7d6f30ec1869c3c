#pragma once

// The six single-byte code pages among the convertible encodings: "windows-1250", "windows-1252",
// "iso-8859-1", "iso-8859-2", "ibm850" and "ibm852". Bytes 0x00 to 0x7F are ASCII in all of them;
// the tables hold the code points of bytes 0x80 to 0xFF. The five bytes windows-1250 leaves undefined
// have no code point: a converter treats them as invalid input.

#include "krel_encoding.h"

#include <cstdint>

namespace krel::convert::hidden {

// The entry of a byte the code page leaves undefined.
inline constexpr std::int32_t undefined_code_point = -1;

// Entry i is the code point of byte 0x80 + i, or undefined_code_point. The defined entries of a table
// are distinct and all at least 0x80, so a code point from 0x80 up has at most one byte in a code page.
struct code_page_table {
    std::int32_t entries[128];
};

// The six tables in identifier order: index = identifier - 6.
extern const code_page_table code_page_tables[6];

// The table of a code-page identifier (6 to 11); nullptr for any other identifier.
const code_page_table* code_page_table_of(encoding id) noexcept;

// The code point of the byte, or undefined_code_point.
inline std::int32_t decode_code_page(const code_page_table& table, unsigned char byte) noexcept {
    return byte < 0x80 ? std::int32_t{byte} : table.entries[byte - 0x80];
}

// The byte of `cp` in the code page, or -1 when the code page has no such character. A code point
// below 0x80 is always its own byte; the search runs from the last entry to the first.
inline int encode_code_page(const code_page_table& table, char32_t cp) noexcept {
    if (cp < 0x80)
        return static_cast<int>(cp);
    // Beyond Unicode nothing matches; the check also keeps an undefined entry from matching.
    if (cp > 0x10FFFF)
        return -1;
    for (int i = 127; i >= 0; --i)
        if (static_cast<char32_t>(table.entries[i]) == cp)
            return 0x80 + i;
    return -1;
}

} // namespace krel::convert::hidden
