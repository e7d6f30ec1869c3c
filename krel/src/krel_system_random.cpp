/*
 * Both entry points pass the request to the same posix call, so they block and fail alike.
 */
#include "krel_system_random.h"

#include "Posix/krel_random_platform.h"

namespace krel::random {

void platform::fill(unsigned char* out, std::size_t size) {
    posix::fill_random(out, size);
}

void system_source::fill(unsigned char* out, std::uint32_t size) {
    posix::fill_random(out, size);
}

} // namespace krel::random
