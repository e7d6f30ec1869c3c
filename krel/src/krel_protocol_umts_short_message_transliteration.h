// Rewrites text into the GSM 7-bit default alphabet and its extension table, so that a short message
// goes out in 7 bits instead of UCS2: accented letters lose their accents, typographic quotes and
// dashes become plain ones, ligatures, symbols, Greek and Cyrillic letters become short plain spellings.
#pragma once

#include "krel_array.h"
#include "krel_string.h"

namespace krel::protocol::umts::short_message::codec {

// A new UTF-8 text whose every character is in the default alphabet or its extension table. Characters
// already there stay; others take their look-alike spelling, or "?" when they have none. A byte that
// does not start a well-formed UTF-8 sequence becomes "?" too, one for each such byte.
[[nodiscard]] string transliterate(array_const_ref<char> text);

} // namespace krel::protocol::umts::short_message::codec
