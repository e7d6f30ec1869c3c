#include "krel_constant_time.h"

#include "krel_crypto_bytes.h"

namespace krel {

bool constant_time_equal(array_const_ref<unsigned char> a, array_const_ref<unsigned char> b) {
    if (a.size() != b.size())
        return false;
    return hidden::bytes::constant_time_equal(a.data(), b.data(), static_cast<std::size_t>(a.size()));
}

} // namespace krel
