#pragma once

// Identifiers and names of the character encodings the library converts between, and the look-up
// from a charset name (as in a MIME content type) to an identifier.

#include "krel_array.h"

#include <cstdint>

namespace krel {

// The twelve convertible encodings; `none` (0) names none and is not convertible. Values outside
// 0 to 12 may reach the functions below (they are 32-bit integers on the wire of the callers).
enum class encoding : std::int32_t {
    none = 0,
    utf8 = 1,
    utf16be = 2,
    utf16le = 3,
    utf32be = 4,
    utf32le = 5,
    windows_1250 = 6,
    windows_1252 = 7,
    iso_8859_1 = 8,
    iso_8859_2 = 9,
    ibm850 = 10,
    ibm852 = 11,
    gsm0338 = 12,
};

// Looks up a charset name, ignoring ASCII case. The byte-order-neutral names "utf-16" and "utf-32"
// choose the order from the first bytes of the content: little-endian only when `data` begins with
// the little-endian mark (FF FE, or FF FE 00 00), big-endian otherwise, also without a mark. The
// mark is not removed from the data. The empty name gives `encoding::none`.
// Returns false, leaving `out` untouched, for an unknown name.
[[nodiscard]] bool encoding_from_name(encoding& out, array_const_ref<char> name, array_const_ref<char> data);

// The lower-case name of the encoding ("utf-8" ... "gsm0338"), the empty text for `none`, and "!!!"
// for any value outside 0 to 12. The text is static.
array_const_ref<char> encoding_name(encoding id) noexcept;

namespace hidden {

// Whether `name` equals the name of `id` ignoring ASCII case; on a match `out` is set to `id`.
// False for any id outside 0 to 12.
[[nodiscard]] bool match_encoding_name(encoding& out, encoding id, array_const_ref<char> name) noexcept;

} // namespace hidden

} // namespace krel
