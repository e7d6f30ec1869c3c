#pragma once

// Feature masks that force one of our code paths in a benchmark, for the objects built while a
// krel::cpu::hidden::scoped_restriction with the mask lives.

#include "krel_cpu_features.h"

#include <cstdint>

namespace krel_bench {

// Everything the processor has but the 256-bit AES rounds and carry-less products: AES-NI,
// carry-less multiplication and the SHA extensions on 128-bit registers, as on processors without
// VAES.
inline krel::cpu::feature_set without_256_bit_crypto() {
    krel::cpu::feature_set allowed;
    for (auto& w : allowed.words)
        w = ~std::uint64_t{0};
    allowed.clear(krel::cpu::feature::vaes);
    allowed.clear(krel::cpu::feature::vpclmulqdq);
    return allowed;
}

} // namespace krel_bench
