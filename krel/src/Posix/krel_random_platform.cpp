/*
 * Fills a buffer by advancing past whatever each getrandom() call delivers until nothing is left.
 */
#include "Posix/krel_random_platform.h"

#include "krel_exception.h"

#include <cerrno>
#include <sys/random.h>

namespace krel::posix {

void fill_random(unsigned char* out, std::size_t size) {
    while (size != 0) {
        const ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            // Neither error has delivered bytes, so the same range is requested again.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw_general_exception("getrandom()", KREL_LOCATION);
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace krel::posix
