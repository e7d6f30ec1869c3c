// The calling-code prefix table behind country detection: which country (and, for several
// countries, which region or service) a calling-code prefix names, and how numbers under it are
// grouped for display. Constant data: reading it allocates nothing and needs no lock.
#pragma once

#include <cstddef>

namespace Rurezizer::CountryCode {

// A display format: a sequence of three-byte groups {count, lead, trail}. The count is a digit
// character giving how many characters of the number the group takes; lead and trail are written
// before and after them, NUL for none. A group whose count byte is NUL ends the format.
using FormatPattern = const char*;

// One prefix: the digits without "+", the two-letter code (empty for the shared and the
// international-service rows), the three-letter code, the display label (UTF-8) and the format.
// National-prefix lists use the same layout with the national prefix as typed in `prefix`.
struct PrefixRow {
    const char* prefix;
    const char* countryCode;
    const char* countryCode3;
    const char* label;
    FormatPattern format;
};

inline constexpr std::size_t prefixTableRowCount = 1180;

// The rows in table order, followed by one row whose members are all null: readers stop at the
// first row without a prefix.
const PrefixRow* prefixTable() noexcept;

// The table's formats by their number (0 to 34); null past the last.
const char* tableFormat(std::size_t index) noexcept;

} // namespace Rurezizer::CountryCode
