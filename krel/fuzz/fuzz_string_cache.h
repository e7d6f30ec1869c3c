#pragma once

// For the LLVMFuzzerInitialize of targets whose inputs make shared strings (krel::stable_array<char>).

#include <cstdint>
#include <cstdio>

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_string_cache.h"

namespace fuzz {

// Fills every bucket of the process-wide string cache, for a target's LLVMFuzzerInitialize. The cache
// keeps each new text until a later one replaces it, so until it is full an input that makes a text
// never seen before (a random name, a path) ends with an allocation more than it freed; libFuzzer takes
// that for a possible leak and runs the input again under a full leak scan. Full, the cache frees one
// entry for each it takes, and only a real leak still leaves allocations behind.
inline void fillStringCache() {
    std::int32_t missing = krel::string_cache::bucket_count * krel::string_cache::bucket_capacity;
    std::int32_t held[krel::string_cache::bucket_count] = {};
    for (std::int32_t b = 0; b < krel::string_cache::bucket_count; ++b) {
        held[b] = krel::string_cache::bucket_entries(b).size();
        missing -= held[b];
    }
    char text[32];
    for (std::uint32_t n = 0; missing > 0; ++n) {
        const int length = std::snprintf(text, sizeof text, "fuzz cache filler %u", n);
        const krel::array_const_ref<char> filler(text, length);
        std::int32_t& count = held[krel::string_cache::bucket_of(filler)];
        if (count >= krel::string_cache::bucket_capacity)
            continue;
        // Made from a text the cache does not hold, a shared string enters the cache.
        (void)krel::stable_array<char>(filler);
        ++count;
        --missing;
    }
}

} // namespace fuzz
