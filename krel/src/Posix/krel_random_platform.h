#pragma once

// The operating system's random generator: getrandom(2) from the kernel's pool.

#include <cstddef>

namespace krel::posix {

// Fills the range with random bytes, retrying after interruptions and short reads (getrandom returns
// at most 32 MiB per call and may be cut short by a signal). Blocks only until the kernel pool is
// initialised at boot. Throws krel::general_exception "getrandom()" on any other failure.
void fill_random(unsigned char* out, std::size_t size);

} // namespace krel::posix
