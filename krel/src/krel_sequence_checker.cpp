#include "krel_sequence_checker.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

namespace krel {

void sequence_checker::fail(const std::source_location& where) noexcept {
    // Reported straight to stderr: the incident log may itself be the object used off its thread.
    std::fprintf(stderr, "Owner-thread object used from another thread at %s:%u (%s)\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name());
    std::fflush(stderr);
    std::abort();
}

} // namespace krel

#endif
