// Random texts for identifiers an attacker must not guess (new account ids, random file names): letters,
// digits and no other characters, from the system's secure generator.
//
// Thread: any.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace krel {

// A text of exactly `length` characters: ((length - 1) / 4 + 1) * 3 fresh random bytes in Base64, with
// "+" turned into 'A' plus the first byte modulo 16 and "/" into 'z' minus it, cut to the length. The
// empty text for a length of 0 or less.
string generate_random_string(std::int32_t length);

} // namespace krel
