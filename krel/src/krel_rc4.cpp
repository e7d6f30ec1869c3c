#include "krel_rc4.h"

#include "krel_exception.h"

#include <cstddef>
#include <utility>

namespace krel {

rc4& rc4::initialize(rc4& state, const unsigned char* key, std::uint32_t key_size) {
    if (key_size == 0)
        throw_general_exception("RC4 key must not be empty", KREL_LOCATION);
    for (int k = 0; k < 256; ++k)
        state.s[k] = static_cast<unsigned char>(k);
    state.i = 0;
    state.j = 0;
    std::uint8_t m = 0;
    for (std::uint32_t k = 0; k < 256; ++k) {
        m = static_cast<std::uint8_t>(m + state.s[k] + key[k % key_size]);
        std::swap(state.s[k], state.s[m]);
    }
    return state;
}

void rc4::process(rc4& state, unsigned char* data, std::uint32_t size) noexcept {
    // Locals let the compiler keep the indexes in registers across the loop.
    std::uint8_t i = state.i;
    std::uint8_t j = state.j;
    unsigned char* const s = state.s;
    for (std::uint32_t n = 0; n < size; ++n) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        data[n] ^= s[static_cast<std::uint8_t>(s[i] + s[j])];
    }
    state.i = i;
    state.j = j;
}

} // namespace krel
