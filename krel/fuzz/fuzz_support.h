#pragma once

// Helpers shared by the libFuzzer targets: views of the input and the check that turns a broken
// property into a crash libFuzzer records (an exception would be caught by nothing and abort, but a trap
// points at the failing line).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_string_cache.h"

namespace fuzz {

// Inputs longer than this are skipped: every parser here is linear or close to it, and the longer
// inputs only slow the search down without reaching new code.
inline constexpr std::size_t max_input = 0x10000;

inline krel::array_const_ref<char> chars(const std::uint8_t* data, std::size_t size) {
    return krel::array_const_ref<char>(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
}
inline krel::array_const_ref<char> chars(std::string_view text) {
    return krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()));
}
inline krel::array_const_ref<unsigned char> bytes(const std::uint8_t* data, std::size_t size) {
    return krel::array_const_ref<unsigned char>(data, static_cast<std::int32_t>(size));
}
inline std::string_view view(krel::array_const_ref<char> text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}
inline std::string_view view(const krel::string& text) {
    return view(text.view());
}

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

// Stops the run at the first broken property, naming it.
#define FUZZ_CHECK(condition)                                                                              \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);        \
            __builtin_trap();                                                                              \
        }                                                                                                  \
    } while (false)

} // namespace fuzz
