// Forward declarations of the core containers, for headers that only name them.
#pragma once

#include <cstdint>

namespace krel {

// N = 0: the heap form; N > 0: a fixed array of capacity N kept inside its owner.
template <class T, std::int32_t N = 0> class array;

template <class T> class array_const_ref;

template <class T> class array_ref;

// UTF-8 text; always followed by a zero byte.
using string = array<char>;

} // namespace krel
