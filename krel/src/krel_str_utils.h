// Text services that the system provides by locale: case-insensitive comparison and splitting at a
// separator.
//
// Narrow text is UTF-8.
#pragma once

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
