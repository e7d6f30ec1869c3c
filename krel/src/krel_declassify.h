#pragma once

// Where code computed from secrets branches on purpose. The constant-time tests run the code under
// valgrind's memcheck with the secrets marked undefined and fail on every branch or memory index that
// depends on them; a result that is public by its nature (a key check that every valid key passes) goes
// through declassify, which marks it defined there. Outside memcheck it is a few no-op instructions.

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KREL_MEMCHECK_CLIENT 1
#endif

namespace krel {

[[nodiscard]] inline bool declassify(bool value) noexcept {
#if defined(KREL_MEMCHECK_CLIENT)
    VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
#endif
    return value;
}

} // namespace krel
