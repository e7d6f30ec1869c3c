#include "krel_constant_time.h"

namespace krel {

bool constant_time_equal(array_const_ref<unsigned char> a, array_const_ref<unsigned char> b) {
    if (a.size() != b.size())
        return false;
    // Volatile reads keep the compiler from turning the loop into an early-exit comparison.
    const volatile unsigned char* x = a.data();
    const volatile unsigned char* y = b.data();
    unsigned char diff = 0;
    for (std::int32_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
    return diff == 0;
}

} // namespace krel
