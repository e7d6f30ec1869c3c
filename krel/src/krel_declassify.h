#pragma once

// Where code computed from secrets branches on purpose. The constant-time tests run the code under
// valgrind's memcheck with the secrets marked undefined and fail on every branch or memory index that
// depends on them; a result that is public by its nature (a key check that every valid key passes) goes
// through declassify, which marks it defined there. Outside memcheck it is a few no-op instructions.

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KREL_MEMCHECK_CLIENT 1
#endif

#include <cstddef>

namespace krel {

[[nodiscard]] inline bool declassify(bool value) noexcept {
#if defined(KREL_MEMCHECK_CLIENT)
    VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
#endif
    return value;
}

// The bytes become public from here on: for values computed from secrets that are then given out
// anyway (a signature), so that their encoding may branch on them.
inline void declassify(const void* data, std::size_t size) noexcept {
#if defined(KREL_MEMCHECK_CLIENT)
    VALGRIND_MAKE_MEM_DEFINED(data, size);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace krel
