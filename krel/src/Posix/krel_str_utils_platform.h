// Conversion of wide text to a code page, as the system offers it.
//
// Wide text is UTF-16 in char16_t units.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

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
