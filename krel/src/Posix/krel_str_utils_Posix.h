// Text services that the system provides by locale: case-insensitive comparison, splitting at a
// separator, and conversion of wide text to a code page.
//
// Narrow text is UTF-8; wide text is UTF-16 in char16_t units.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace krel::str {

// Compares two texts by the user's collation locale, ignoring case but not accents (collation at
// secondary strength: "abc" equals "ABC", "e" differs from "é"). -1, 0 or 1. Invalid UTF-8 compares
// as U+FFFD. Any thread (each thread keeps its own collator, made on first use with the locale of
// that moment).
int compare_nocase(array_const_ref<char> a, array_const_ref<char> b);

namespace hidden {
// The collation locale id by the POSIX precedence LC_ALL, LC_COLLATE, LANG (the first that is set
// and not empty), without its codeset and modifier ("de_DE.UTF-8@euro" gives "de_DE"). The "C" and
// "POSIX" locales, and no setting at all, give the empty id (the root collation): their own byte
// order would put every capital before every small letter, which no case-insensitive comparison can
// follow.
string collation_locale_id(const char* lc_all, const char* lc_collate, const char* lang);
} // namespace hidden

// The pieces between occurrences of the separator, in order, empty pieces included: a leading,
// trailing or doubled separator gives an empty piece, an empty text one empty piece, a text without
// the separator itself. Throws krel::general_exception when the separator is empty.
array<string> split(array_const_ref<char> text, array_const_ref<char> separator);

} // namespace krel::str

namespace krel::posix {

// Code-page numbers that to_multibyte knows.
namespace code_page {
inline constexpr std::uint32_t system_default = 0; // the system's narrow encoding: UTF-8 here
inline constexpr std::uint32_t ibm850 = 850;
inline constexpr std::uint32_t ibm852 = 852;
inline constexpr std::uint32_t windows_1250 = 1250;
inline constexpr std::uint32_t windows_1252 = 1252;
inline constexpr std::uint32_t iso_8859_1 = 28591;
inline constexpr std::uint32_t iso_8859_2 = 28592;
inline constexpr std::uint32_t utf8 = 65001;
} // namespace code_page

// The wide text in the code page. A character the code page cannot hold becomes "?"; an unpaired
// surrogate becomes U+FFFD first (so "?" in a single-byte code page). The empty text gives the
// empty string (whatever the code page). An unknown code page is logged and thrown as
// krel::posix::platform_exception with EINVAL.
string to_multibyte(array_const_ref<char16_t> wide, std::uint32_t code_page);

} // namespace krel::posix
